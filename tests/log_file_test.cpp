// A log file that the server opens itself with --log, and its rotation by
// renaming: SIGUSR1 has the server write out what it holds and open the file
// again by its name.
#include "behaviour_support.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <tuple>

namespace udp_echo_test {
namespace {

struct RefusedOption {
    const char *name;
    std::vector<std::string> arguments; // "DIR" stands for a scratch directory
    std::string err;                     // likewise
};

void PrintTo(const RefusedOption &c, std::ostream *os) { *os << c.name; }

class RefusedLogOption : public testing::TestWithParam<RefusedOption> {};

std::string in_directory(std::string text, const std::string &directory)
{
    for (std::size_t at = text.find("DIR"); at != std::string::npos; at = text.find("DIR", at)) {
        text.replace(at, 3, directory);
    }
    return text;
}

// Refused before any socket is made: nothing in the log, one line on
// standard error, status 1.
TEST_P(RefusedLogOption, EndsTheStartWithItsLineAndStatusOne)
{
    const RefusedOption &c = GetParam();
    const ScratchDirectory scratch;
    std::vector<std::string> arguments;
    for (const std::string &argument : c.arguments) {
        arguments.push_back(in_directory(argument, scratch.path()));
    }
    ServerProcess server({.arguments = arguments});
    EXPECT_EQ(server.wait_for_exit(), 1);
    EXPECT_EQ(server.out(), "");
    EXPECT_EQ(server.err(), in_directory(c.err, scratch.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedLogOption,
    testing::Values(RefusedOption{"MissingFile", {"--log"}, "Missing log file after --log\n"},
                    RefusedOption{"FolderMissing", {"--log", "DIR/none/x.log", "0"},
                                  "Can't open log file DIR/none/x.log: " + std::string(std::strerror(ENOENT)) + "\n"},
                    RefusedOption{"AFolder", {"--log", "DIR", "0"},
                                  "Can't open log file DIR: " + std::string(std::strerror(EISDIR)) + "\n"},
                    RefusedOption{"GivenTwice", {"--log", "DIR/a.log", "--log", "DIR/b.log", "0"},
                                  "Option --log given twice\n"}),
    [](const testing::TestParamInfo<RefusedOption> &param) { return param.param.name; });

// A command line that is not whole, or one that asks for help or the
// version, gives with --log FILE what it gives without: its line where the
// user typed it (standard output, a terminal or not, or standard error),
// the same status, and no file.
struct WithoutService {
    const char *name;
    std::vector<std::string> arguments; // after --log FILE
    int status;
    // Without --log, where that alone would change the line: with no
    // argument at all, the short usage line.
    std::optional<std::vector<std::string>> plain_arguments = std::nullopt;
};

void PrintTo(const WithoutService &c, std::ostream *os) { *os << c.name; }

class LogFileOnlyForService : public testing::TestWithParam<std::tuple<WithoutService, Output>> {};

TEST_P(LogFileOnlyForService, IsNotOpenedAndTheLineGoesWhereItAlwaysWent)
{
    const auto &[c, output] = GetParam();
    ServerProcess plain({.arguments = c.plain_arguments.value_or(c.arguments), .output = output});
    EXPECT_EQ(plain.wait_for_exit(), c.status);
    ASSERT_NE(plain.out() + plain.err(), "") << "nothing to compare with";

    const ScratchDirectory scratch;
    const std::string path = scratch.file("echo.log");
    std::vector<std::string> arguments = {"--log", path};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    ServerProcess logged({.arguments = arguments, .output = output});
    EXPECT_EQ(logged.wait_for_exit(), c.status);
    EXPECT_EQ(logged.out(), plain.out());
    EXPECT_EQ(logged.err(), plain.err());
    EXPECT_FALSE(std::filesystem::exists(path)) << read_file(path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogFileOnlyForService,
    testing::Combine(testing::Values(WithoutService{"NoPort", {}, 1, std::vector<std::string>{"--workers", "1"}},
                                     WithoutService{"WorkersButNoPort", {"--workers", "2"}, 1},
                                     WithoutService{"MalformedPort", {"seven"}, 1},
                                     WithoutService{"MalformedAddress", {"0", "nowhere"}, 1},
                                     WithoutService{"BadWorkerCount", {"--workers", "0", "0"}, 1},
                                     WithoutService{"Help", {"--help"}, 0},
                                     WithoutService{"Version", {"--version"}, 0}),
                     testing::Values(Output::pipe, Output::terminal)),
    [](const testing::TestParamInfo<std::tuple<WithoutService, Output>> &param) {
        return std::string(std::get<0>(param.param).name) +
               (std::get<1>(param.param) == Output::terminal ? "OnATerminal" : "OnAPipe");
    });

TEST(LogFile, IsMadeWithModeSixFortyAndAppendedTo)
{
    const ScratchDirectory scratch;
    const std::string path = scratch.file("echo.log");
    {
        std::FILE *earlier = std::fopen(path.c_str(), "w");
        ASSERT_NE(earlier, nullptr);
        std::fputs("an earlier line\n", earlier);
        std::fclose(earlier);
    }
    const std::string fresh = scratch.file("fresh.log");
    const mode_t old_mask = umask(0);
    ServerProcess server({.arguments = {"--log", fresh, "0"}});
    umask(old_mask);
    ASSERT_TRUE(port_in_log_file(fresh));
    struct stat status{};
    ASSERT_EQ(stat(fresh.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640U);

    ServerProcess appending({.arguments = {"--log", path, "0"}});
    const auto port = port_in_log_file(path);
    ASSERT_TRUE(port);
    EXPECT_EQ(read_file(path), "an earlier line\n" + startup_lines(0, *port));
    EXPECT_EQ(appending.out(), "");
}

// Without --log a SIGUSR1 does nothing: nothing is written and the server
// goes on.
TEST(ReopenSignal, WithoutALogFileIsIgnored)
{
    ServerProcess server({.arguments = {"0"}});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();
    const std::size_t log_start = server.out().size();
    ASSERT_EQ(kill(server.pid(), SIGUSR1), 0);
    const UdpClient client;
    const Bytes payload{'u', 's', 'r'};
    client.send(*port, payload);
    EXPECT_EQ(client.receive(read_deadline), payload);
    const std::string expected = echo_log(client.port(), payload);
    server.read_until([&](const std::string &out, const std::string &) { return out.size() >= log_start + expected.size(); });
    EXPECT_EQ(server.out().substr(log_start), expected);
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.err(), "");
}

// With workers, each asleep in its wait for datagrams, the reopen signal
// wakes them: the new file is made with no datagram to come first.
TEST(ReopenSignal, WithWorkersIdleMakesTheNewFileWithNoDatagram)
{
    const ScratchDirectory scratch;
    const std::string path = scratch.file("echo.log");
    ServerProcess server({.arguments = {"--log", path, "--workers", "2", "0"}});
    ASSERT_TRUE(port_in_log_file(path)) << server.err();
    ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
    ASSERT_EQ(kill(server.pid(), SIGUSR1), 0);
    EXPECT_TRUE(eventually([&] { return access(path.c_str(), F_OK) == 0; })) << "no new file without a datagram";
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.err(), "");
}

// A reopen signal that comes as the server is about to wait for datagrams,
// after its last look for requests, still ends that wait: the new file is
// made with no datagram to come first. The server stops itself just before
// the wait, and the signal comes as it is continued.
TEST(ReopenSignal, JustBeforeTheWaitMakesTheNewFileWithNoDatagram)
{
    const ScratchDirectory scratch;
    const std::string path = scratch.file("echo.log");
    ServerProcess server({.arguments = {"--log", path, "0"}, .fault = "poll/no-limit:1:stop"});
    ASSERT_TRUE(server.wait_until_stopped()) << "the server did not stop itself at its wait: " << server.err();
    ASSERT_EQ(access(path.c_str(), F_OK), 0) << server.err();
    ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
    ASSERT_EQ(kill(server.pid(), SIGUSR1), 0);
    ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
    EXPECT_TRUE(eventually([&] { return access(path.c_str(), F_OK) == 0; })) << "no new file without a datagram";
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.err(), "");
}

constexpr std::size_t flood_size = 64;
constexpr std::uint32_t datagrams_at_most = 400000;
constexpr int rotations = 5;
constexpr auto between_rotations = 60ms;
constexpr auto last_echo_wait = 200ms;
constexpr auto flood_deadline = 20s;

Bytes numbered(std::uint32_t number)
{
    Bytes payload(flood_size, 0x4c);
    std::memcpy(payload.data(), &number, sizeof number);
    return payload;
}

class LogFileRotationUnderAFlood : public testing::TestWithParam<int> {};

// Rotations by renaming, each followed by SIGUSR1, under a flood from a
// sender that outpaces the server: every echoed datagram has its report and
// its sent line, together and whole, in exactly one of the files, and each
// file starts and ends at a line's edge; with several workers too, whose
// every write after a reopen goes to the new file.
TEST_P(LogFileRotationUnderAFlood, LosesNoLineAndSplitsNone)
{
    const ScratchDirectory scratch;
    const std::string path = scratch.file("echo.log");
    ServerProcess server({.arguments = {"--log", path, "--workers", std::to_string(GetParam()), "0"}});
    const auto port = port_in_log_file(path);
    ASSERT_TRUE(port) << server.err();

    const UdpClient client;
    std::atomic<bool> flood_over{false};
    std::thread sender([&] {
        for (std::uint32_t number = 0; number < datagrams_at_most && !flood_over; ++number) {
            client.send(*port, numbered(number));
        }
    });
    std::vector<std::string> files;
    std::atomic<bool> rotations_done{false};
    std::thread rotator([&] {
        for (int i = 1; i <= rotations; ++i) {
            std::this_thread::sleep_for(between_rotations);
            const std::string rotated = path + "." + std::to_string(i);
            if (std::rename(path.c_str(), rotated.c_str()) != 0 || kill(server.pid(), SIGUSR1) != 0) {
                break;
            }
            files.push_back(rotated);
        }
        std::this_thread::sleep_for(between_rotations);
        rotations_done = true;
    });
    std::vector<Bytes> echoes;
    const auto end = std::chrono::steady_clock::now() + flood_deadline;
    while (!rotations_done && std::chrono::steady_clock::now() < end) {
        if (auto echo = client.receive(last_echo_wait)) {
            echoes.push_back(std::move(*echo));
        }
    }
    flood_over = true;
    rotator.join();
    sender.join();
    while (auto echo = client.receive(last_echo_wait)) {
        echoes.push_back(std::move(*echo));
    }
    ASSERT_EQ(files.size(), static_cast<std::size_t>(rotations));
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    ASSERT_TRUE(server.wait_for_exit());
    EXPECT_EQ(server.ending_signal(), SIGTERM);
    EXPECT_EQ(server.err(), "");
    files.push_back(path);

    // Each report line, with the sent line after it, and the file it is in.
    std::map<std::string, int> reports;
    std::size_t lines = 0;
    for (const std::string &file : files) {
        const LogLines log = split_lines(read_file(file));
        EXPECT_EQ(log.unterminated, "") << file << " ends inside a line";
        if (log.lines.empty()) {
            continue; // no datagram came between two rotations
        }
        lines += log.lines.size();
        for (std::size_t i = 0; i < log.lines.size(); ++i) {
            EXPECT_TRUE(well_formed(log.lines[i])) << file << " line " << i << ": " << log.lines[i].substr(0, 80);
            if (log.lines[i].rfind("Received from ", 0) == 0) {
                const bool answered = i + 1 < log.lines.size() &&
                                      log.lines[i + 1].rfind("Response sent with ", 0) == 0;
                EXPECT_TRUE(answered) << file << ": a report without its sent line after it, at line " << i;
                ++reports[log.lines[i] + "\n"];
            }
        }
        EXPECT_EQ(log.lines.front().rfind("Received from ", 0) == 0 ||
                      log.lines.front().rfind("Configured to ", 0) == 0,
                  true)
            << file << " starts with " << log.lines.front().substr(0, 80);
    }
    int missing = 0;
    int twice = 0;
    for (const Bytes &echo : echoes) {
        const auto found = reports.find(report_line(client.port(), echo));
        missing += found == reports.end() ? 1 : 0;
        twice += found != reports.end() && found->second > 1 ? 1 : 0;
    }
    EXPECT_EQ(missing, 0) << "of " << echoes.size() << " echoes";
    EXPECT_EQ(twice, 0);
    RecordProperty("echoes", static_cast<int>(echoes.size()));
    RecordProperty("log_lines", static_cast<int>(lines));
    std::printf("rotations: %d, echoes back: %zu, log lines in %zu files: %zu\n", rotations, echoes.size(),
                files.size(), lines);
}

INSTANTIATE_TEST_SUITE_P(Workers, LogFileRotationUnderAFlood, testing::Values(1, 4),
                         [](const testing::TestParamInfo<int> &param) {
                             return param.param == 1 ? std::string("OneWorker") : std::string("FourWorkers");
                         });

// A reopen into a folder that was removed fails, is reported once, and the
// log goes on in the old file, which keeps every line; once the folder is
// there again, the next reopen succeeds.
TEST(LogFileRotation, IntoARemovedFolderIsReportedAndTheOldFileKeepsEveryLine)
{
    const ScratchDirectory scratch;
    const std::string folder = scratch.file("logs");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/echo.log";
    const std::string moved = scratch.file("echo.log.1");
    ServerProcess server({.arguments = {"--log", path, "0"}});
    const auto port = port_in_log_file(path);
    ASSERT_TRUE(port) << server.err();
    const UdpClient client;
    const auto echo_of = [&](const Bytes &payload) {
        client.send(*port, payload);
        return client.receive(read_deadline) == payload;
    };
    const Bytes first{'o', 'n', 'e'};
    ASSERT_TRUE(echo_of(first));
    ASSERT_EQ(std::rename(path.c_str(), moved.c_str()), 0);
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    ASSERT_EQ(kill(server.pid(), SIGUSR1), 0);
    const std::string report = "Can't reopen log file " + path + ": " + std::strerror(ENOENT) + "\n";
    server.read_until([&](const std::string &, const std::string &err) { return err.size() >= report.size(); });
    EXPECT_EQ(server.err(), report);
    const Bytes second{'t', 'w', 'o'};
    ASSERT_TRUE(echo_of(second));

    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(kill(server.pid(), SIGUSR1), 0);
    const Bytes third{'t', 'h', 'r', 'e', 'e'};
    ASSERT_TRUE(echo_of(third));
    const std::string expected_new = echo_log(client.port(), third);
    eventually([&] { return read_file(path) == expected_new; });
    EXPECT_EQ(read_file(path), expected_new);
    EXPECT_EQ(read_file(moved),
              startup_lines(0, *port) + echo_log(client.port(), first) + echo_log(client.port(), second));
    EXPECT_EQ(server.err(), report) << "one report for the one failed reopen";
}

// Whether `payload` sent to `port` comes back.
bool echoed(const UdpClient &client, std::uint16_t port, const Bytes &payload)
{
    client.send(port, payload);
    return client.receive(read_deadline) == payload;
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// One SIGUSR1 is one reopen: once the new file is in place, a rename with no
// signal after it leaves the log in the renamed file, where every datagram
// after it goes; none makes a file of the old name again.
TEST(LogFileRotation, OneSignalReopensTheFileOnce)
{
    const ScratchDirectory scratch;
    const std::string path = scratch.file("echo.log");
    ServerProcess server({.arguments = {"--log", path, "0"}});
    const auto port = port_in_log_file(path);
    ASSERT_TRUE(port) << server.err();
    const UdpClient client;
    const Bytes first{'o', 'n', 'e'};
    ASSERT_TRUE(echoed(client, *port, first));
    ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
    ASSERT_EQ(kill(server.pid(), SIGUSR1), 0);
    const Bytes second{'t', 'w', 'o'};
    ASSERT_TRUE(echoed(client, *port, second));
    ASSERT_TRUE(eventually([&] { return read_file(path) == echo_log(client.port(), second); })) << read_file(path);

    const std::string renamed = path + ".2";
    ASSERT_EQ(std::rename(path.c_str(), renamed.c_str()), 0);
    std::string expected = echo_log(client.port(), second);
    for (const Bytes &payload : {Bytes{'t', 'h', 'r', 'e', 'e'}, Bytes{'f', 'o', 'u', 'r'}}) {
        ASSERT_TRUE(echoed(client, *port, payload));
        expected += echo_log(client.port(), payload);
    }
    eventually([&] { return read_file(renamed) == expected; });
    EXPECT_EQ(read_file(renamed), expected);
    EXPECT_FALSE(exists(path)) << "the log was opened again with no signal: " << read_file(path);
    EXPECT_EQ(server.err(), "");
}

// The signal comes while the server holds the lines of two datagrams, the
// second of them still in hand: they go to the file they were written for,
// the one renamed, and only the datagram after them to the new one.
TEST(LogFileRotation, LinesHeldAtTheSignalGoToTheRenamedFile)
{
    const ScratchDirectory scratch;
    const std::string path = scratch.file("echo.log");
    ServerProcess server({.arguments = {"--log", path, "0"}, .fault = "sendmsg:2:stop"});
    const auto port = port_in_log_file(path);
    ASSERT_TRUE(port) << server.err();
    const std::string start = read_file(path);
    const UdpClient client;
    const Bytes first{'h', 'e', 'l', 'd', '1'};
    const Bytes second{'h', 'e', 'l', 'd', '2'};
    ASSERT_TRUE(queue_and_run_until_stopped(server, [&] {
        client.send(*port, first);
        client.send(*port, second);
    })) << "the server did not stop before its second reply";
    ASSERT_EQ(read_file(path), start) << "the lines are not held at the signal";

    const std::string renamed = path + ".1";
    ASSERT_EQ(std::rename(path.c_str(), renamed.c_str()), 0);
    ASSERT_EQ(kill(server.pid(), SIGUSR1), 0);
    ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
    EXPECT_EQ(client.receive(read_deadline), first);
    EXPECT_EQ(client.receive(read_deadline), second);
    const Bytes after{'n', 'e', 'w'};
    ASSERT_TRUE(echoed(client, *port, after));
    eventually([&] { return read_file(path) == echo_log(client.port(), after); });
    EXPECT_EQ(read_file(renamed), start + echo_log(client.port(), first) + echo_log(client.port(), second));
    EXPECT_EQ(read_file(path), echo_log(client.port(), after));
    EXPECT_EQ(server.err(), "");
}

// Opens a FIFO for writing and closes it again, which lets a reader that
// waits there go on: at once, or when this goes.
class Release {
  public:
    explicit Release(std::string fifo) : fifo_(std::move(fifo)) {}
    ~Release() { now(); }
    Release(const Release &) = delete;
    Release &operator=(const Release &) = delete;
    void now()
    {
        const int fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); // fails where nobody waits
        if (fd >= 0) {
            close(fd);
        }
    }

  private:
    std::string fifo_;
};

// The log file renamed and its name given to a terminal: after the reopen
// the log is a terminal's, each line written as soon as it is whole, not
// only once the server has no datagram left. The server stops itself at a
// send in the middle of a burst, never idle since it began.
TEST(LogFileRotation, OntoATerminalIsWrittenLineByLine)
{
    constexpr int burst = 20;
    constexpr int stop_at_send = 10;
    constexpr std::size_t payload_size = 16;
    const ScratchDirectory scratch;
    const std::string path = scratch.file("echo.log");
    ServerProcess server({.arguments = {"--log", path, "0", "127.0.0.1"},
                          .fault = "sendmsg:" + std::to_string(stop_at_send) + ":stop"});
    const auto port = port_in_log_file(path, "127.0.0.1");
    ASSERT_TRUE(port) << server.err();

    // A pseudo-terminal without output processing, so that the lines come
    // through unchanged.
    const Descriptor master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[128];
    ASSERT_TRUE(master.get() >= 0 && grantpt(master.get()) == 0 && unlockpt(master.get()) == 0 &&
                ptsname_r(master.get(), name, sizeof name) == 0)
        << std::strerror(errno);
    const Descriptor terminal(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios settings{};
    ASSERT_TRUE(terminal.get() >= 0 && tcgetattr(terminal.get(), &settings) == 0) << std::strerror(errno);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ASSERT_EQ(tcsetattr(terminal.get(), TCSANOW, &settings), 0) << std::strerror(errno);

    ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
    ASSERT_EQ(symlink(name, path.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(kill(server.pid(), SIGUSR1), 0);
    const std::string log_link = "/proc/" + std::to_string(server.pid()) + "/fd/1";
    ASSERT_TRUE(eventually([&] {
        char target[128] = {};
        return readlink(log_link.c_str(), target, sizeof target - 1) > 0 && std::strcmp(target, name) == 0;
    })) << "the terminal was not opened as the log";

    const UdpClient client;
    std::string expected;
    ASSERT_TRUE(queue_and_run_until_stopped(server, [&] {
        for (int i = 0; i < burst; ++i) {
            const Bytes payload = varied(payload_size, static_cast<std::size_t>(i));
            client.send(*port, payload);
            if (i + 1 < stop_at_send) {
                expected += echo_log(client.port(), payload);
            }
        }
    }));
    std::string shown;
    const bool whole = eventually([&] {
        char chunk[4096];
        pollfd ready{.fd = master.get(), .events = POLLIN, .revents = 0};
        while (poll(&ready, 1, 0) == 1) {
            const ssize_t got = read(master.get(), chunk, sizeof chunk);
            if (got <= 0) {
                break;
            }
            shown.append(chunk, static_cast<std::size_t>(got));
        }
        return shown.find(expected) != std::string::npos;
    });
    EXPECT_TRUE(whole) << "the terminal shows only: " << shown;
}

// A write that the system takes in two parts ends in the file it began in,
// whatever reopen another worker makes meanwhile: the worker that writes
// holds the log, and the file is swapped only between two of its writes.
// The writing worker stops after the first half, until the test lets it go
// on; the other worker takes the reopen meanwhile, and either waits for the
// log or, were the swap not guarded, has put the new file in place and
// waits for datagrams again.
TEST(LogFileRotation, WithWorkersAWriteTakenInPartsEndsInTheFileItBeganIn)
{
    const ScratchDirectory scratch;
    const std::string path = scratch.file("echo.log");
    const std::string hold = scratch.file("hold");
    ASSERT_EQ(mkfifo(hold.c_str(), 0600), 0) << std::strerror(errno);
    // The first write is the start-up lines'; the second, the datagram's.
    ServerProcess server(
        {.arguments = {"--log", path, "--workers", "2", "0"}, .fault = "write/log:2:half-then-hold:" + hold});
    Release release(hold);
    const auto port = port_in_log_file(path);
    ASSERT_TRUE(port) << server.err();
    const std::string start = read_file(path);
    const UdpClient client;
    const Bytes payload{'s', 'p', 'l', 'i', 't'};
    ASSERT_TRUE(echoed(client, *port, payload));
    const std::string lines = echo_log(client.port(), payload);
    ASSERT_TRUE(eventually([&] { return read_file(path) == start + lines.substr(0, lines.size() / 2); }))
        << read_file(path);

    // The writing worker waits for the test; the other one, for datagrams.
    // (A sanitizer's run-time may have a thread of its own, which sleeps
    // elsewhere.)
    const auto threads_waiting_in = [&](const char *wait) {
        std::vector<pid_t> threads;
        for (const auto &[thread, where] : thread_waits(server.pid())) {
            if (where.find(wait) != std::string::npos) {
                threads.push_back(thread);
            }
        }
        return threads;
    };
    const auto waits_in = [&](pid_t thread, const char *wait) {
        return read_file("/proc/" + std::to_string(server.pid()) + "/task/" + std::to_string(thread) + "/wchan")
                   .find(wait) != std::string::npos;
    };
    std::vector<pid_t> writing;
    std::vector<pid_t> other;
    ASSERT_TRUE(eventually([&] {
        writing = threads_waiting_in("partner"); // the open of a FIFO, until a writer comes
        other = threads_waiting_in("poll");
        return writing.size() == 1 && other.size() == 1;
    })) << "the workers are not where the test holds them";

    // The signal goes to the other worker's thread, as the system may
    // choose for a signal to the process; a sanitizer's run-time would hold
    // it back in the writing one until its open ends.
    const std::string renamed = path + ".1";
    ASSERT_EQ(std::rename(path.c_str(), renamed.c_str()), 0);
    ASSERT_EQ(syscall(SYS_tgkill, server.pid(), other[0], SIGUSR1), 0) << std::strerror(errno);
    ASSERT_TRUE(eventually([&] { return waits_in(other[0], "futex") || (exists(path) && waits_in(other[0], "poll")); }))
        << "the reopen was not taken";
    release.now();
    ASSERT_TRUE(eventually([&] { return exists(path) && waits_in(other[0], "poll") && waits_in(writing[0], "poll"); }))
        << "the reopen did not end";
    const Bytes after{'a', 'f', 't', 'e', 'r'};
    ASSERT_TRUE(echoed(client, *port, after));
    eventually([&] { return read_file(path) == echo_log(client.port(), after); });
    EXPECT_EQ(read_file(renamed), start + lines);
    EXPECT_EQ(read_file(path), echo_log(client.port(), after));
    EXPECT_EQ(server.err(), "");
}

struct EarlyReload {
    const char *name;
    bool log_file;
};

void PrintTo(const EarlyReload &c, std::ostream *os) { *os << c.name; }

class ReloadDuringTheStart : public testing::TestWithParam<EarlyReload> {};

// A reload sent by a service manager may come while the server is still
// starting, before it catches any signal: the server stops itself there,
// before it looks at SIGTERM, and is sent SIGUSR1. It starts and serves as
// if nothing had come, with its log in the file or on standard output.
TEST_P(ReloadDuringTheStart, EndsNothing)
{
    const EarlyReload &c = GetParam();
    const ScratchDirectory scratch;
    const std::string path = scratch.file("echo.log");
    std::vector<std::string> arguments = {"0"};
    if (c.log_file) {
        arguments.insert(arguments.begin(), {"--log", path});
    }
    ServerProcess server({.arguments = arguments, .fault = "sigaction/SIGTERM:1:stop"});
    ASSERT_TRUE(server.wait_until_stopped()) << "the server did not stop while starting";
    ASSERT_EQ(kill(server.pid(), SIGUSR1), 0);
    ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
    const auto port = c.log_file ? port_in_log_file(path) : server.wait_until_serving();
    ASSERT_TRUE(port) << "the server did not start: " << server.out() << server.err();
    const UdpClient client;
    const Bytes payload{'u', 'p'};
    EXPECT_TRUE(echoed(client, *port, payload));
    const std::string log = startup_lines(0, *port) + echo_log(client.port(), payload);
    if (c.log_file) {
        eventually([&] { return read_file(path) == log; });
        EXPECT_EQ(read_file(path), log);
    } else {
        server.read_until([&](const std::string &out, const std::string &) { return out.size() >= log.size(); });
        EXPECT_EQ(server.out(), log);
    }
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    ASSERT_TRUE(server.wait_for_exit());
    EXPECT_EQ(server.ending_signal(), SIGTERM);
    EXPECT_EQ(server.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Logs, ReloadDuringTheStart,
                         testing::Values(EarlyReload{"OnStandardOutput", false}, EarlyReload{"InAFile", true}),
                         [](const testing::TestParamInfo<EarlyReload> &param) { return param.param.name; });

} // namespace
} // namespace udp_echo_test
