// An unconnected UDP socket hears nothing of the ICMP errors its datagrams
// draw unless it asks (IP_RECVERR, IPV6_RECVERR); then each one waits in the
// socket's error queue with the original datagram's payload, whose stamp
// says which datagram it answers, and the address of the router or host
// that sent it.
#include "path_reports.h"

#include "clock.h"

// linux/errqueue.h uses timespec without declaring it.
#include <ctime>

#include <linux/errqueue.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

constexpr int enabled = 1;

// One row of a code table. A code stands in at most one row of its table, and the text is a
// literal that put_path_error_text prints as it is.
struct CodeKind {
    std::uint8_t code;
    PathErrorKind kind;
    const char *text;
};

// ping's words for each ICMP destination-unreachable code.
constexpr CodeKind ipv4_unreachable[] = {
    {ICMP_NET_UNREACH, host_unreachable, "Destination Net Unreachable"},
    {ICMP_HOST_UNREACH, host_unreachable, "Destination Host Unreachable"},
    {ICMP_PROT_UNREACH, other_error, "Destination Protocol Unreachable"},
    {ICMP_PORT_UNREACH, port_unreachable, "Destination Port Unreachable"},
    {ICMP_FRAG_NEEDED, fragmentation_needed, "Frag needed and DF set"},
    {ICMP_SR_FAILED, other_error, "Source Route Failed"},
    {ICMP_NET_UNKNOWN, host_unreachable, "Destination Net Unknown"},
    {ICMP_HOST_UNKNOWN, host_unreachable, "Destination Host Unknown"},
    {ICMP_HOST_ISOLATED, host_unreachable, "Source Host Isolated"},
    {ICMP_NET_ANO, prohibited, "Destination Net Prohibited"},
    {ICMP_HOST_ANO, prohibited, "Destination Host Prohibited"},
    {ICMP_NET_UNR_TOS, host_unreachable, "Destination Net Unreachable for Type of Service"},
    {ICMP_HOST_UNR_TOS, host_unreachable, "Destination Host Unreachable for Type of Service"},
    {ICMP_PKT_FILTERED, prohibited, "Packet filtered"},
    {ICMP_PREC_VIOLATION, prohibited, "Precedence Violation"},
    {ICMP_PREC_CUTOFF, prohibited, "Precedence Cutoff"},
};

constexpr CodeKind ipv4_time_exceeded[] = {
    {ICMP_EXC_TTL, time_exceeded, "Time to live exceeded"},
    {ICMP_EXC_FRAGTIME, time_exceeded, "Frag reassembly time exceeded"},
};

// ICMPv6's codes 5 and 6 (a source that fails a policy, a reject route)
// are newer than the C library's names for them.
constexpr std::uint8_t icmp6_policy_failed = 5;
constexpr std::uint8_t icmp6_reject_route = 6;

// ICMPv6 numbers its codes differently, so the families can't share a table: code 4 is the
// unreachable port here, while in IPv4 it asks for fragmentation.
constexpr CodeKind ipv6_unreachable[] = {
    {ICMP6_DST_UNREACH_NOROUTE, host_unreachable, "No route"},
    {ICMP6_DST_UNREACH_ADMIN, prohibited, "Administratively prohibited"},
    {ICMP6_DST_UNREACH_BEYONDSCOPE, host_unreachable, "Beyond scope"},
    {ICMP6_DST_UNREACH_ADDR, host_unreachable, "Address unreachable"},
    {ICMP6_DST_UNREACH_NOPORT, port_unreachable, "Port unreachable"},
    {icmp6_policy_failed, prohibited, "Source address failed ingress/egress policy"},
    {icmp6_reject_route, prohibited, "Reject route to destination"},
};

constexpr CodeKind ipv6_time_exceeded[] = {
    {ICMP6_TIME_EXCEED_TRANSIT, time_exceeded, "Hop limit"},
    {ICMP6_TIME_EXCEED_REASSEMBLY, time_exceeded, "Defragmentation failure"},
};

// Takes the table by reference so that its length comes with its type. The pointer returned leads
// into a constant table and stays valid for the whole run.
template <std::size_t N> const CodeKind *find_code(const CodeKind (&table)[N], std::uint8_t code)
{
    const CodeKind *const entry =
        std::find_if(std::begin(table), std::end(table), [code](const CodeKind &each) { return each.code == code; });
    return entry == std::end(table) ? nullptr : entry;
}

