// The one decimal formatter of the program: every number in the log, from
// the start-up lines to each datagram's, is written by put_decimal, with
// no printf and no division per digit.
#ifndef UDP_ECHO_DECIMAL_FORMAT_H
#define UDP_ECHO_DECIMAL_FORMAT_H

#include <array>
#include <cstddef>
#include <cstring>
#include <type_traits>

inline constexpr std::size_t decimal_digits_max = 20; // of a 64-bit size

// Every number in the log is written by put_decimal, for an unsigned type
// of any width.
inline constexpr unsigned decimal_radix = 10;

// The number of decimal digits of `value`: the value is divided down, as a
// bound multiplied up would wrap past the type's largest power of ten.
template <typename Unsigned> constexpr std::size_t decimal_digits(Unsigned value)
{
    static_assert(std::is_unsigned_v<Unsigned>);
    std::size_t digits = 1;
    while (value >= decimal_radix) {
        value = static_cast<Unsigned>(value / decimal_radix);
        ++digits;
    }
    return digits;
}

// Every number from 0 to 99 as two digits, so that a number is written two
// digits per division.
inline constexpr unsigned pair_base = decimal_radix * decimal_radix;
inline constexpr std::size_t pair_width = 2;

constexpr std::array<char, pair_base * pair_width> make_pair_table()
{
    std::array<char, pair_base * pair_width> table{};
    for (unsigned value = 0; value < pair_base; ++value) {
        table[value * pair_width] = static_cast<char>('0' + value / decimal_radix);
        table[value * pair_width + 1] = static_cast<char>('0' + value % decimal_radix);
    }
    return table;
}

inline constexpr std::array<char, pair_base * pair_width> pair_table = make_pair_table();

// Writes `value`'s digits from the last, straight into place, and returns
// their end; nothing is written past it.
template <typename Unsigned> char *put_decimal(char *out, Unsigned value)
{
    static_assert(std::is_unsigned_v<Unsigned>);
    char *const end = out + decimal_digits(value);
    char *next = end;
    while (value >= pair_base) {
        next -= pair_width;
        std::memcpy(next, &pair_table[static_cast<std::size_t>(value % pair_base) * pair_width], pair_width);
        value = static_cast<Unsigned>(value / pair_base);
    }
    if (value >= decimal_radix) {
        std::memcpy(next - pair_width, &pair_table[static_cast<std::size_t>(value) * pair_width], pair_width);
    } else {
        next[-1] = static_cast<char>('0' + value);
    }
    return end;
}

#endif
