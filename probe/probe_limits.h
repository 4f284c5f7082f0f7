// The probe's fixed sizes: everything it keeps is in arrays of these sizes,
// made once, and the command line is refused beyond them.
#ifndef UDP_ECHO_PROBE_PROBE_LIMITS_H
#define UDP_ECHO_PROBE_PROBE_LIMITS_H

#include <cstddef>
#include <cstdint>

inline constexpr std::uint16_t default_port = 7; // the echo service's
inline constexpr std::size_t default_size = 64;
inline constexpr unsigned default_window = 16;

inline constexpr std::size_t addresses_max = 64; // that -a probes
inline constexpr unsigned flows_max = 64;        // per address
inline constexpr std::size_t sockets_max = 256;  // flows of all addresses
inline constexpr unsigned threads_max = 32;
inline constexpr unsigned window_max = 256; // datagrams in flight per flow in a flood

// A monitor (--metrics) probes several targets, each with its addresses;
// all of them together are within addresses_max.
inline constexpr std::size_t targets_max = addresses_max;
// A target as given: a DNS name is at most 253 characters, with "[", "]:"
// and a port around it.
inline constexpr std::size_t target_text_max = 253 + 8;
// The round trip's histogram bounds that --buckets may give; +Inf comes after.
inline constexpr std::size_t buckets_max = 32;

// Each flow remembers its last history_size datagrams, so that an echo of
// one of them is told apart as duplicated or late; a power of two.
inline constexpr std::size_t history_size = 1024;
static_assert((history_size & (history_size - 1)) == 0);
static_assert(history_size >= std::size_t{2} * window_max);

// The largest UDP payloads: 65535 less the UDP header and the IP header of
// each family.
inline constexpr std::size_t ipv4_payload_max = 65507;
inline constexpr std::size_t ipv6_payload_max = 65527;

// Datagrams sent or received by one system call, and the room for their
// payloads, each way, for each thread.
inline constexpr std::size_t batch_max = 64;
inline constexpr std::size_t buffer_pool_size = std::size_t{128} * 1024;
static_assert(buffer_pool_size >= ipv6_payload_max);

#endif