// The table entry for a type and code; nullptr where none has it.
const CodeKind *describe(bool ipv6, std::uint8_t type, std::uint8_t code)
{
    // The family must be settled before the type, as the same number means different things: type
    // 3 is destination unreachable in ICMP but time exceeded in ICMPv6.
    if (ipv6) {
        if (type == ICMP6_DST_UNREACH) {
            return find_code(ipv6_unreachable, code);
        }
        if (type == ICMP6_TIME_EXCEEDED) {
            return find_code(ipv6_time_exceeded, code);
        }
        return nullptr;
    }
    if (type == ICMP_DEST_UNREACH) {
        return find_code(ipv4_unreachable, code);
    }
    if (type == ICMP_TIME_EXCEEDED) {
        return find_code(ipv4_time_exceeded, code);
    }
    return nullptr;
}

// Words for the types that are neither unreachable nor time exceeded.
const char *other_type_text(bool ipv6, std::uint8_t type)
{
    if (ipv6) {
        return type == ICMP6_PARAM_PROB ? "Parameter problem" : nullptr;
    }
    if (type == ICMP_PARAMETERPROB) {
        return "Parameter problem";
    }
    return type == ICMP_SOURCE_QUENCH ? "Source Quench" : nullptr;
}

// On failure errno is left as setsockopt set it; ask_for and the callers of ask_for_path_reports
// depend on that.
bool set_option(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// The seconds are widened to 64 bits before the multiplication, so a narrower time_t can't
// overflow it. 2 s and 5 ns give 2000000005.
std::int64_t nanoseconds_of(const timespec &time)
{
    return static_cast<std::int64_t>(time.tv_sec) * nanoseconds_per_second + time.tv_nsec;
}

std::int64_t clock_ns(clockid_t clock)
{
    timespec now{};
    if (clock_gettime(clock, &now) != 0) {
        return 0;
    }
    return nanoseconds_of(now);
}

// The messages bear other names than the options that ask for them: IP_RECVTTL brings IP_TTL, and
// IPV6_RECVHOPLIMIT brings IPV6_HOPLIMIT.
bool is_ttl_message(const cmsghdr &message)
{
    return (message.cmsg_level == IPPROTO_IP && message.cmsg_type == IP_TTL) ||
           (message.cmsg_level == IPPROTO_IPV6 && message.cmsg_type == IPV6_HOPLIMIT);
}

bool is_error_message(const cmsghdr &message)
{
    return (message.cmsg_level == IPPROTO_IP && message.cmsg_type == IP_RECVERR) ||
           (message.cmsg_level == IPPROTO_IPV6 && message.cmsg_type == IPV6_RECVERR);
}

// Fills `error` from the queue's extended error; false if it is none of
// the kinds the probe reads.
bool read_extended_error(const cmsghdr &message, PathError *error)
{
    sock_extended_err extended{};
    // cmsg_len counts the message's header as well as its data, so it is compared with CMSG_LEN
    // and not with the bare size of the structure.
    if (message.cmsg_len < CMSG_LEN(sizeof extended)) {
        return false;
    }
    std::memcpy(&extended, CMSG_DATA(&message), sizeof extended);
    // Only an ICMP origin makes this an error of the path. One the system raised itself has
    // another origin, and judge_path_error turns it away on this flag.
    error->from_path = extended.ee_origin == SO_EE_ORIGIN_ICMP || extended.ee_origin == SO_EE_ORIGIN_ICMP6;
    error->ipv6 = extended.ee_origin == SO_EE_ORIGIN_ICMP6;
    error->type = extended.ee_type;
    error->code = extended.ee_code;
    // The type and code are looked up only for an ICMP origin; for any other they aren't ICMP
    // numbers and could match a row by chance.
    error->kind = error->from_path ? classify_path_error(error->ipv6, extended.ee_type, extended.ee_code) : other_error;
    // ee_info holds the MTU only when a datagram was too big, which covers both IPv4's code and
    // ICMPv6's own type. Every other kind gets 0.
    error->mtu = error->kind == fragmentation_needed ? extended.ee_info : 0;
    // The offender's address follows the extended error in the same
    // message, where SO_EE_OFFENDER points.
    const auto *data_end = reinterpret_cast<const unsigned char *>(&message) + message.cmsg_len;
    const unsigned char *offender_bytes = CMSG_DATA(&message) + sizeof extended;
    error->offender = SocketAddress{};
    error->offender_known = false;
    // Two steps, because the family decides the length: first the family must lie within the
    // message, then the whole address of that family. An address that is cut short, or of another
    // family, leaves offender_known false, yet the error itself still counts as read.
    if (offender_bytes + sizeof(sa_family_t) <= data_end) {
        sa_family_t family = AF_UNSPEC;
        std::memcpy(&family, offender_bytes, sizeof family);
        const std::size_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if ((family == AF_INET || family == AF_INET6) && offender_bytes + length <= data_end) {
            std::memcpy(&error->offender, offender_bytes, length);
            error->offender_known = true;
        }
    }
    return true;
}

} // namespace

