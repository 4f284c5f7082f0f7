// Fuzz target for the metrics endpoint's request parser. Properties: the
// verdict is the one a reference written apart (a regular expression over
// the request line) gives; a prefix's verdict is "incomplete" or the
// whole's, so that a request read in pieces is judged as one read at once;
// and an input of request_size_max bytes or more is never left incomplete.
#include "http_request.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

namespace {

RequestVerdict reference_verdict(const std::string &input)
{
    const std::string looked_at = input.substr(0, std::min(input.size(), request_size_max));
    const std::size_t bare = looked_at.find("\n\n");
    const std::size_t crlf = looked_at.find("\n\r\n");
    if (bare == std::string::npos && crlf == std::string::npos) {
        return input.size() >= request_size_max ? RequestVerdict::too_large : RequestVerdict::incomplete;
    }
    std::string line = looked_at.substr(0, looked_at.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    static const std::regex request_line("([-!#$%&'*+.^_`|~0-9A-Za-z]+) ([\\x21-\\x7e]+) HTTP/1\\.[0-9]");
    std::smatch parts;
    if (!std::regex_match(line, parts, request_line)) {
        return RequestVerdict::bad_request;
    }
    if (parts[1] != "GET") {
        return RequestVerdict::method_not_allowed;
    }
    const std::string target = parts[2];
    return target == "/metrics" || target.rfind("/metrics?", 0) == 0 ? RequestVerdict::metrics
                                                                     : RequestVerdict::not_found;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const char *bytes = reinterpret_cast<const char *>(data);
    const RequestVerdict whole = judge_request(bytes, size);
    if (whole != reference_verdict(std::string(bytes, size))) {
        std::abort();
    }
    if (size >= request_size_max && whole == RequestVerdict::incomplete) {
        std::abort();
    }
    constexpr std::size_t prefixes = 8;
    for (std::size_t i = 0; i < prefixes && size != 0; ++i) {
        const std::size_t cut = size * i / prefixes + (i % 2);
        const RequestVerdict part = judge_request(bytes, std::min(cut, size));
        if (part != RequestVerdict::incomplete && part != whole) {
            std::abort();
        }
    }
    return 0;
}
