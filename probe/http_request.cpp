// The request line is read as RFC 9112 writes it, "METHOD SP TARGET SP
// HTTP/1.x", ending in CRLF or a bare LF (which the RFC lets a server take);
// the head ends at the first empty line.
#include "http_request.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view metrics_path = "/metrics";
constexpr std::string_view version_prefix = "HTTP/1.";

// tchar of RFC 9110: the characters a method may hold.
bool is_token_character(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// A request target holds visible ASCII only.
bool is_target_character(char c) { return c > ' ' && c < '\x7f'; }

// The part of `text` from `from` on, of `count` characters at most: substr
// without its exception for a start beyond the end, whose handling would
// link the whole of the exception machinery into a program that throws
// nothing.
std::string_view part_of(std::string_view text, std::size_t from, std::size_t count = std::string_view::npos)
{
    const std::size_t start = std::min(from, text.size());
    return {text.data() + start, std::min(count, text.size() - start)};
}

// starts_with, which libstdc++ writes with substr, without that exception.
bool begins_with(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin());
}

bool is_token(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_character);
}

// Where the head ends (past its empty line), or 0 if it has not yet.
std::size_t head_end(std::string_view bytes)
{
    for (std::size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
        const std::string_view rest = part_of(bytes, at + 1);
        if (begins_with(rest, "\n")) {
            return at + 2;
        }
        if (begins_with(rest, "\r\n")) {
            return at + 3;
        }
    }
    return 0;
}

RequestVerdict judge_line(std::string_view line)
{
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    const std::size_t first_space = line.find(' ');
    if (first_space == std::string_view::npos) {
        return RequestVerdict::bad_request;
    }
    const std::size_t second_space = line.find(' ', first_space + 1);
    if (second_space == std::string_view::npos) {
        return RequestVerdict::bad_request;
    }
    const std::string_view method = part_of(line, 0, first_space);
    const std::string_view target = part_of(line, first_space + 1, second_space - first_space - 1);
    const std::string_view version = part_of(line, second_space + 1);
    const bool version_valid = version.size() == version_prefix.size() + 1 && begins_with(version, version_prefix) &&
                               version.back() >= '0' && version.back() <= '9';
    if (!is_token(method) || target.empty() || !std::all_of(target.begin(), target.end(), is_target_character) ||
        !version_valid) {
        return RequestVerdict::bad_request;
    }
    if (method != "GET") {
        return RequestVerdict::method_not_allowed;
    }
    const bool metrics = target == metrics_path || (begins_with(target, metrics_path) && target[metrics_path.size()] == '?');
    return metrics ? RequestVerdict::metrics : RequestVerdict::not_found;
}

} // namespace

RequestVerdict judge_request(const char *bytes, std::size_t size)
{
    const std::string_view looked_at(bytes, std::min(size, request_size_max));
    const std::size_t end = head_end(looked_at);
    if (end == 0) {
        return size >= request_size_max ? RequestVerdict::too_large : RequestVerdict::incomplete;
    }
    return judge_line(part_of(looked_at, 0, looked_at.find('\n')));
}
