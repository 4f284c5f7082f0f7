// The command line. The port argument is converted by strtol, whose range
// error is deliberately not looked at: any value that converts is accepted
// and cut to 16 bits. The address argument is converted by inet_pton, which
// takes only the full forms of each family, so that "1.2.3" or "127.1" is
// refused rather than read as another address.
#include "command_line.h"

#include "processor_quota.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int decimal_base = 10;

constexpr char help_option[] = "--help";
constexpr char version_option[] = "--version";
constexpr char log_option[] = "--log";
constexpr char workers_option[] = "--workers";
constexpr char automatic_workers[] = "auto";
constexpr int option_length = 2; // an option and its value
constexpr int address_offset = 1; // after the port

constexpr long port_value_min = INT32_MIN;
constexpr long port_value_max = INT32_MAX;

// strtol gives a 64-bit long on LP64 systems, so the saturation at the 32-bit
// limits is made here.
std::uint16_t port_from_value(long value)
{
    const long saturated = std::clamp(value, port_value_min, port_value_max);
    return static_cast<std::uint16_t>(saturated);
}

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
        value = value * static_cast<std::uint64_t>(decimal_base) + static_cast<std::uint64_t>(*digit - '0');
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

bool parse_port(const char *argument, std::uint16_t *port)
{
    char *end = nullptr;
    const long value = std::strtol(argument, &end, decimal_base);
    if (*argument == '\0' || *end != '\0') {
        return false;
    }
    *port = port_from_value(value);
    return true;
}

bool parse_worker_count(const char *argument, int most, int *count)
{
    if (std::strcmp(argument, automatic_workers) == 0) {
        return processors_to_run_on(most, count);
    }
    if (*argument < '1' || *argument > '9') {
        return false;
    }
    char *end = nullptr;
    const long value = std::strtol(argument, &end, decimal_base);
    if (*end != '\0' || value < 1 || value > most) {
        return false;
    }
    *count = static_cast<int>(value);
    return true;
}

namespace {

bool refuse(CommandLine *line, Refusal refusal, const char *argument)
{
    line->refusal = refusal;
    line->refused = argument;
    return false;
}

} // namespace

bool read_options(int argc, char *argv[], CommandLine *line)
{
    // With argc 0 there is no program name to show, only an empty one.
    line->program = (argc > 0 && argv[0] != nullptr) ? argv[0] : "";
    bool workers_given = false;
    for (; line->next < argc; line->next += option_length) {
        const char *option = argv[line->next];
        const bool log = std::strcmp(option, log_option) == 0;
        const bool workers = std::strcmp(option, workers_option) == 0;
        if (!log && !workers) {
            return true;
        }
        if (line->next + 1 >= argc) {
            return refuse(line, log ? Refusal::missing_log_file : Refusal::missing_worker_count, option);
        }
        if ((log && line->log_file != nullptr) || (workers && workers_given)) {
            return refuse(line, Refusal::option_twice, option);
        }
        const char *value = argv[line->next + 1];
        if (log) {
            line->log_file = value;
        } else if (!parse_worker_count(value, workers_max, &line->workers)) {
            return refuse(line, Refusal::invalid_worker_count, value);
        } else {
            workers_given = true;
        }
    }
    return true;
}

bool read_arguments(int argc, char *argv[], CommandLine *line)
{
    if (argc <= 1) {
        return refuse(line, Refusal::no_arguments, nullptr);
    }
    if (argc <= line->next) {
        return refuse(line, Refusal::no_port, nullptr);
    }
    const char *argument = argv[line->next];
    if (std::strcmp(argument, help_option) == 0) {
        line->asked = Asked::help;
        return true;
    }
    if (std::strcmp(argument, version_option) == 0) {
        line->asked = Asked::version;
        return true;
    }
    if (!parse_port(argument, &line->port)) {
        return refuse(line, Refusal::invalid_port, argument);
    }
    // Further arguments after the address change nothing.
    const int address_index = line->next + address_offset;
    if (argc > address_index && !parse_listen_address(argv[address_index], &line->address)) {
        return refuse(line, Refusal::invalid_address, argv[address_index]);
    }
    return true;
}
