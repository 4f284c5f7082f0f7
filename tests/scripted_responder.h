// A responder of the test's own, in the test's process, that answers each
// datagram by a script the test gives: echoed, changed, held, forged, or
// sent from another address or port. It sees each datagram's source and
// traffic class, so that a test can tell what the probe sent.
#ifndef UDP_ECHO_TESTS_SCRIPTED_RESPONDER_H
#define UDP_ECHO_TESTS_SCRIPTED_RESPONDER_H

#include "probe_support.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace udp_echo_probe_test {

using Bytes = std::vector<unsigned char>;

// Where a reply leaves from: the address and port that the probe sent to,
// another address of the same host at the same port, or another port.
enum class Via { target, other_address, other_port };

struct Reply {
    Bytes bytes;
    Via via = Via::target;
};

struct Arrival {
    Bytes payload;
    sockaddr_storage from;
    socklen_t from_length;
    int index;         // in the order of arrival, from 0
    int traffic_class; // IPv4's TOS or IPv6's traffic class; -1 if the system gave none
};

// What the script answers to an arrival, or, with none, to a look between
// arrivals (every few milliseconds): replies, sent at once and in order, to
// the arrival's sender (or the last sender, between arrivals).
using Script = std::function<std::vector<Reply>(const Arrival *arrival)>;

struct Family {
    int domain;
    const char *target;        // the address the probe sends to
    const char *other_address; // another of the host's, that answers from the same port
};

extern const Family ipv4;
// Its other address is given to the loopback of a namespace of the test's
// own, where the probe then runs.
extern const Family ipv6;

std::uint16_t port_of(const sockaddr_storage &address);

// Three sockets, at the target, at the other address on the target's port,
// and at the target on another port; a thread that answers by the script.
// The thread keeps to one processor, so that what it sends reaches the
// probe in the order it was sent.
class ScriptedResponder {
  public:
    ScriptedResponder(const Family &family, Script script, const NamedNamespace *inside = nullptr);
    ~ScriptedResponder();
    ScriptedResponder(const ScriptedResponder &) = delete;
    ScriptedResponder &operator=(const ScriptedResponder &) = delete;

    // Its port; 0 if it could not be made.
    std::uint16_t port() const { return port_; }
    int arrived() const { return arrived_; }

  private:
    void serve();

    Script script_;
    int fds_[3] = {-1, -1, -1};
    std::uint16_t port_ = 0;
    std::atomic<int> arrived_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace udp_echo_probe_test

#endif
