// The metrics are read as they stand, counter by counter, while the flows'
// threads count: a scrape may see an echo's receipt before its round trip,
// never a count that goes back. The addresses and their text are read
// under the addresses lock, so that a series never has half of a new
// address. The minute lines take what each target counted since the
// last: the counts' and the histogram's differences.
#include "monitor.h"

#include "address_text.h"
#include "clock.h"
#include "metrics_server.h"
#include "metrics_text.h"
#include "output.h"
#include "program.h"
#include "target_text.h"
#include "udp_echo_config.h"

#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr std::int64_t minute_ns = 60 * nanoseconds_per_second;
constexpr char default_metrics_address[] = "127.0.0.1";

static_assert(exposition_size_max <= body_size_max);

// Where each exported count comes from among the flow's; -1: not counted.
constexpr int count_source[metric_counts] = {
    sent, received, lost, late, duplicated, reordered, corrupted, truncated, unsolicited, unsent,
};

struct Monitor {
    RunState *run = nullptr;
    int serving_wake_fd = -1;
    int resolver_wake_fd = -1;
    pthread_t serving_thread{};
    pthread_t resolver_thread{};
    bool serving_started = false;
    bool resolver_started = false;
    std::atomic<bool> stopping{false};
    std::int64_t started_monotonic_ns = 0;
    std::int64_t started_unix_ns = 0;
    std::int64_t next_minute_ns = 0;
    MetricsSnapshot snapshot;
    // Each target's counts at the last minute line, and scratch for this one.
    Tally previous[targets_max];
    Tally now;
    Tally minute;
    Endpoint found[addresses_max];
};

Monitor monitor;

void report(const char *what, int error)
{
    static_cast<void>(std::fprintf(stderr, "%s: %s: %s\n", program_name, what, std::strerror(error)));
}

void lock(pthread_mutex_t *mutex)
{
    const int failure = pthread_mutex_lock(mutex);
    if (failure != 0) {
        report("locking the addresses", failure);
    }
}

void unlock(pthread_mutex_t *mutex)
{
    const int failure = pthread_mutex_unlock(mutex);
    if (failure != 0) {
        report("unlocking the addresses", failure);
    }
}

std::int64_t unix_now_ns()
{
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        report("clock_gettime", errno);
        return 0;
    }
    return static_cast<std::int64_t>(now.tv_sec) * nanoseconds_per_second + now.tv_nsec;
}

std::int64_t unix_of_monotonic(std::uint64_t monotonic)
{
    if (monotonic == 0) {
        return 0;
    }
    return monitor.started_unix_ns + (static_cast<std::int64_t>(monotonic) - monitor.started_monotonic_ns);
}

