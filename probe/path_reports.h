// What the path and the system say about a flow's datagrams beyond their
// echoes: the ICMP errors that routers and the target send back, read from
// the socket's error queue; and, with each echo, the time the system took
// it in and the time to live (hop limit) it came with.
#ifndef UDP_ECHO_PROBE_PATH_REPORTS_H
#define UDP_ECHO_PROBE_PATH_REPORTS_H

#include "payload_check.h"
#include "socket_address.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// What an error from the path says, in the kinds the summary counts.
enum PathErrorKind : unsigned {
    port_unreachable,
    host_unreachable, // the host or its network
    time_exceeded,
    fragmentation_needed,
    prohibited, // administratively
    other_error,
    path_error_kinds,
};

// The names of the kinds in --json, and in the summary.
const char *path_error_name(PathErrorKind kind);

// One error from the error queue.
struct PathError {
    PathErrorKind kind;
    bool from_path;           // an ICMP error; false for what the system itself queued
    bool ipv6;                // ICMPv6
    std::uint8_t type, code;  // the ICMP message's
    std::uint32_t mtu;        // what a fragmentation-needed error gives, 0 otherwise
    SocketAddress offender;   // who sent it, where offender_known
    bool offender_known;
    const unsigned char *payload; // the datagram it answers, as much of it as came back
    std::size_t payload_size;
};

// The kind and ping's words for an ICMP (or ICMPv6) type and code.
PathErrorKind classify_path_error(bool ipv6, std::uint8_t type, std::uint8_t code);

// Writes ping's words for the error ("Destination Port Unreachable",
// "Time to live exceeded", "Frag needed and DF set (mtu = 1400)") into
// `out`, of `size` bytes, ending in '\0'.
void put_path_error_text(char *out, std::size_t size, const PathError &error);
inline constexpr std::size_t path_error_text_max = 64;

// -t: a time to live (hop limit) of 1 to this.
inline constexpr unsigned ttl_max = 255;

// Asks the system, on a flow's socket, for the path's errors, for each
// echo's time to live or hop limit and its arrival time, and sets the
// datagrams' own time to live to `ttl` unless it is 0. False, with errno
// set, if one of them cannot be set; `failed` names it.
bool ask_for_path_reports(int fd, bool ipv6, unsigned ttl, const char **failed);

// The room for the control messages that come with one echo, or with one
// error, as ask_for_path_reports has them asked for.
inline constexpr std::size_t control_room = 256;

// What the control messages of one received echo give.
struct Arrival {
    bool stamped;            // the system gave its arrival time
    std::int64_t arrived_ns; // on the monotonic clock, where stamped
    int ttl;                 // the time to live or hop limit it came with; -1 if not given
};

// The system stamps arrivals on the real-time clock: the difference from
// the monotonic one, read once at the start, turns them into the clock the
// send times are on. A step of the real-time clock after that moves the
// stamps; an arrival read so before its send or after the probe's own
// reading is not used.
struct ClockOffset {
    std::int64_t realtime_minus_monotonic_ns;
};
ClockOffset read_clock_offset();

Arrival read_arrival(const msghdr &header, const ClockOffset &offset);

// What an error brings back of its datagram: at most what an ICMPv6 error
// holds in IPv6's least MTU, 1280 bytes.
inline constexpr std::size_t error_payload_room = 1280;

// Reads one error from the socket's error queue into `error`, its payload
// and control messages into `room`, which `error` then points into. 1 if
// it read one; 0 if the queue is empty; -1, with errno set, if the read
// failed.
struct ErrorQueueRoom {
    unsigned char payload[error_payload_room];
    unsigned char control[control_room];
};
int read_path_error(int fd, ErrorQueueRoom *room, PathError *error);

// The datagram an error answers, from the stamp in what came back of it:
// false if too little came back for a whole stamp.
bool stamp_of_error(const PathError &error, PayloadStamp *stamp);

#endif
