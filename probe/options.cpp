// Numbers are read by hand, digits and at most one point, so that "1e3",
// "0x10", " 5", "+5" and a locale's decimal comma are refused rather than
// read as something the user did not mean; a refusal names the option, the
// value as given and what it may be.
#include "options.h"

#include "program.h"
#include "udp_echo_config.h"

#include "target_text.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned decimal_radix = 10;
constexpr std::size_t fraction_digits_max = 9; // nanoseconds

constexpr std::uint64_t count_max = 1'000'000'000'000'000;
constexpr std::int64_t interval_max_s = 3600;
constexpr std::int64_t deadline_max_s = 365LL * 24 * 3600;
constexpr std::int64_t wait_max_s = 60; // the round-trip histogram's range
constexpr std::int64_t resolve_every_max_s = 24 * 3600;
constexpr std::uint64_t port_max = 65535;
constexpr std::uint64_t traffic_class_max = 255;
constexpr std::uint64_t percent_max = 100;
constexpr std::size_t range_text_size = 64; // "more than 0 to 31536000 seconds, at most 9 decimals", and the like

// Long options without a short name.
enum LongOption : int {
    flows_option = 256,
    threads_option,
    window_option,
    tos_option,
    source_option,
    source_port_option,
    json_option,
    max_loss_option,
    metrics_option,
    resolve_every_option,
    buckets_option,
};

