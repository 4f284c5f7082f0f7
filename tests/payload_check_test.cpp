// The probe's payload and the check of its echo, in-process: what each
// echo is (exact, truncated or corrupted) for every way a path can change a
// datagram, at sizes around the stamp and the words after it, and the
// offset of the first byte changed.
#include "payload_check.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::size_t word_size = 8;
constexpr PayloadStamp a_stamp{3, 1'000'017, 123'456'789'012'345, 0x5eed1234};

// The probe hands the check buffers of its own, never a null pointer, even
// for an empty datagram; an empty vector's data() may be null.
const unsigned char *bytes_of(const Bytes &bytes)
{
    static const unsigned char none = 0;
    return bytes.empty() ? &none : bytes.data();
}

Bytes payload_of(const PayloadStamp &stamp, std::size_t size)
{
    Bytes bytes(size + 1);
    fill_payload(bytes.data(), size, stamp);
    bytes.resize(size);
    return bytes;
}

std::string name_of(EchoCheck check)
{
    switch (check) {
    case EchoCheck::exact:
        return "exact";
    case EchoCheck::truncated:
        return "truncated";
    case EchoCheck::corrupted:
        return "corrupted";
    }
    return "?";
}

std::string checked(const Bytes &echo, std::size_t sent_size, const PayloadStamp &stamp = a_stamp)
{
    return name_of(check_echo(bytes_of(echo), echo.size(), sent_size, stamp));
}

// Every size from none to past three words after the stamp, where the last
// bytes of a size fill part of a word; and the largest datagrams.
std::vector<std::size_t> sizes_to_check()
{
    std::vector<std::size_t> sizes;
    for (std::size_t size = 0; size <= stamp_size + 3 * word_size + 1; ++size) {
        sizes.push_back(size);
    }
    for (const std::size_t size : {std::size_t{64}, std::size_t{1472}, std::size_t{65507}, std::size_t{65527}}) {
        sizes.push_back(size);
    }
    return sizes;
}

TEST(PayloadCheck, TakesTheWholeEchoAsExactAndReadsItsStamp)
{
    for (const std::size_t size : sizes_to_check()) {
        const Bytes payload = payload_of(a_stamp, size);
        EXPECT_EQ(checked(payload, size), "exact") << size;
        EXPECT_EQ(first_changed_byte(bytes_of(payload), size, a_stamp), size) << size;
        if (size >= stamp_size) {
            const PayloadStamp read = read_stamp(payload.data());
            EXPECT_EQ(read.flow, a_stamp.flow);
            EXPECT_EQ(read.sequence, a_stamp.sequence);
            EXPECT_EQ(read.sent_ns, a_stamp.sent_ns);
            EXPECT_EQ(read.run, a_stamp.run);
        }
    }
}

// One bit changed at each offset, in the stamp and in every word after it
// to the last byte: corrupted, and that offset is the first changed.
TEST(PayloadCheck, FindsEveryByteChangedAndWhere)
{
    for (const std::size_t size : sizes_to_check()) {
        if (size > 4096) {
            continue; // each offset of the small sizes covers every place in a word
        }
        for (std::size_t at = 0; at < size; ++at) {
            for (const unsigned flip : {0x01U, 0x80U}) {
                Bytes echo = payload_of(a_stamp, size);
                echo[at] = static_cast<unsigned char>(echo[at] ^ flip);
                EXPECT_EQ(checked(echo, size), "corrupted") << "size " << size << " byte " << at;
                EXPECT_EQ(first_changed_byte(bytes_of(echo), size, a_stamp), at) << "size " << size;
                // Cut short after the change, it is still corrupted.
                const Bytes cut(echo.begin(), echo.begin() + static_cast<std::ptrdiff_t>(at + 1));
                EXPECT_EQ(checked(cut, size), "corrupted") << "size " << size << " cut to " << at + 1;
            }
        }
    }
    // The largest datagram, changed in its last bytes.
    for (std::size_t back = 1; back <= word_size; ++back) {
        constexpr std::size_t largest = 65507;
        Bytes echo = payload_of(a_stamp, largest);
        echo[largest - back] ^= 0x10;
        EXPECT_EQ(checked(echo, largest), "corrupted") << back;
        EXPECT_EQ(first_changed_byte(echo.data(), largest, a_stamp), largest - back);
    }
}

