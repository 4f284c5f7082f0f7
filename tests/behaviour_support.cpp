/*
 * Drives a running echo server from a test and observes it from outside. Datagrams go through a
 * UDP client, while signals stop and continue the process so that a burst can be queued before any
 * of it is served. What the server does is then read from /proc, from its log file or from a
 * loopback socket that collects log datagrams, and log text is split into lines and matched
 * against the forms a line may have. Waits are polled against a deadline, so a server that hangs
 * fails a test instead of blocking it.
 */
#include "behaviour_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace udp_echo_test {
namespace {

// Together with the wait below, a server has about 100 x 50 ms = 5 seconds to answer its first
// probe.
constexpr int probe_attempts = 100;
constexpr auto probe_wait = 50ms;

// Reads errno, so it has to be called straight after the call that failed.
[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// `at` may equal the length of the text but not pass it, or compare throws; callers move it only
// past text already matched.
bool starts_with(const std::string &text, std::size_t at, const char *prefix)
{
    return text.compare(at, std::strlen(prefix), prefix) == 0;
}

// Reads a decimal number at `at`, moving past it; false if there is none.
bool read_number(const std::string &text, std::size_t &at, unsigned long long *value)
{
    const std::size_t start = at;
    unsigned long long n = 0;
    // Takes at most 20 digits, the length of the largest 64-bit value; a further digit stays at
    // `at` for the caller's next match to meet.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 20) {
        n = n * 10 + static_cast<unsigned>(text[at] - '0');
        ++at;
    }
    *value = n;
    return at > start;
}

bool number_line(const std::string &line, const char *prefix, const char *suffix)
{
    std::size_t at = 0;
    unsigned long long n = 0;
    if (!starts_with(line, at, prefix)) {
        return false;
    }
    at += std::strlen(prefix);
    // The suffix has to be all that is left of the line, so an empty suffix means that the line
    // ends with the number.
    return read_number(line, at, &n) && line.compare(at, std::string::npos, suffix) == 0;
}

// Leaves `at` just past the port, so the caller decides what may follow. After a false return `at`
// may stand anywhere in the address.
bool address_and_port(const std::string &line, std::size_t &at)
{
    unsigned long long octet = 0;
    for (int i = 0; i < 4; ++i) {
        if (!read_number(line, at, &octet) || octet > 255 || at >= line.size() || line[at] != (i < 3 ? '.' : ':')) {
            return false;
        }
        ++at;
    }
    unsigned long long port = 0;
    return read_number(line, at, &port) && port <= 65535;
}

bool report(const std::string &line)
{
    std::size_t at = 0;
    if (!starts_with(line, at, "Received from ")) {
        return false;
    }
    at += std::strlen("Received from ");
    unsigned long long count = 0;
    if (!address_and_port(line, at) || !starts_with(line, at, " request ")) {
        return false;
    }
    at += std::strlen(" request ");
    if (!read_number(line, at, &count) || !starts_with(line, at, " bytes. Content:")) {
        return false;
    }
    at += std::strlen(" bytes. Content:");
    // The listing is checked against the byte count that the same line claims.
    return well_formed_listing(line, at, count);
}

bool failure_report(const std::string &line)
{
    for (const char *prefix : {"Can't send response: ", "Request read error: "}) {
        // The system's error text varies, so it only has to be present; the start of another kind
        // of line inside it means that two lines ran together.
        if (starts_with(line, 0, prefix) && line.size() > std::strlen(prefix) &&
            line.find("Received from ") == std::string::npos && line.find("Response ") == std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace

// Sends again on every attempt, because a datagram sent before the server has bound its port is
// lost. Echoes of earlier probes may still arrive after this returns, which is why next_echo
// passes over them.
bool answers_probe(const UdpClient &client, std::uint16_t port)
{
    for (int attempt = 0; attempt < probe_attempts; ++attempt) {
        client.send(port, probe);
        if (client.receive(probe_wait)) {
            return true;
        }
    }
    return false;
}

std::optional<Bytes> next_echo(const UdpClient &client, std::chrono::milliseconds deadline)
{
    std::optional<Bytes> echo = client.receive(deadline);
    // A timeout gives an empty optional, which never equals the probe, so it ends the loop. The
    // deadline starts anew with each receive.
    while (echo == probe) {
        echo = client.receive(deadline);
    }
    return echo;
}

// Keeps one datagram in flight at a time and stops at the first missing or wrong echo, so the
// result equals the number of payloads only if all came back in order.
int echoed_in_turn(const UdpClient &client, std::uint16_t port, const std::vector<Bytes> &payloads)
{
    int echoed = 0;
    for (const Bytes &payload : payloads) {
        client.send(port, payload);
        if (next_echo(client) != payload) {
            break;
        }
        ++echoed;
    }
    return echoed;
}

ScratchDirectory::ScratchDirectory()
{
    const char *base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp writes the name it chose over the X's, so the
    // pattern has to be a modifiable string.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/udp-echo-test.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        fail("mkdtemp");
    }
    path_ = pattern;
}

ScratchDirectory::~ScratchDirectory()
{
    // With an error code remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Closes the descriptor it holds before taking the new one, so `fd` must not be the one already
// held.
void Descriptor::reset(int fd)
{
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = fd;
}

// The caller owns the descriptor. Appending keeps what the file holds and puts each write at its
// end; otherwise the file is emptied first.
int open_log_file(const std::string &path, bool append)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0) {
        fail("open " + path);
    }
    return fd;
}

// A file that cannot be opened reads as empty. Reading to the end, not by size, also suits /proc
// files, which report a size of 0.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<std::uint16_t> port_in_log_file(const std::string &path, const std::string &address)
{
    const std::string marker = "Listener local address is " + address + ":";
    std::optional<std::uint16_t> port;
    eventually([&] {
        const std::string text = read_file(path);
        const std::size_t at = text.find(marker);
        // The file may be read in the middle of a write, so the port counts only once its newline
        // is there; otherwise 4012 could be read as 40.
        if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
            port = static_cast<std::uint16_t>(std::stoul(text.substr(at + marker.size())));
        }
        return port.has_value();
    });
    return port;
}

// Reports trouble through failure_ and does not throw. The current namespaces are opened before
// unshare, since those descriptors are the way back.
PrivateNamespaces::PrivateNamespaces(int flags)
{
    if (geteuid() != 0) {
        failure_ = "making private namespaces needs root";
        return;
    }
    for (const auto &[kind, name] : {std::pair{CLONE_NEWNS, "mnt"}, std::pair{CLONE_NEWNET, "net"}}) {
        if ((flags & kind) != 0) {
            // Namespaces belong to a thread, so thread-self is opened: /proc/self would name those
            // of the main thread.
            const int fd = open((std::string("/proc/thread-self/ns/") + name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                failure_ = std::string("cannot open the current ") + name + " namespace: " + std::strerror(errno);
                return;
            }
            saved_.emplace_back(fd, kind);
        }
    }
    cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (unshare(flags) != 0) {
        failure_ = std::string("unshare: ") + std::strerror(errno);
        return;
    }
    // Where the root mount is shared, as systemd sets it up, a mount made in the new namespace
    // would otherwise spread to the host's.
    if ((flags & CLONE_NEWNS) != 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        failure_ = std::string("making the mounts private: ") + std::strerror(errno);
    }
}

// Has to run on the thread that made the object, because setns moves only the calling thread.
PrivateNamespaces::~PrivateNamespaces()
{
    for (const auto &[fd, kind] : saved_) {
        if (failure_.empty() && setns(fd, kind) != 0) {
            // A test thread left in a private namespace would mislead every
            // test after it in this process.
            std::abort();
        }
        close(fd);
    }
    if (cwd_ >= 0) {
        static_cast<void>(fchdir(cwd_)); // joining a mount namespace moves to its root
        close(cwd_);
    }
}

int run_command(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    // execvp wants pointers to modifiable characters; they point into these copies, which
    // therefore must not change until the child has been forked.
    std::vector<std::string> copies = argv;
    for (auto &a : copies) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(args[0], args.data());
        // 127 is what a shell gives for a command it cannot run. _exit keeps the child from
        // running the test process's exit handlers and flushing its copied buffers.
        _exit(127);
    }
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    // A command ended by a signal has no exit status and gives -1, as a failed fork or wait does.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<long long> cpu_ticks(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // After the command name in parentheses, fields 3 onward; utime and stime
    // are fields 14 and 15.
    const std::size_t close = stat.rfind(')');
    // No parenthesis means that the file could not be read, for example because the process is
    // gone. Searching from the end copes with a name that itself contains one.
    if (close == std::string::npos) {
        return std::nullopt;
    }
    // Skips the parenthesis and the space after it, so the first word read is field 3, the process
    // state.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14) {
            utime = std::stoll(field);
        } else if (n == 15) {
            stime = std::stoll(field);
            return utime + stime;
        }
    }
    return std::nullopt;
}

