// Load generator for the echo server: several client sockets on 127.0.0.1
// (or the loopback address that --address names, ::1 for IPv6), each keeping
// a window of datagrams in flight. Every payload carries its
// client and sequence number, so that each echo is checked byte for byte (the
// first 1024 bytes, which is what the server sends back) and checked to have
// come back to the socket that sent it. A datagram whose echo does not come
// within the time-out is counted lost and its slot in the window is reused.
//
//   udp-echo-load --port P [--address 127.0.0.1 | ::1] [--clients 4]
//                 [--window 16] [--size 0..1400] [--seconds 5 | --count N]
//                 [--timeout-ms 200]
//
// Prints one line: sent, echoed, lost, wrong, late, echoes per second, the
// round trip's p50 and p99 in microseconds, and the processor time of the
// clients' threads (getrusage per thread): busiest_client, the largest share
// of one processor that a client's thread used over its run, and load_cpus,
// all of them together in processors. A client near 1.00 may be what holds
// the rate; well below, it spends its time waiting for echoes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t echo_limit = 1024;   // what the server sends back of each datagram
constexpr std::size_t size_limit = 1400;   // stays within one loopback datagram on any MTU
constexpr std::size_t header_size = 12;    // client (4 bytes) and sequence number (8 bytes)
constexpr std::size_t receive_size = 2048; // larger than any echo, so a long one is seen
constexpr int idle_poll_ms = 10;           // how often an idle client looks at the clock
constexpr double percentile_50 = 0.50;
constexpr double percentile_99 = 0.99;

struct Options {
    unsigned port = 0;
    std::string address = "127.0.0.1"; // the server's, and each client's own
    unsigned clients = 4;
    unsigned window = 16;
    std::size_t size = 0;
    double seconds = 5;
    std::uint64_t count = 0; // per client; 0 means run for `seconds`
    unsigned timeout_ms = 200;
};

struct Slot {
    std::uint64_t sequence = 0;
    Clock::time_point sent_at;
    bool in_flight = false;
};

struct Tally {
    std::uint64_t sent = 0;
    std::uint64_t echoed = 0;
    std::uint64_t lost = 0;
    std::uint64_t wrong = 0;
    std::uint64_t late = 0; // echoes of datagrams already counted lost
    std::vector<std::uint32_t> round_trips_us;
    double cpu_seconds = 0;  // the client thread's, user and system
    double wall_seconds = 0; // from the start of its run to its end
};

double thread_cpu_seconds()
{
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0) {
        return 0;
    }
    const auto seconds = [](const timeval &time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The payload of one datagram: its client and sequence number, then bytes that
// depend on both and on their position.
void fill_payload(unsigned char *out, std::size_t size, std::uint32_t client, std::uint64_t sequence)
{
    unsigned char header[header_size];
    std::memcpy(header, &client, sizeof client);
    std::memcpy(header + sizeof client, &sequence, sizeof sequence);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = i < header_size ? header[i] : static_cast<unsigned char>(sequence * 131 + client * 29 + i * 7);
    }
}

class Client {
  public:
    Client(const Options &options, std::uint32_t id) : options_(options), id_(id), window_(options.window) {}

    bool open()
    {
        // The client binds the server's address with a port of the system's
        // choice, then connects to the server's port there.
        sockaddr_storage address{};
        socklen_t length = 0;
        const auto port = htons(static_cast<std::uint16_t>(options_.port));
        auto *ipv4 = reinterpret_cast<sockaddr_in *>(&address);
        auto *ipv6 = reinterpret_cast<sockaddr_in6 *>(&address);
        if (inet_pton(AF_INET, options_.address.c_str(), &ipv4->sin_addr) == 1) {
            ipv4->sin_family = AF_INET;
            length = sizeof *ipv4;
        } else if (inet_pton(AF_INET6, options_.address.c_str(), &ipv6->sin6_addr) == 1) {
            ipv6->sin6_family = AF_INET6;
            length = sizeof *ipv6;
        } else {
            std::fprintf(stderr, "not an IPv4 or IPv6 address: %s\n", options_.address.c_str());
            return false;
        }
        fd_ = socket(address.ss_family, SOCK_DGRAM, 0);
        if (fd_ == -1) {
            std::perror("socket");
            return false;
        }
        if (bind(fd_, reinterpret_cast<const sockaddr *>(&address), length) != 0) {
            std::perror("bind");
            return false;
        }
        if (address.ss_family == AF_INET) {
            ipv4->sin_port = port;
        } else {
            ipv6->sin6_port = port;
        }
        if (connect(fd_, reinterpret_cast<const sockaddr *>(&address), length) != 0) {
            std::perror("connect");
            return false;
        }
        return true;
    }

