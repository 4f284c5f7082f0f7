// getaddrinfo, the C library's resolver, may allocate for its answer; that
// memory is the library's and is given back before the probe starts.
#include "targets.h"

#include "address_text.h"
#include "program.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

namespace {


int family_of(Family family)
{
    switch (family) {
    case Family::ipv4:
        return AF_INET;
    case Family::ipv6:
        return AF_INET6;
    case Family::any:
        break;
    }
    return AF_UNSPEC;
}

bool same_address(const Endpoint &a, const Endpoint &b)
{
    return a.length == b.length && std::memcmp(&a.address, &b.address, a.length) == 0;
}

bool seen_before(const Targets &targets, const Endpoint &candidate)
{
    for (std::size_t i = 0; i < targets.count; ++i) {
        if (same_address(targets.addresses[i], candidate)) {
            return true;
        }
    }
    return false;
}

void set_port(Endpoint *endpoint, std::uint16_t port)
{
    if (endpoint->address.any.sa_family == AF_INET6) {
        endpoint->address.ipv6.sin6_port = htons(port);
    } else {
        endpoint->address.ipv4.sin_port = htons(port);
    }
}

Endpoint endpoint_of(const addrinfo &entry)
{
    Endpoint endpoint{};
    std::memcpy(&endpoint.address, entry.ai_addr, entry.ai_addrlen);
    endpoint.length = entry.ai_addrlen;
    return endpoint;
}

// Keeps each address once, in the resolver's order: the first alone
// without -a. More than the probe can hold is refused.
bool take_addresses(const addrinfo *answer, const ProbeOptions &options, Targets *targets)
{
    for (const addrinfo *entry = answer; entry != nullptr; entry = entry->ai_next) {
        if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
            entry->ai_addrlen > sizeof(SocketAddress)) {
            continue;
        }
        Endpoint candidate = endpoint_of(*entry);
        set_port(&candidate, options.port);
        if (seen_before(*targets, candidate)) {
            continue;
        }
        if (targets->count == addresses_max) {
            static_cast<void>(std::fprintf(stderr, "%s: %s resolves to more than %zu addresses, more than -a probes\n", program_name,
                         options.host, addresses_max));
            return false;
        }
        targets->addresses[targets->count++] = candidate;
        if (!options.all_addresses) {
            break;
        }
    }
    return true;
}

bool resolve_source(const ProbeOptions &options, Targets *targets)
{
    addrinfo hints{};
    hints.ai_family = family_of(options.family);
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo *answer = nullptr;
    const int failure = getaddrinfo(options.source, nullptr, &hints, &answer);
    if (failure != 0) {
        static_cast<void>(std::fprintf(stderr, "%s: invalid source address '%s' for --source (%s)\n", program_name, options.source,
                     gai_strerror(failure)));
        return false;
    }
    targets->source = endpoint_of(*answer);
    targets->has_source = true;
    freeaddrinfo(answer);
    return true;
}

bool fits_family(const ProbeOptions &options, const Endpoint &target)
{
    const bool ipv6 = target.address.any.sa_family == AF_INET6;
    const std::size_t largest = ipv6 ? ipv6_payload_max : ipv4_payload_max;
    if (options.size <= largest) {
        return true;
    }
    char text[endpoint_text_max + 1];
    *put_host(text, target.address) = '\0';
    static_cast<void>(std::fprintf(stderr, "%s: invalid size '%zu' for -s (0 to %zu for %s, an %s address)\n", program_name, options.size,
                 largest, text, ipv6 ? "IPv6" : "IPv4"));
    return false;
}

} // namespace

bool resolve_targets(const ProbeOptions &options, Targets *targets)
{
    ProbeOptions resolving = options;
    if (options.source != nullptr) {
        if (!resolve_source(options, targets)) {
            return false;
        }
        // The source's family is the only one that can be probed from it.
        resolving.family = targets->source.address.any.sa_family == AF_INET6 ? Family::ipv6 : Family::ipv4;
    }
    addrinfo hints{};
    hints.ai_family = family_of(resolving.family);
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo *answer = nullptr;
    const int failure = getaddrinfo(options.host, nullptr, &hints, &answer);
    if (failure != 0) {
        static_cast<void>(std::fprintf(stderr, "%s: cannot resolve %s: %s\n", program_name, options.host, gai_strerror(failure)));
        return false;
    }
    const bool taken = take_addresses(answer, resolving, targets);
    freeaddrinfo(answer);
    if (!taken) {
        return false;
    }
    if (targets->count == 0) {
        static_cast<void>(std::fprintf(stderr, "%s: cannot resolve %s: no IPv4 or IPv6 address\n", program_name, options.host));
        return false;
    }
    for (std::size_t i = 0; i < targets->count; ++i) {
        if (!fits_family(options, targets->addresses[i])) {
            return false;
        }
    }
    return true;
}
