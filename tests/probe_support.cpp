/*
 * Runs the probe and its peer servers as child processes, gathers what they print and parses the
 * probe's JSON for the tests. Commands here go through run_command, which forks, drains both
 * output streams without blocking, sends SIGINTs when the caller's conditions hold, and kills a
 * child that outlives its deadline. NamedNamespace and LinkedPair build their network from `ip`
 * commands run the same way, so a failed step shows as an exit status. Peer instead leaves its
 * server running until the object is destroyed. Failed system calls in starting a child throw,
 * while a missing JSON member is recorded as a test failure and reading goes on.
 */
#include "probe_support.h"

#include "net.h"
#include "serving.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program; it is handed to execvpe so that children get the
// test's environment.
extern char **environ;

namespace udp_echo_probe_test {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so it has to be called before anything else can change it.
[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Reads what is there; false once the stream has ended (end of file, or
// EIO from a terminal whose other side is gone).
bool read_some(int fd, std::string *into)
{
    char chunk[65536];
    // Drains the descriptor until nothing is left, so it must be non-blocking: on a blocking one
    // the read after the last data would wait. EAGAIN means empty for now and gives true; end of
    // file or another error gives false.
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got > 0) {
            into->append(chunk, static_cast<std::size_t>(got));
            continue;
        }
        return got < 0 && errno == EAGAIN;
    }
}

void set_nonblocking(int fd)
{
    // Adds to the flags already set instead of replacing them. The child's end is a separate open
    // file, so its writes still block as usual.
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        fail("fcntl");
    }
}

