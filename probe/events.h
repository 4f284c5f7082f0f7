// What the history, the sending and the receiving found, each as an event
// that the output tells: the counting itself writes nothing.
#ifndef UDP_ECHO_PROBE_EVENTS_H
#define UDP_ECHO_PROBE_EVENTS_H

#include "flows.h"
#include "socket_address.h"

#include <cstddef>
#include <cstdint>

// What a datagram that came to a flow was found to be: an echo of one of
// its datagrams, or unsolicited, none of the run's.
enum class Verdict { received, duplicated, late, corrupted, unsolicited };

struct EchoReport {
    Verdict verdict;
    std::size_t size;
    bool sequence_known;
    std::uint64_t sequence;
    bool round_trip_known;      // the flow still had the record of the datagram it answers
    std::int64_t round_trip_ns; // from that record's send
    bool truncated;
    bool reordered;
    bool longer;              // than the datagram sent
    std::size_t changed_byte; // of a corrupted echo that is not longer
    bool foreign;             // a corrupted echo with the run's stamp, of no datagram the flow sent
    bool elsewhere;
    std::uint64_t unsolicited_number; // of an unsolicited datagram, the flow's count with it
    const SocketAddress *from; // valid until the flow's next receive
};

enum class EventKind {
    echo,            // an echo came and was judged
    lost,            // a datagram's wait passed without its echo
    refused,         // the system refused to send a datagram
    receive_failure, // the flow's socket failed to receive
    // An error that the path sent back for a datagram comes here.
};

struct Event {
    EventKind kind;
    const Flow *flow;
    std::uint64_t sequence; // of the datagram lost or refused
    int error;              // why the system refused, or failed to receive
    EchoReport echo;        // of an echo
};

#endif