testing::AssertionResult queue_while_stopped(ServerProcess &server, const std::function<void()> &queue)
{
    if (kill(server.pid(), SIGSTOP) != 0) {
        return testing::AssertionFailure() << "SIGSTOP: " << std::strerror(errno);
    }
    // kill returns before the process has come to a halt, so without this wait the server could
    // still serve the first datagrams of the burst.
    if (!server.wait_until_stopped()) {
        return testing::AssertionFailure() << "the server did not stop for the burst";
    }
    queue();
    // Continued before the check for failures below, so that a burst that was not fully queued
    // does not leave the server stopped.
    if (kill(server.pid(), SIGCONT) != 0) {
        return testing::AssertionFailure() << "SIGCONT: " << std::strerror(errno);
    }
    // A failed ASSERT in the callback only returns from the callback; the test's fatal failure
    // state carries it here. An earlier fatal failure in the same test counts as well.
    if (testing::Test::HasFatalFailure()) {
        return testing::AssertionFailure() << "the burst was not all queued";
    }
    return testing::AssertionSuccess();
}

// The second wait is for a stop that comes after SIGCONT, while the server works through the
// burst. On success the server is left stopped, and the caller has to continue it.
testing::AssertionResult queue_and_run_until_stopped(ServerProcess &server, const std::function<void()> &queue)
{
    testing::AssertionResult queued = queue_while_stopped(server, queue);
    if (!queued) {
        return queued;
    }
    if (!server.wait_until_stopped()) {
        return testing::AssertionFailure() << "the server did not stop itself as it served the burst";
    }
    return testing::AssertionSuccess();
}