// A pseudo-terminal without output processing, so that what the probe
// writes arrives as written; the first is the test's side.
std::pair<int, int> make_terminal()
{
    const int side = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The other side can be opened only after grantpt and unlockpt. O_NOCTTY keeps either side
    // from becoming the test's controlling terminal.
    if (side < 0 || grantpt(side) != 0 || unlockpt(side) != 0) {
        fail("posix_openpt");
    }
    const int other = open(ptsname(side), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (other < 0) {
        fail("open pts");
    }
    termios mode{};
    if (tcgetattr(other, &mode) != 0) {
        fail("tcgetattr");
    }
    // Raw mode turns off the change of "\n" to "\r\n", among others.
    cfmakeraw(&mode);
    if (tcsetattr(other, TCSANOW, &mode) != 0) {
        fail("tcsetattr");
    }
    return {side, other};
}

// Polls every 2 ms for the child's end, at least once even when `within` is zero. False means that
// time ran out or that there is no such child to wait for; `status` holds a result only on true.
bool reaped(pid_t pid, int *status, std::chrono::milliseconds within)
{
    const auto end = Clock::now() + within;
    for (;;) {
        const pid_t got = waitpid(pid, status, WNOHANG);
        if (got == pid) {
            return true;
        }
        if (got < 0 || Clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
}

// Whether a SIGINT sent to the process waits to be delivered, from the
// shared pending set in /proc/PID/status (a mask in hexadecimal, bit 0 for
// signal 1). A process that has ended, or is a zombie, has none.
bool interrupt_pending(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("ShdPnd:", 0) == 0) {
            // SIGINT is signal 2 and so bit 1: a mask of 0000000000000002 shifted right by one
            // leaves 1, pending.
            const unsigned long long pending = std::stoull(line.substr(std::strlen("ShdPnd:")), nullptr, 16);
            return (pending >> (SIGINT - 1) & 1U) != 0;
        }
    }
    return false;
}

// A recursive-descent reader: read_value looks at the next character and hands over to the reader
// for that kind, and objects and arrays call read_value again for what they hold. A failure is
// passed straight up without restoring the position, since the whole document is then refused.
class JsonReader {
  public:
    // Keeps a reference, so the text must outlive the reader.
    explicit JsonReader(const std::string &text) : text_(text) {}

    std::optional<Json> document()
    {
        Json value;
        if (!read_value(&value)) {
            return std::nullopt;
        }
        skip_space();
        // Anything but white space after the value refuses the document, as in "{} x".
        if (at_ != text_.size()) {
            return std::nullopt;
        }
        return value;
    }

  private:
    void skip_space()
    {
        while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_]) != nullptr) {
            ++at_;
        }
    }

    // On a mismatch only white space has been passed, so a caller can try one alternative after
    // another.
    bool take(char c)
    {
        skip_space();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    bool take_word(const char *word)
    {
        skip_space();
        // Compares just the word's length: in "nullx" the word is taken and the "x" is left to
        // fail in whoever reads next.
        if (text_.compare(at_, std::strlen(word), word) == 0) {
            at_ += std::strlen(word);
            return true;
        }
        return false;
    }

    bool read_string(std::string *out)
    {
        if (!take('"')) {
            return false;
        }
        while (at_ < text_.size() && text_[at_] != '"') {
            // JSON allows control characters in a string only as escapes.
            if (static_cast<unsigned char>(text_[at_]) < 0x20) {
                return false;
            }
            if (text_[at_] == '\\') {
                ++at_;
                if (at_ >= text_.size()) {
                    return false;
                }
                if (text_[at_] == 'u') {
                    if (at_ + 4 >= text_.size()) {
                        return false;
                    }
                    out->push_back(static_cast<char>(std::stoi(text_.substr(at_ + 1, 4), nullptr, 16)));
                    at_ += 5;
                    continue;
                }
                // These three escapes stand for the character itself, which the push below
                // appends. Other short escapes, such as "\n", are refused.
                if (std::strchr("\"\\/", text_[at_]) == nullptr) {
                    return false;
                }
            }
            out->push_back(text_[at_++]);
        }
        return take('"');
    }

    bool read_number(double *out)
    {
        skip_space();
        const char *start = text_.c_str() + at_;
        // JSON's own form: no leading '+', no leading zeros before digits,
        // no bare '.', no inf or nan.
        std::size_t i = at_;
        // Only the start is checked, on an index of its own, before strtod reads from the sign on:
        // "-0.5" passes, "012" does not.
        if (i < text_.size() && text_[i] == '-') {
            ++i;
        }
        if (i >= text_.size() || !std::isdigit(static_cast<unsigned char>(text_[i])) ||
            (text_[i] == '0' && i + 1 < text_.size() && std::isdigit(static_cast<unsigned char>(text_[i + 1])))) {
            return false;
        }
        char *end = nullptr;
        *out = std::strtod(start, &end);
        at_ += static_cast<std::size_t>(end - start);
        return end != start;
    }

    // The opening brace is already taken. A name that occurs twice refuses the object, and so does
    // a trailing comma, because a quoted name must follow each comma.
    bool read_members(Json *value)
    {
        value->kind = Json::Kind::object;
        if (take('}')) {
            return true;
        }
        do {
            std::string name;
            Json member;
            if (!read_string(&name) || !take(':') || !read_value(&member) || value->members.count(name) != 0) {
                return false;
            }
            value->members.emplace(name, std::move(member));
        } while (take(','));
        return take('}');
    }

    bool read_items(Json *value)
    {
        value->kind = Json::Kind::array;
        if (take(']')) {
            return true;
        }
        // An empty array has returned above, so a value is required here and after each comma:
        // "[1,]" fails.
        do {
            Json item;
            if (!read_value(&item)) {
                return false;
            }
            value->items.push_back(std::move(item));
        } while (take(','));
        return take(']');
    }

    // Numbers come last, so text that fits no other kind ends in read_number, which refuses it.
    bool read_value(Json *value)
    {
        if (take('{')) {
            return read_members(value);
        }
        if (take('[')) {
            return read_items(value);
        }
        skip_space();
        if (at_ < text_.size() && text_[at_] == '"') {
            value->kind = Json::Kind::string;
            return read_string(&value->text);
        }
        if (take_word("null")) {
            value->kind = Json::Kind::null;
            return true;
        }
        if (take_word("true") || take_word("false")) {
            value->kind = Json::Kind::boolean;
            // The word has just been passed, so the two characters before at_ tell which it was:
            // "true" ends in "ue", "false" in "se".
            value->boolean = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
            return true;
        }
        value->kind = Json::Kind::number;
        return read_number(&value->number);
    }

    const std::string &text_;
    // The next character to read, at most text_.size(): std::string::compare in take_word throws
    // beyond that.
    std::size_t at_ = 0;
};

