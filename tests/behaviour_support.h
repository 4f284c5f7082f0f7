// What the tests of the server's behaviour in unusual start environments and
// around its log share: a server found by probing when its log cannot be
// read, a scratch directory, private namespaces for root, and the shape of a
// log's lines.
#ifndef UDP_ECHO_TESTS_BEHAVIOUR_SUPPORT_H
#define UDP_ECHO_TESTS_BEHAVIOUR_SUPPORT_H

#include "net.h"
#include "server_process.h"
#include "serving.h" // echo_log

#include <gtest/gtest.h>

#include <sys/types.h>

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace udp_echo_test {

// The one-byte datagram that finds a server whose log cannot be read.
inline const Bytes probe{'?'};

// Probes `port` until the server answers there; false if it never does.
bool answers_probe(const UdpClient &client, std::uint16_t port);

// The next echo that is not a late answer to a probe; the server answers in
// order, so those come first.
std::optional<Bytes> next_echo(const UdpClient &client, std::chrono::milliseconds deadline = read_deadline);

// Sends each payload to `port` and waits for its echo, one at a time; how
// many came back before the first that did not.
int echoed_in_turn(const UdpClient &client, std::uint16_t port, const std::vector<Bytes> &payloads);

// A directory of its own under the system's temporary directory, removed
// with what it holds.
class ScratchDirectory {
  public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory &) = delete;
    ScratchDirectory &operator=(const ScratchDirectory &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// An open descriptor that is closed when it goes.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1);

  private:
    int fd_;
};

// Opens `path` for the server's log as a shell's `>` does, or `>>` with
// `append`.
int open_log_file(const std::string &path, bool append = false);
std::string read_file(const std::string &path);

// The port in the start-up lines of the log file at `path`, once its line of
// the local address, which shows `address`, is whole; nothing if that does
// not come within the read deadline.
std::optional<std::uint16_t> port_in_log_file(const std::string &path, const std::string &address = "0.0.0.0");

// The calling thread in new namespaces of the kinds in `flags` (CLONE_NEWNS,
// CLONE_NEWNET) until this goes, then back in the ones it came from. A new
// mount namespace has every mount made private first, so nothing mounted in
// it is seen outside. Children started meanwhile stay in the new ones.
class PrivateNamespaces {
  public:
    explicit PrivateNamespaces(int flags);
    ~PrivateNamespaces();
    PrivateNamespaces(const PrivateNamespaces &) = delete;
    PrivateNamespaces &operator=(const PrivateNamespaces &) = delete;
    // Empty when the namespaces were made; otherwise why not.
    const std::string &failure() const { return failure_; }

  private:
    std::vector<std::pair<int, int>> saved_; // (descriptor of the old one, kind)
    int cwd_ = -1;
    std::string failure_;
};

// Runs a command (argument vector, no shell) and returns its exit status, or
// -1 if it could not be run; what it writes goes to the test's own streams.
int run_command(const std::vector<std::string> &argv);

// The CPU time, user and system, that process `pid` has used, in clock ticks.
std::optional<long long> cpu_ticks(pid_t pid);

// Stops the server, has `queue` send what it is to find waiting, and
// continues it, so that it takes all of that without going idle in between.
// A failure says which step failed: the stop, `queue` (a fatal failure of
// its own), or the continue.
testing::AssertionResult queue_while_stopped(ServerProcess &server, const std::function<void()> &queue);

// The same, then waits until the server stops itself as it serves them, at
// the point its fault ("CALL:N:stop") names.
testing::AssertionResult queue_and_run_until_stopped(ServerProcess &server, const std::function<void()> &queue);

// Waits until process `pid` sleeps in its wait for datagrams (poll or
// select), which it enters only once it has written its log out; false if
// it does not within the read deadline.
bool wait_until_waiting(pid_t pid);

// Where each thread of process `pid`, by its id, sleeps in the kernel (its
// wchan): "0" for one that runs.
std::map<pid_t, std::string> thread_waits(pid_t pid);

// The descriptors of `pid` that are sockets.
std::vector<int> socket_descriptors(pid_t pid);

// The log split at line feeds; a last piece without one is in `unterminated`.
struct LogLines {
    std::vector<std::string> lines;
    std::string unterminated;
};
LogLines split_lines(const std::string &log);

// Whether `line` (without its line feed) is one the server writes whole: a
// start-up line, a report whose listing has as many bytes as it names, a
// sent or withheld line, or a failure report.
bool well_formed(const std::string &line);

// Appends the report and result lines (echo_log's) of each of `received`
// from `sender`, without their line feeds.
void append_echo_lines(std::vector<std::string> *expected, std::uint16_t sender, const std::vector<Bytes> &received);

// A UDP socket on 127.0.0.1 that collects what a server logs to it, and the
// socket, connected to it, that the server logs to. Made absent, it is
// connected to its own address, so that it takes nothing from the log's
// socket until it comes: each send is refused meanwhile, which the system
// tells at the next one. Its port stays its own throughout, so that no other
// socket can take it in between.
class LoopbackCollector {
  public:
    enum class Start { present, absent };
    explicit LoopbackCollector(Start start = Start::present);
    LoopbackCollector(const LoopbackCollector &) = delete;
    LoopbackCollector &operator=(const LoopbackCollector &) = delete;
    // Empty once it is set up; otherwise why not.
    const std::string &failure() const { return failure_; }
    int log_socket() const { return log_.get(); }
    void come();
    // Every datagram that comes within the read deadline, until `done` holds
    // for those collected.
    void collect(const std::function<bool(const std::vector<std::string> &)> &done);
    // What has come so far, without waiting.
    void collect_queued();
    const std::vector<std::string> &datagrams() const { return datagrams_; }

  private:
    Descriptor collect_;
    Descriptor log_;
    sockaddr_in address_{};
    std::vector<std::string> datagrams_;
    std::string failure_;
};

// Looks every millisecond until `holds` does, within `deadline`; whether it
// did.
bool eventually(const std::function<bool()> &holds, std::chrono::milliseconds deadline = read_deadline);

// A payload of `size` bytes that varies with `seed`.
Bytes varied(std::size_t size, std::size_t seed);

// `count` payloads of `size` bytes, each varied by its index.
std::vector<Bytes> varied_payloads(int count, std::size_t size);

} // namespace udp_echo_test

#endif
