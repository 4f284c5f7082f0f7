// The first SIGINT stops the sending, and the echoes still on their way are
// waited for, each up to its wait; a second ends the run at once, and those
// still awaited are counted lost. The signal reaches every thread's wait
// through an eventfd of its own.
//
// A flood keeps each flow's window full: a datagram goes out for each echo
// that comes and each wait that ends, so that against a target that does
// not answer it sends no more than the window per wait.
#include "run.h"

#include "clock.h"
#include "program.h"
#include "receive.h"
#include "records.h"
#include "send.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::int64_t status_period_ns = nanoseconds_per_second;
// The longest wait of a thread between two looks at the clock and the
// counts, whatever it waits for.
constexpr std::int64_t longest_wait_ns = nanoseconds_per_second;
// How soon a send that found the socket's buffer full is tried again.
constexpr std::int64_t retry_delay_ns = nanoseconds_per_millisecond;
constexpr double microseconds_per_second = 1e6;

// What SIGINT reaches, which only a signal handler's globals can give it:
// each worker's eventfd and the supervisor's, which it writes to, and the
// count of stops, which every thread reads.
int interrupt_fds[threads_max + 1];
std::size_t interrupt_fd_count = 0;
std::atomic<int> stop_requests{0};
static_assert(std::atomic<int>::is_always_lock_free);

void wake(int fd)
{
    const std::uint64_t one = 1;
    // An eventfd takes this unless its count is near overflow, which two
    // signals and a worker per thread never bring it to.
    if (write(fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
        return;
    }
}

void on_interrupt(int signal_number)
{
    static_cast<void>(signal_number);
    stop_requests.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < interrupt_fd_count; ++i) {
        wake(interrupt_fds[i]);
    }
}

void drain(int fd)
{
    std::uint64_t count = 0;
    if (read(fd, &count, sizeof count) == -1 && errno != EAGAIN) {
        static_cast<void>(std::fprintf(stderr, "%s: reading a wake-up: %s\n", program_name, std::strerror(errno)));
    }
}

int make_wake_fd()
{
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd == -1) {
        static_cast<void>(std::fprintf(stderr, "%s: eventfd: %s\n", program_name, std::strerror(errno)));
    }
    return fd;
}

double thread_processor_seconds()
{
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0) {
        return 0;
    }
    const auto seconds = [](const timeval &time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / microseconds_per_second;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double process_processor_seconds()
{
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        static_cast<void>(std::fprintf(stderr, "%s: getrusage: %s\n", program_name, std::strerror(errno)));
        return 0;
    }
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / microseconds_per_second;
}

std::int64_t deadline_of(const RunState &run)
{
    return run.options.deadline_ns == 0 ? INT64_MAX : run.started_ns + run.options.deadline_ns;
}

void print_events(const RunState &run, const SendBuffers &buffers)
{
    for (std::size_t i = 0; i < buffers.event_count; ++i) {
        print_event(run, buffers.events[i]);
    }
}

SendOutcome send_and_tell(Worker *worker, Flow *flow, std::size_t count)
{
    const RunState &run = *worker->run;
    const SendOutcome outcome = send_datagrams(flow, count, run.options, run.batch, &worker->send);
    print_events(run, worker->send);
    return outcome;
}

// Takes a batch of the flow's echoes, and tells each; how many it took.
std::size_t take_and_tell(Worker *worker, Flow *flow, bool waiting)
{
    const RunState &run = *worker->run;
    const Judging judging{run.options.size, run.options.wait_ns};
    const ReceiveOutcome outcome = waiting ? await_echoes(flow, judging, run.batch, &worker->receive)
                                           : receive_echoes(flow, judging, run.batch, &worker->receive);
    for (std::size_t i = 0; i < outcome.count; ++i) {
        print_event(run, Event{EventKind::echo, flow, 0, 0, worker->receive.reports[i]});
    }
    if (outcome.error != 0) {
        print_event(run, Event{EventKind::receive_failure, flow, 0, outcome.error, {}});
    }
    return outcome.count;
}

unsigned in_flight_of(const Worker &worker)
{
    unsigned total = 0;
    for (std::size_t i = 0; i < worker.count; ++i) {
        total += worker.flows[i]->in_flight;
    }
    return total;
}

// Where the worker stands with its sending.
struct Sending {
    bool more;            // the count is not yet sent, nor the run stopped
    std::int64_t next_ns; // when it is to send next, if no echo comes first
};

