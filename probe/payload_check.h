// The payload of a probe datagram and the check of its echo. A payload
// starts with its stamp: the run that sent it (4 bytes, drawn at random for
// each run, so that a datagram of another run or of a stranger is told
// from an echo), the flow (4 bytes), its sequence number in that flow (8
// bytes) and the time it was sent (8 bytes, in nanoseconds of the sender's
// monotonic clock), each in network byte order.
// The bytes after the stamp are computed from it, so that an echo whose
// bytes changed anywhere, in the stamp or after it, no longer matches, and
// an echo of one datagram cannot pass for another's. A payload shorter than
// the stamp is the stamp's first bytes.
#ifndef UDP_ECHO_PROBE_PAYLOAD_CHECK_H
#define UDP_ECHO_PROBE_PAYLOAD_CHECK_H

#include <cstddef>
#include <cstdint>

struct PayloadStamp {
    std::uint32_t flow;
    std::uint64_t sequence;
    std::uint64_t sent_ns;
    std::uint32_t run; // last, though first in the payload
};

inline constexpr std::size_t stamp_run_size = 4;
inline constexpr std::size_t stamp_flow_size = 4;
inline constexpr std::size_t stamp_sequence_size = 8;
inline constexpr std::size_t stamp_time_size = 8;
inline constexpr std::size_t stamp_size = stamp_run_size + stamp_flow_size + stamp_sequence_size + stamp_time_size;

// Writes the first `size` bytes of the payload of `stamp`.
void fill_payload(unsigned char *out, std::size_t size, const PayloadStamp &stamp);

// The stamp at the start of a payload of at least stamp_size bytes.
PayloadStamp read_stamp(const unsigned char *payload);

// Whether a payload of `size` bytes starts with the run's four bytes.
bool carries_run(const unsigned char *payload, std::size_t size, std::uint32_t run);

// What an echo of a datagram of `sent_size` bytes stamped `stamp` is: its
// bytes exactly; truncated, shorter but every byte it has the datagram's;
// or corrupted, longer, or with a byte that differs.
enum class EchoCheck { exact, truncated, corrupted };
EchoCheck check_echo(const unsigned char *echo, std::size_t echo_size, std::size_t sent_size,
                     const PayloadStamp &stamp);

// The offset of the first byte of `echo` that differs from the payload of
// `stamp`; `echo_size` where none does.
std::size_t first_changed_byte(const unsigned char *echo, std::size_t echo_size, const PayloadStamp &stamp);

#endif
