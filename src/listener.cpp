// The listening endpoint: one IPv4 UDP socket on all interfaces. It is never
// closed: process exit releases it.
#include "udp_echo_config.h"
#include "report.h"
#include "listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstring>

namespace {

// A reply to a neighbour whose address is not yet resolved waits in the send
// buffer for seconds; a large one keeps many such replies from filling it.
// The system caps it at net.core.wmem_max.
constexpr int send_buffer_size = 4 * 1024 * 1024;

sockaddr_in any_address_record(std::uint16_t port)
{
    sockaddr_in record;
    std::memset(&record, 0, sizeof record);
#ifdef HAVE_SOCKADDR_IN_SIN_LEN
    record.sin_len = sizeof record;
#endif
    record.sin_family = AF_INET;
    record.sin_addr.s_addr = htonl(INADDR_ANY);
    record.sin_port = htons(port);
    return record;
}

bool set_option(int descriptor, int level, int option, int value)
{
    return setsockopt(descriptor, level, option, &value, sizeof value) == 0;
}

// Each datagram's own destination is learnt on receipt, so that its reply
// leaves from the address that the sender asked: on a host with several
// addresses, the route's choice would be another, and a connected client
// would drop the reply.
bool set_listener_options(int descriptor)
{
#ifdef HAVE_IP_PKTINFO
    if (!set_option(descriptor, IPPROTO_IP, IP_PKTINFO, 1)) {
        return false;
    }
#endif
    return set_option(descriptor, SOL_SOCKET, SO_SNDBUF, send_buffer_size);
}

} // namespace

int open_listener(std::uint16_t port, std::uint16_t *bound_port)
{
    const int descriptor = socket(AF_INET, SOCK_DGRAM, 0);
    if (descriptor == -1) {
        report_failure("Can't create listen socket");
        return -1;
    }
    report_created_socket(descriptor);
    if (!set_listener_options(descriptor)) {
        report_failure("Can't create listen socket");
        return -1;
    }

    const sockaddr_in bind_record = any_address_record(port);
    if (bind(descriptor, reinterpret_cast<const sockaddr *>(&bind_record), sizeof bind_record) != 0) {
        report_failure("Listener bound error");
        return -1;
    }

    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    socklen_t local_length = sizeof local;
    if (getsockname(descriptor, reinterpret_cast<sockaddr *>(&local), &local_length) != 0) {
        report_failure("Reading local address failed");
        return -1;
    }
    *bound_port = ntohs(local.sin_port);
    report_local_address(local.sin_addr, *bound_port);
    return descriptor;
}
