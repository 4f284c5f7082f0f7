// The probe's command line: `udp-echo-probe [options] HOST [PORT]`.
#ifndef UDP_ECHO_PROBE_OPTIONS_H
#define UDP_ECHO_PROBE_OPTIONS_H

#include "clock.h"
#include "probe_limits.h"

#include <cstddef>
#include <cstdint>

// -M: what the system may do with a datagram too large for the path.
enum class FragmentPolicy { system_default, forbid, discover, allow };

// -4, -6, or either.
enum class Family { any, ipv4, ipv6 };

struct ProbeOptions {
    const char *host = nullptr;
    std::uint16_t port = default_port;
    std::uint64_t count = 0; // datagrams to each address; 0 until stopped
    std::int64_t interval_ns = nanoseconds_per_second;
    bool flood = false;
    std::int64_t deadline_ns = 0; // 0: none
    std::int64_t wait_ns = nanoseconds_per_second;
    unsigned flows = 1;
    unsigned threads = 1;
    unsigned window = default_window;
    bool all_addresses = false;
    std::size_t size = default_size;
    FragmentPolicy fragments = FragmentPolicy::system_default;
    int traffic_class = -1; // -1: the system's
    const char *source = nullptr;
    std::uint16_t source_port = 0; // 0: the system's choice
    bool quiet = false;
    bool json = false;
    bool loss_limited = false;
    double max_loss_percent = 0;
    Family family = Family::any;
};

enum class ParseOutcome { run, help, version, refused };

// Reads the command line into `options`. A refusal has been reported on
// standard error, with the usage line, by the time it returns.
ParseOutcome parse_options(int argc, char **argv, ProbeOptions *options);

void print_help();
void print_version();
// The usage line, after a refusal found once the options were read.
void print_usage_line();

#endif
