// The report: each log line formatted in place in the log's buffer. The
// request report is the busiest code of the program under a flood, so each
// byte of the listing costs one table look-up and one four-byte copy, and
// numbers are converted by hand.
#include "report.h"

#include "udp_echo_config.h"

#include "address_text.h"
#include "log_writer.h"
#include "report_format.h"

#ifdef HAVE_SSSE3_LISTING
#include <tmmintrin.h>
#endif

#include <net/if.h>

#include <array>
#include <initializer_list>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Every byte value's listing, padded to four characters so that one four-byte
// copy writes it; the copy for the next byte overwrites the padding, and the
// line feed the last byte's.
constexpr std::size_t listing_entry_size = 4;
using ListingEntry = std::array<char, listing_entry_size>;
constexpr std::size_t byte_values = 256;

constexpr std::array<ListingEntry, byte_values> make_listing_table()
{
    constexpr char hex_digits[] = "0123456789abcdef";
    constexpr unsigned nibble_bits = 4;
    constexpr unsigned nibble_mask = 0x0f;
    std::array<ListingEntry, byte_values> table{};
    for (std::size_t value = 0; value < byte_values; ++value) {
        table[value] = {' ', hex_digits[value >> nibble_bits], hex_digits[value & nibble_mask], ' '};
    }
    return table;
}

constexpr std::array<ListingEntry, byte_values> listing_table = make_listing_table();

// Bytes listed per pass of the unrolled loop: the loop's own counting then
// costs little next to the copies.
constexpr std::size_t bytes_per_block = 16;


inline char *put_byte(char *out, unsigned char value)
{
    std::memcpy(out, listing_table[value].data(), listing_entry_size);
    return out + listed_byte_width;
}

template <std::size_t size> char *put_text(char *out, const char (&text)[size])
{
    std::memcpy(out, text, size - 1);
    return out + size - 1;
}

#ifdef HAVE_SSSE3_LISTING
// Where the processor can shuffle bytes (SSSE3), sixteen payload bytes are
// listed at a time: their nibbles become digits by one table shuffle each,
// and three more shuffles each place them, between the spaces, in the 48
// characters of their listing. A flood of large datagrams then costs about
// half the instructions per byte.
constexpr std::size_t vector_bytes = 16;
constexpr std::size_t vectors_per_block = listed_byte_width; // 16 bytes list as 48 characters
constexpr unsigned char shuffle_zero = 0x80;                 // a shuffle index that yields 0

struct ListingShuffles {
    alignas(vector_bytes) unsigned char high[vectors_per_block][vector_bytes];
    alignas(vector_bytes) unsigned char low[vectors_per_block][vector_bytes];
    alignas(vector_bytes) unsigned char spaces[vectors_per_block][vector_bytes];
};

constexpr ListingShuffles make_listing_shuffles()
{
    ListingShuffles shuffles{};
    for (std::size_t vector = 0; vector < vectors_per_block; ++vector) {
        for (std::size_t at = 0; at < vector_bytes; ++at) {
            const std::size_t character = vector * vector_bytes + at;
            const auto byte = static_cast<unsigned char>(character / listed_byte_width);
            const std::size_t place = character % listed_byte_width; // 0: the space, 1 and 2: the digits
            shuffles.high[vector][at] = place == 1 ? byte : shuffle_zero;
            shuffles.low[vector][at] = place == 2 ? byte : shuffle_zero;
            shuffles.spaces[vector][at] = place == 0 ? ' ' : 0;
        }
    }
    return shuffles;
}

constexpr ListingShuffles listing_shuffles = make_listing_shuffles();

__attribute__((target("ssse3"))) inline __m128i load_vector(const unsigned char *from)
{
    return _mm_load_si128(reinterpret_cast<const __m128i *>(from));
}

__attribute__((target("ssse3"))) char *put_vector_blocks(char *out, const unsigned char *payload, std::size_t blocks)
{
    constexpr int nibble_bits = 4;
    alignas(vector_bytes) static constexpr unsigned char hex_digits[vector_bytes] = {
        '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    const __m128i digits = load_vector(hex_digits);
    const __m128i nibble = _mm_set1_epi8(0x0f);
    for (; blocks != 0; --blocks) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(payload));
        const __m128i high = _mm_shuffle_epi8(digits, _mm_and_si128(_mm_srli_epi16(bytes, nibble_bits), nibble));
        const __m128i low = _mm_shuffle_epi8(digits, _mm_and_si128(bytes, nibble));
        for (std::size_t vector = 0; vector < vectors_per_block; ++vector) {
            const __m128i text =
                _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(high, load_vector(listing_shuffles.high[vector])),
                                          _mm_shuffle_epi8(low, load_vector(listing_shuffles.low[vector]))),
                             load_vector(listing_shuffles.spaces[vector]));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + vector * vector_bytes), text);
        }
        payload += vector_bytes;
        out += vector_bytes * listed_byte_width;
    }
    return out;
}

