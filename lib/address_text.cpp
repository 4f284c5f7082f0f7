// The server writes a sender's address in every report line, so these are
// written by hand, two decimal digits per division, rather than by
// inet_ntop and printf.
#include "address_text.h"

#include "decimal_format.h"
#include "socket_address.h"

#include <net/if.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace {


constexpr std::size_t address_octets = 4;
constexpr std::size_t ipv6_words = 8;
constexpr std::size_t embedded_ipv4_word = 6; // the last two words, as an IPv4 address may fill them
constexpr unsigned word_bits = 16;
constexpr unsigned hex_digit_bits = 4;
constexpr std::size_t shortest_run = 2; // a single zero word is written as 0
constexpr std::uint16_t mapped_word = 0xffff;

char *put_hex_word(char *out, unsigned word)
{
    constexpr char hex_digits[] = "0123456789abcdef";
    constexpr unsigned digit_mask = 0xf;
    unsigned shift = word_bits - hex_digit_bits;
    while (shift > 0 && (word >> shift) == 0) {
        shift -= hex_digit_bits;
    }
    for (;; shift -= hex_digit_bits) {
        *out++ = hex_digits[(word >> shift) & digit_mask];
        if (shift == 0) {
            return out;
        }
    }
}

// A link-local sender's interface name, looked up once per interface and
// kept by each thread: if_indextoname costs three system calls (a socket,
// an ioctl and its close), which every datagram from that sender would pay.
// A name kept is looked up again once the coarse clock (read through the
// vDSO, no system call) has moved to another second, so that a renamed
// interface shows its new name within a second, and one that has gone, its
// number.
constexpr std::size_t kept_names = 8;

struct KeptName {
    std::uint32_t index = 0; // 0: an empty place
    std::int64_t second = 0; // when it was looked up
    std::size_t length = 0;
    char name[IF_NAMESIZE] = {};
};

thread_local KeptName kept[kept_names];
thread_local std::size_t next_place = 0;

// -1 where the clock cannot be read: the name is then looked up each time.
std::int64_t coarse_second()
{
    timespec now{};
    return clock_gettime(CLOCK_MONOTONIC_COARSE, &now) == 0 ? static_cast<std::int64_t>(now.tv_sec) : -1;
}

const KeptName *interface_name(std::uint32_t index)
{
    const std::int64_t second = coarse_second();
    KeptName *place = nullptr;
    for (KeptName &name : kept) {
        if (name.index == index) {
            if (second != -1 && name.second == second) {
                return &name;
            }
            place = &name;
        }
    }
    if (place == nullptr) {
        place = &kept[next_place];
        next_place = (next_place + 1) % kept_names;
    }
    if (if_indextoname(index, place->name) == nullptr) {
        place->index = 0;
        return nullptr;
    }
    place->index = index;
    place->second = second;
    place->length = std::strlen(place->name);
    return place;
}

// The interface of a scoped IPv6 address, by its name where it still has
// one, or by its number.
char *put_scope(char *out, std::uint32_t scope)
{
    const KeptName *name = interface_name(scope);
    if (name == nullptr) {
        return put_decimal(out, scope);
    }
    return std::copy(name->name, name->name + name->length, out);
}

in_addr mapped_address(const in6_addr &address)
{
    in_addr ipv4;
    std::memcpy(&ipv4.s_addr, address.s6_addr + sizeof address.s6_addr - sizeof ipv4.s_addr, sizeof ipv4.s_addr);
    return ipv4;
}

// An IPv6 address without brackets, with its interface where it has one.
char *put_ipv6_with_scope(char *out, const sockaddr_in6 &address)
{
    out = put_ipv6_address(out, address.sin6_addr);
    if (address.sin6_scope_id != 0) {
        *out++ = '%';
        out = put_scope(out, address.sin6_scope_id);
    }
    return out;
}

// The longest run of zero words, the first of the longest, if it has two
// words or more.
void find_zero_run(const unsigned (&words)[ipv6_words], std::size_t *start, std::size_t *length)
{
    for (std::size_t i = 0; i < ipv6_words;) {
        std::size_t end = i;
        while (end < ipv6_words && words[end] == 0) {
            ++end;
        }
        if (end - i > *length) {
            *start = i;
            *length = end - i;
        }
        i = end == i ? i + 1 : end;
    }
    if (*length < shortest_run) {
        *start = ipv6_words;
        *length = 0;
    }
}

} // namespace

char *put_address(char *out, in_addr address)
{
    // s_addr holds the octets in network order, first octet first in memory.
    unsigned char octets[address_octets];
    std::memcpy(octets, &address.s_addr, sizeof octets);
    out = put_decimal(out, octets[0]);
    for (std::size_t i = 1; i < address_octets; ++i) {
        *out++ = '.';
        out = put_decimal(out, octets[i]);
    }
    return out;
}

// The words that the longest zero run covers are written as "::". An address
// whose first six words are zero, or five and then ffff, ends in IPv4's
// dotted form, as inet_ntop writes it.
char *put_ipv6_address(char *out, const in6_addr &address)
{
    unsigned words[ipv6_words];
    for (std::size_t i = 0; i < ipv6_words; ++i) {
        words[i] = static_cast<unsigned>(address.s6_addr[2 * i]) << (word_bits / 2) | address.s6_addr[2 * i + 1];
    }
    std::size_t best_start = ipv6_words;
    std::size_t best_length = 0;
    find_zero_run(words, &best_start, &best_length);
    for (std::size_t i = 0; i < ipv6_words; ++i) {
        if (i >= best_start && i < best_start + best_length) {
            if (i == best_start) {
                *out++ = ':';
            }
            continue;
        }
        if (i != 0) {
            *out++ = ':';
        }
        if (i == embedded_ipv4_word && best_start == 0 &&
            (best_length == embedded_ipv4_word ||
             (best_length == embedded_ipv4_word - 1 && words[embedded_ipv4_word - 1] == mapped_word))) {
            return put_address(out, mapped_address(address));
        }
        out = put_hex_word(out, words[i]);
    }
    if (best_length > 0 && best_start + best_length == ipv6_words) {
        *out++ = ':';
    }
    return out;
}

char *put_host(char *out, const SocketAddress &address)
{
    if (address.any.sa_family == AF_INET6) {
        return put_ipv6_with_scope(out, address.ipv6);
    }
    return put_address(out, address.ipv4.sin_addr);
}

char *put_endpoint(char *out, const SocketAddress &address)
{
    const bool bracketed = address.any.sa_family == AF_INET6;
    if (bracketed) {
        *out++ = '[';
    }
    out = put_host(out, address);
    if (bracketed) {
        *out++ = ']';
    }
    *out++ = ':';
    return put_decimal(out, port_of(address));
}