// Looks at the main thread alone; thread_waits shows the others.
bool wait_until_waiting(pid_t pid)
{
    const auto end = std::chrono::steady_clock::now() + read_deadline;
    const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
    while (std::chrono::steady_clock::now() < end) {
        // poll and select both sleep in poll_schedule_timeout.
        if (read_file(wchan).find("poll") != std::string::npos) {
            return true;
        }
        usleep(1000);
    }
    return false;
}

// Maps each thread's number to the kernel function it sleeps in. A thread that ends between the
// listing and the read has an empty text.
std::map<pid_t, std::string> thread_waits(pid_t pid)
{
    std::map<pid_t, std::string> waits;
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        waits[std::stoi(task.path().filename().string())] = read_file(task.path().string() + "/wchan");
    }
    return waits;
}

std::vector<int> socket_descriptors(pid_t pid)
{
    std::vector<int> sockets;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(dir, error)) {
        std::error_code link_error;
        const auto target = std::filesystem::read_symlink(entry.path(), link_error);
        // The link of a socket reads like socket:[12345]. A descriptor closed since the listing
        // gives an error and is passed over.
        if (!link_error && target.string().rfind("socket:", 0) == 0) {
            sockets.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    return sockets;
}

LogLines split_lines(const std::string &log)
{
    LogLines result;
    std::size_t start = 0;
    for (std::size_t end = log.find('\n'); end != std::string::npos; end = log.find('\n', start)) {
        result.lines.push_back(log.substr(start, end - start));
        start = end + 1;
    }
    // Text after the last newline is kept apart, so that a cut line is not taken for a whole one:
    // "a\nb" gives the line "a" and the rest "b".
    result.unterminated = log.substr(start);
    return result;
}

// Takes a line without its newline, as split_lines gives it.
bool well_formed(const std::string &line)
{
    return report(line) || number_line(line, "Response sent with ", " bytes") ||
           number_line(line, "Response withheld: sender port ", " could start a reply loop") ||
           number_line(line, "Configured to ", " port") || number_line(line, "Created listen socket ", "") ||
           (starts_with(line, 0, "Listener local address is ") && [&] {
               std::size_t at = std::strlen("Listener local address is ");
               // address_and_port stops after the port, so the comparison with the length is what
               // refuses trailing text.
               return address_and_port(line, at) && at == line.size();
           }()) ||
           failure_report(line);
}

void append_echo_lines(std::vector<std::string> *expected, std::uint16_t sender, const std::vector<Bytes> &received)
{
    std::string log;
    for (const Bytes &payload : received) {
        log += echo_log(sender, payload);
    }
    const std::vector<std::string> lines = split_lines(log).lines;
    expected->insert(expected->end(), lines.begin(), lines.end());
}

LoopbackCollector::LoopbackCollector(Start start)
    : collect_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), log_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
    // Port 0 lets the system choose; getsockname below puts the chosen port into address_, which
    // the log socket then connects to.
    address_ = address_of(INADDR_LOOPBACK, 0);
    const int buffer = 4 << 20; // room for everything a test logs
    setsockopt(collect_.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(collect_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer); // as root, past the cap
    socklen_t length = sizeof address_;
    if (collect_.get() < 0 || log_.get() < 0 ||
        bind(collect_.get(), reinterpret_cast<sockaddr *>(&address_), sizeof address_) != 0 ||
        getsockname(collect_.get(), reinterpret_cast<sockaddr *>(&address_), &length) != 0 ||
        connect(log_.get(), reinterpret_cast<sockaddr *>(&address_), sizeof address_) != 0) {
        // The constructor does not throw, so failure_ has to be looked at before the collector is
        // used.
        failure_ = std::string("a log socket: ") + std::strerror(errno);
        return;
    }
    // A connected UDP socket takes datagrams from its peer alone; for any
    // other sender the port is closed.
    if (start == Start::absent &&
        connect(collect_.get(), reinterpret_cast<sockaddr *>(&address_), sizeof address_) != 0) {
        failure_ = std::string("an absent collector: ") + std::strerror(errno);
    }
}

