// The bytes after the stamp are 64-bit words, each the last plus an odd
// step, both drawn from the stamp by a 64-bit mixing function: two stamps
// then give different words from the first on, and making or checking a
// payload costs an addition, a load and a comparison per eight bytes, which
// the compiler does several words at a time. A flood of large datagrams then
// spends its time in the system, not in the check.
#include "payload_check.h"

#include <cstring>

namespace {

constexpr unsigned bits_per_byte = 8;
constexpr std::size_t word_size = sizeof(std::uint64_t);

// The finaliser of SplitMix64: every bit of its result depends on every bit
// of `value`.
constexpr std::uint64_t mix(std::uint64_t value)
{
    constexpr std::uint64_t first_multiplier = 0xbf58476d1ce4e5b9U;
    constexpr std::uint64_t second_multiplier = 0x94d049bb133111ebU;
    constexpr unsigned first_shift = 30;
    constexpr unsigned second_shift = 27;
    constexpr unsigned third_shift = 31;
    value = (value ^ (value >> first_shift)) * first_multiplier;
    value = (value ^ (value >> second_shift)) * second_multiplier;
    return value ^ (value >> third_shift);
}

// The first word after the stamp, and the step from each word to the next.
struct WordSeries {
    std::uint64_t first;
    std::uint64_t step;
};

WordSeries series_of(const PayloadStamp &stamp)
{
    constexpr std::uint64_t golden_gamma = 0x9e3779b97f4a7c15U;
    const std::uint64_t seed = mix(stamp.sequence * golden_gamma + stamp.flow) ^ mix(stamp.sent_ns + golden_gamma) ^
                               mix(stamp.run);
    return WordSeries{mix(seed), mix(seed + golden_gamma) | 1U};
}

void put_big_endian(unsigned char *out, std::uint64_t value, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<unsigned char>(value >> (bits_per_byte * (size - 1 - i)));
    }
}

std::uint64_t get_big_endian(const unsigned char *in, std::size_t size)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value = value << bits_per_byte | in[i];
    }
    return value;
}

struct StampBytes {
    unsigned char bytes[stamp_size];
};

StampBytes stamp_bytes(const PayloadStamp &stamp)
{
    StampBytes out{};
    unsigned char *at = out.bytes;
    put_big_endian(at, stamp.run, stamp_run_size);
    put_big_endian(at += stamp_run_size, stamp.flow, stamp_flow_size);
    put_big_endian(at += stamp_flow_size, stamp.sequence, stamp_sequence_size);
    put_big_endian(at + stamp_sequence_size, stamp.sent_ns, stamp_time_size);
    return out;
}

std::uint64_t load_word(const unsigned char *in)
{
    std::uint64_t word = 0;
    std::memcpy(&word, in, sizeof word);
    return word;
}

// Whether the `size` bytes after the stamp are those of `series`.
bool body_matches(const unsigned char *body, std::size_t size, WordSeries series)
{
    const std::size_t words = size / word_size;
    std::uint64_t differences = 0;
    std::uint64_t expected = series.first;
    for (std::size_t i = 0; i < words; ++i) {
        differences |= load_word(body + i * word_size) ^ expected;
        expected += series.step;
    }
    unsigned char tail[word_size];
    std::memcpy(tail, &expected, sizeof tail);
    return differences == 0 && std::memcmp(body + words * word_size, tail, size % word_size) == 0;
}

} // namespace

void fill_payload(unsigned char *out, std::size_t size, const PayloadStamp &stamp)
{
    const StampBytes head = stamp_bytes(stamp);
    if (size <= stamp_size) {
        std::memcpy(out, head.bytes, size);
        return;
    }
    std::memcpy(out, head.bytes, stamp_size);
    const WordSeries series = series_of(stamp);
    unsigned char *const body = out + stamp_size;
    const std::size_t body_size = size - stamp_size;
    const std::size_t words = body_size / word_size;
    std::uint64_t word = series.first;
    for (std::size_t i = 0; i < words; ++i) {
        std::memcpy(body + i * word_size, &word, sizeof word);
        word += series.step;
    }
    std::memcpy(body + words * word_size, &word, body_size % word_size);
}

PayloadStamp read_stamp(const unsigned char *payload)
{
    const unsigned char *const flow = payload + stamp_run_size;
    return PayloadStamp{
        static_cast<std::uint32_t>(get_big_endian(flow, stamp_flow_size)),
        get_big_endian(flow + stamp_flow_size, stamp_sequence_size),
        get_big_endian(flow + stamp_flow_size + stamp_sequence_size, stamp_time_size),
        static_cast<std::uint32_t>(get_big_endian(payload, stamp_run_size)),
    };
}

bool carries_run(const unsigned char *payload, std::size_t size, std::uint32_t run)
{
    return size >= stamp_run_size && get_big_endian(payload, stamp_run_size) == run;
}

EchoCheck check_echo(const unsigned char *echo, std::size_t echo_size, std::size_t sent_size,
                     const PayloadStamp &stamp)
{
    if (echo_size > sent_size) {
        return EchoCheck::corrupted;
    }
    const StampBytes head = stamp_bytes(stamp);
    const bool head_matches = std::memcmp(echo, head.bytes, echo_size < stamp_size ? echo_size : stamp_size) == 0;
    if (!head_matches ||
        (echo_size > stamp_size && !body_matches(echo + stamp_size, echo_size - stamp_size, series_of(stamp)))) {
        return EchoCheck::corrupted;
    }
    return echo_size < sent_size ? EchoCheck::truncated : EchoCheck::exact;
}

std::size_t first_changed_byte(const unsigned char *echo, std::size_t echo_size, const PayloadStamp &stamp)
{
    const StampBytes head = stamp_bytes(stamp);
    const WordSeries series = series_of(stamp);
    std::uint64_t word = series.first;
    unsigned char expected[word_size];
    for (std::size_t at = 0; at < echo_size; ++at) {
        if (at < stamp_size) {
            if (echo[at] != head.bytes[at]) {
                return at;
            }
            continue;
        }
        const std::size_t in_word = (at - stamp_size) % word_size;
        if (in_word == 0) {
            std::memcpy(expected, &word, sizeof expected);
            word += series.step;
        }
        if (echo[at] != expected[in_word]) {
            return at;
        }
    }
    return echo_size;
}
