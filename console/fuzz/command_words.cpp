// Quoted words, numbers and names from arbitrary bytes: the unescaped word
// never grows, never runs past the line's end, and the lookups never fail hard.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console/command.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quoll::console;
    std::vector<char> line(data, data + size);
    line.push_back('\0');
    std::size_t length = std::strlen(line.data());
    char* end = line.data() + length;

    char* next = quoted_word(line.data());
    if (next) {
        if (next < line.data() || next > end) std::abort();
        if (std::strlen(line.data()) > length) std::abort();
    }

    std::vector<char> text(data, data + size);
    text.push_back('\0');
    decimal_value(text.data());
    boolean_word(text.data());
    int code = param_code(text.data());
    if (code >= 0 && text[0] && !(text[0] >= '0' && text[0] <= '9') && !param_name(code)) std::abort();
    return 0;
}
