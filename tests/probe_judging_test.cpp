// How the probe judges what comes back, against a responder of the test's
// own that answers each datagram by a script: with its bytes changed, one
// byte longer, cut short, with another flow's or another run's datagram,
// with a stamp for a sequence not yet sent, in another order, from another
// address on the right port, or, long after the history has moved on, with
// an echo of an early datagram that was lost or already answered. Each
// count is set against what the script did.
#include "probe_support.h"

#include "net.h"
#include "payload_check.h"
#include "scripted_responder.h"
#include "serving.h"

#include <functional>
#include <map>
#include <memory>
#include <regex>

namespace udp_echo_probe_test {
namespace {

// Scripts, each for one way of answering. Each holds what it keeps between
// arrivals; the responder calls it from its one thread.

// Every datagram echoed, except the one at `index`, answered by `change`.
Script answering_one(int index, std::function<Reply(const Bytes &)> change)
{
    return [index, change](const Arrival *arrival) -> std::vector<Reply> {
        if (arrival == nullptr) {
            return {};
        }
        if (arrival->index == index) {
            return {change(arrival->payload)};
        }
        return {Reply{arrival->payload}};
    };
}

Script with_byte_changed(int index, std::size_t at)
{
    return answering_one(index, [at](const Bytes &payload) {
        Bytes changed = payload;
        changed.at(at) ^= 0x20;
        return Reply{changed};
    });
}

Script one_byte_longer(int index)
{
    return answering_one(index, [](const Bytes &payload) {
        Bytes longer = payload;
        longer.push_back(0);
        return Reply{longer};
    });
}

Script cut_to(int index, std::size_t size)
{
    return answering_one(index, [size](const Bytes &payload) {
        return Reply{Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(size))};
    });
}

Script from_other_address(int index)
{
    return answering_one(index, [](const Bytes &payload) { return Reply{payload, Via::other_address}; });
}

// A whole payload with the stamp of the arrival's flow and time, for a
// sequence `ahead` of the arrival's, not yet sent.
Script with_sequence_not_yet_sent(int index, std::uint64_t ahead)
{
    return answering_one(index, [ahead](const Bytes &payload) {
        PayloadStamp stamp = read_stamp(payload.data());
        stamp.sequence += ahead;
        Bytes forged(payload.size());
        fill_payload(forged.data(), forged.size(), stamp);
        return Reply{forged};
    });
}

// A whole payload like the arrival's, of another run.
Script with_other_run(int index)
{
    return answering_one(index, [](const Bytes &payload) {
        PayloadStamp stamp = read_stamp(payload.data());
        ++stamp.run;
        Bytes forged(payload.size());
        fill_payload(forged.data(), forged.size(), stamp);
        return Reply{forged};
    });
}

// Two flows, sending in turn: the datagram at `index` is answered with the
// last datagram of the other flow, whole and unchanged.
Script with_other_flows_datagram(int index)
{
    auto last_by_port = std::make_shared<std::map<std::uint16_t, Bytes>>();
    return [index, last_by_port](const Arrival *arrival) -> std::vector<Reply> {
        if (arrival == nullptr) {
            return {};
        }
        const std::uint16_t port = port_of(arrival->from);
        std::vector<Reply> replies;
        if (arrival->index == index) {
            for (const auto &[other_port, payload] : *last_by_port) {
                if (other_port != port) {
                    replies.push_back(Reply{payload});
                }
            }
        } else {
            replies.push_back(Reply{arrival->payload});
        }
        (*last_by_port)[port] = arrival->payload;
        return replies;
    };
}

// Echoes in the order given by `order`: arrival `order[k]` is echoed as the
// k-th. Each is sent as soon as all before it in that order have come.
Script in_order(std::vector<int> order)
{
    auto held = std::make_shared<std::map<int, Bytes>>();
    auto next = std::make_shared<std::size_t>(0);
    return [order, held, next](const Arrival *arrival) -> std::vector<Reply> {
        if (arrival != nullptr) {
            (*held)[arrival->index] = arrival->payload;
        }
        std::vector<Reply> replies;
        while (*next < order.size() && held->count(order[*next]) != 0) {
            replies.push_back(Reply{held->at(order[*next])});
            held->erase(order[*next]);
            ++*next;
        }
        return replies;
    };
}

// The first datagram's echo held back (or, with `also_at_once`, echoed at
// once as well) and sent once `then` more have come, long after its wait:
// the probe's schedule never sends a datagram before its time, each an
// interval after the last's, so the time from the first to the arrival at
// `then` is more than `then` less one intervals, far past the wait,
// whatever the load. The rest are echoed at once; the last
// datagram's echo goes after the held one, so that the probe takes the
// held one before it ends.
Script first_echo_again_after(int then, int last, bool also_at_once)
{
    auto first = std::make_shared<Bytes>();
    return [then, last, also_at_once, first](const Arrival *arrival) -> std::vector<Reply> {
        if (arrival == nullptr) {
            return {};
        }
        if (arrival->index == 0) {
            *first = arrival->payload;
            return also_at_once ? std::vector<Reply>{Reply{arrival->payload}} : std::vector<Reply>{};
        }
        if (arrival->index == then || (arrival->index == last && then > last)) {
            return {Reply{*first}, Reply{arrival->payload}};
        }
        return {Reply{arrival->payload}};
    };
}

// What a run is to count; counts not named are 0.
struct Judging {
    const char *name;
    const Family *family;
    std::function<Script()> script;
    std::vector<std::string> options; // before the target and its port
    std::map<std::string, std::uint64_t> counts;
    int status;
    // A pattern of a line that the run without --json prints, TARGET for the
    // target's address and port.
    const char *line = nullptr;
};

void PrintTo(const Judging &judging, std::ostream *out) { *out << judging.name; }

const char *const every_count[] = {"sent",      "received",  "lost",           "late",     "duplicated",
                                   "reordered", "corrupted", "truncated",      "from_elsewhere", "not_sent",
                                   "unsolicited"};

// Four datagrams, 50 ms apart, each waited for long enough that only what
// the script withholds goes unanswered.
const std::vector<std::string> four = {"-c", "4", "-i", "0.05", "-W", "0.5"};
// Six thousand, 0.2 ms apart, each waited for 0.2 s: a thousand in flight,
// and the first echoed again 5,000 datagrams on, more than the history
// keeps of a flow that sends at this rate (a power of two, four times what
// is in flight at most).
const std::vector<std::string> many = {"-c", "6000", "-i", "0.0002", "-W", "0.2"};
constexpr int many_count = 6000;
constexpr int long_after = 5000;
// Where the time the datagram was sent starts in its stamp.
constexpr std::size_t stamp_time_at = stamp_size - stamp_time_size;

std::vector<std::string> with(std::vector<std::string> options, const std::vector<std::string> &more)
{
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

const Judging judgings[] = {
    // An echo with a byte changed is corrupted, and its datagram unanswered.
    {"ByteChangedInTheStampsTime", &ipv4, [] { return with_byte_changed(1, stamp_time_at + 3); }, four,
     {{"sent", 4}, {"received", 3}, {"lost", 1}, {"corrupted", 1}}, 1,
     "\n64 bytes from TARGET: flow=0 seq=1 ttl=[0-9]+ corrupted: byte 19 differs\n"},
    {"ByteChangedInTheLastWord", &ipv4, [] { return with_byte_changed(2, 63); }, four,
     {{"sent", 4}, {"received", 3}, {"lost", 1}, {"corrupted", 1}}, 1,
     "\n64 bytes from TARGET: flow=0 seq=2 ttl=[0-9]+ corrupted: byte 63 differs\n"},
    // One byte longer than the datagram: corrupted, and said to be longer.
    {"OneByteLonger", &ipv4, [] { return one_byte_longer(1); }, four,
     {{"sent", 4}, {"received", 3}, {"lost", 1}, {"corrupted", 1}}, 1,
     "\n65 bytes from TARGET: flow=0 (seq=1 )?ttl=[0-9]+ corrupted: longer than the datagram sent\n"},
    {"OneByteLongerThanAStamp", &ipv4, [] { return one_byte_longer(1); }, with(four, {"-s", std::to_string(stamp_size)}),
     {{"sent", 4}, {"received", 3}, {"lost", 1}, {"corrupted", 1}}, 1},
    // Cut short, whole as far as it goes: received, and truncated.
    {"CutShortAfterTheStamp", &ipv4, [] { return cut_to(1, 40); }, four,
     {{"sent", 4}, {"received", 4}, {"truncated", 1}}, 0},
    {"CutShortWithinTheStamp", &ipv4, [] { return cut_to(1, 10); }, four,
     {{"sent", 4}, {"received", 4}, {"truncated", 1}}, 0},
    // A whole payload, its bytes right for its stamp and of this run, but
    // for a sequence the flow has not sent: no echo of the probe's, and, as
    // only what saw the run's datagrams can make it, corrupted.
    {"StampOfASequenceNotYetSent", &ipv4, [] { return with_sequence_not_yet_sent(1, 2); }, four,
     {{"sent", 4}, {"received", 3}, {"lost", 1}, {"corrupted", 1}}, 1,
     "\n64 bytes from TARGET: flow=0 ttl=[0-9]+ corrupted: not a datagram of this flow\n"},
    {"StampOfASequenceFarAhead", &ipv4, [] { return with_sequence_not_yet_sent(1, 1'000'000); }, four,
     {{"sent", 4}, {"received", 3}, {"lost", 1}, {"corrupted", 1}}, 1},
    // Another flow's datagram, unchanged, on this flow's socket: not an echo
    // of this flow's.
    {"AnotherFlowsDatagram", &ipv4, [] { return with_other_flows_datagram(2); }, with(four, {"--flows", "2"}),
     {{"sent", 4}, {"received", 3}, {"lost", 1}, {"corrupted", 1}}, 1,
     "\n64 bytes from TARGET: flow=0 ttl=[0-9]+ corrupted: not a datagram of this flow\n"},
    // A whole payload of another run's: unsolicited, and no concern of the
    // exit status.
    {"AnotherRunsDatagram", &ipv4, [] { return with_other_run(1); }, four,
     {{"sent", 4}, {"received", 3}, {"lost", 1}, {"unsolicited", 1}}, 0},
    // Echoes of 0, 3, 1, 2: the last two each lower than one received
    // before.
    {"ReorderedThreeOneTwo", &ipv4, [] { return in_order({0, 3, 1, 2}); }, four,
     {{"sent", 4}, {"received", 4}, {"reordered", 2}}, 0},
    {"ReorderedInReverse", &ipv4, [] { return in_order({3, 2, 1, 0}); }, four,
     {{"sent", 4}, {"received", 4}, {"reordered", 3}}, 0},
    // From another address of the host, at the port the probe sent to.
    {"FromAnotherAddressOnThePortIPv4", &ipv4, [] { return from_other_address(1); }, four,
     {{"sent", 4}, {"received", 4}, {"from_elsewhere", 1}}, 0},
    {"FromAnotherAddressOnThePortIPv6", &ipv6, [] { return from_other_address(1); }, four,
     {{"sent", 4}, {"received", 4}, {"from_elsewhere", 1}}, 0},
    // The first datagram's echo, 5,000 datagrams after its wait ended: late,
    // at any size that carries a stamp.
    {"LateLongAfterTheHistoryMovedOn", &ipv4, [] { return first_echo_again_after(long_after, many_count - 1, false); },
     many, {{"sent", many_count}, {"received", many_count - 1}, {"lost", 1}, {"late", 1}}, 0},
    {"LateLongAfterOfAStampAlone", &ipv4, [] { return first_echo_again_after(long_after, many_count - 1, false); },
     with(many, {"-s", std::to_string(stamp_size)}), {{"sent", many_count}, {"received", many_count - 1}, {"lost", 1}, {"late", 1}}, 0},
    // The first datagram answered at once, and its echo again as long after:
    // a duplicate, however old.
    {"ReplayedLongAfter", &ipv4, [] { return first_echo_again_after(long_after, many_count - 1, true); }, many,
     {{"sent", many_count}, {"received", many_count}, {"duplicated", 1}}, 0},
};

class JudgedEchoes : public testing::TestWithParam<Judging> {};

TEST_P(JudgedEchoes, CountWhatTheResponderDid)
{
    const Judging &judging = GetParam();
    std::optional<NamedNamespace> inside;
    std::vector<std::string> prefix;
    if (judging.family == &ipv6) {
        // ::1 is the loopback's one IPv6 address: a second is given to the
        // loopback of a namespace of the test's own.
        if (!udp_echo_test::is_root()) {
            UDP_ECHO_SKIP_OR_FAIL("a second IPv6 loopback address needs a namespace of the test's own, and root");
        }
        inside.emplace();
        ASSERT_TRUE(inside->made());
        ASSERT_EQ(inside->run({"ip", "link", "set", "lo", "up"}), 0);
        ASSERT_EQ(inside->run({"ip", "-6", "address", "add", std::string(ipv6.other_address) + "/128", "dev", "lo",
                               "nodad"}),
                  0);
        prefix = inside->exec();
    }
    const NamedNamespace *where = inside ? &*inside : nullptr;
    std::vector<std::string> arguments = with(judging.options, {"--json"});
    {
        ScriptedResponder responder(*judging.family, judging.script(), where);
        ASSERT_NE(responder.port(), 0);
        arguments.insert(arguments.end(), {judging.family->target, std::to_string(responder.port())});
        const ProbeRun run = run_probe(arguments, prefix);
        ASSERT_EQ(run.status, judging.status) << run.out << run.err;
        const std::optional<Json> document = parse_json(run.out);
        ASSERT_TRUE(document) << run.out << run.err;
        const Json &total = (*document)["total"];
        for (const char *name : every_count) {
            const auto expected = judging.counts.find(name);
            const std::uint64_t value = total.members.count(name) != 0 ? total[name].count() : UINT64_MAX;
            EXPECT_EQ(value, expected == judging.counts.end() ? 0 : expected->second)
                << name << (value == UINT64_MAX ? " is not in the summary" : "") << "\n" << run.out;
        }
    }
    if (judging.line == nullptr) {
        return;
    }
    ScriptedResponder responder(*judging.family, judging.script(), where);
    ASSERT_NE(responder.port(), 0);
    std::vector<std::string> text_arguments = judging.options;
    text_arguments.insert(text_arguments.end(), {judging.family->target, std::to_string(responder.port())});
    const ProbeRun run = run_probe(text_arguments, prefix);
    const std::string target = judging.family == &ipv6 ? "[" + std::string(judging.family->target) + "]" : judging.family->target;
    const std::string endpoint = std::regex_replace(target + ":" + std::to_string(responder.port()),
                                                    std::regex("[\\[\\].]"), "\\$&");
    const std::string line = std::regex_replace(judging.line, std::regex("TARGET"), endpoint);
    EXPECT_TRUE(std::regex_search(run.out, std::regex(line))) << line << "\n" << run.out;
}

INSTANTIATE_TEST_SUITE_P(Each, JudgedEchoes, testing::ValuesIn(judgings),
                         [](const testing::TestParamInfo<Judging> &case_info) {
                             return std::string(case_info.param.name);
                         });

} // namespace
} // namespace udp_echo_probe_test
