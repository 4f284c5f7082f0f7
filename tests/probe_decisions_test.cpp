// What the probe decides from its counts and its options, against a
// responder of the test's own: the exit status by --max-loss at, above and
// below the limit, a wait that holds to its end, and the options that shape
// what is sent (--tos, --source-port over several flows, -i 0 as a flood,
// an interval to its ninth decimal).
#include "probe_support.h"

#include "net.h"
#include "scripted_responder.h"
#include "serving.h"

#include <chrono>
#include <memory>
#include <set>

namespace udp_echo_probe_test {
namespace {

using Clock = std::chrono::steady_clock;

Json json_of(const ProbeRun &run)
{
    const std::optional<Json> document = parse_json(run.out);
    EXPECT_TRUE(document.has_value()) << "not one JSON document: " << run.out << run.err;
    return document.value_or(Json{});
}

// Echoes every datagram but those whose place in the order of arrival is a
// multiple of `every` (none with 0).
Script withholding_every(int every)
{
    return [every](const Arrival *arrival) -> std::vector<Reply> {
        if (arrival == nullptr || (every != 0 && arrival->index % every == 0)) {
            return {};
        }
        return {Reply{arrival->payload}};
    };
}

struct Threshold {
    const char *name;
    int count;
    int withhold_every; // 0: none withheld
    const char *max_loss;
    int status;
};

void PrintTo(const Threshold &threshold, std::ostream *out) { *out << threshold.name; }

class LossThreshold : public testing::TestWithParam<Threshold> {};

// The status is 1 where the loss is above --max-loss, and 0 at it or below.
TEST_P(LossThreshold, DecidesTheStatus)
{
    const Threshold &threshold = GetParam();
    ScriptedResponder responder(ipv4, withholding_every(threshold.withhold_every));
    ASSERT_NE(responder.port(), 0);
    const ProbeRun run = run_probe({"-c", std::to_string(threshold.count), "-i", "0.002", "-W", "0.3", "--max-loss",
                                    threshold.max_loss, "--json", ipv4.target, std::to_string(responder.port())});
    EXPECT_EQ(run.status, threshold.status) << run.out << run.err;
    const Json summary = json_of(run);
    const std::uint64_t withheld =
        threshold.withhold_every == 0
            ? 0
            : static_cast<std::uint64_t>((threshold.count + threshold.withhold_every - 1) / threshold.withhold_every);
    EXPECT_EQ(summary["total"]["sent"].count(), static_cast<std::uint64_t>(threshold.count));
    EXPECT_EQ(summary["total"]["lost"].count(), withheld);
    EXPECT_NEAR(summary["total"]["loss_percent"].number, 100.0 * static_cast<double>(withheld) / threshold.count,
                1e-3);
}

const Threshold thresholds[] = {
    {"NoLossWithNoneAllowed", 20, 0, "0", 0},
    {"AnyLossWithNoneAllowed", 20, 20, "0", 1},
    // One lost in 250 is 0.4 %.
    {"BelowAFractionOfAPercent", 250, 250, "0.5", 0},
    {"AboveAFractionOfAPercent", 250, 250, "0.3", 1},
    // One in ten is 10 %.
    {"AtTheLimit", 20, 10, "10", 0},
    {"JustAboveTheLimit", 20, 10, "9.999", 1},
};

INSTANTIATE_TEST_SUITE_P(Each, LossThreshold, testing::ValuesIn(thresholds),
                         [](const testing::TestParamInfo<Threshold> &case_info) {
                             return std::string(case_info.param.name);
                         });

// Each echo held back by the responder for three fifths of the wait, by its
// own clock, which load can only lengthen: a datagram is lost only once
// its whole wait has passed, so every one is received, none lost or late.
// The probe sends on meanwhile, so that it looks at its history while the
// early echoes are still held.
TEST(ProbeWait, HoldsToItsEnd)
{
    constexpr auto wait = 2s;
    constexpr auto held_for = wait * 3 / 5;
    auto held = std::make_shared<std::vector<std::pair<Clock::time_point, Bytes>>>();
    ScriptedResponder responder(ipv4, [held, held_for](const Arrival *arrival) {
        if (arrival != nullptr) {
            held->emplace_back(Clock::now() + held_for, arrival->payload);
        }
        std::vector<Reply> due;
        while (!held->empty() && held->front().first <= Clock::now()) {
            due.push_back(Reply{held->front().second});
            held->erase(held->begin());
        }
        return due;
    });
    ASSERT_NE(responder.port(), 0);
    const ProbeRun run = run_probe({"-c", "30", "-i", "0.05", "-W", "2", "--json", ipv4.target,
                                    std::to_string(responder.port())});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const Json summary = json_of(run);
    EXPECT_EQ(summary["total"]["received"].count(), 30U) << run.out;
    EXPECT_EQ(summary["total"]["lost"].count(), 0U);
    EXPECT_EQ(summary["total"]["late"].count(), 0U);
    // Each round trip is at least what the responder held it for.
    EXPECT_GE(summary["total"]["rtt_ms"]["min"].number,
              static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(held_for).count()));
}

// What the responder saw of each datagram: its source port and traffic
// class.
struct Seen {
    std::uint16_t port;
    int traffic_class;
};

Script echoing_and_noting(const std::shared_ptr<std::vector<Seen>> &seen)
{
    return [seen](const Arrival *arrival) -> std::vector<Reply> {
        if (arrival == nullptr) {
            return {};
        }
        seen->push_back(Seen{port_of(arrival->from), arrival->traffic_class});
        return {Reply{arrival->payload}};
    };
}

class TrafficClass : public testing::TestWithParam<const Family *> {};

// --tos marks every datagram, in IPv4's TOS or IPv6's traffic class.
TEST_P(TrafficClass, MarksEveryDatagram)
{
    constexpr int expedited_forwarding = 0xb8;
    auto seen = std::make_shared<std::vector<Seen>>();
    {
        ScriptedResponder responder(*GetParam(), echoing_and_noting(seen));
        ASSERT_NE(responder.port(), 0);
        const ProbeRun run = run_probe({"-c", "3", "-i", "0.02", "--flows", "2", "--tos",
                                        std::to_string(expedited_forwarding), GetParam()->target,
                                        std::to_string(responder.port())});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
    }
    ASSERT_EQ(seen->size(), 3U);
    for (const Seen &datagram : *seen) {
        EXPECT_EQ(datagram.traffic_class, expedited_forwarding);
    }
}

INSTANTIATE_TEST_SUITE_P(Each, TrafficClass, testing::Values(&ipv4, &ipv6),
                         [](const testing::TestParamInfo<const Family *> &case_info) {
                             return std::string(case_info.param == &ipv4 ? "IPv4" : "IPv6");
                         });

// --source-port P with three flows sends from P, P + 1 and P + 2, each flow
// from its own. The ports are fixed, so the probe and the responder run in
// a namespace of the test's own, where no one else holds them.
TEST(SourcePort, GivesEachFlowThePortsFromItOn)
{
    if (!udp_echo_test::is_root()) {
        UDP_ECHO_SKIP_OR_FAIL("fixed ports need a namespace of the test's own, and root");
    }
    NamedNamespace inside;
    ASSERT_TRUE(inside.made());
    ASSERT_EQ(inside.run({"ip", "link", "set", "lo", "up"}), 0);
    constexpr std::uint16_t first = 40000;
    constexpr int flows = 3;
    auto seen = std::make_shared<std::vector<Seen>>();
    {
        ScriptedResponder responder(ipv4, echoing_and_noting(seen), &inside);
        ASSERT_NE(responder.port(), 0);
        const ProbeRun run =
            run_probe({"-c", "6", "-i", "0.02", "--flows", std::to_string(flows), "--source-port", std::to_string(first),
                       "--json", ipv4.target, std::to_string(responder.port())},
                      inside.exec());
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const Json summary = json_of(run);
        for (int f = 0; f < flows; ++f) {
            EXPECT_EQ(summary["addresses"][0]["flows"][static_cast<std::size_t>(f)]["source_port"].count(),
                      static_cast<std::uint64_t>(first + f));
        }
    }
    std::multiset<std::uint16_t> ports;
    for (const Seen &datagram : *seen) {
        ports.insert(datagram.port);
    }
    EXPECT_EQ(ports, (std::multiset<std::uint16_t>{first, first, first + 1, first + 1, first + 2, first + 2}));
}

// -i 0 is a flood, as -f is: the same start line and no line for each echo.
TEST(IntervalZero, IsAFlood)
{
    ScriptedResponder responder(ipv4, withholding_every(0));
    ASSERT_NE(responder.port(), 0);
    const std::string port = std::to_string(responder.port());
    const ProbeRun zero = run_probe({"-i", "0", "-c", "50", ipv4.target, port});
    const ProbeRun flood = run_probe({"-f", "-c", "50", ipv4.target, port});
    ASSERT_EQ(zero.status, 0) << zero.out << zero.err;
    ASSERT_EQ(flood.status, 0) << flood.out << flood.err;
    const std::string start = zero.out.substr(0, zero.out.find('\n'));
    EXPECT_EQ(start, flood.out.substr(0, flood.out.find('\n')));
    EXPECT_NE(start.find(", flood, window "), std::string::npos) << start;
    EXPECT_EQ(zero.out.find("bytes from"), std::string::npos) << zero.out;
    const Json summary = json_of(run_probe({"-i", "0", "-c", "50", "--json", ipv4.target, port}));
    EXPECT_TRUE(summary["flood"].boolean);
    EXPECT_EQ(summary["total"]["received"].count(), 50U);
}

// An interval is kept to the nanosecond: its ninth decimal counts.
TEST(Interval, KeepsItsNinthDecimal)
{
    ScriptedResponder responder(ipv4, withholding_every(0));
    ASSERT_NE(responder.port(), 0);
    for (const char *interval : {"0.100000001", "0.000100001"}) {
        const ProbeRun run = run_probe({"-c", "2", "-i", interval, ipv4.target, std::to_string(responder.port())});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find(std::string(", every ") + interval + " s\n"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("bytes from"), std::string::npos) << "not a flood: " << run.out;
    }
}

} // namespace
} // namespace udp_echo_probe_test