// Every first part of the datagram, shorter than it and unchanged, is
// truncated, a part of the stamp included; a longer echo is corrupted even
// where its extra bytes continue the pattern.
TEST(PayloadCheck, TellsTruncatedAndLongerEchoesApart)
{
    for (const std::size_t size : sizes_to_check()) {
        if (size > 4096) {
            continue;
        }
        const Bytes payload = payload_of(a_stamp, size);
        for (std::size_t kept = 0; kept < size; ++kept) {
            const Bytes cut(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(kept));
            EXPECT_EQ(checked(cut, size), "truncated") << "size " << size << " cut to " << kept;
        }
        for (const std::size_t more : {std::size_t{1}, word_size, std::size_t{100}}) {
            EXPECT_EQ(checked(payload_of(a_stamp, size + more), size), "corrupted") << size << " + " << more;
            Bytes padded = payload;
            padded.resize(size + more);
            EXPECT_EQ(checked(padded, size), "corrupted") << size << " padded by " << more;
        }
    }
}

// The payload of another datagram, of another run, flow, sequence or time, even
// of the same size and with every byte its own stamp gives, is not an echo
// of this one, whole or cut short.
TEST(PayloadCheck, TakesNoOtherDatagramsPayloadForThisOnes)
{
    const PayloadStamp others[] = {
        {a_stamp.flow + 1, a_stamp.sequence, a_stamp.sent_ns, a_stamp.run},
        {a_stamp.flow, a_stamp.sequence + 1, a_stamp.sent_ns, a_stamp.run},
        {a_stamp.flow, a_stamp.sequence - 1, a_stamp.sent_ns, a_stamp.run},
        {a_stamp.flow, a_stamp.sequence, a_stamp.sent_ns + 1, a_stamp.run},
        {a_stamp.flow, a_stamp.sequence + (std::uint64_t{1} << 32), a_stamp.sent_ns, a_stamp.run},
        {a_stamp.flow, a_stamp.sequence, a_stamp.sent_ns, a_stamp.run + 1},
    };
    for (const PayloadStamp &other : others) {
        for (const std::size_t size : {std::size_t{1}, stamp_size, stamp_size + 3, std::size_t{64}, std::size_t{1472}}) {
            const Bytes echo = payload_of(other, size);
            // A payload of a byte can hold the same first byte by chance.
            if (size >= stamp_size) {
                EXPECT_EQ(checked(echo, size), "corrupted") << size;
            }
            EXPECT_LT(first_changed_byte(bytes_of(echo), size, a_stamp), stamp_size) << size;
        }
        // The words after the stamp differ from the first on.
        const Bytes mine = payload_of(a_stamp, 64);
        Bytes theirs = payload_of(other, 64);
        std::copy(mine.begin(), mine.begin() + stamp_size, theirs.begin());
        EXPECT_EQ(first_changed_byte(theirs.data(), theirs.size(), a_stamp), stamp_size);
    }
}

// A path that holds one bit of the words at 0 or at 1 (a stuck line, a
// broken checksum offload) changes the echo of every datagram, whatever its
// stamp, where the low bits of the words cycle through both values: each
// low bit of a word's value, read in the host's order as the check reads
// them, takes both within a datagram of 256 words.
TEST(PayloadCheck, SeesALowBitHeldInEveryWord)
{
    constexpr std::size_t words = 256;
    constexpr std::size_t size = stamp_size + words * word_size;
    constexpr std::size_t low_byte = std::endian::native == std::endian::little ? 0 : word_size - 1;
    for (std::uint64_t sequence = 0; sequence < 64; ++sequence) {
        const PayloadStamp stamp{7, sequence, 5'000'000'000 + sequence * 1'000'003, 0x5eed1234};
        const Bytes payload = payload_of(stamp, size);
        for (unsigned bit = 0; bit < 8; ++bit) {
            const auto mask = static_cast<unsigned char>(1U << bit);
            Bytes cleared = payload;
            Bytes set = payload;
            for (std::size_t at = stamp_size + low_byte; at < size; at += word_size) {
                cleared[at] = static_cast<unsigned char>(cleared[at] & ~mask);
                set[at] = static_cast<unsigned char>(set[at] | mask);
            }
            EXPECT_EQ(checked(cleared, size, stamp), "corrupted") << "sequence " << sequence << ", bit " << bit << " held at 0";
            EXPECT_EQ(checked(set, size, stamp), "corrupted") << "sequence " << sequence << ", bit " << bit << " held at 1";
        }
    }
}

} // namespace
