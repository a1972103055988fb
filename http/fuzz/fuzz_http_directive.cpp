// A document from arbitrary bytes, cut into pieces as the include processor
// reads it; every directive found is read. Nothing may point outside its
// piece, and the plain text and the directives cover the piece in order.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/http_include.h"

namespace {

using namespace quoll::http;

bool within(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        std::size_t n = input.find('\n');
        n = n == std::string_view::npos ? input.size() : n + 1;
        if (n > LINE_SIZE - 1) n = LINE_SIZE - 1;
        const std::string_view piece = input.substr(0, n);
        input.remove_prefix(n);
        for (std::size_t at = 0; at < piece.size();) {
            DirectiveSpan span = next_directive(piece, at);
            if (span.text_end < at || span.resume <= at || span.resume > piece.size()) std::abort();
            if (!span.found) {
                if (span.text_end != piece.size()) std::abort();
            } else {
                if (piece.substr(span.text_end, DIRECTIVE_OPEN.size()) != DIRECTIVE_OPEN) std::abort();
                if (span.text.data() != piece.data() + span.text_end + DIRECTIVE_OPEN.size()) std::abort();
                Directive d = parse_directive(span.text);
                for (std::string_view part : {d.name, d.query, d.command, d.arguments})
                    if (!within(part, span.text)) std::abort();
                if (d.kind == Directive::COUNT && d.mode != 'd' && d.mode != 'i' && d.mode != 's') std::abort();
                variable_named(d.name);
                plain_counter_name(d.name);
            }
            at = span.resume;
        }
    }
    return 0;
}