constexpr option long_options[] = {
    {"flows", required_argument, nullptr, flows_option},
    {"threads", required_argument, nullptr, threads_option},
    {"window", required_argument, nullptr, window_option},
    {"tos", required_argument, nullptr, tos_option},
    {"source", required_argument, nullptr, source_option},
    {"source-port", required_argument, nullptr, source_port_option},
    {"json", no_argument, nullptr, json_option},
    {"max-loss", required_argument, nullptr, max_loss_option},
    {"metrics", required_argument, nullptr, metrics_option},
    {"resolve-every", required_argument, nullptr, resolve_every_option},
    {"buckets", required_argument, nullptr, buckets_option},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// A leading ':' makes getopt_long tell a missing value (':') from an
// unknown option ('?'), and report neither itself.
constexpr char short_options[] = ":c:i:w:W:fas:M:q46hV";

void refuse_value(const char *option_name, const char *what, const char *text, const char *range)
{
    static_cast<void>(std::fprintf(stderr, "%s: invalid %s '%s' for %s (%s)\n", program_name, what, text, option_name, range));
}

// A whole number of decimal digits alone, within [minimum, maximum].
bool read_whole(const char *text, std::uint64_t minimum, std::uint64_t maximum, std::uint64_t *value)
{
    std::uint64_t number = 0;
    // Without this test an empty text would skip the loop and be read as 0, which -s and --tos
    // accept.
    if (*text == '\0') {
        return false;
    }
    for (const char *at = text; *at != '\0'; ++at) {
        if (*at < '0' || *at > '9') {
            return false;
        }
        const auto digit = static_cast<std::uint64_t>(*at - '0');
        // Tests before multiplying, so the number can neither pass the maximum nor overflow. With
        // a maximum of 64, "65" fails at its second digit, as 6 > (64 - 5) / 10 = 5, while "64"
        // passes, as 6 is not above (64 - 4) / 10 = 6. The maximum must be at least 9, or the
        // unsigned subtraction could wrap.
        if (number > (maximum - digit) / decimal_radix) {
            return false;
        }
        number = number * decimal_radix + digit;
    }
    *value = number;
    // The value is stored even when it is below the minimum, so a caller must not use it without
    // looking at the result.
    return number >= minimum;
}

// A decimal number of whole units and at most nine digits of a fraction,
// "1", "0.25", ".5" or "2.", as billionths of a unit, at most `maximum`
// whole units. A tenth digit is refused rather than rounded away, so that
// no value is taken for another.
bool read_billionths(const char *text, std::int64_t maximum, std::int64_t *value)
{
    std::int64_t whole = 0;
    std::int64_t fraction = 0;
    std::int64_t fraction_scale = nanoseconds_per_second;
    bool any_digit = false;
    const char *at = text;
    for (; *at >= '0' && *at <= '9'; ++at) {
        whole = whole * decimal_radix + (*at - '0');
        any_digit = true;
        if (whole > maximum) {
            return false;
        }
    }
    if (*at == '.') {
        std::size_t digits = 0;
        for (++at; *at >= '0' && *at <= '9'; ++at, ++digits) {
            any_digit = true;
            if (digits == fraction_digits_max) {
                return false;
            }
            fraction_scale /= decimal_radix;
            fraction += (*at - '0') * fraction_scale;
        }
    }
    if (*at != '\0' || !any_digit || (whole == maximum && fraction != 0)) {
        return false;
    }
    *value = whole * nanoseconds_per_second + fraction;
    return true;
}

bool read_seconds(const char *option_name, const char *what, const char *text, std::int64_t maximum_s,
                  bool zero_allowed, std::int64_t *value_ns)
{
    if (read_billionths(text, maximum_s, value_ns) && (zero_allowed || *value_ns > 0)) {
        return true;
    }
    char range[range_text_size];
    static_cast<void>(std::snprintf(range, sizeof range, "%s to %lld seconds, at most 9 decimals",
                                    zero_allowed ? "0" : "more than 0", static_cast<long long>(maximum_s)));
    refuse_value(option_name, what, text, range);
    return false;
}

// Reads into a 64-bit number first and stores it only once it is within the range, so a refused
// value leaves the option as it was. The cast is not checked: the maximum given must fit the
// option's own type, as 65535 does for the 16-bit ports.
template <typename Number>
bool read_bounded(const char *option_name, const char *what, const char *text, std::uint64_t minimum,
                  std::uint64_t maximum, Number *value)
{
    std::uint64_t number = 0;
    if (read_whole(text, minimum, maximum, &number)) {
        *value = static_cast<Number>(number);
        return true;
    }
    char range[range_text_size];
    static_cast<void>(std::snprintf(range, sizeof range, "%llu to %llu", static_cast<unsigned long long>(minimum),
                  static_cast<unsigned long long>(maximum)));
    refuse_value(option_name, what, text, range);
    return false;
}

// The words are compared whole and in lower case. Without -M the policy stays system_default,
// which none of the three words can select.
bool read_fragment_policy(const char *text, FragmentPolicy *policy)
{
    if (std::strcmp(text, "do") == 0) {
        *policy = FragmentPolicy::forbid;
    } else if (std::strcmp(text, "want") == 0) {
        *policy = FragmentPolicy::discover;
    } else if (std::strcmp(text, "dont") == 0) {
        *policy = FragmentPolicy::allow;
    } else {
        refuse_value("-M", "fragmentation policy", text, "do, want or dont");
        return false;
    }
    return true;
}

bool read_max_loss(const char *text, ProbeOptions *options)
{
    std::int64_t billionths = 0;
    if (!read_billionths(text, percent_max, &billionths)) {
        refuse_value("--max-loss", "loss", text, "0 to 100 percent, at most 9 decimals");
        return false;
    }
    options->loss_limited = true;
    options->max_loss_percent = static_cast<double>(billionths) / static_cast<double>(nanoseconds_per_second);
    return true;
}

// --buckets: seconds, comma-separated, each more than the one before.
bool read_buckets(const char *text, BucketBounds *buckets)
{
    constexpr std::size_t bound_text_max = 32;
    BucketBounds read{0, {}};
    const char *at = text;
    for (;;) {
        const char *comma = std::strchr(at, ',');
        const std::size_t length = comma == nullptr ? std::strlen(at) : static_cast<std::size_t>(comma - at);
        char bound[bound_text_max];
        std::int64_t bound_ns = 0;
        if (length >= sizeof bound || read.count == buckets_max) {
            break;
        }
        std::memcpy(bound, at, length);
        bound[length] = '\0';
        if (!read_billionths(bound, wait_max_s, &bound_ns) || bound_ns <= 0 ||
            (read.count != 0 && static_cast<std::uint64_t>(bound_ns) <= read.bounds_ns[read.count - 1])) {
            break;
        }
        read.bounds_ns[read.count++] = static_cast<std::uint64_t>(bound_ns);
        if (comma == nullptr) {
            *buckets = read;
            return true;
        }
        at = comma + 1;
    }
    char range[range_text_size];
    static_cast<void>(std::snprintf(range, sizeof range, "1 to %zu increasing seconds, more than 0 to %lld",
                                    buckets_max, static_cast<long long>(wait_max_s)));
    refuse_value("--buckets", "bucket list", text, range);
    return false;
}

// State kept while reading, for the checks between options.
struct Given {
    bool interval = false;
    bool window = false;
    bool ipv4 = false;
    bool ipv6 = false;
    bool deadline = false;
    bool resolve_every = false;
    bool buckets = false;
};

bool read_short_option(int code, const char *value, ProbeOptions *options, Given *given)
{
    switch (code) {
    case 'c':
        return read_bounded("-c", "count", value, 1, count_max, &options->count);
    case 'i':
        given->interval = true;
        if (!read_seconds("-i", "interval", value, interval_max_s, true, &options->interval_ns)) {
            return false;
        }
        options->flood = options->flood || options->interval_ns == 0;
        return true;
    case 'w':
        given->deadline = true;
        return read_seconds("-w", "deadline", value, deadline_max_s, false, &options->deadline_ns);
    case 'W':
        return read_seconds("-W", "wait", value, wait_max_s, false, &options->wait_ns);
    case 'f':
        options->flood = true;
        return true;
    case 'a':
        options->all_addresses = true;
        return true;
    case 's':
        return read_bounded("-s", "size", value, 0, ipv6_payload_max, &options->size);
    case 'M':
        return read_fragment_policy(value, &options->fragments);
    case 'q':
        options->quiet = true;
        return true;
    case '4':
        given->ipv4 = true;
        options->family = Family::ipv4;
        return true;
    case '6':
        given->ipv6 = true;
        options->family = Family::ipv6;
        return true;
    default:
        return false;
    }
}

bool read_long_option(int code, const char *value, ProbeOptions *options, Given *given)
{
    switch (code) {
    case flows_option:
        return read_bounded("--flows", "flow count", value, 1, flows_max, &options->flows);
    case threads_option:
        return read_bounded("--threads", "thread count", value, 1, threads_max, &options->threads);
    case window_option:
        given->window = true;
        return read_bounded("--window", "window", value, 1, window_max, &options->window);
    case tos_option:
        return read_bounded("--tos", "traffic class", value, 0, traffic_class_max, &options->traffic_class);
    case source_option:
        options->source = value;
        return true;
    case source_port_option:
        return read_bounded("--source-port", "port", value, 1, port_max, &options->source_port);
    case json_option:
        options->json = true;
        return true;
    case max_loss_option:
        return read_max_loss(value, options);
    case metrics_option:
        options->metrics_at = value;
        return true;
    case resolve_every_option:
        given->resolve_every = true;
        return read_seconds("--resolve-every", "interval", value, resolve_every_max_s, false,
                            &options->resolve_every_ns);
    case buckets_option:
        given->buckets = true;
        return read_buckets(value, &options->buckets);
    default:
        return read_short_option(code, value, options, given);
    }
}

// The name of the option that getopt_long just found wanting, as given.
const char *offending_option(char **argv, int code)
{
    if (code != 0) {
        // Static because the pointer is returned. The next call overwrites the letter, so the name
        // must be printed before then.
        static char short_name[] = "-?";
        short_name[1] = static_cast<char>(code);
        return short_name;
    }
    // For an unknown long option optopt is 0, and getopt_long has already stepped past the
    // argument, so the text the user typed is the one before optind.
    return argv[optind - 1];
}

// A monitor's targets: each HOST, HOST:PORT or [IPV6]:PORT.
bool read_targets(int argc, char **argv, ProbeOptions *options)
{
    if (optind >= argc) {
        static_cast<void>(std::fprintf(stderr, "%s: no TARGET given\n", program_name));
        return false;
    }
    const auto count = static_cast<std::size_t>(argc - optind);
    if (count > targets_max) {
        static_cast<void>(std::fprintf(stderr, "%s: %zu targets, more than the %zu a monitor holds\n", program_name, count,
                                       targets_max));
        return false;
    }
    for (int i = optind; i < argc; ++i) {
        HostAndPort target{};
        if (!split_host_and_port(argv[i], false, &target)) {
            refuse_value("TARGET", "target", argv[i], "HOST, HOST:PORT or [IPV6]:PORT, PORT 1 to 65535");
            return false;
        }
    }
    options->target_texts = argv + optind;
    options->target_count = count;
    options->host = argv[optind];
    return true;
}

bool read_operands(int argc, char **argv, ProbeOptions *options)
{
    if (options->metrics_at != nullptr) {
        return read_targets(argc, argv, options);
    }
    if (optind >= argc) {
        static_cast<void>(std::fprintf(stderr, "%s: no HOST given\n", program_name));
        return false;
    }
    options->host = argv[optind];
    if (optind + 1 < argc && !read_bounded("PORT", "port", argv[optind + 1], 1, port_max, &options->port)) {
        return false;
    }
    if (optind + 2 < argc) {
        static_cast<void>(std::fprintf(stderr, "%s: unexpected argument '%s'\n", program_name, argv[optind + 2]));
        return false;
    }
    return true;
}

// A monitor runs until it is stopped and writes no summary: what would end
// it or judge it at its end has no place in it; what only a monitor reads
// has none without it.
bool monitor_options_agree(const ProbeOptions &options, const Given &given)
{
    const bool monitor = options.metrics_at != nullptr;
    const char *refused = nullptr;
    if (monitor && given.deadline) {
        refused = "-w";
    } else if (monitor && options.json) {
        refused = "--json";
    } else if (monitor && options.loss_limited) {
        refused = "--max-loss";
    }
    if (refused != nullptr) {
        static_cast<void>(std::fprintf(stderr, "%s: %s: a monitor (--metrics) runs until it is stopped, with no summary\n",
                                       program_name, refused));
        return false;
    }
    if (!monitor && (given.resolve_every || given.buckets)) {
        static_cast<void>(std::fprintf(stderr, "%s: %s: only a monitor (--metrics) takes it\n", program_name,
                                       given.buckets ? "--buckets" : "--resolve-every"));
        return false;
    }
    return true;
}

// The checks of options against each other.
bool options_agree(const ProbeOptions &options, const Given &given)
{
    if (options.flood && given.interval && options.interval_ns != 0) {
        static_cast<void>(std::fprintf(stderr, "%s: -f floods, so it takes no interval (-i)\n", program_name));
        return false;
    }
    if (given.ipv4 && given.ipv6) {
        static_cast<void>(std::fprintf(stderr, "%s: -4 and -6 exclude each other\n", program_name));
        return false;
    }
    if (options.threads > 1 && !options.flood) {
        static_cast<void>(std::fprintf(stderr, "%s: --threads: more than one thread needs a flood (-f or -i 0)\n", program_name));
        return false;
    }
    if (given.window && !options.flood) {
        static_cast<void>(std::fprintf(stderr, "%s: --window: a window needs a flood (-f or -i 0)\n", program_name));
        return false;
    }
    return monitor_options_agree(options, given);
}

} // namespace

