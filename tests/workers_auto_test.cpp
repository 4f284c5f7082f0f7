// How many workers "--workers auto" starts (root only): as many as the
// processors the server may run on, and no more than the CPU quota of its
// control groups allows, rounded up, at least one. The quota is set in
// cgroups that the test makes for the server, in whichever hierarchy has
// the CPU controller here; cgroup v2's file is also given in a tree of the
// test's own, laid over the mounted one in a mount namespace of its own,
// where the system has no CPU controller in v2.
#include "behaviour_support.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace udp_echo_test {
namespace {

constexpr int workers_max = 256;

int processors_to_run_on()
{
    cpu_set_t processors;
    CPU_ZERO(&processors);
    return sched_getaffinity(0, sizeof processors, &processors) == 0 ? std::min(CPU_COUNT(&processors), workers_max)
                                                                       : 0;
}

// The workers a server started, by its start-up lines.
int workers_started(const std::string &out)
{
    static const std::regex created("Created listen socket [0-9]+\n");
    return static_cast<int>(std::distance(std::sregex_iterator(out.begin(), out.end(), created), std::sregex_iterator()));
}

std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> result;
    for (std::string word; in >> word;) {
        result.push_back(word);
    }
    return result;
}

bool comma_list_holds(const std::string &list, const std::string &item)
{
    std::istringstream in(list);
    for (std::string entry; std::getline(in, entry, ',');) {
        if (entry == item) {
            return true;
        }
    }
    return false;
}

// Where a hierarchy is mounted: cgroup v1's with the CPU controller, or v2.
std::optional<std::string> mount_point_of(bool v2)
{
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        const std::vector<std::string> field = words(line);
        const auto separator = std::find(field.begin(), field.end(), "-");
        if (separator == field.end() || field.end() - separator < 4 || field[3] != "/") {
            continue;
        }
        const std::string &type = separator[1];
        if (v2 ? type == "cgroup2" : type == "cgroup" && comma_list_holds(separator[3], "cpu")) {
            return field[4];
        }
    }
    return std::nullopt;
}