// A flood: each flow's window filled up to the window, within its quota.
Sending fill_windows(Worker *worker, std::int64_t now_ns)
{
    const unsigned window = worker->run->options.window;
    Sending sending{false, INT64_MAX};
    for (std::size_t i = 0; i < worker->count; ++i) {
        Flow *flow = worker->flows[i];
        const std::uint64_t left = flow->quota - flow->next_sequence;
        const std::uint64_t room = window - std::min(flow->in_flight, window);
        const std::uint64_t batch = std::min(left, room);
        if (batch != 0 && send_and_tell(worker, flow, batch).blocked) {
            sending.next_ns = now_ns + retry_delay_ns;
        }
        sending.more = sending.more || flow->next_sequence < flow->quota;
    }
    return sending;
}

// Every interval one datagram to each address, from its flows in turn.
struct Ticks {
    std::uint64_t sent = 0;
    std::int64_t next_ns = 0;
};

// Whether each address's flow whose turn it is has a record free.
bool turn_has_room(const Worker &worker, std::size_t turn)
{
    const std::size_t flows_per_address = worker.run->options.flows;
    for (std::size_t first = 0; first < worker.run->flow_count; first += flows_per_address) {
        if (history_room(*worker.flows[first + turn]) == 0) {
            return false;
        }
    }
    return true;
}

Sending send_on_tick(Worker *worker, Ticks *ticks, std::int64_t now_ns)
{
    const RunState &run = *worker->run;
    const ProbeOptions &options = run.options;
    const std::size_t flows_per_address = options.flows;
    const bool unlimited = options.count == 0;
    const std::size_t turn = ticks->sent % flows_per_address;
    if (now_ns >= ticks->next_ns && (unlimited || ticks->sent < options.count)) {
        if (!turn_has_room(*worker, turn)) {
            // Only where the thread fell far behind: the tick waits for the
            // oldest wait to end rather than take a record still in flight.
            return Sending{true, INT64_MAX};
        }
        for (std::size_t first = 0; first < run.flow_count; first += flows_per_address) {
            send_and_tell(worker, worker->flows[first + turn], 1);
        }
        ++ticks->sent;
        // After a stall the schedule starts again from now rather than
        // sending what it missed at once.
        ticks->next_ns += options.interval_ns;
        if (ticks->next_ns <= now_ns) {
            ticks->next_ns = now_ns + options.interval_ns;
        }
    }
    const bool more = unlimited || ticks->sent < options.count;
    return Sending{more, more ? ticks->next_ns : INT64_MAX};
}

std::int64_t earliest_expiry(const Worker &worker, std::int64_t wait_ns)
{
    std::int64_t earliest = INT64_MAX;
    for (std::size_t i = 0; i < worker.count; ++i) {
        earliest = std::min(earliest, next_expiry_ns(*worker.flows[i], wait_ns));
    }
    return earliest;
}

void wait_for_events(Worker *worker, std::int64_t until_ns, std::int64_t now_ns)
{
    const std::int64_t wait_ns = std::clamp<std::int64_t>(until_ns - now_ns, 0, longest_wait_ns);
    const timespec timeout{wait_ns / nanoseconds_per_second, wait_ns % nanoseconds_per_second};
    const auto descriptors = static_cast<nfds_t>(worker->count + 1);
    if (ppoll(worker->polls, descriptors, &timeout, nullptr) == -1) {
        if (errno != EINTR) {
            static_cast<void>(std::fprintf(stderr, "%s: ppoll: %s\n", program_name, std::strerror(errno)));
        }
        return;
    }
    if ((worker->polls[worker->count].revents & POLLIN) != 0) {
        drain(worker->wake_fd);
    }
}

void take_echoes(Worker *worker)
{
    for (std::size_t i = 0; i < worker->count; ++i) {
        if ((worker->polls[i].revents & POLLIN) == 0) {
            continue;
        }
        // A few batches a turn at most: a flood at the flow's port, however
        // fast, leaves the schedule, the deadline and the waits their times.
        for (std::size_t batches = 0; batches < receive_batches_per_turn; ++batches) {
            if (take_and_tell(worker, worker->flows[i], false) != worker->run->batch) {
                break;
            }
        }
    }
}

void expire_all(Worker *worker, std::int64_t now_ns, std::int64_t wait_ns)
{
    Event lost{};
    for (std::size_t i = 0; i < worker->count; ++i) {
        while (expire_next(worker->flows[i], now_ns, wait_ns, &lost)) {
            print_event(*worker->run, lost);
        }
    }
}

void abandon_all(Worker *worker)
{
    Event lost{};
    for (std::size_t i = 0; i < worker->count; ++i) {
        while (abandon_next(worker->flows[i], &lost)) {
            print_event(*worker->run, lost);
        }
    }
}

// A monitor's resolver may have left a flow a new address: taken where the
// lock is free at once, or at a later turn, so that the schedule never
// waits for the resolver.
void take_new_targets(Worker *worker)
{
    for (std::size_t i = 0; i < worker->count; ++i) {
        Flow *flow = worker->flows[i];
        if (!flow->retarget.load(std::memory_order_acquire) ||
            pthread_mutex_trylock(&worker->run->addresses_lock) != 0) {
            continue;
        }
        flow->target = flow->next_target;
        flow->retarget.store(false, std::memory_order_relaxed);
        if (pthread_mutex_unlock(&worker->run->addresses_lock) != 0) {
            static_cast<void>(std::fprintf(stderr, "%s: unlocking the addresses failed\n", program_name));
        }
    }
}