// Together with the process id this keeps namespace names apart, both within one test process and
// between several running at once.
std::atomic<int> namespaces_made{0};

} // namespace

// A file that can't be opened reads as an empty string.
std::string read_whole_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The thread must watch the flag, or the join never returns. A thread already joined or never
// started is left alone, so a second call does no harm.
void stop_and_join(std::atomic<bool> *stop, std::thread *thread)
{
    *stop = true;
    if (thread->joinable()) {
        thread->join();
    }
}

// The pointers borrow the strings of `command`, which must stay alive and unchanged until the
// exec. The null at the end is what exec takes as the end of the list.
std::vector<char *> argument_vector(const std::vector<std::string> &command)
{
    std::vector<char *> argv;
    for (const std::string &word : command) {
        argv.push_back(const_cast<char *>(word.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

// Returns once the child has ended, or after killing it when time is up. The status is the exit
// code, or -1 if a signal ended the child; after a kill here it is left as ProbeRun starts it,
// with the output read so far.
ProbeRun run_command(const std::vector<std::string> &command, const RunSettings &settings)
{
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    // Only standard output goes to the terminal; standard error has its own pipe, so the two never
    // mix.
    if (settings.on_terminal) {
        const auto [side, other] = make_terminal();
        out_pipe[0] = side;
        out_pipe[1] = other;
    } else if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    // Built before the fork: where other threads run, the child may not allocate memory between
    // fork and exec.
    std::vector<char *> argv = argument_vector(command);
    const pid_t pid = fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        // Standard input is the null device: the probe never reads it.
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // The copies dup2 makes stay open across the exec, while the originals close by O_CLOEXEC.
        // _exit leaves the parent's exit handlers and unflushed output alone; 127 is the shell's
        // status for a command not found.
        if (null < 0 || dup2(null, 0) < 0 || dup2(out_pipe[1], 1) < 0 || dup2(err_pipe[1], 2) < 0) {
            _exit(127);
        }
        execvpe(argv[0], argv.data(), environ);
        _exit(127);
    }
    // While the parent holds the writing ends, the reading ends never see the stream end.
    close(out_pipe[1]);
    close(err_pipe[1]);
    set_nonblocking(out_pipe[0]);
    set_nonblocking(err_pipe[0]);
    ProbeRun run;
    const auto started = Clock::now();
    const auto end = started + probe_deadline;
    std::size_t interrupted = 0;
    // Without interrupts this starts as done, so after_interrupts is then not called.
    bool after_called = settings.interrupts.empty();
    bool out_open = true;
    bool err_open = true;
    while ((out_open || err_open) && Clock::now() < end) {
        // Two SIGINTs sent while the first is still pending are one.
        const bool taken = interrupted == 0 || !interrupt_pending(pid);
        // The conditions are asked in order, one per pass, and each is asked again until it is
        // true. The next waits until the SIGINT before it has been delivered.
        if (taken && interrupted < settings.interrupts.size() && settings.interrupts[interrupted]()) {
            kill(pid, SIGINT);
            // after_interrupts runs once, on a later pass, when the last SIGINT is no longer
            // pending.
            ++interrupted;
        } else if (taken && !after_called && interrupted == settings.interrupts.size()) {
            after_called = true;
            if (settings.after_interrupts) {
                settings.after_interrupts();
            }
        }
        // poll skips a negative descriptor, so a stream that has ended no longer wakes it.
        pollfd streams[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
        // The 5 ms limit keeps the interrupt conditions and the deadline looked at while the child
        // is silent.
        poll(streams, 2, 5);
        out_open = out_open && read_some(out_pipe[0], &run.out);
        err_open = err_open && read_some(err_pipe[0], &run.err);
        // A terminal stays open while any process holds it: the probe's end
        // is its exit.
        int status = 0;
        // This waitpid reaps the child, so the branch must return itself: the wait below would
        // find no child and fall through to the kill.
        if (settings.on_terminal && out_open && waitpid(pid, &status, WNOHANG) == pid) {
            // Fetches what the child wrote between the read above and its exit.
            read_some(out_pipe[0], &run.out);
            out_open = false;
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            read_some(err_pipe[0], &run.err);
            err_open = false;
            close(out_pipe[0]);
            close(err_pipe[0]);
            return run;
        }
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    // Closed streams don't mean the process has gone, so it gets 5 s more to end before SIGKILL.
    // The second wait collects it, leaving no zombie.
    if (!reaped(pid, &status, 5s)) {
        kill(pid, SIGKILL);
        reaped(pid, &status, 5s);
        return run;
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The prefix comes before the probe's path, so a command that runs another, such as a namespace's
// exec(), can start the probe.
ProbeRun run_probe(const std::vector<std::string> &arguments, const std::vector<std::string> &prefix,
                   const RunSettings &settings)
{
    std::vector<std::string> command = prefix;
    command.push_back(probe_binary());
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_command(command, settings);
}

// Returns as soon as the child is forked, without waiting for the server to bind. Its output goes
// to a file, not a pipe, so nobody has to read along to keep the server from blocking on a full
// one.
Peer::Peer(const std::vector<std::string> &command)
{
    char path[] = "/tmp/udp-echo-probe-peer-XXXXXX";
    const int log = mkostemp(path, O_CLOEXEC);
    if (log < 0) {
        fail("mkostemp");
    }
    log_ = path;
    std::vector<char *> argv = argument_vector(command);
    pid_ = fork();
    if (pid_ < 0) {
        fail("fork");
    }
    if (pid_ == 0) {
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null < 0 || dup2(null, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0) {
            _exit(127);
        }
        execvpe(argv[0], argv.data(), environ);
        _exit(127);
    }
    // The child writes through its own descriptors; output() opens the file again by its path.
    close(log);
}

// Asks with SIGTERM first and kills after 5 s. The log goes last, so output() works for as long as
// the object lives.
Peer::~Peer()
{
    int status = 0;
    kill(pid_, SIGTERM);
    if (!reaped(pid_, &status, 5s)) {
        kill(pid_, SIGKILL);
        reaped(pid_, &status, 5s);
    }
    unlink(log_.c_str());
}

std::optional<std::uint16_t> Peer::port() const { return udp_echo_test::bound_udp_port(pid_, 5s); }

// Read afresh on each call, so it gives what the server has written up to then.
std::string Peer::output() const { return read_whole_file(log_); }

// A missing name fails the test but returns an empty value instead of throwing, so a chained
// lookup carries on and reports its own failure too.
const Json &Json::operator[](const std::string &name) const
{
    static const Json missing;
    const auto found = members.find(name);
    if (found == members.end()) {
        ADD_FAILURE() << "no member " << name << " in the JSON object";
        return missing;
    }
    return found->second;
}

const Json &Json::operator[](std::size_t index) const
{
    static const Json missing;
    if (index >= items.size()) {
        ADD_FAILURE() << "no item " << index << " in the JSON array";
        return missing;
    }
    return items[index];
}

std::optional<Json> parse_json(const std::string &text) { return JsonReader(text).document(); }

// Each of the eleven names is always in the result, so a test can compare whole maps; a count
// absent from the JSON fails the test through operator[].
std::map<std::string, std::uint64_t> counts_of(const Json &object)
{
    std::map<std::string, std::uint64_t> counts;
    for (const char *name : {"sent", "received", "lost", "late", "duplicated", "reordered", "corrupted", "truncated",
                             "from_elsewhere", "not_sent", "unsolicited"}) {
        counts[name] = object[name].count();
    }
    return counts;
}

NamedNamespace::NamedNamespace()
    : name_("udp-echo-probe-" + std::to_string(getpid()) + "-" + std::to_string(namespaces_made.fetch_add(1)))
{
    // The steps stop at the first that fails. Loopback is down in a new network namespace and has
    // to be brought up.
    made_ = udp_echo_test::is_root() && run_command({"ip", "netns", "add", name_}).status == 0 &&
            run({"ip", "link", "set", "lo", "up"}) == 0;
}

NamedNamespace::~NamedNamespace()
{
    if (made_) {
        run_command({"ip", "netns", "delete", name_});
    }
}

// Prints the command's output only on failure, so that a failed setup step shows its reason in the
// test log.
int NamedNamespace::run(const std::vector<std::string> &command) const
{
    std::vector<std::string> full = exec();
    full.insert(full.end(), command.begin(), command.end());
    const ProbeRun run = run_command(full);
    if (run.status != 0) {
        std::fprintf(stderr, "in %s: %s%s", name_.c_str(), run.out.c_str(), run.err.c_str());
    }
    return run.status;
}

// A socket stays in the namespace it was created in, so the thread enters, creates it and goes
// back, and the socket still works inside. Returns -1 if any step up to the creation fails.
int NamedNamespace::socket_inside(int domain, int type, int protocol) const
{
    // setns moves only the calling thread, hence thread-self and not self, which would name the
    // main thread's namespace.
    const int here = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (here >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0) {
        fd = socket(domain, type | SOCK_CLOEXEC, protocol);
        if (setns(here, CLONE_NEWNET) != 0) {
            std::abort(); // a test thread left in another namespace would mislead every test after it
        }
    }
    if (here >= 0) {
        close(here);
    }
    if (there >= 0) {
        close(there);
    }
    return fd;
}

namespace {
// Unguarded by udp-echo's reply guard, and below Linux's default range.
constexpr char probe_side_port_range[] = "10000 19999";
} // namespace

// Each step needs the one before it, so the first failure is noted in failure_ and ends the work;
// callers must check failure() before using the pair.
LinkedPair::LinkedPair()
    : probe_side_(std::make_unique<NamedNamespace>()), responder_side_(std::make_unique<NamedNamespace>()),
      probe_ipv4_("10.61.0.1"), responder_ipv4_("10.61.0.2"), probe_ipv6_("fd61::1"), responder_ipv6_("fd61::2"),
      probe_link_("probe0")
{
    if (!probe_side_->made() || !responder_side_->made()) {
        failure_ = "making network namespaces needs root and iproute2";
        return;
    }
    // Both ends of the veth link are created directly in their namespaces. "nodad" skips IPv6
    // duplicate address detection, during which an address can't yet be used.
    if (run_command({"ip", "link", "add", probe_link_, "netns", probe_side_->name(), "type", "veth", "peer", "name",
                     "responder0", "netns", responder_side_->name()})
                .status != 0 ||
        probe_side_->run({"ip", "address", "add", probe_ipv4_ + "/24", "dev", probe_link_}) != 0 ||
        probe_side_->run({"ip", "address", "add", probe_ipv6_ + "/64", "dev", probe_link_, "nodad"}) != 0 ||
        probe_side_->run({"ip", "link", "set", probe_link_, "up"}) != 0 ||
        responder_side_->run({"ip", "address", "add", responder_ipv4_ + "/24", "dev", "responder0"}) != 0 ||
        responder_side_->run({"ip", "address", "add", responder_ipv6_ + "/64", "dev", "responder0", "nodad"}) != 0 ||
        responder_side_->run({"ip", "link", "set", "responder0", "up"}) != 0) {
        failure_ = "linking the namespaces with veth failed";
        return;
    }
    // The probe's ports the system chooses come from a range of their own,
    // below the responder's: a flow on the server's own port would get no
    // echo from udp-echo, by design, and two namespaces can otherwise draw
    // the same number by chance.
    if (probe_side_->run({"sh", "-c", "echo " + std::string(probe_side_port_range) +
                                          " > /proc/sys/net/ipv4/ip_local_port_range"}) != 0) {
        failure_ = "setting the probe side's port range failed";
    }
}

bool have_program(const std::string &name)
{
    return run_command({"sh", "-c", "command -v " + name + " >/dev/null"}).status == 0;
}

std::string probe_binary() { return UDP_ECHO_PROBE_BINARY; }
std::string server_binary() { return UDP_ECHO_BINARY; }

void LinkedPairTest::SetUp()
{
    // Checked before the pair is built, so that without root the message names the cause and no
    // `ip` command runs.
    if (!udp_echo_test::is_root()) {
        UDP_ECHO_SKIP_OR_FAIL("namespaces of the test's own need root");
    }
    // Built anew for each test, so addresses, links and port ranges changed by one don't reach the
    // next.
    link_.emplace();
    if (!link_->failure().empty()) {
        UDP_ECHO_SKIP_OR_FAIL(link_->failure());
    }
}

} // namespace udp_echo_probe_test