bool write_text(const std::string &path, const std::string &text)
{
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

// A quota in the form of either hierarchy: microseconds in each period, or
// none.
struct Quota {
    long quota = -1; // -1: none
    long period = 100000;
};

// A cgroup of the test's own below the root of the hierarchy with the CPU
// controller, and one inside it, each with a quota, for the server to start
// in; both removed when it goes, once nothing runs in them.
class CpuCgroups {
  public:
    CpuCgroups()
    {
        if (const auto v1 = mount_point_of(false)) {
            root_ = *v1;
        } else if (const auto v2 = mount_point_of(true)) {
            const std::string controllers = read_file(*v2 + "/cgroup.subtree_control");
            if (comma_list_holds(std::regex_replace(controllers, std::regex("[ \n]"), ","), "cpu")) {
                root_ = *v2;
                v2_ = true;
            }
        }
        if (root_.empty()) {
            failure_ = "no hierarchy here has the CPU controller for a cgroup of the test's own";
            return;
        }
        outer_ = root_ + "/udp-echo-auto-" + std::to_string(getpid()) + "-" + std::to_string(count_.fetch_add(1));
        inner_ = outer_ + "/server";
        if (mkdir(outer_.c_str(), 0755) != 0) {
            failure_ = "mkdir " + outer_ + ": " + std::strerror(errno);
            outer_.clear();
            return;
        }
        if (v2_ && !write_text(outer_ + "/cgroup.subtree_control", "+cpu")) {
            failure_ = "cannot give " + outer_ + " the CPU controller for its child";
            return;
        }
        if (mkdir(inner_.c_str(), 0755) != 0) {
            failure_ = "mkdir " + inner_ + ": " + std::strerror(errno);
            inner_.clear();
        }
    }
    ~CpuCgroups()
    {
        for (const std::string &path : {inner_, outer_}) {
            if (!path.empty()) {
                rmdir(path.c_str());
            }
        }
    }
    CpuCgroups(const CpuCgroups &) = delete;
    CpuCgroups &operator=(const CpuCgroups &) = delete;

    const std::string &failure() const { return failure_; }

    // The quotas of the outer cgroup and of the server's; whether they
    // were taken.
    bool limit(const Quota &outer, const Quota &inner) const
    {
        return set(outer_, outer) && set(inner_, inner);
    }

    // The outer cgroup mounted over the hierarchy's mount point, as a
    // container without a cgroup namespace sees its own cgroup: in the
    // calling thread's mount namespace, which must be one of its own.
    bool mount_outer_as_root()
    {
        if (mount(outer_.c_str(), root_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return false;
        }
        seen_inner_ = root_ + "/server";
        return true;
    }

    // What the server is started under: a shell that moves itself into the
    // inner cgroup, then becomes the server.
    std::vector<std::string> run_inside() const
    {
        return {"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"",
                (seen_inner_.empty() ? inner_ : seen_inner_) + "/cgroup.procs"};
    }

  private:
    bool set(const std::string &cgroup, const Quota &quota) const
    {
        if (v2_) {
            return write_text(cgroup + "/cpu.max", (quota.quota < 0 ? std::string("max") : std::to_string(quota.quota)) +
                                                       " " + std::to_string(quota.period));
        }
        return write_text(cgroup + "/cpu.cfs_period_us", std::to_string(quota.period)) &&
               write_text(cgroup + "/cpu.cfs_quota_us", std::to_string(quota.quota));
    }

    static inline std::atomic<int> count_{0};
    std::string root_;
    bool v2_ = false;
    std::string outer_;
    std::string inner_;
    std::string seen_inner_; // the inner cgroup's path where the outer is mounted as the root
    std::string failure_;
};

struct QuotaCase {
    const char *name;
    Quota outer;
    Quota inner;
    int workers;        // what the quota allows; 0: no quota
    int processors = 0; // the server's affinity narrowed to this many; 0: left as it is
    bool outer_as_root = false; // the server sees the outer cgroup mounted as the hierarchy's root
};

void PrintTo(const QuotaCase &c, std::ostream *os) { *os << c.name; }

// The workers expected: what the quota allows, and no more than the
// processors of the affinity.
int expected_workers(int quota_workers)
{
    const int processors = processors_to_run_on();
    return quota_workers == 0 ? processors : std::min(quota_workers, processors);
}

// The calling thread's affinity narrowed to its first `count` processors
// until this goes; the server started meanwhile inherits it.
class NarrowedAffinity {
  public:
    explicit NarrowedAffinity(int count)
    {
        CPU_ZERO(&saved_);
        if (count == 0 || sched_getaffinity(0, sizeof saved_, &saved_) != 0) {
            return;
        }
        cpu_set_t narrowed;
        CPU_ZERO(&narrowed);
        int taken = 0;
        for (std::size_t cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &narrowed);
                ++taken;
            }
        }
        narrowed_ = sched_setaffinity(0, sizeof narrowed, &narrowed) == 0;
    }
    ~NarrowedAffinity()
    {
        if (narrowed_) {
            sched_setaffinity(0, sizeof saved_, &saved_);
        }
    }
    NarrowedAffinity(const NarrowedAffinity &) = delete;
    NarrowedAffinity &operator=(const NarrowedAffinity &) = delete;
    bool narrowed() const { return narrowed_; }

  private:
    cpu_set_t saved_;
    bool narrowed_ = false;
};

class WorkersAutoInACgroup : public testing::TestWithParam<QuotaCase> {
  protected:
    void SetUp() override
    {
        if (!is_root()) {
            UDP_ECHO_SKIP_OR_FAIL("a cgroup of the test's own needs root");
        }
    }
};

TEST_P(WorkersAutoInACgroup, StartsAsManyAsTheQuotaAndTheAffinityAllow)
{
    const QuotaCase &c = GetParam();
    CpuCgroups cgroups;
    if (!cgroups.failure().empty()) {
        UDP_ECHO_SKIP_OR_FAIL(cgroups.failure());
    }
    ASSERT_TRUE(cgroups.limit(c.outer, c.inner)) << "the quotas were not taken";
    std::optional<PrivateNamespaces> private_mounts;
    if (c.outer_as_root) {
        private_mounts.emplace(CLONE_NEWNS);
        ASSERT_EQ(private_mounts->failure(), "");
        ASSERT_TRUE(cgroups.mount_outer_as_root()) << std::strerror(errno);
    }
    const NarrowedAffinity affinity(c.processors);
    ASSERT_TRUE(c.processors == 0 || affinity.narrowed()) << std::strerror(errno);

    ServerProcess server({.arguments = {"--workers", "auto", "0", "127.0.0.1"}, .run_under = cgroups.run_inside()});
    ASSERT_TRUE(server.wait_until_serving()) << server.out() << server.err();
    EXPECT_EQ(workers_started(server.out()), expected_workers(c.processors > 0 ? std::min(c.workers, c.processors)
                                                                               : c.workers))
        << server.out();
}

