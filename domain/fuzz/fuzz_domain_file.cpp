// Reads a domain file text; the records that fit a line must write out and
// read back as the same records.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "domain/domain_file_format.h"
#include "tests/support/fuzz_check.h"

using namespace quoll::domain;

using quoll::testing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    DomainFileOptions options;
    // The first byte picks the suffix, the rest is the file.
    switch (data[0] % 3) {
    case 1: options.suffix = "lan."; break;
    case 2: options.suffix = "bare"; break;
    default: break;
    }
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    DomainFileContents contents = parse_domain_file(text, options);

    std::vector<ResourceRecord> kept;
    for (const ResourceRecord& r : contents.records) {
        check(r.source == RecordSource::file);
        check(!r.name.empty() || r.text.has_value());
        if (record_fits_file(r)) kept.push_back(r);
    }
    DomainFileContents back = parse_domain_file(format_domain_file(kept), options);
    check(!back.broken && back.long_lines == 0);
    check(back.records.size() == kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const ResourceRecord& a = kept[i];
        const ResourceRecord& b = back.records[i];
        check(a.text == b.text && a.name == b.name && a.ttl == b.ttl && a.rclass == b.rclass && a.type == b.type &&
              a.data == b.data);
    }
    return 0;
}