// Ends the absence: a UDP socket may be connected again, and its new peer is the log socket, which
// has had a port since the constructor connected it.
void LoopbackCollector::come()
{
    sockaddr_in log_address{};
    socklen_t length = sizeof log_address;
    if (getsockname(log_.get(), reinterpret_cast<sockaddr *>(&log_address), &length) != 0 ||
        connect(collect_.get(), reinterpret_cast<sockaddr *>(&log_address), sizeof log_address) != 0) {
        failure_ = std::string("the collector's coming: ") + std::strerror(errno);
    }
}

// Returns without a sign when the deadline passes, so the caller has to check what was collected.
// The predicate sees earlier datagrams too, and may hold before anything is read.
void LoopbackCollector::collect(const std::function<bool(const std::vector<std::string> &)> &done)
{
    // Larger than the largest UDP payload over IPv4, 65507 bytes, so no datagram is cut.
    char datagram[65536];
    const auto end = std::chrono::steady_clock::now() + read_deadline;
    while (!done(datagrams_) && std::chrono::steady_clock::now() < end) {
        pollfd ready{collect_.get(), POLLIN, 0};
        if (poll(&ready, 1, 20) > 0) {
            const ssize_t got = recv(collect_.get(), datagram, sizeof datagram, 0);
            // An empty datagram gives 0 and is kept as an empty string; only an error is passed
            // over.
            if (got >= 0) {
                datagrams_.emplace_back(datagram, static_cast<std::size_t>(got));
            }
        }
    }
}

void LoopbackCollector::collect_queued()
{
    char datagram[65536];
    for (;;) {
        // Does not wait: an empty queue gives an error, and that ends the loop. Only what has
        // already arrived is taken.
        const ssize_t got = recv(collect_.get(), datagram, sizeof datagram, MSG_DONTWAIT);
        if (got < 0) {
            return;
        }
        datagrams_.emplace_back(datagram, static_cast<std::size_t>(got));
    }
}

bool eventually(const std::function<bool()> &holds, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    // The condition is tested before the clock, so it is tried at least once, even with a deadline
    // of zero.
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        usleep(1000);
    }
    return true;
}

Bytes varied(std::size_t size, std::size_t seed)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // Cut to a byte: seed 0 gives 1, 32, 63 and seed 1 gives 8, 39, 70. The pattern repeats
        // after 256 bytes, and seeds 256 apart give the same bytes.
        bytes[i] = static_cast<unsigned char>(i * 31 + seed * 7 + 1);
    }
    return bytes;
}

std::vector<Bytes> varied_payloads(int count, std::size_t size)
{
    std::vector<Bytes> payloads;
    for (int i = 0; i < count; ++i) {
        // The index is the seed, so the first 256 payloads differ from one another unless they are
        // empty, and a lost or swapped echo shows.
        payloads.push_back(varied(size, static_cast<std::size_t>(i)));
    }
    return payloads;
}

} // namespace udp_echo_test
