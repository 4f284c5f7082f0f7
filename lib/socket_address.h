// A socket address of either family, in the one record that the socket calls
// are given, and its port.
#ifndef UDP_ECHO_SOCKET_ADDRESS_H
#define UDP_ECHO_SOCKET_ADDRESS_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

// IPv4, or IPv6; which one, `any.sa_family` says. An IPv4 peer of a
// dual-stack socket is given here as IPv4.
union SocketAddress {
    sockaddr any;
    sockaddr_in ipv4;
    sockaddr_in6 ipv6;
};

// Its port, in host order.
inline std::uint16_t port_of(const SocketAddress &address)
{
    return ntohs(address.any.sa_family == AF_INET6 ? address.ipv6.sin6_port : address.ipv4.sin_port);
}

#endif
