// The listening endpoint: one IPv4 UDP socket on all interfaces, blocking, with
// no options set. It is never closed: process exit releases it.
#include "echo_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdio>
#include <cstring>

namespace {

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

} // namespace

int open_listener(std::uint16_t port, std::uint16_t *bound_port)
{
    const int descriptor = socket(AF_INET, SOCK_DGRAM, 0);
    if (descriptor == -1) {
        report_failure("Can't create listen socket");
        return -1;
    }
    std::printf("Created listen socket %d\n", descriptor);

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
    std::printf("Listener local address is %s:%hu\n", inet_ntoa(local.sin_addr), *bound_port);
    return descriptor;
}
