// The command line: the options, each once and before the port; the port;
// and the optional address. It is read in two steps, the options, then the
// rest, each with its own refusals; the log file that an option names is
// opened only once both are read.
#ifndef UDP_ECHO_COMMAND_LINE_H
#define UDP_ECHO_COMMAND_LINE_H

#include <netinet/in.h>

#include <cstdint>

enum class ListenFamily {
    ipv4_any,   // no address given: IPv4 on all interfaces, as always
    ipv4,       // one IPv4 address
    ipv6,       // one IPv6 address, for IPv6 alone
    dual_stack, // "::": IPv6 and IPv4 senders alike on one socket
};

struct ListenAddress {
    ListenFamily family = ListenFamily::ipv4_any;
    in_addr ipv4{};
    in6_addr ipv6{};
    std::uint32_t scope = 0; // the interface of a link-local IPv6 address
};

// The most workers, each with a socket and a thread of its own.
inline constexpr int workers_max = 256;

// Every way the command line can end the start, in the order the checks are
// made. The report has a line for each.
enum class Refusal {
    none,
    missing_log_file,     // --log as the last argument
    missing_worker_count, // --workers as the last argument
    option_twice,         // an option given again
    invalid_worker_count, // not 1 to workers_max, nor "auto"
    no_arguments,         // nothing at all: the usage line
    no_port,              // options, but no port: the usage line with every option
    invalid_port,
    invalid_address,
};

// What the command line asks for, once read.
enum class Asked {
    serve,
    help,    // --help in the place of the port
    version, // --version in the place of the port
};

struct CommandLine {
    const char *program = "";     // the name the server was started by
    const char *log_file = nullptr;
    int workers = 1;
    Asked asked = Asked::serve;
    std::uint16_t port = 0;
    ListenAddress address;
    Refusal refusal = Refusal::none;
    const char *refused = nullptr; // the argument refused, where the refusal shows it
    int next = 1;                  // the first argument not yet read
};

// The options, at the start of the argument vector, each with its value.
// False once a refusal is set.
bool read_options(int argc, char *argv[], CommandLine *line);

// The port, or --help or --version in its place, and the address after it.
// False once a refusal is set.
bool read_arguments(int argc, char *argv[], CommandLine *line);

// Accepts optional white space, one optional sign and one or more decimal
// digits, with nothing after them. The port is the low 16 bits of the value,
// which saturates at the limits of a signed 32-bit number. Returns whether the
// argument was accepted; `port` is set only then.
bool parse_port(const char *argument, std::uint16_t *port);

// Accepts a dotted-quad IPv4 address ("192.0.2.1"), or an IPv6 address in
// any of its text forms. A link-local one, and no other, takes "%" and the
// name or the decimal number of an interface that exists ("fe80::1%eth0",
// "fe80::1%2"), and needs it. Nothing else: no brackets, no host names, no
// shortened IPv4 forms. Returns whether it was accepted; `address` is set
// only then.
bool parse_listen_address(const char *argument, ListenAddress *address);

// Accepts a decimal number from 1 to `most`, with nothing before or after
// it, or "auto": the processors the server may use (processor_quota.h).
// Returns whether it was accepted; `count` is set only then.
bool parse_worker_count(const char *argument, int most, int *count);

#endif