const char *path_error_name(PathErrorKind kind)
{
    // The kind is the index, so these names must stand in the order of the PathErrorKind values. A
    // kind added without a name here would yield a null pointer.
    constexpr const char *names[path_error_kinds] = {"port_unreachable",     "host_unreachable", "time_exceeded",
                                                     "fragmentation_needed", "prohibited",       "other"};
    return kind < path_error_kinds ? names[kind] : "other";
}

PathErrorKind classify_path_error(bool ipv6, std::uint8_t type, std::uint8_t code)
{
    // ICMPv6 reports a datagram too big by a type of its own, not by a code of destination
    // unreachable, so no table has a row for it.
    if (ipv6 && type == ICMP6_PACKET_TOO_BIG) {
        return fragmentation_needed;
    }
    const CodeKind *entry = describe(ipv6, type, code);
    // A pair that no table knows is still counted, as other_error; put_path_error_text then shows
    // its numbers.
    return entry == nullptr ? other_error : entry->kind;
}

void put_path_error_text(char *out, std::size_t size, const PathError &error)
{
    // With no room even for the terminating null, the buffer is left untouched.
    if (size == 0) {
        return;
    }
    int written = 0;
    const CodeKind *entry = describe(error.ipv6, error.type, error.code);
    const char *other = other_type_text(error.ipv6, error.type);
    // The order of these cases matters: a local error's type and code aren't ICMP's, so it must be
    // caught before entry is used, and the row for fragmentation must come before the general one
    // or its MTU would not be printed.
    if (!error.from_path) {
        written = std::snprintf(out, size, "Local error");
    } else if (error.ipv6 && error.type == ICMP6_PACKET_TOO_BIG) {
        written = std::snprintf(out, size, "Packet too big: mtu=%u", static_cast<unsigned>(error.mtu));
    } else if (entry != nullptr && entry->kind == fragmentation_needed) {
        written = std::snprintf(out, size, "%s (mtu = %u)", entry->text, static_cast<unsigned>(error.mtu));
    } else if (entry != nullptr) {
        written = std::snprintf(out, size, "%s", entry->text);
    } else if (other != nullptr) {
        written = std::snprintf(out, size, "%s", other);
    } else {
        // The last resort gives the bare numbers: ICMP type 3 with code 16, which is past the end
        // of the table, becomes "ICMP type 3, code 16".
        written = std::snprintf(out, size, "%s type %u, code %u", error.ipv6 ? "ICMPv6" : "ICMP",
                                static_cast<unsigned>(error.type), static_cast<unsigned>(error.code));
    }
    // Text too long for the buffer is cut and still terminated, which is accepted. Only a negative
    // result leaves the contents uncertain, so the text is made empty.
    if (written < 0) {
        out[0] = '\0';
    }
}

namespace {

// What the probe asks of the system beyond sending and receiving. Where the
// system does not know the option at all (qemu's user-mode emulation has no
// SO_TIMESTAMPNS, for one), the probe goes without it: it reads each arrival
// time itself, writes no ttl=, or tells no path errors. Any other refusal is
// a failure.
bool ask_for(int fd, int level, int name)
{
    // errno is read only once set_option has failed, since a successful call doesn't reset it.
    return set_option(fd, level, name, enabled) || errno == ENOPROTOOPT;
}

} // namespace

// Returns false at the first refusal, with *failed naming the step and errno the cause; on success
// *failed isn't written. Options set before the refusal stay set on the socket.
bool ask_for_path_reports(int fd, bool ipv6, unsigned ttl, const char **failed)
{
    const int level = ipv6 ? IPPROTO_IPV6 : IPPROTO_IP;
    if (!ask_for(fd, level, ipv6 ? IPV6_RECVERR : IP_RECVERR)) {
        *failed = "asking for the path's errors";
        return false;
    }
    if (!ask_for(fd, level, ipv6 ? IPV6_RECVHOPLIMIT : IP_RECVTTL)) {
        *failed = "asking for each echo's time to live";
        return false;
    }
    if (!ask_for(fd, SOL_SOCKET, SO_TIMESTAMPNS)) {
        *failed = "asking for each echo's arrival time";
        return false;
    }
    // A ttl of 0 leaves the system's default in place. This goes through set_option and not
    // ask_for, because a time to live that was asked for can't be quietly left out. The range is
    // tested first, so the cast to int only sees values up to ttl_max.
    if (ttl != 0 && (ttl > ttl_max || !set_option(fd, level, ipv6 ? IPV6_UNICAST_HOPS : IP_TTL, static_cast<int>(ttl)))) {
        // No system call was made for a value out of range, so errno has to be set here or the
        // caller would report a stale cause.
        if (ttl > ttl_max) {
            errno = EINVAL;
        }
        *failed = "setting the time to live (-t)";
        return false;
    }
    return true;
}