// The address that --metrics names: PORT alone, ADDRESS:PORT or
// [IPV6]:PORT, ADDRESS numeric.
bool metrics_endpoint(const char *text, Endpoint *endpoint)
{
    HostAndPort parsed{};
    const bool port_alone = *text != '\0' && std::strspn(text, "0123456789") == std::strlen(text);
    bool valid = false;
    if (port_alone) {
        char with_address[target_text_max + 1];
        static_cast<void>(std::snprintf(with_address, sizeof with_address, "%s:%s", default_metrics_address, text));
        valid = split_host_and_port(with_address, true, &parsed);
    } else {
        valid = split_host_and_port(text, true, &parsed) && parsed.has_port;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo *answer = nullptr;
    if (!valid || getaddrinfo(parsed.host, nullptr, &hints, &answer) != 0) {
        static_cast<void>(std::fprintf(stderr,
                                       "%s: invalid address '%s' for --metrics ([ADDRESS:]PORT, a numeric ADDRESS, "
                                       "[IPV6]:PORT, PORT 0 to 65535)\n",
                                       program_name, text));
        return false;
    }
    std::memcpy(&endpoint->address, answer->ai_addr, answer->ai_addrlen);
    endpoint->length = answer->ai_addrlen;
    freeaddrinfo(answer);
    if (endpoint->address.any.sa_family == AF_INET6) {
        endpoint->address.ipv6.sin6_port = htons(parsed.port);
    } else {
        endpoint->address.ipv4.sin_port = htons(parsed.port);
    }
    return true;
}

void snapshot_flows(const RunState &run, MetricsSnapshot *snapshot)
{
    snapshot->flow_count = run.flow_count;
    for (std::size_t i = 0; i < run.flow_count; ++i) {
        const Flow &flow = run.flows[i];
        FlowSnapshot &out = snapshot->flows[i];
        out.address = flow.address_index;
        out.number = flow.number;
        for (unsigned kind = 0; kind < metric_counts; ++kind) {
            const int source = count_source[kind];
            out.counts[kind] = source < 0 ? 0 : value_of(flow.statistics.counts[source]);
        }
        std::fill(std::begin(out.path_errors), std::end(out.path_errors), std::uint64_t{0});
        AddressSnapshot &address = snapshot->addresses[flow.address_index];
        for (std::size_t b = 0; b <= snapshot->bucket_count; ++b) {
            address.buckets[b] += value_of(flow.statistics.exported.buckets[b]);
        }
        address.round_trip_sum_ns += value_of(flow.statistics.exported.sum_ns);
        TargetSnapshot &target = snapshot->targets[address.target];
        target.last_echo_unix_ns =
            std::max(target.last_echo_unix_ns, unix_of_monotonic(value_of(flow.statistics.exported.last_echo_ns)));
    }
}

void take_snapshot(RunState *run, MetricsSnapshot *snapshot)
{
    const Targets &targets = run->targets;
    snapshot->version = UDP_ECHO_VERSION;
    snapshot->start_unix_ns = monitor.started_unix_ns;
    snapshot->bucket_count = run->options.buckets.count;
    std::copy_n(run->options.buckets.bounds_ns, snapshot->bucket_count, snapshot->bucket_bounds_ns);
    snapshot->target_count = targets.name_count;
    for (std::size_t t = 0; t < targets.name_count; ++t) {
        std::strncpy(snapshot->targets[t].text, targets.names[t].text, target_text_max);
        snapshot->targets[t].text[target_text_max] = '\0';
        snapshot->targets[t].last_echo_unix_ns = 0;
    }
    lock(&run->addresses_lock);
    snapshot->address_count = targets.count;
    for (std::size_t a = 0; a < targets.count; ++a) {
        AddressSnapshot &address = snapshot->addresses[a];
        address.target = targets.name_of[a];
        *put_host(address.text, targets.addresses[a].address) = '\0';
        std::fill(std::begin(address.buckets), std::end(address.buckets), std::uint64_t{0});
        address.round_trip_sum_ns = 0;
    }
    unlock(&run->addresses_lock);
    snapshot_flows(*run, snapshot);
}

std::size_t render_metrics(char *out, std::size_t capacity, void *context)
{
    auto *run = static_cast<RunState *>(context);
    take_snapshot(run, &monitor.snapshot);
    return write_exposition(monitor.snapshot, out, capacity);
}

// What the target counted since its last line, and those counts kept for
// the next.
void write_minute_line(const RunState &run, std::size_t t)
{
    const TargetName &name = run.targets.names[t];
    clear_tally(&monitor.now);
    for (std::size_t i = 0; i < run.flow_count; ++i) {
        if (run.targets.name_of[run.flows[i].address_index] == t) {
            add_flow_counts(&monitor.now, run.flows[i].statistics);
        }
    }
    const Tally &before = monitor.previous[t];
    Tally &minute = monitor.minute;
    clear_tally(&minute);
    for (unsigned kind = 0; kind < count_kinds; ++kind) {
        minute.counts[kind] = monitor.now.counts[kind] - before.counts[kind];
    }
    for (std::size_t b = 0; b < histogram_buckets; ++b) {
        minute.buckets[b] = monitor.now.buckets[b] - before.buckets[b];
    }
    // The minute's own least and greatest round trips are not kept: its
    // percentiles are the buckets' middles, unclamped.
    minute.round_trip_min_ns = 0;
    minute.round_trip_max_ns = UINT64_MAX;
    print_minute_line(name.text, minute);
    monitor.previous[t] = monitor.now;
}

void write_minute_lines(const RunState &run)
{
    for (std::size_t t = 0; t < run.targets.name_count; ++t) {
        write_minute_line(run, t);
    }
    static_cast<void>(std::fflush(stdout));
}

void *serve(void *argument)
{
    auto *run = static_cast<RunState *>(argument);
    while (!monitor.stopping.load(std::memory_order_relaxed)) {
        serve_metrics_until(monitor.next_minute_ns, monitor.serving_wake_fd, render_metrics, run);
        if (monotonic_ns() >= monitor.next_minute_ns) {
            if (!run->options.quiet) {
                write_minute_lines(*run);
            }
            monitor.next_minute_ns += minute_ns;
        }
    }
    return nullptr;
}

bool holds(const Endpoint *endpoints, std::size_t count, const Endpoint &endpoint)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (endpoints[i].length == endpoint.length && std::memcmp(&endpoints[i].address, &endpoint.address, endpoint.length) == 0) {
            return true;
        }
    }
    return false;
}

// Gives the address at `a` the new one: the run's list, and each of its
// flows to take at its next turn.
void move_address(RunState *run, std::size_t a, const Endpoint &to)
{
    const TargetName &name = run->targets.names[run->targets.name_of[a]];
    print_address_change(name.text, run->targets.addresses[a], to);
    run->targets.addresses[a] = to;
    for (std::size_t i = 0; i < run->flow_count; ++i) {
        Flow &flow = run->flows[i];
        if (flow.address_index == a) {
            flow.next_target = to;
            flow.retarget.store(true, std::memory_order_release);
        }
    }
}

// The name's addresses now: an address still among them keeps its place
// and its flows; one that is gone gives its place to a new one of the same
// family (its flows' sockets are of that family). A name that no longer
// resolves keeps what it had.
void take_new_addresses(RunState *run, const TargetName &name, const Endpoint *found, std::size_t found_count)
{
    Endpoint *const held = run->targets.addresses + name.first_address;
    bool kept[addresses_max] = {};
    for (std::size_t slot = 0; slot < name.address_count; ++slot) {
        kept[slot] = holds(found, found_count, held[slot]);
    }
    for (std::size_t f = 0; f < found_count; ++f) {
        if (holds(held, name.address_count, found[f])) {
            continue;
        }
        for (std::size_t slot = 0; slot < name.address_count; ++slot) {
            if (!kept[slot] && held[slot].address.any.sa_family == found[f].address.any.sa_family) {
                move_address(run, name.first_address + slot, found[f]);
                kept[slot] = true;
                break;
            }
        }
    }
}

