// getaddrinfo, the C library's resolver, may allocate for its answer; that
// memory is the library's and is given back before the probe starts.
#include "targets.h"

#include "address_text.h"
#include "target_text.h"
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

// Compares the raw bytes of the socket address, so the port and an IPv6 scope count too.
bool same_address(const Endpoint &a, const Endpoint &b)
{
    return a.length == b.length && std::memcmp(&a.address, &b.address, a.length) == 0;
}

bool seen_among(const Endpoint *endpoints, std::size_t count, const Endpoint &candidate)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (same_address(endpoints[i], candidate)) {
            return true;
        }
    }
    return false;
}

// Any family but AF_INET6 is written as IPv4, so the endpoint must already hold one of the two.
void set_port(Endpoint *endpoint, std::uint16_t port)
{
    if (endpoint->address.any.sa_family == AF_INET6) {
        endpoint->address.ipv6.sin6_port = htons(port);
    } else {
        endpoint->address.ipv4.sin_port = htons(port);
    }
}

// The address must fit in a SocketAddress; take_addresses passes over longer entries before it
// calls this.
Endpoint endpoint_of(const addrinfo &entry)
{
    Endpoint endpoint{};
    std::memcpy(&endpoint.address, entry.ai_addr, entry.ai_addrlen);
    endpoint.length = entry.ai_addrlen;
    return endpoint;
}

// Keeps each address once, in the resolver's order: the first alone
// without -a. More than `room` is refused; the count taken, or -1.
long take_addresses(const addrinfo *answer, const ProbeOptions &options, const TargetName &name, Endpoint *out,
                    std::size_t room)
{
    std::size_t taken = 0;
    for (const addrinfo *entry = answer; entry != nullptr; entry = entry->ai_next) {
        if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
            entry->ai_addrlen > sizeof(SocketAddress)) {
            continue;
        }
        Endpoint candidate = endpoint_of(*entry);
        // The resolver is given no service, so its entries have port 0. The port has to be set
        // before the search for duplicates, as the endpoints already kept carry theirs.
        set_port(&candidate, name.port);
        // Only this name's addresses are searched, since `out` starts at its own first one: two
        // targets that share an address each keep it.
        if (seen_among(out, taken, candidate)) {
            continue;
        }
        // Tested after the duplicates, so that a repeated address does not count against a full
        // array.
        if (taken == room) {
            static_cast<void>(std::fprintf(stderr, "%s: %s resolves to more than %zu addresses, more than -a probes\n",
                                           program_name, name.host, addresses_max));
            return -1;
        }
        out[taken++] = candidate;
        if (!options.all_addresses) {
            break;
        }
    }
    return static_cast<long>(taken);
}

// The name's addresses, at most `room`; how many, or -1 (reported) where it
// does not resolve or resolves to more.
long resolve_name(const ProbeOptions &options, Family family, const TargetName &name, Endpoint *out, std::size_t room)
{
    addrinfo hints{};
    hints.ai_family = family_of(family);
    // Without a socket type the resolver may return each address several times, once for each
    // type.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo *answer = nullptr;
    const int failure = getaddrinfo(name.host, nullptr, &hints, &answer);
    if (failure != 0) {
        static_cast<void>(std::fprintf(stderr, "%s: cannot resolve %s: %s\n", program_name, name.host, gai_strerror(failure)));
        return -1;
    }
    // The endpoints are copies, so the answer can be freed at once, before the result is looked
    // at, and no return below leaks it.
    const long taken = take_addresses(answer, options, name, out, room);
    freeaddrinfo(answer);
    // Only 0 is reported here; for -1 take_addresses has already written its own message.
    if (taken == 0) {
        static_cast<void>(std::fprintf(stderr, "%s: cannot resolve %s: no IPv4 or IPv6 address\n", program_name, name.host));
        return -1;
    }
    return taken;
}