INSTANTIATE_TEST_SUITE_P(
    Quotas, WorkersAutoInACgroup,
    testing::Values(QuotaCase{"NoQuota", {}, {}, 0}, QuotaCase{"TwoProcessors", {}, {200000, 100000}, 2},
                    QuotaCase{"AFractionRoundsUp", {}, {150000, 100000}, 2},
                    QuotaCase{"BelowOneProcessorIsOne", {}, {50000, 100000}, 1},
                    QuotaCase{"AShorterPeriod", {}, {100000, 50000}, 2},
                    QuotaCase{"TheOuterCgroupsQuota", {200000, 100000}, {}, 2},
                    QuotaCase{"TheSmallerOfTwo", {300000, 100000}, {100000, 100000}, 1},
                    QuotaCase{"AffinityBelowTheQuota", {}, {300000, 100000}, 3, 1},
                    QuotaCase{"InAContainersOwnCgroupMount", {}, {200000, 100000}, 2, 0, true}),
    [](const testing::TestParamInfo<QuotaCase> &param) { return param.param.name; });

struct V2File {
    const char *name;
    const char *cpu_max;
    int workers; // 0: no quota
};

void PrintTo(const V2File &c, std::ostream *os) { *os << c.name; }

// The cgroup v2 mount laid over, in a mount namespace of the test's own, by
// a tree whose cpu.max, in the server's own cgroup, says what the test
// wants.
class WorkersAutoWithACgroupV2File : public testing::TestWithParam<V2File> {
  protected:
    void SetUp() override
    {
        if (!is_root()) {
            UDP_ECHO_SKIP_OR_FAIL("a mount namespace of the test's own needs root");
        }
        const auto v2 = mount_point_of(true);
        if (!v2) {
            UDP_ECHO_SKIP_OR_FAIL("no cgroup v2 hierarchy is mounted here");
        }
        std::string cgroup;
        std::ifstream in("/proc/self/cgroup");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("0::", 0) == 0) {
                cgroup = line.substr(3);
            }
        }
        ASSERT_FALSE(cgroup.empty()) << "no cgroup v2 path in /proc/self/cgroup";
        private_mounts_.emplace(CLONE_NEWNS);
        ASSERT_EQ(private_mounts_->failure(), "");
        ASSERT_EQ(mount("udp-echo-test", v2->c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
        directory_ = *v2 + cgroup;
        std::error_code error;
        std::filesystem::create_directories(directory_, error);
        ASSERT_FALSE(error) << error.message();
    }
    std::string directory_;

  private:
    std::optional<PrivateNamespaces> private_mounts_;
};

TEST_P(WorkersAutoWithACgroupV2File, StartsAsManyAsItsQuotaAllows)
{
    ASSERT_TRUE(write_text(directory_ + "/cpu.max", GetParam().cpu_max));
    ServerProcess server({.arguments = {"--workers", "auto", "0", "127.0.0.1"}});
    ASSERT_TRUE(server.wait_until_serving()) << server.out() << server.err();
    EXPECT_EQ(workers_started(server.out()), expected_workers(GetParam().workers)) << server.out();
}

INSTANTIATE_TEST_SUITE_P(Files, WorkersAutoWithACgroupV2File,
                         testing::Values(V2File{"NoQuota", "max 100000\n", 0},
                                         V2File{"TwoProcessors", "200000 100000\n", 2},
                                         V2File{"AFractionRoundsUp", "250000 100000\n", 3},
                                         V2File{"NotInTheFormExpected", "200000\n", 0},
                                         V2File{"AQuotaOfNothingIsOne", "0 100000\n", 1}),
                         [](const testing::TestParamInfo<V2File> &param) { return param.param.name; });

