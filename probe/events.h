// What the history, the sending and the receiving found, each as an event
// that the output tells: the counting itself writes nothing.
#ifndef UDP_ECHO_PROBE_EVENTS_H
#define UDP_ECHO_PROBE_EVENTS_H

#include "flows.h"
#include "path_errors.h"
#include "socket_address.h"

#include <cstddef>
#include <cstdint>

// What a datagram that came to a flow was found to be: an echo of one of
// its datagrams, or unsolicited, none of the run's.
enum class Verdict { received, duplicated, late, corrupted, unsolicited };

struct EchoReport {
    std::size_t size;
    std::uint64_t sequence;
    std::int64_t round_trip_ns; // from the record's send of the datagram it answers
    std::size_t changed_byte;   // of a corrupted echo that is not longer
    std::uint64_t unsolicited_number; // of an unsolicited datagram, the flow's count with it
    const SocketAddress *from;        // valid until the flow's next receive
    Verdict verdict;
    int ttl; // the time to live or hop limit it came with; -1 if the system did not say
    bool sequence_known;
    bool round_trip_known; // the flow still had the record of the datagram it answers
    bool truncated;
    bool reordered;
    bool longer;  // than the datagram sent
    bool foreign; // a corrupted echo with the run's stamp, of no datagram the flow sent
    bool elsewhere;
};

enum class EventKind {
    echo,            // an echo came and was judged
    lost,            // a datagram's wait passed without its echo
    refused,         // the system refused to send a datagram
    receive_failure, // the flow's socket failed to receive
    path_error,      // the path answered a datagram with an error
};

struct Event {
    EventKind kind;
    const Flow *flow;
    std::uint64_t sequence; // of the datagram lost or refused
    int error;              // why the system refused, or failed to receive
    EchoReport echo;        // of an echo
    PathErrorReport path_error{}; // of a path error
};

#endif