void run_worker(Worker *worker)
{
    RunState &run = *worker->run;
    const ProbeOptions &options = run.options;
    const std::int64_t started_ns = run.started_ns;
    const std::int64_t deadline_ns = deadline_of(run);
    const double processor_at_start = thread_processor_seconds();
    const bool monitor = options.metrics_at != nullptr;
    Ticks ticks{0, started_ns};
    std::int64_t next_status_ns = started_ns + status_period_ns;
    for (;;) {
        std::int64_t now_ns = monotonic_ns();
        const int stops = stop_requests.load(std::memory_order_relaxed);
        if (stops > 1) {
            abandon_all(worker);
            break;
        }
        if (monitor) {
            take_new_targets(worker);
        }
        Sending sending{false, INT64_MAX};
        if (stops == 0 && now_ns < deadline_ns) {
            sending = options.flood ? fill_windows(worker, now_ns) : send_on_tick(worker, &ticks, now_ns);
        }
        // A monitor that has sent its count still serves what it counted
        // until it is stopped.
        if (!sending.more && in_flight_of(*worker) == 0 && (!monitor || stops != 0)) {
            break;
        }
        std::int64_t until_ns = std::min(sending.next_ns, earliest_expiry(*worker, options.wait_ns));
        if (sending.more) {
            until_ns = std::min(until_ns, deadline_ns);
        }
        if (worker->status_line) {
            until_ns = std::min(until_ns, next_status_ns);
        }
        if (options.flood && worker->count == 1) {
            // A thread of one flow waits in its receive: a system call less
            // for each batch of echoes.
            take_and_tell(worker, worker->flows[0], true);
        } else {
            wait_for_events(worker, until_ns, now_ns);
            take_echoes(worker);
        }
        now_ns = monotonic_ns();
        expire_all(worker, now_ns, options.wait_ns);
        if (worker->status_line && now_ns >= next_status_ns) {
            print_status(&run, now_ns - started_ns);
            next_status_ns += status_period_ns;
        }
    }
    worker->ended_ns = monotonic_ns();
    worker->processor_seconds = thread_processor_seconds() - processor_at_start;
}

void *worker_thread(void *argument)
{
    auto *worker = static_cast<Worker *>(argument);
    run_worker(worker);
    worker->run->workers_running.fetch_sub(1, std::memory_order_relaxed);
    wake(worker->run->supervisor_wake_fd);
    return nullptr;
}

// The flows dealt out to the threads in turn, so that each address's flows
// are spread over them all.
bool set_up_workers(RunState *run)
{
    Worker *const workers = run->workers;
    const std::size_t worker_count = std::min<std::size_t>(run->options.threads, run->flow_count);
    run->worker_count = worker_count;
    for (std::size_t w = 0; w < worker_count; ++w) {
        Worker &worker = workers[w];
        worker.run = run;
        worker.count = 0;
        worker.status_line = run->status_line && worker_count == 1;
        worker.wake_fd = make_wake_fd();
        if (worker.wake_fd == -1) {
            return false;
        }
        interrupt_fds[interrupt_fd_count++] = worker.wake_fd;
    }
    for (std::size_t i = 0; i < run->flow_count; ++i) {
        Worker &worker = workers[i % worker_count];
        worker.polls[worker.count] = pollfd{run->flows[i].fd, POLLIN, 0};
        worker.flows[worker.count++] = &run->flows[i];
    }
    for (std::size_t w = 0; w < worker_count; ++w) {
        workers[w].polls[workers[w].count] = pollfd{workers[w].wake_fd, POLLIN, 0};
    }
    return true;
}

// A monitor, run as a service, is stopped by SIGTERM as by SIGINT.
bool take_over_interrupt(const RunState &run)
{
    struct sigaction action{};
    action.sa_handler = on_interrupt;
    action.sa_flags = SA_RESTART;
    const bool monitor = run.options.metrics_at != nullptr;
    if (sigemptyset(&action.sa_mask) != 0 || sigaction(SIGINT, &action, nullptr) != 0 ||
        (monitor && sigaction(SIGTERM, &action, nullptr) != 0)) {
        static_cast<void>(std::fprintf(stderr, "%s: sigaction: %s\n", program_name, std::strerror(errno)));
        return false;
    }
    return true;
}