// /proc/self/cgroup and /proc/self/mountinfo as the test writes them, on a
// tmpfs laid over /proc in a mount namespace of the test's own, naming
// hierarchies in a directory of the test's: how the server reads those
// files, whatever this system's own hold. In `mountinfo`, "@" stands for
// that directory; each of `files` is a path below it and its text.
struct ProcFiles {
    const char *name;
    const char *cgroup;
    const char *mountinfo;
    std::vector<std::pair<std::string, std::string>> files;
    int workers; // 0: no quota
};

void PrintTo(const ProcFiles &c, std::ostream *os) { *os << c.name; }

class WorkersAutoWithProcFiles : public testing::TestWithParam<ProcFiles> {};

TEST_P(WorkersAutoWithProcFiles, StartsAsManyAsTheirQuotaAllows)
{
    const ProcFiles &c = GetParam();
    if (!is_root()) {
        UDP_ECHO_SKIP_OR_FAIL("a mount namespace of the test's own needs root");
    }
    const ScratchDirectory hierarchies;
    for (const auto &[path, text] : c.files) {
        const std::filesystem::path file = hierarchies.path() + "/" + path;
        std::error_code error;
        std::filesystem::create_directories(file.parent_path(), error);
        ASSERT_FALSE(error) << error.message();
        ASSERT_TRUE(write_text(file, text));
    }
    const std::string mountinfo = std::regex_replace(c.mountinfo, std::regex("@"), hierarchies.path());
    std::optional<ServerProcess> server;
    {
        const PrivateNamespaces private_mounts(CLONE_NEWNS);
        ASSERT_EQ(private_mounts.failure(), "");
        ASSERT_EQ(mount("udp-echo-test", "/proc", "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
        ASSERT_EQ(mkdir("/proc/self", 0755), 0) << std::strerror(errno);
        ASSERT_TRUE(write_text("/proc/self/cgroup", c.cgroup));
        ASSERT_TRUE(write_text("/proc/self/mountinfo", mountinfo));
        server.emplace(Launch{.arguments = {"--workers", "auto", "0", "127.0.0.1"}});
        ASSERT_TRUE(server->wait_until_serving()) << server->out() << server->err();
    }
    EXPECT_EQ(workers_started(server->out()), expected_workers(c.workers)) << server->out();
}

INSTANTIATE_TEST_SUITE_P(
    Files, WorkersAutoWithProcFiles,
    testing::Values(
        // Both hierarchies with a quota: the smaller counts, in either.
        ProcFiles{"BothHierarchiesTheSmallerInV2", "4:cpu,cpuacct:/\n0::/\n",
                  "30 25 0:26 / @/v1 rw - cgroup cgroup rw,cpu,cpuacct\n31 25 0:27 / @/v2 rw - cgroup2 cgroup2 rw\n",
                  {{"v1/cpu.cfs_quota_us", "300000\n"}, {"v1/cpu.cfs_period_us", "100000\n"},
                   {"v2/cpu.max", "200000 100000\n"}},
                  2},
        ProcFiles{"BothHierarchiesTheSmallerInV1", "4:cpu,cpuacct:/\n0::/\n",
                  "30 25 0:26 / @/v1 rw - cgroup cgroup rw,cpu,cpuacct\n31 25 0:27 / @/v2 rw - cgroup2 cgroup2 rw\n",
                  {{"v1/cpu.cfs_quota_us", "200000\n"}, {"v1/cpu.cfs_period_us", "100000\n"},
                   {"v2/cpu.max", "300000 100000\n"}},
                  2},
        // A mount point with a space, which mountinfo writes as \040.
        ProcFiles{"AMountPointWithASpace", "4:cpu,cpuacct:/\n",
                  "30 25 0:26 / @/cpu\\040quota rw - cgroup cgroup rw,cpu,cpuacct\n",
                  {{"cpu quota/cpu.cfs_quota_us", "200000\n"}, {"cpu quota/cpu.cfs_period_us", "100000\n"}},
                  2},
        // Only the line with hierarchy ID 0 and no controllers is v2's; a
        // v1 hierarchy's line after it, without controllers, is not.
        ProcFiles{"OnlyIdZeroIsV2", "0::/server\n5::/other\n",
                  "31 25 0:27 / @/v2 rw - cgroup2 cgroup2 rw\n",
                  {{"v2/server/cpu.max", "200000 100000\n"}},
                  2}),
    [](const testing::TestParamInfo<ProcFiles> &param) { return param.param.name; });

} // namespace
} // namespace udp_echo_test