void resolve_all_again(RunState *run)
{
    for (std::size_t t = 0; t < run->targets.name_count; ++t) {
        const TargetName &name = run->targets.names[t];
        const std::size_t found = resolve_again(run->options, run->targets, name, monitor.found, addresses_max);
        if (found == 0) {
            continue;
        }
        lock(&run->addresses_lock);
        take_new_addresses(run, name, monitor.found, found);
        unlock(&run->addresses_lock);
    }
    static_cast<void>(std::fflush(stdout));
}

void *resolve(void *argument)
{
    auto *run = static_cast<RunState *>(argument);
    const std::int64_t every_ns = run->options.resolve_every_ns;
    const timespec timeout{every_ns / nanoseconds_per_second, every_ns % nanoseconds_per_second};
    while (!monitor.stopping.load(std::memory_order_relaxed)) {
        pollfd wake{monitor.resolver_wake_fd, POLLIN, 0};
        const int ready = ppoll(&wake, 1, &timeout, nullptr);
        if (ready == -1 && errno != EINTR) {
            report("ppoll", errno);
        }
        if (ready == 0) {
            resolve_all_again(run);
        }
    }
    return nullptr;
}

int make_wake_fd()
{
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd == -1) {
        report("eventfd", errno);
    }
    return fd;
}

void wake(int fd)
{
    const std::uint64_t one = 1;
    if (fd != -1 && write(fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
        report("waking a monitor thread", errno);
    }
}

// Both threads, with the stop signals blocked, so that the run's thread
// takes them.
bool start_threads(RunState *run)
{
    sigset_t stops{};
    sigset_t before{};
    if (sigemptyset(&stops) != 0 || sigaddset(&stops, SIGINT) != 0 || sigaddset(&stops, SIGTERM) != 0 ||
        pthread_sigmask(SIG_BLOCK, &stops, &before) != 0) {
        static_cast<void>(std::fprintf(stderr, "%s: blocking the stop signals for the monitor's threads failed\n", program_name));
        return false;
    }
    int failure = pthread_create(&monitor.serving_thread, nullptr, serve, run);
    monitor.serving_started = failure == 0;
    if (failure == 0) {
        failure = pthread_create(&monitor.resolver_thread, nullptr, resolve, run);
        monitor.resolver_started = failure == 0;
    }
    if (failure != 0) {
        report("pthread_create", failure);
    }
    if (pthread_sigmask(SIG_SETMASK, &before, nullptr) != 0) {
        static_cast<void>(std::fprintf(stderr, "%s: unblocking the stop signals failed\n", program_name));
        return false;
    }
    return failure == 0;
}

void keep_exported_histograms(RunState *run)
{
    for (std::size_t i = 0; i < run->flow_count; ++i) {
        ExportedRoundTrips &exported = run->flows[i].statistics.exported;
        exported.bounds_ns = run->options.buckets.bounds_ns;
        exported.bound_count = run->options.buckets.count;
    }
}

} // namespace

bool start_monitor(RunState *run)
{
    monitor.run = run;
    Endpoint at{};
    std::uint16_t port = 0;
    if (!metrics_endpoint(run->options.metrics_at, &at) || !open_metrics_server(at, &port)) {
        return false;
    }
    monitor.serving_wake_fd = make_wake_fd();
    monitor.resolver_wake_fd = make_wake_fd();
    if (monitor.serving_wake_fd == -1 || monitor.resolver_wake_fd == -1) {
        return false;
    }
    keep_exported_histograms(run);
    for (Tally &tally : monitor.previous) {
        clear_tally(&tally);
    }
    monitor.started_monotonic_ns = monotonic_ns();
    monitor.started_unix_ns = unix_now_ns();
    monitor.next_minute_ns = monitor.started_monotonic_ns + minute_ns;
    print_monitor_start(*run, at, port);
    return start_threads(run);
}

void stop_monitor(RunState *run)
{
    static_cast<void>(run);
    monitor.stopping.store(true, std::memory_order_relaxed);
    wake(monitor.serving_wake_fd);
    wake(monitor.resolver_wake_fd);
    if (monitor.serving_started) {
        const int failure = pthread_join(monitor.serving_thread, nullptr);
        if (failure != 0) {
            report("pthread_join", failure);
        }
    }
    if (monitor.resolver_started) {
        const int failure = pthread_join(monitor.resolver_thread, nullptr);
        if (failure != 0) {
            report("pthread_join", failure);
        }
    }
    close_metrics_server();
    for (int fd : {monitor.serving_wake_fd, monitor.resolver_wake_fd}) {
        if (fd != -1 && close(fd) != 0) {
            report("close", errno);
        }
    }
}