ClockOffset read_clock_offset()
{
    // The reading between two monotonic readings that lie closest together
    // is the one least moved by being interrupted.
    constexpr int tries = 5;
    // Starts at the largest value so that the first try is taken; after that only a strictly
    // smaller gap replaces it.
    std::int64_t best_gap = INT64_MAX;
    ClockOffset offset{0};
    for (int i = 0; i < tries; ++i) {
        const std::int64_t before = clock_ns(CLOCK_MONOTONIC);
        const std::int64_t real = clock_ns(CLOCK_REALTIME);
        const std::int64_t after = clock_ns(CLOCK_MONOTONIC);
        if (after - before < best_gap) {
            best_gap = after - before;
            // The real time is set against the midpoint of its two neighbours, which limits the
            // error to half the gap. With before 1000, real 5060 and after 1100, the midpoint is
            // 1050 and the offset 4010.
            offset.realtime_minus_monotonic_ns = real - (before + (after - before) / 2);
        }
    }
    return offset;
}

Arrival read_arrival(const msghdr &header, const ClockOffset &offset)
{
    // These values remain where no control message fills them: an arrival that isn't stamped, and
    // a ttl of -1, which no datagram can carry.
    Arrival arrival{false, 0, -1};
    for (const cmsghdr *message = CMSG_FIRSTHDR(&header); message != nullptr;
         message = CMSG_NXTHDR(const_cast<msghdr *>(&header), const_cast<cmsghdr *>(message))) {
        if (message->cmsg_level == SOL_SOCKET && message->cmsg_type == SCM_TIMESTAMPNS &&
            message->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(message), sizeof stamp);
            arrival.stamped = true;
            // The kernel stamps in real time; taking off the offset puts the arrival on the
            // monotonic clock. With an offset of 4010, a stamp of 5200 becomes 1190. This holds
            // only while the two clocks keep the distance they had when the offset was read.
            arrival.arrived_ns = nanoseconds_of(stamp) - offset.realtime_minus_monotonic_ns;
        } else if (is_ttl_message(*message) && message->cmsg_len >= CMSG_LEN(sizeof(int))) {
            std::memcpy(&arrival.ttl, CMSG_DATA(message), sizeof arrival.ttl);
        }
    }
    return arrival;
}

// Takes entries off the error queue until one can be read: 1 with *error filled, 0 when the queue
// is empty, -1 with errno set on failure. The error's payload points into room, so room must
// outlive it and a further call with the same room overwrites it.
int read_path_error(int fd, ErrorQueueRoom *room, PathError *error)
{
    iovec vector{room->payload, sizeof room->payload};
    SocketAddress destination{};
    msghdr header{};
    header.msg_name = &destination;
    header.msg_namelen = sizeof destination;
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = room->control;
    header.msg_controllen = sizeof room->control;
    for (;;) {
        // MSG_DONTWAIT makes an empty queue answer at once with EAGAIN, so a caller can drain the
        // queue by calling until it gets 0.
        const ssize_t got = recvmsg(fd, &header, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (got == -1) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return 0;
            }
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        *error = PathError{};
        error->payload = room->payload;
        // The size never exceeds the room, so whoever reads the payload by it stays within the
        // buffer.
        error->payload_size =
            static_cast<std::size_t>(got) < sizeof room->payload ? static_cast<std::size_t>(got) : sizeof room->payload;
        for (const cmsghdr *message = CMSG_FIRSTHDR(&header); message != nullptr;
             message = CMSG_NXTHDR(&header, const_cast<cmsghdr *>(message))) {
            if (is_error_message(*message) && read_extended_error(*message, error)) {
                return 1;
            }
        }
        // A queued entry without an extended error tells nothing: the next.
        header.msg_controllen = sizeof room->control;
        // recvmsg replaces both lengths with what it used. Without restoring them, the next entry
        // would get only as much room as the last one filled, and its control messages could be
        // cut off.
        header.msg_namelen = sizeof destination;
    }
}

// Fails, leaving *stamp as it was, when fewer than stamp_size bytes came back. judge_path_error
// splits on the same size and matches shorter payloads by their bytes instead.
bool stamp_of_error(const PathError &error, PayloadStamp *stamp)
{
    if (error.payload_size < stamp_size) {
        return false;
    }
    *stamp = read_stamp(error.payload);
    return true;
}