bool processor_shuffles_bytes()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
}

const bool can_shuffle_bytes = processor_shuffles_bytes();
#endif

// The listing by table look-ups, sixteen bytes a pass, then the rest, and
// its line feed.
char *put_scalar_bytes(char *out, const unsigned char *payload, std::size_t length)
{
    for (std::size_t blocks = length / bytes_per_block; blocks != 0; --blocks) {
#pragma GCC unroll bytes_per_block
        for (std::size_t i = 0; i < bytes_per_block; ++i) {
            put_byte(out + i * listed_byte_width, payload[i]);
        }
        out += bytes_per_block * listed_byte_width;
        payload += bytes_per_block;
    }
    for (std::size_t rest = length % bytes_per_block; rest != 0; --rest) {
        out = put_byte(out, *payload++);
    }
    *out++ = '\n';
    return out;
}

char *put_listing(char *out, const unsigned char *payload, std::size_t length)
{
#ifdef HAVE_SSSE3_LISTING
    if (can_shuffle_bytes) {
        const std::size_t blocks = length / vector_bytes;
        out = put_vector_blocks(out, payload, blocks);
        payload += blocks * vector_bytes;
        length -= blocks * vector_bytes;
    }
#endif
    return put_scalar_bytes(out, payload, length);
}

void log_string(const char *text) { log_text(text, std::strlen(text)); }

} // namespace


char *put_configured_line(char *out, std::uint16_t port)
{
    out = put_text(out, configured_text);
    out = put_decimal(out, port);
    return put_text(out, configured_port_text);
}

char *put_created_line(char *out, int descriptor)
{
    out = put_text(out, created_text);
    out = put_decimal(out, static_cast<std::size_t>(descriptor)); // a descriptor is never negative
    *out++ = '\n';
    return out;
}

char *put_local_address_line(char *out, const SocketAddress &address)
{
    out = put_text(out, local_address_text);
    out = put_endpoint(out, address);
    *out++ = '\n';
    return out;
}

namespace {

// The rest of a request's report, after its sender.
char *put_request_rest(char *out, const unsigned char *payload, std::size_t length)
{
    out = put_text(out, request_text);
    out = put_decimal(out, length);
    out = put_text(out, content_text);
    return put_listing(out, payload, length);
}

} // namespace

char *put_request_report(char *out, const SocketAddress &sender, const unsigned char *payload, std::size_t length)
{
    out = put_text(out, received_from_text);
    out = put_endpoint(out, sender);
    return put_request_rest(out, payload, length);
}

char *put_request_report(char *out, const sockaddr_in &sender, const unsigned char *payload, std::size_t length)
{
    out = put_text(out, received_from_text);
    out = put_address(out, sender.sin_addr);
    *out++ = ':';
    out = put_decimal(out, ntohs(sender.sin_port));
    return put_request_rest(out, payload, length);
}

char *put_sent_line(char *out, std::size_t sent)
{
    out = put_text(out, sent_with_text);
    out = put_decimal(out, sent);
    return put_text(out, sent_bytes_text);
}

char *put_withheld_port_line(char *out, std::uint16_t sender_port)
{
    out = put_text(out, withheld_port_text);
    out = put_decimal(out, sender_port);
    return put_text(out, withheld_port_reason_text);
}

char *put_withheld_address_line(char *out, const SocketAddress &sender)
{
    out = put_text(out, withheld_address_text);
    out = put_host(out, sender);
    return put_text(out, withheld_address_reason_text);
}

char *put_withheld_address_line(char *out, const sockaddr_in &sender)
{
    out = put_text(out, withheld_address_text);
    out = put_address(out, sender.sin_addr);
    return put_text(out, withheld_address_reason_text);
}

char *put_scalar_listing(char *out, const unsigned char *payload, std::size_t length)
{
    return put_scalar_bytes(out, payload, length);
}

void open_report(bool shared_by_workers) { open_log(shared_by_workers); }


void report_version()
{
    log_string(version_text);
    log_unit_end();
}


