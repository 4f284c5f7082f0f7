// What the probe's tests share: the probe run to its end with its output
// and status, background peers (servers no one here wrote, and udp-echo),
// a JSON reader for --json, and for root two network namespaces joined by
// a veth link, the probe on one side and the responder on the other.
#ifndef UDP_ECHO_TESTS_PROBE_SUPPORT_H
#define UDP_ECHO_TESTS_PROBE_SUPPORT_H

#include <gtest/gtest.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace udp_echo_probe_test {

using namespace std::chrono_literals;

// Every run of the probe in these tests is bounded by -c and -w well within
// this; a probe still running then has failed.
inline constexpr std::chrono::milliseconds probe_deadline = 60s;

struct ProbeRun {
    int status = -1; // the exit status, or -1 if it did not exit by itself in time
    std::string out;
    std::string err;
};

// Runs `command` (argument vector, no shell) to its end with its standard
// output and error on pipes, or on a pseudo-terminal for standard output
// with `on_terminal`. It is sent a SIGINT for each of `interrupts`, in turn,
// once that condition holds and the process has taken the SIGINT before;
// `after_interrupts` is called once it has taken the last. Conditions are
// what the test's own peers saw, never a time, so that a run goes the same
// on a loaded machine.
struct RunSettings {
    bool on_terminal = false;
    std::vector<std::function<bool()>> interrupts;
    std::function<void()> after_interrupts;
};
ProbeRun run_command(const std::vector<std::string> &command, const RunSettings &settings = {});

// All of the file at `path`; empty if there is none.
std::string read_whole_file(const std::string &path);

// Tells a responder's thread to stop, by `stop`, which its loop looks at
// between bounded waits, and waits for it to end.
void stop_and_join(std::atomic<bool> *stop, std::thread *thread);

// The words of `command` as exec takes them, ending in a null pointer; good
// while `command` lives.
std::vector<char *> argument_vector(const std::vector<std::string> &command);

// The probe with `arguments`, under `prefix` (ip netns exec NAME, say).
ProbeRun run_probe(const std::vector<std::string> &arguments, const std::vector<std::string> &prefix = {},
                   const RunSettings &settings = {});

// A process running in the background, its output in a file of its own,
// stopped (SIGTERM, then SIGKILL) and reaped when this goes.
class Peer {
  public:
    explicit Peer(const std::vector<std::string> &command);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    pid_t pid() const { return pid_; }
    // The UDP port it has bound, once it has; nothing within the deadline.
    std::optional<std::uint16_t> port() const;
    // What it has written so far, standard output and error together.
    std::string output() const;

  private:
    pid_t pid_ = -1;
    std::string log_;
};

// A JSON value as --json writes them.
struct Json {
    enum class Kind { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> members;

    // A member or an item; a test fails where it is not there.
    const Json &operator[](const std::string &name) const;
    const Json &operator[](std::size_t index) const;
    std::uint64_t count() const { return static_cast<std::uint64_t>(number); }
};

// The document, or nothing if `text` is not one JSON value alone.
std::optional<Json> parse_json(const std::string &text);

// The counts of a --json object (total, an address or a flow), by name.
std::map<std::string, std::uint64_t> counts_of(const Json &object);

// A network namespace with a name, removed when it goes.
class NamedNamespace {
  public:
    NamedNamespace();
    ~NamedNamespace();
    NamedNamespace(const NamedNamespace &) = delete;
    NamedNamespace &operator=(const NamedNamespace &) = delete;
    const std::string &name() const { return name_; }
    bool made() const { return made_; }
    // `ip netns exec NAME`, to put before a command.
    std::vector<std::string> exec() const { return {"ip", "netns", "exec", name_}; }
    // Runs a command inside; its exit status.
    int run(const std::vector<std::string> &command) const;
    // A socket of the namespace's, made by the calling thread inside it for a
    // moment.
    int socket_inside(int domain, int type, int protocol) const;

  private:
    std::string name_;
    bool made_ = false;
};

// Two namespaces joined by a veth link: the probe's side at 10.61.N.1 and
// fd61:N::1, the responder's at 10.61.N.2 and fd61:N::2 (N differs for each
// link made in a run). Loopback is up on both.
class LinkedPair {
  public:
    LinkedPair();
    NamedNamespace &probe_side() { return *probe_side_; }
    NamedNamespace &responder_side() { return *responder_side_; }
    // Empty when it was made; otherwise why not.
    const std::string &failure() const { return failure_; }
    const std::string &probe_ipv4() const { return probe_ipv4_; }
    const std::string &responder_ipv4() const { return responder_ipv4_; }
    const std::string &probe_ipv6() const { return probe_ipv6_; }
    const std::string &responder_ipv6() const { return responder_ipv6_; }
    // The probe side's end of the link.
    const std::string &probe_link() const { return probe_link_; }

  private:
    std::unique_ptr<NamedNamespace> probe_side_;
    std::unique_ptr<NamedNamespace> responder_side_;
    std::string failure_;
    std::string probe_ipv4_, responder_ipv4_, probe_ipv6_, responder_ipv6_, probe_link_;
};

// A test on both sides of a LinkedPair, made before it starts; without root,
// or where the link cannot be made, it skips (fails under CI).
class LinkedPairTest : public testing::Test {
  protected:
    void SetUp() override;
    // The probe with `arguments`, on the probe's side.
    ProbeRun probe(std::vector<std::string> arguments) { return run_probe(arguments, link_->probe_side().exec()); }

    std::optional<LinkedPair> link_;
};

// Whether a program is on the PATH.
bool have_program(const std::string &name);

// The binaries under test.
std::string probe_binary();
std::string server_binary();

} // namespace udp_echo_probe_test

#endif
