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

// Each flow keeps a record of every datagram that may still be in flight
// (sent, its wait not over), in a slice of one pool of records that the run
// shares out at its start: a power of two for each flow, sized from the
// options (a flood's from the pool itself, at least twice the window; an
// interval's from the datagrams its wait can hold, and a margin). The pool
// holds 100,000 datagrams in flight in all whatever the power of two makes
// of them; a run that would need more is refused at its start.
inline constexpr std::size_t record_pool_size = std::size_t{1} << 18;
inline constexpr std::size_t in_flight_bound = 100'000;
inline constexpr std::size_t history_min = 64;   // the smallest slice
inline constexpr std::size_t history_margin = 4; // beyond the wait's datagrams: a late tick and its catch-up
static_assert((record_pool_size & (record_pool_size - 1)) == 0);
static_assert(record_pool_size >= 2 * (in_flight_bound + sockets_max * (history_margin + history_min)));
static_assert(record_pool_size / sockets_max >= std::size_t{2} * window_max);

// What became of each sequence, two bits each, over at least the last
// fates_span_min sequences of each flow (and its whole slice of records
// where that is more), so that an echo of a datagram long answered is told
// a duplicate, and one of a datagram counted lost is told late once.
inline constexpr std::size_t fates_span_min = std::size_t{1} << 16;
inline constexpr std::size_t fate_bits = 2;
inline constexpr std::size_t fates_per_word = 64 / fate_bits;
inline constexpr std::size_t fate_pool_words = (sockets_max * fates_span_min + record_pool_size) / fates_per_word;

// Echoes that a flow takes in one turn of its thread, in batches, before
// the thread looks at its schedule, its deadline and its waits again.
inline constexpr std::size_t receive_batches_per_turn = 4;

// Unsolicited datagrams that each flow writes a line for; past them, a
// count alone.
inline constexpr std::uint64_t unsolicited_lines_max = 5;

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
