// What the history, the sending and the receiving found, each as an event
// that the output tells: the counting itself writes nothing.
#ifndef UDP_ECHO_PROBE_EVENTS_H
#define UDP_ECHO_PROBE_EVENTS_H

#include "flows.h"
#include "socket_address.h"

#include <cstddef>
#include <cstdint>

// What an echo was found to be.
enum class Verdict { received, duplicated, late, corrupted };

struct EchoReport {
    Verdict verdict;
    std::size_t size;
    bool sequence_known;
    std::uint64_t sequence;
    std::int64_t round_trip_ns; // for an echo of a datagram the flow still has the record of
    bool truncated;
    bool reordered;
    bool longer;              // than the datagram sent
    std::size_t changed_byte; // of a corrupted echo that is not longer
    bool foreign;             // a corrupted echo that is no datagram of the flow's
    bool elsewhere;
    const SocketAddress *from; // valid until the flow's next receive
};

enum class EventKind {
    echo,            // an echo came and was judged
    lost,            // a datagram's wait passed without its echo
    refused,         // the system refused to send a datagram
    receive_failure, // the flow's socket failed to receive
};

struct Event {
    EventKind kind;
    const Flow *flow;
    std::uint64_t sequence; // of the datagram lost or refused
    int error;              // why the system refused, or failed to receive
    EchoReport echo;        // of an echo
};

#endif