    ~Client()
    {
        if (fd_ != -1) {
            close(fd_);
        }
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Sends and checks until the run is over, then waits for what is still in
    // flight.
    void run(Clock::time_point end)
    {
        tally_.round_trips_us.reserve(1U << 20U);
        const Clock::time_point started = Clock::now();
        const double cpu_at_start = thread_cpu_seconds();
        while (!finished_sending(end)) {
            fill_window();
            await_echoes(Clock::now() + std::chrono::milliseconds(idle_poll_ms));
        }
        while (in_flight_ > 0) {
            await_echoes(Clock::now() + std::chrono::milliseconds(options_.timeout_ms));
        }
        tally_.cpu_seconds = thread_cpu_seconds() - cpu_at_start;
        tally_.wall_seconds = std::chrono::duration<double>(Clock::now() - started).count();
    }

    const Tally &tally() const { return tally_; }

  private:
    bool finished_sending(Clock::time_point end) const
    {
        return options_.count != 0 ? next_sequence_ >= options_.count : Clock::now() >= end;
    }

    void fill_window()
    {
        for (Slot &slot : window_) {
            if (slot.in_flight || (options_.count != 0 && next_sequence_ >= options_.count)) {
                continue;
            }
            fill_payload(payload_, options_.size, id_, next_sequence_);
            if (send(fd_, payload_, options_.size, 0) == -1) {
                std::perror("send");
                continue;
            }
            slot = Slot{next_sequence_++, Clock::now(), true};
            ++in_flight_;
            ++tally_.sent;
        }
    }

    // Takes echoes until a slot frees or `until`, and counts every datagram
    // whose time-out has passed as lost.
    void await_echoes(Clock::time_point until)
    {
        const Clock::time_point oldest_deadline = oldest_sent() + std::chrono::milliseconds(options_.timeout_ms);
        const Clock::time_point wake = std::min(until, oldest_deadline);
        const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(std::max<long long>(wait_ms, 0))) > 0) {
            unsigned char echo[receive_size];
            ssize_t length = 0;
            while ((length = recv(fd_, echo, sizeof echo, MSG_DONTWAIT)) >= 0) {
                check_echo(echo, static_cast<std::size_t>(length));
            }
        }
        expire(Clock::now());
    }

    Clock::time_point oldest_sent() const
    {
        Clock::time_point oldest = Clock::time_point::max() - std::chrono::hours(1);
        for (const Slot &slot : window_) {
            if (slot.in_flight) {
                oldest = std::min(oldest, slot.sent_at);
            }
        }
        return oldest;
    }

    void expire(Clock::time_point now)
    {
        for (Slot &slot : window_) {
            if (slot.in_flight && now - slot.sent_at >= std::chrono::milliseconds(options_.timeout_ms)) {
                slot.in_flight = false;
                --in_flight_;
                ++tally_.lost;
            }
        }
    }

    bool matches(const Slot &slot, const unsigned char *echo, std::size_t length)
    {
        fill_payload(expected_, length, id_, slot.sequence);
        return std::memcmp(echo, expected_, length) == 0;
    }

    // The echo answers the oldest datagram in flight whose bytes it carries.
    // With a header in the payload only one can match; shorter payloads are
    // told apart by as much of it as they hold.
    void check_echo(const unsigned char *echo, std::size_t length)
    {
        if (length != std::min(options_.size, echo_limit)) {
            ++tally_.wrong;
            return;
        }
        Slot *answered = nullptr;
        for (Slot &slot : window_) {
            if (slot.in_flight && (answered == nullptr || slot.sequence < answered->sequence) &&
                matches(slot, echo, length)) {
                answered = &slot;
            }
        }
        if (answered == nullptr) {
            if (length >= header_size && matches_a_lost_datagram(echo, length)) {
                ++tally_.late;
            } else {
                ++tally_.wrong;
            }
            return;
        }
        const auto round_trip = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - answered->sent_at);
        tally_.round_trips_us.push_back(static_cast<std::uint32_t>(round_trip.count()));
        answered->in_flight = false;
        --in_flight_;
        ++tally_.echoed;
    }

    bool matches_a_lost_datagram(const unsigned char *echo, std::size_t length)
    {
        std::uint32_t client = 0;
        std::uint64_t sequence = 0;
        std::memcpy(&client, echo, sizeof client);
        std::memcpy(&sequence, echo + sizeof client, sizeof sequence);
        return client == id_ && sequence < next_sequence_ && matches(Slot{sequence, {}, false}, echo, length);
    }

    const Options &options_;
    std::uint32_t id_;
    std::vector<Slot> window_;
    unsigned in_flight_ = 0;
    std::uint64_t next_sequence_ = 0;
    int fd_ = -1;
    unsigned char payload_[size_limit]{};
    unsigned char expected_[receive_size]{};
    Tally tally_;
};

