// The address argument is converted by inet_pton, which takes only the full
// forms of each family, so that "1.2.3" or "127.1" is refused rather than
// read as another address.
#include "address_argument.h"

#include "common_constants.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>

namespace {

constexpr char scope_separator = '%';
// The longest text an IPv6 address takes.
constexpr std::size_t ipv6_text_max = INET6_ADDRSTRLEN - 1;

// An interface number in decimal digits alone: no sign, no space, nothing
// after it, and within the 32 bits of a scope.
bool parse_interface_number(const char *text, std::uint32_t *number)
{
    std::uint64_t value = 0;
    for (const char *digit = text; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9') {
            return false;
        }
        value = value * decimal_base + static_cast<std::uint64_t>(*digit - '0');
        if (value > UINT32_MAX) {
            return false;
        }
    }
    *number = static_cast<std::uint32_t>(value);
    return true;
}

// An interface that exists now, by its name or by its number; a name is
// looked up first, as a name may be all digits.
bool parse_scope(const char *text, std::uint32_t *scope)
{
    if (*text == '\0') {
        return false;
    }
    const unsigned named = if_nametoindex(text);
    if (named != 0) {
        *scope = named;
        return true;
    }
    std::uint32_t number = 0;
    char name[IF_NAMESIZE];
    if (!parse_interface_number(text, &number) || number == 0 || if_indextoname(number, name) == nullptr) {
        return false;
    }
    *scope = number;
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
    // Only a link-local address is on one link alone; on any other a scope
    // would be left unused by the bind, and "::" would still take every
    // link and IPv4 too.
    const bool link_local = IN6_IS_ADDR_LINKLOCAL(&parsed.ipv6);
    if (separator != nullptr && (!link_local || !parse_scope(separator + 1, &parsed.scope))) {
        return false;
    }
    // A mapped IPv4 address is no address of an IPv6 socket's own, and a
    // link-local one names no link without its interface: the bind would
    // refuse either.
    if (IN6_IS_ADDR_V4MAPPED(&parsed.ipv6) || (link_local && parsed.scope == 0)) {
        return false;
    }
    parsed.family = IN6_IS_ADDR_UNSPECIFIED(&parsed.ipv6) ? ListenFamily::dual_stack : ListenFamily::ipv6;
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
