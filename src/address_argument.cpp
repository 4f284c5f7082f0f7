// The address argument is converted by inet_pton, which takes only the full
// forms of each family, so that "1.2.3" or "127.1" is refused rather than
// read as another address.
#include "address_argument.h"

#include "common_constants.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr char scope_separator = '%';
// The longest text an IPv6 address takes, and the longest interface name.
constexpr std::size_t ipv6_text_max = INET6_ADDRSTRLEN - 1;

// An interface by its name, or by its number as the system gives it.
bool parse_scope(const char *text, std::uint32_t *scope)
{
    if (*text == '\0') {
        return false;
    }
    const unsigned index = if_nametoindex(text);
    if (index != 0) {
        *scope = index;
        return true;
    }
    char *end = nullptr;
    const unsigned long number = std::strtoul(text, &end, decimal_base);
    if (*text < '0' || *text > '9' || *end != '\0' || number == 0 || number > UINT32_MAX) {
        return false;
    }
    *scope = static_cast<std::uint32_t>(number);
    return true;
}

bool parse_ipv6(const char *argument, ListenAddress *address)
{
    const char *separator = std::strchr(argument, scope_separator);
    const std::size_t length = separator != nullptr ? static_cast<std::size_t>(separator - argument)
                                                    : std::strlen(argument);
    if (length > ipv6_text_max) {
        return false;
    }
    char text[ipv6_text_max + 1];
    std::memcpy(text, argument, length);
    text[length] = '\0';
    ListenAddress parsed;
    if (inet_pton(AF_INET6, text, &parsed.ipv6) != 1) {
        return false;
    }
    if (separator != nullptr && !parse_scope(separator + 1, &parsed.scope)) {
        return false;
    }
    // A mapped IPv4 address is no address of an IPv6 socket's own, and a
    // link-local one names no link without its interface: the bind would
    // refuse either.
    if (IN6_IS_ADDR_V4MAPPED(&parsed.ipv6) || (IN6_IS_ADDR_LINKLOCAL(&parsed.ipv6) && parsed.scope == 0)) {
        return false;
    }
    parsed.family = IN6_IS_ADDR_UNSPECIFIED(&parsed.ipv6) && separator == nullptr ? ListenFamily::dual_stack
                                                                                  : ListenFamily::ipv6;
    *address = parsed;
    return true;
}

} // namespace

bool parse_listen_address(const char *argument, ListenAddress *address)
{
    if (std::strchr(argument, ':') != nullptr) {
        return parse_ipv6(argument, address);
    }
    ListenAddress parsed;
    if (inet_pton(AF_INET, argument, &parsed.ipv4) != 1) {
        return false;
    }
    parsed.family = ListenFamily::ipv4;
    *address = parsed;
    return true;
}