bool parse_options(int argc, char *argv[], Options *options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char *value = argv[i + 1];
        if (name == "--port") {
            options->port = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        } else if (name == "--address") {
            options->address = value;
        } else if (name == "--clients") {
            options->clients = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        } else if (name == "--window") {
            options->window = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        } else if (name == "--size") {
            options->size = std::strtoul(value, nullptr, 10);
        } else if (name == "--seconds") {
            options->seconds = std::strtod(value, nullptr);
        } else if (name == "--count") {
            options->count = std::strtoull(value, nullptr, 10);
        } else if (name == "--timeout-ms") {
            options->timeout_ms = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && options->port != 0 && options->port <= UINT16_MAX && options->clients > 0 &&
           options->window > 0 && options->size <= size_limit && options->timeout_ms > 0;
}

std::uint32_t percentile(std::vector<std::uint32_t> &samples, double fraction)
{
    if (samples.empty()) {
        return 0;
    }
    const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank), samples.end());
    return samples[rank];
}

} // namespace

int main(int argc, char *argv[])
{
    Options options;
    if (!parse_options(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: %s --port P [--address A] [--clients C] [--window W] [--size 0..%zu] "
                     "[--seconds D | --count N] [--timeout-ms T]\n",
                     argv[0], size_limit);
        return EXIT_FAILURE;
    }

    std::vector<std::unique_ptr<Client>> clients;
    for (std::uint32_t id = 0; id < options.clients; ++id) {
        clients.push_back(std::make_unique<Client>(options, id));
        if (!clients.back()->open()) {
            return EXIT_FAILURE;
        }
    }

    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(options.seconds));
    std::vector<std::thread> threads;
    for (const std::unique_ptr<Client> &client : clients) {
        threads.emplace_back([&client, end] { client->run(end); });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    const double elapsed =
        options.count != 0 ? std::chrono::duration<double>(Clock::now() - start).count() : options.seconds;

    Tally total;
    double busiest_client = 0;
    for (const std::unique_ptr<Client> &client : clients) {
        const Tally &tally = client->tally();
        total.cpu_seconds += tally.cpu_seconds;
        if (tally.wall_seconds > 0) {
            busiest_client = std::max(busiest_client, tally.cpu_seconds / tally.wall_seconds);
        }
        total.sent += tally.sent;
        total.echoed += tally.echoed;
        total.lost += tally.lost;
        total.wrong += tally.wrong;
        total.late += tally.late;
        total.round_trips_us.insert(total.round_trips_us.end(), tally.round_trips_us.begin(),
                                    tally.round_trips_us.end());
    }
    std::printf("sent=%llu echoed=%llu lost=%llu wrong=%llu late=%llu echoes_per_second=%.0f p50_us=%u p99_us=%u "
                "busiest_client=%.2f load_cpus=%.2f\n",
                static_cast<unsigned long long>(total.sent), static_cast<unsigned long long>(total.echoed),
                static_cast<unsigned long long>(total.lost), static_cast<unsigned long long>(total.wrong),
                static_cast<unsigned long long>(total.late), static_cast<double>(total.echoed) / elapsed,
                percentile(total.round_trips_us, percentile_50), percentile(total.round_trips_us, percentile_99),
                busiest_client, total.cpu_seconds / elapsed);
    return total.wrong == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
