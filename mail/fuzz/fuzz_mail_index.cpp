// An index file's bytes: every record that decodes is written back to the
// same bytes and decodes to the same record; a record built from the bytes
// as header lines always encodes within the limit and decodes again.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "mail/mail_header.h"
#include "mail/mail_index.h"
#include "tests/support/fuzz_check.h"

using namespace quoll::mail;

using quoll::testing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    IndexHeader header;
    if (parse_index_header(bytes, header)) bytes = bytes.subspan(INDEX_HEADER_SIZE);
    std::vector<std::uint8_t> out(INDEX_RECORD_MAX + 2);
    while (!bytes.empty()) {
        IndexRecord r;
        std::size_t n = parse_index_record(bytes, r);
        if (n == 0) break;
        std::size_t m = emit_index_record(r, out);
        check(m == n);
        check(std::equal(out.begin(), out.begin() + static_cast<long>(m), bytes.begin()));
        IndexRecord again;
        check(parse_index_record(std::span<const std::uint8_t>(out.data(), m), again) == m && again == r);
        bytes = bytes.subspan(n);
    }
    // The same bytes as a message's header part.
    IndexRecord built;
    index_begin(built);
    int remembered = HEADER_NONE;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    while (!text.empty()) {
        std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        index_take_line(line, built, classify_header(line, remembered));
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    std::size_t m = emit_index_record(built, out);
    check(m >= 2 && m - 2 <= INDEX_RECORD_MAX);
    IndexRecord back;
    check(parse_index_record(std::span<const std::uint8_t>(out.data(), m), back) == m);
    return 0;
}