// The names as given: HOST and PORT, or each of a monitor's targets.
void name_targets(const ProbeOptions &options, Targets *targets)
{
    if (options.metrics_at == nullptr) {
        // The name points into the options, which must outlive the targets.
        TargetName &name = targets->names[0];
        name.text = options.host;
        name.host = options.host;
        name.port = options.port;
        targets->name_count = 1;
        return;
    }
    for (std::size_t t = 0; t < options.target_count; ++t) {
        TargetName &name = targets->names[t];
        HostAndPort parsed{};
        // The options have taken each one already.
        static_cast<void>(split_host_and_port(options.target_texts[t], false, &parsed));
        name.text = options.target_texts[t];
        std::memcpy(name.host_part, parsed.host, sizeof name.host_part);
        // Points into the same TargetName, so a copy of a Targets would still refer to the host
        // text of the one it was copied from.
        name.host = name.host_part;
        name.port = parsed.has_port ? parsed.port : default_port;
    }
    targets->name_count = options.target_count;
}

// Takes the first entry of the answer, at port 0 as no service is given, and reports a failure
// itself.
bool resolve_source(const ProbeOptions &options, Targets *targets)
{
    addrinfo hints{};
    hints.ai_family = family_of(options.family);
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    // AI_NUMERICHOST takes an address alone: a host name is refused without any lookup.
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

// The largest payload depends on the address family, so the size can be judged only once the
// target is resolved.
bool fits_family(const ProbeOptions &options, const Endpoint &target)
{
    const bool ipv6 = target.address.any.sa_family == AF_INET6;
    const std::size_t largest = ipv6 ? ipv6_payload_max : ipv4_payload_max;
    if (options.size <= largest) {
        return true;
    }
    // One more than the text, for the terminator stored where put_host's returned pointer stands.
    char text[endpoint_text_max + 1];
    *put_host(text, target.address) = '\0';
    static_cast<void>(std::fprintf(stderr, "%s: invalid size '%zu' for -s (0 to %zu for %s, an %s address)\n", program_name, options.size,
                 largest, text, ipv6 ? "IPv6" : "IPv4"));
    return false;
}

} // namespace

// Resolves the source first, as it may narrow the family used for the names, then each name in
// turn, and checks the payload size last. Expects a fresh Targets, since addresses are added from
// `count` on; after false it may be partly filled.
bool resolve_targets(const ProbeOptions &options, Targets *targets)
{
    targets->family = options.family;
    if (options.source != nullptr) {
        if (!resolve_source(options, targets)) {
            return false;
        }
        // The source's family is the only one that can be probed from it.
        targets->family = targets->source.address.any.sa_family == AF_INET6 ? Family::ipv6 : Family::ipv4;
    }
    name_targets(options, targets);
    for (std::size_t t = 0; t < targets->name_count; ++t) {
        TargetName &name = targets->names[t];
        // All names share one array, each writing behind the last and given only the room still
        // left.
        const long taken = resolve_name(options, targets->family, name, targets->addresses + targets->count,
                                        addresses_max - targets->count);
        if (taken < 0) {
            return false;
        }
        // Each name's addresses lie side by side. Names with 2 and 3 addresses get first_address 0
        // and 2, and name_of becomes 0, 0, 1, 1, 1.
        name.first_address = targets->count;
        name.address_count = static_cast<std::size_t>(taken);
        for (std::size_t a = 0; a < name.address_count; ++a) {
            targets->name_of[targets->count++] = t;
        }
    }
    // One address that cannot carry the size stops the whole run, even if the others could.
    for (std::size_t i = 0; i < targets->count; ++i) {
        if (!fits_family(options, targets->addresses[i])) {
            return false;
        }
    }
    return true;
}

// Uses the family settled at the start, so that what is found still suits the source address. The
// targets are left as they are and the answer goes to `found` alone. More addresses than `room`
// also give 0, not a shortened list.
std::size_t resolve_again(const ProbeOptions &options, const Targets &targets, const TargetName &name, Endpoint *found,
                          std::size_t room)
{
    const long taken = resolve_name(options, targets.family, name, found, room);
    return taken < 0 ? 0 : static_cast<std::size_t>(taken);
}