namespace {

// One line on standard error from its pieces, after the log lines before it
// where a reader sees both streams together. Standard error takes it or
// not; there is nowhere else to tell of it.
void report_error_line(std::initializer_list<const char *> pieces)
{
    flush_log_before_failure_report();
    for (const char *piece : pieces) {
        static_cast<void>(std::fputs(piece, stderr));
    }
}

// "TEXT PATH: the system's text", for the error number now set.
void report_file_failure(const char *text, const char *path)
{
    const char *reason = std::strerror(errno);
    report_error_line({text, path, ": ", reason, "\n"});
}

} // namespace

bool report_to_file(const char *path)
{
    if (open_log_file(path)) {
        return true;
    }
    report_file_failure(open_log_failure_text, path);
    return false;
}

void report_claimed_port(std::uint16_t port, pid_t holder)
{
    char port_text[decimal_digits_max + 1];
    *put_decimal(port_text, port) = '\0';
    char holder_text[decimal_digits_max + 1];
    *put_decimal(holder_text, static_cast<std::uint64_t>(holder)) = '\0';
    if (holder > 0) {
        report_error_line({"Port ", port_text, " is claimed by process ", holder_text, "\n"});
    } else {
        report_error_line({"Port ", port_text, " is claimed by another process\n"});
    }
}

void reopen_report_file()
{
    if (!reopen_log_file()) {
        report_file_failure(reopen_log_failure_text, log_file());
    }
}





namespace {

// Each refusal's line: its text, what follows (the program's name or the
// refused argument, where it shows one), the rest of the line, and where it
// goes. The usage lines and a bad port go to the log, as they always did;
// the others to standard error.
enum class Shows { nothing, program, argument };

struct RefusalLine {
    const char *text;
    const char *end;
    Refusal refusal;
    Shows shows;
    bool on_standard_error;
};

constexpr RefusalLine refusal_lines[] = {
    {"Missing log file after --log\n", "", Refusal::missing_log_file, Shows::nothing, true},
    {"Missing worker count after --workers\n", "", Refusal::missing_worker_count, Shows::nothing, true},
    {"Option ", " given twice\n", Refusal::option_twice, Shows::argument, true},
    {"Invalid worker count: ", "\n", Refusal::invalid_worker_count, Shows::argument, true},
    {"Usage: ", " <port>\n", Refusal::no_arguments, Shows::program, false},
    {"Usage: ", " [--log FILE] [--workers N] <port> [address]\n", Refusal::no_port, Shows::program, false},
    {"Invalid target port: ", "\n", Refusal::invalid_port, Shows::argument, false},
    {"Invalid listen address: ", "\n", Refusal::invalid_address, Shows::argument, true},
};

} // namespace

void report_refusal(Refusal refusal, const char *argument, const char *program)
{
    for (const RefusalLine &line : refusal_lines) {
        if (line.refusal != refusal) {
            continue;
        }
        const char *shown = line.shows == Shows::program ? program : line.shows == Shows::argument ? argument : "";
        if (line.on_standard_error) {
            report_error_line({line.text, shown, line.end});
            return;
        }
        // Whatever its length, an argument is written whole.
        log_string(line.text);
        log_string(shown);
        log_string(line.end);
        log_unit_end();
        return;
    }
}

void report_configured_port(std::uint16_t port)
{
    log_commit(put_configured_line(log_space(configured_line_size), port));
    log_unit_end();
}

void report_created_socket(int descriptor)
{
    log_commit(put_created_line(log_space(created_line_size), descriptor));
    log_unit_end();
}

void report_local_address(const SocketAddress &address)
{
    log_commit(put_local_address_line(log_space(local_address_line_size), address));
    log_unit_end();
}

void report_request(const SocketAddress &sender, const unsigned char *payload, std::size_t length)
{
    log_commit(put_request_report(log_space(request_report_size), sender, payload, length));
}

void report_request(const sockaddr_in &sender, const unsigned char *payload, std::size_t length)
{
    log_commit(put_request_report(log_space(request_report_size), sender, payload, length));
}

void report_sent(std::size_t sent) { log_commit(put_sent_line(log_space(sent_line_size), sent)); }

void report_withheld_port(std::uint16_t sender_port)
{
    log_commit(put_withheld_port_line(log_space(withheld_port_line_size), sender_port));
}

void report_withheld_address(const SocketAddress &sender)
{
    log_commit(put_withheld_address_line(log_space(withheld_address_line_size), sender));
}

void report_withheld_address(const sockaddr_in &sender)
{
    log_commit(put_withheld_address_line(log_space(withheld_address_line_size), sender));
}

void report_end() { close_log(); }

void report_failure(const char *message)
{
    const int error = errno;
    log_unit_end(); // a datagram whose reply failed has its one line
    flush_log_before_failure_report();
    errno = error;
    std::perror(message);
}