// Several threads: each runs its share, and the entry's thread shows the
// status line and waits for them. SIGINT is blocked in theirs, so that the
// entry's thread takes it.
bool start_threads(RunState *run)
{
    Worker *const workers = run->workers;
    sigset_t interrupt{};
    if (sigemptyset(&interrupt) != 0 || sigaddset(&interrupt, SIGINT) != 0 || sigaddset(&interrupt, SIGTERM) != 0 ||
        pthread_sigmask(SIG_BLOCK, &interrupt, nullptr) != 0) {
        static_cast<void>(std::fprintf(stderr, "%s: blocking SIGINT for the threads failed\n", program_name));
        return false;
    }
    bool started = true;
    for (std::size_t w = 0; w < run->worker_count && started; ++w) {
        run->workers_running.fetch_add(1, std::memory_order_relaxed);
        const int failure = pthread_create(&workers[w].thread, nullptr, worker_thread, &workers[w]);
        if (failure != 0) {
            static_cast<void>(std::fprintf(stderr, "%s: pthread_create: %s\n", program_name, std::strerror(failure)));
            run->workers_running.fetch_sub(1, std::memory_order_relaxed);
            // Those started stop at once, and end as at a second SIGINT.
            stop_requests.store(2, std::memory_order_relaxed);
            for (std::size_t i = 0; i < w; ++i) {
                wake(workers[i].wake_fd);
            }
            run->worker_count = w;
            started = false;
        }
    }
    if (pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr) != 0) {
        static_cast<void>(std::fprintf(stderr, "%s: unblocking SIGINT failed\n", program_name));
    }
    return started;
}

void supervise(RunState *run)
{
    pollfd wake_poll{run->supervisor_wake_fd, POLLIN, 0};
    std::int64_t next_status_ns = run->started_ns + status_period_ns;
    while (run->workers_running.load(std::memory_order_relaxed) != 0) {
        const std::int64_t now_ns = monotonic_ns();
        const std::int64_t wait_ns = std::clamp<std::int64_t>(next_status_ns - now_ns, 0, longest_wait_ns);
        const timespec timeout{wait_ns / nanoseconds_per_second, wait_ns % nanoseconds_per_second};
        if (ppoll(&wake_poll, 1, &timeout, nullptr) == -1 && errno != EINTR) {
            static_cast<void>(std::fprintf(stderr, "%s: ppoll: %s\n", program_name, std::strerror(errno)));
        }
        if ((wake_poll.revents & POLLIN) != 0) {
            drain(run->supervisor_wake_fd);
        }
        const std::int64_t woken_ns = monotonic_ns();
        if (woken_ns >= next_status_ns) {
            if (run->status_line) {
                print_status(run, woken_ns - run->started_ns);
            }
            next_status_ns += status_period_ns;
        }
    }
}

bool join_threads(RunState *run)
{
    bool joined = true;
    for (std::size_t w = 0; w < run->worker_count; ++w) {
        const int failure = pthread_join(run->workers[w].thread, nullptr);
        if (failure != 0) {
            static_cast<void>(std::fprintf(stderr, "%s: pthread_join: %s\n", program_name, std::strerror(failure)));
            joined = false;
        }
    }
    return joined;
}

RunResult result_of_run(const RunState &run)
{
    const Worker *const workers = run.workers;
    const std::size_t worker_count = run.worker_count;
    const std::int64_t started_ns = run.started_ns;
    RunResult result{};
    std::int64_t ended_ns = started_ns;
    for (std::size_t w = 0; w < worker_count; ++w) {
        ended_ns = std::max(ended_ns, workers[w].ended_ns);
    }
    result.duration_ns = ended_ns - started_ns;
    result.processor_seconds = process_processor_seconds();
    for (std::size_t w = 0; w < worker_count && result.duration_ns > 0; ++w) {
        const double share =
            workers[w].processor_seconds * static_cast<double>(nanoseconds_per_second) /
            static_cast<double>(workers[w].ended_ns - started_ns);
        result.busiest_thread_share = std::max(result.busiest_thread_share, share);
    }
    return result;
}

} // namespace

bool prepare_run(RunState *run)
{
    if (!set_up_workers(run)) {
        return false;
    }
    if (run->worker_count > 1) {
        run->supervisor_wake_fd = make_wake_fd();
        if (run->supervisor_wake_fd == -1) {
            return false;
        }
        interrupt_fds[interrupt_fd_count++] = run->supervisor_wake_fd;
    }
    return take_over_interrupt(*run);
}

RunResult run_probe(RunState *run)
{
    run->started_ns = monotonic_ns();
    if (run->worker_count == 1) {
        run_worker(&run->workers[0]);
    } else {
        const bool started = start_threads(run);
        if (started) {
            supervise(run);
        }
        if (!join_threads(run) || !started) {
            RunResult failed = result_of_run(*run);
            failed.duration_ns = -1;
            return failed;
        }
    }
    if (run->status_line) {
        clear_status();
    }
    return result_of_run(*run);
}
