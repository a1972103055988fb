// A request from arbitrary bytes: the first line as the request line, the
// others as header lines; then the date, path and rule readers on its texts.
// Nothing may read or write past a field, and no url may lead upwards.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "http/http_request.h"

namespace {

using namespace quoll::http;

void check_terminated(const char* field, std::size_t size) {
    if (!std::memchr(field, 0, size)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    HttpRequest request;
    std::size_t end = input.find('\n');
    std::string_view first = input.substr(0, end);
    if (first.size() > LINE_SIZE - 1) first = first.substr(0, LINE_SIZE - 1);
    RequestResult result = parse_request_line(first, request);
    check_terminated(request.url, sizeof request.url);
    check_terminated(request.query, sizeof request.query);
    check_terminated(request.method_text, sizeof request.method_text);
    std::string_view url(request.url);
    if (result == RequestResult::ok) {
        // A decoded url never climbs: no "..", no leading dot or slash, no control byte.
        if (url.find("..") != std::string_view::npos || url.find("//") != std::string_view::npos) std::abort();
        if (!url.empty() && (url[0] == '.' || url[0] == '/')) std::abort();
        for (char c : url)
            if (static_cast<unsigned char>(c) < 0x20) std::abort();
    }
    while (end != std::string_view::npos) {
        input.remove_prefix(end + 1);
        end = input.find('\n');
        std::string_view line = input.substr(0, end);
        if (line.size() > LINE_SIZE - 1) line = line.substr(0, LINE_SIZE - 1);
        parse_header_line(line, request);
        if (std::optional<AccessRule> rule = parse_access_rule(line)) access_rule_matches(*rule, url);
    }
    check_terminated(request.if_modified_since.text, sizeof request.if_modified_since.text);
    if (request.content_length < 0) std::abort();
    if (request.if_modified_since.present) {
        std::string_view since(request.if_modified_since.text);
        if (std::optional<std::int64_t> t = parse_http_date(since)) {
            char text[40];
            format_http_date(*t, text);
            if (parse_http_date(text) != t) std::abort();
        }
    }
    char path[PATH_MAX_TEXT + 1];
    PathResult built = build_request_path(url, 'c', "/www", path, nullptr);
    if (built == PathResult::built || built == PathResult::index) {
        if (std::strlen(path) > static_cast<std::size_t>(PATH_MAX_TEXT)) std::abort();
        // Whatever the drive, the path lies below the root.
        if (std::strncmp(path + 2, "/www/", 5) != 0 && std::strcmp(path + 2, "/www") != 0) std::abort();
    }
    content_type_row(path);
    return 0;
}