ParseOutcome parse_options(int argc, char **argv, ProbeOptions *options)
{
    Given given;
    opterr = 0;
    int code = 0;
    while ((code = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
        if (code == 'h') {
            return ParseOutcome::help;
        }
        if (code == 'V') {
            return ParseOutcome::version;
        }
        if (code == ':') {
            static_cast<void>(std::fprintf(stderr, "%s: %s needs a value\n", program_name, offending_option(argv, optopt)));
        } else if (code == '?') {
            static_cast<void>(std::fprintf(stderr, "%s: unknown option '%s'\n", program_name, offending_option(argv, optopt)));
        }
        if (code == ':' || code == '?' || !read_long_option(code, optarg, options, &given)) {
            print_usage_line();
            return ParseOutcome::refused;
        }
    }
    if (!read_operands(argc, argv, options) || !options_agree(*options, given)) {
        print_usage_line();
        return ParseOutcome::refused;
    }
    return ParseOutcome::run;
}

void print_usage_line()
{
    static_cast<void>(std::fprintf(stderr, "Usage: %s [options] HOST [PORT]   (%s --help lists the options)\n", program_name, program_name));
}

void print_help()
{
    static_cast<void>(std::printf("Usage: %s [options] HOST [PORT]\n"
                "       %s --metrics [ADDRESS:]PORT [options] TARGET...\n"
                "Sends UDP datagrams to an echo service at HOST (PORT %u by default) and checks\n"
                "every echo byte for byte. With --metrics it monitors each TARGET (HOST,\n"
                "HOST:PORT or [IPV6]:PORT) until stopped, and serves its counts to Prometheus.\n"
                "\n"
                "  -c COUNT           send COUNT datagrams to each address, then stop\n"
                "  -i SECONDS         send every SECONDS (1 by default); 0 floods\n"
                "  -f                 flood: keep a window of datagrams in flight on each flow\n"
                "  -w SECONDS         stop sending after SECONDS\n"
                "  -W SECONDS         wait SECONDS for each echo (1 by default)\n"
                "  -s SIZE            datagrams of SIZE bytes (%zu by default)\n"
                "  -M do|want|dont    forbid fragmentation, discover the path MTU, or allow it\n"
                "  -a                 probe every address that HOST resolves to\n"
                "  -4, -6             IPv4 or IPv6 addresses only\n"
                "  --flows N          spread the datagrams over N sockets, each its own source port\n"
                "  --window N         datagrams in flight on each flow in a flood (%u by default)\n"
                "  --threads N        share a flood's flows between N threads\n"
                "  --tos N            the traffic class (IP_TOS, IPV6_TCLASS), 0 to 255\n"
                "  --source ADDRESS   send from ADDRESS\n"
                "  --source-port PORT send from PORT (the flows from PORT upward)\n"
                "  -q                 print the start line and the summary alone\n"
                "  --json             print the summary as one JSON document\n"
                "  --max-loss PERCENT end with status 1 when more is lost\n"
                "  --metrics [ADDRESS:]PORT  monitor: serve the metrics at http://ADDRESS:PORT/metrics\n"
                "                     (ADDRESS 127.0.0.1 by default); a line per target each minute\n"
                "  --resolve-every SECONDS   monitor: resolve the targets again this often (60)\n"
                "  --buckets LIST     monitor: the round trip's histogram bounds, in seconds\n"
                "  -h, --help         print this help\n"
                "  -V, --version      print the version\n"
                "\n"
                "Exit status: 0 when echoes came back; 1 when none did, or none from one of the\n"
                "addresses, a loss above --max-loss (in all or at one address) or a corrupted\n"
                "echo; 2 for a usage error, a name that does not resolve or a failure to set up.\n"
                "See %s(1).\n",
                program_name, program_name, default_port, default_size, default_window, program_name));
}

void put_seconds(char (&text)[seconds_text_max], std::int64_t nanoseconds)
{
    const long long whole = nanoseconds / nanoseconds_per_second;
    long long fraction = nanoseconds % nanoseconds_per_second;
    int decimals = static_cast<int>(fraction_digits_max);
    while (fraction != 0 && fraction % decimal_radix == 0) {
        fraction /= decimal_radix;
        --decimals;
    }
    if (fraction == 0) {
        static_cast<void>(std::snprintf(text, seconds_text_max, "%lld", whole));
    } else {
        static_cast<void>(std::snprintf(text, seconds_text_max, "%lld.%0*lld", whole, decimals, fraction));
    }
}

void print_version() { std::printf("%s %s\n", program_name, UDP_ECHO_VERSION); }
