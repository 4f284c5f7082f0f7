// The one formatter of every number in the log, at each width it is used
// with and at the widths of other systems' sizes: a 32-bit size_t (armhf,
// i386) holds numbers whose digits a bound multiplied by ten would miscount.
#include "decimal_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

constexpr char untouched = '#';
constexpr std::size_t room = decimal_digits_max + 4;

// The digits put_decimal writes for `value`, checking that it ends where it
// says and writes nothing past that end.
template <typename Unsigned> std::string formatted(Unsigned value)
{
    char out[room];
    std::fill(std::begin(out), std::end(out), untouched);
    const char *const end = put_decimal(out, value);
    const auto length = static_cast<std::size_t>(end - out);
    EXPECT_LE(length, decimal_digits_max);
    for (std::size_t i = length; i < room; ++i) {
        EXPECT_EQ(out[i], untouched) << "written past the end at " << i << " for " << value;
    }
    return std::string(out, length);
}

TEST(DecimalFormat, At32Bits)
{
    for (const std::uint32_t value : {0U, 9U, 10U, 99U, 100U, 999'999'999U, 1'000'000'000U, 1'410'065'408U,
                                      4'000'000'000U, std::numeric_limits<std::uint32_t>::max()}) {
        EXPECT_EQ(formatted(value), std::to_string(value));
    }
}

TEST(DecimalFormat, At64Bits)
{
    for (const std::uint64_t value : {std::uint64_t{0}, std::uint64_t{9'999'999'999'999'999'999U},
                                      std::uint64_t{10'000'000'000'000'000'000U},
                                      std::numeric_limits<std::uint64_t>::max()}) {
        EXPECT_EQ(formatted(value), std::to_string(value));
    }
}

TEST(DecimalFormat, AtTheLogsOwnWidths)
{
    EXPECT_EQ(formatted(std::uint16_t{65535}), "65535");
    EXPECT_EQ(formatted(static_cast<unsigned char>(255)), "255");
    EXPECT_EQ(formatted(std::size_t{1024}), "1024");
}

} // namespace
