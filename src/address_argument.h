// The test and conversion of the optional address argument: the one address
// the server listens on, in place of all IPv4 interfaces.
#ifndef UDP_ECHO_ADDRESS_ARGUMENT_H
#define UDP_ECHO_ADDRESS_ARGUMENT_H

#include <netinet/in.h>

#include <cstdint>

enum class ListenFamily {
    ipv4_any,   // no address given: IPv4 on all interfaces, as always
    ipv4,       // one IPv4 address
    ipv6,       // one IPv6 address, for IPv6 alone
    dual_stack, // "::": IPv6 and IPv4 senders alike on one socket
};

struct ListenAddress {
    ListenFamily family = ListenFamily::ipv4_any;
    in_addr ipv4{};
    in6_addr ipv6{};
    std::uint32_t scope = 0; // the interface of a link-local IPv6 address
};

// Accepts a dotted-quad IPv4 address ("192.0.2.1"), or an IPv6 address in
// any of its text forms. A link-local one, and no other, takes "%" and the
// name or the decimal number of an interface that exists ("fe80::1%eth0",
// "fe80::1%2"), and needs it. Nothing else: no brackets, no host names, no
// shortened IPv4 forms. Returns whether it was accepted; `address` is set
// only then.
bool parse_listen_address(const char *argument, ListenAddress *address);

#endif
