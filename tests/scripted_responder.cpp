#include "scripted_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>

namespace udp_echo_probe_test {

const Family ipv4{AF_INET, "127.0.0.1", "127.0.0.2"};
const Family ipv6{AF_INET6, "::1", "fd38::2"};

namespace {

constexpr int look_between_arrivals_ms = 2;
constexpr std::size_t largest_datagram = 65536;

sockaddr_storage address_of(const Family &family, const char *text, std::uint16_t port)
{
    sockaddr_storage address{};
    if (family.domain == AF_INET) {
        auto &ipv4_address = reinterpret_cast<sockaddr_in &>(address);
        ipv4_address.sin_family = AF_INET;
        ipv4_address.sin_port = htons(port);
        inet_pton(AF_INET, text, &ipv4_address.sin_addr);
    } else {
        auto &ipv6_address = reinterpret_cast<sockaddr_in6 &>(address);
        ipv6_address.sin6_family = AF_INET6;
        ipv6_address.sin6_port = htons(port);
        inet_pton(AF_INET6, text, &ipv6_address.sin6_addr);
    }
    return address;
}

socklen_t length_of(const Family &family)
{
    return family.domain == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// The traffic class that came with a datagram, from its control messages.
int traffic_class_of(msghdr *header)
{
    for (cmsghdr *message = CMSG_FIRSTHDR(header); message != nullptr; message = CMSG_NXTHDR(header, message)) {
        if (message->cmsg_level == IPPROTO_IP && message->cmsg_type == IP_TOS) {
            unsigned char tos = 0;
            std::memcpy(&tos, CMSG_DATA(message), sizeof tos);
            return tos;
        }
        if (message->cmsg_level == IPPROTO_IPV6 && message->cmsg_type == IPV6_TCLASS) {
            int traffic_class = 0;
            std::memcpy(&traffic_class, CMSG_DATA(message), sizeof traffic_class);
            return traffic_class;
        }
    }
    return -1;
}

} // namespace

std::uint16_t port_of(const sockaddr_storage &address)
{
    return ntohs(address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in &>(address).sin_port
                                              : reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
}

ScriptedResponder::ScriptedResponder(const Family &family, Script script, const NamedNamespace *inside)
    : script_(std::move(script))
{
    for (int &fd : fds_) {
        fd = inside != nullptr ? inside->socket_inside(family.domain, SOCK_DGRAM, 0) : socket(family.domain, SOCK_DGRAM, 0);
    }
    sockaddr_storage target = address_of(family, family.target, 0);
    socklen_t length = length_of(family);
    const int on = 1;
    if (fds_[0] < 0 || fds_[1] < 0 || fds_[2] < 0 ||
        setsockopt(fds_[0], family.domain == AF_INET ? IPPROTO_IP : IPPROTO_IPV6,
                   family.domain == AF_INET ? IP_RECVTOS : IPV6_RECVTCLASS, &on, sizeof on) != 0 ||
        bind(fds_[0], reinterpret_cast<sockaddr *>(&target), length) != 0 ||
        getsockname(fds_[0], reinterpret_cast<sockaddr *>(&target), &length) != 0) {
        return;
    }
    const std::uint16_t port = port_of(target);
    sockaddr_storage other_address = address_of(family, family.other_address, port);
    sockaddr_storage other_port = address_of(family, family.target, 0);
    // The other address may not be there (IPv6 outside a namespace): the
    // scripts that need it are run where it is.
    bind(fds_[1], reinterpret_cast<sockaddr *>(&other_address), length_of(family));
    if (bind(fds_[2], reinterpret_cast<sockaddr *>(&other_port), length_of(family)) != 0) {
        return;
    }
    port_ = port;
    thread_ = std::thread([this] { serve(); });
}

ScriptedResponder::~ScriptedResponder()
{
    stop_and_join(&stop_, &thread_);
    for (const int fd : fds_) {
        close(fd);
    }
}

void ScriptedResponder::serve()
{
    cpu_set_t one{};
    CPU_ZERO(&one);
    const int here = sched_getcpu();
    CPU_SET(static_cast<std::size_t>(here < 0 ? 0 : here), &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    sockaddr_storage last_sender{};
    socklen_t last_length = 0;
    while (!stop_) {
        pollfd ready{fds_[0], POLLIN, 0};
        std::vector<Reply> replies;
        if (poll(&ready, 1, look_between_arrivals_ms) == 1) {
            Arrival arrival{Bytes(largest_datagram), {}, sizeof(sockaddr_storage), arrived_, -1};
            iovec vector{arrival.payload.data(), arrival.payload.size()};
            alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int)) * 2];
            msghdr header{};
            header.msg_name = &arrival.from;
            header.msg_namelen = arrival.from_length;
            header.msg_iov = &vector;
            header.msg_iovlen = 1;
            header.msg_control = control;
            header.msg_controllen = sizeof control;
            const ssize_t got = recvmsg(fds_[0], &header, 0);
            if (got < 0) {
                continue;
            }
            arrival.payload.resize(static_cast<std::size_t>(got));
            arrival.from_length = header.msg_namelen;
            arrival.traffic_class = traffic_class_of(&header);
            last_sender = arrival.from;
            last_length = arrival.from_length;
            replies = script_(&arrival);
            ++arrived_;
        } else {
            replies = script_(nullptr);
        }
        for (const Reply &reply : replies) {
            const int fd = fds_[static_cast<std::size_t>(reply.via)];
            sendto(fd, reply.bytes.data(), reply.bytes.size(), 0, reinterpret_cast<const sockaddr *>(&last_sender),
                   last_length);
        }
    }
}

} // namespace udp_echo_probe_test
