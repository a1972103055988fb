// Decodes a message; whatever decodes must encode, decode again to the same
// message, survive being cut to 512 bytes, and write domain file lines that
// read back as the same records (or, too long for a line, as nothing).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "domain/dns_message.h"
#include "domain/domain_file_format.h"
#include "tests/support/fuzz_check.h"

using namespace quoll::domain;

using quoll::testing::check;

namespace {

void check_file_line(const ResourceRecord& r) {
    // A TXT record of which only the first string was kept stays out of the
    // file, which would read it back as a whole one.
    if (const auto* t = std::get_if<TextData>(&r.data); t && t->partial) {
        check(!record_fits_file(r));
        return;
    }
    const std::string line = format_record(r);
    DomainFileContents back = parse_domain_file(line, {});
    check(!back.broken);
    if (!record_fits_file(r)) {
        // Decoded names and strings are always single safe tokens; only the
        // length of a line can keep a record out of the file.
        check(line.size() - 1 > FILE_LINE_MAX);
        check(back.records.empty() && back.long_lines == 1);
        return;
    }
    check(back.records.size() == 1);
    const ResourceRecord& b = back.records[0];
    check(b.name == r.name && b.ttl == r.ttl && b.rclass == r.rclass && b.type == r.type && b.data == r.data);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    DnsParseResult first = parse_dns_message({data, size});
    if (!first.ok()) return 0;
    const DnsMessage& m = first.message;

    // Pointers into skipped data are written out in full, so the encoding may
    // be larger than the input.
    std::vector<std::uint8_t> out(64 * size + 4096);
    DnsEmitResult emitted = emit_dns_message(m, out);
    check(emitted.ok());
    DnsParseResult second = parse_dns_message({out.data(), emitted.length});
    check(second.ok());
    // A TXT record goes out with the one string kept, and so comes back whole.
    DnsMessage expected = m;
    for (auto* section : {&expected.answers, &expected.authority, &expected.additional})
        for (ResourceRecord& r : *section)
            if (auto* t = std::get_if<TextData>(&r.data)) t->partial = false;
    check(second.message == expected);

    std::vector<std::uint8_t> small(QUERY_BUFFER_SIZE);
    DnsEmitResult cut = emit_dns_message(m, small, EmitMode::cut);
    check(cut.ok() && cut.length <= small.size());
    DnsParseResult third = parse_dns_message({small.data(), cut.length});
    check(third.ok());
    check(third.message.tc == (m.tc || emitted.length > small.size()));
    for (std::size_t i = 0; i < third.message.questions.size(); ++i) check(third.message.questions[i] == m.questions[i]);
    for (std::size_t i = 0; i < third.message.answers.size(); ++i) check(third.message.answers[i] == expected.answers[i]);

    // Cut at whole RRsets: what is sent is a run of whole sets of each section.
    DnsEmitResult sets = emit_dns_message(m, small, EmitMode::cut_sets);
    check(sets.ok() && sets.length <= small.size());
    DnsParseResult fourth = parse_dns_message({small.data(), sets.length});
    check(fourth.ok());
    const std::vector<ResourceRecord>* sent[] = {&fourth.message.answers, &fourth.message.authority};
    const std::vector<ResourceRecord>* whole[] = {&expected.answers, &expected.authority};
    for (int s = 0; s < 2; ++s) {
        const std::size_t n = sent[s]->size();
        check(n <= whole[s]->size());
        for (std::size_t i = 0; i < n; ++i) check((*sent[s])[i] == (*whole[s])[i]);
        if (n > 0 && n < whole[s]->size()) check(!same_rrset((*whole[s])[n - 1], (*whole[s])[n]));
    }

    for (const auto* section : {&m.questions, &m.answers, &m.authority, &m.additional})
        for (const ResourceRecord& r : *section) check_file_line(r);
    return 0;
}
