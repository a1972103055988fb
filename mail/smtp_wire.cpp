/*
 * Parses SMTP reply lines and turns message text into its wire form. The encoder keeps two flags
 * between calls, so a CR LF pair or a leading dot split over two pieces comes out as if whole;
 * finish depends on the line-start flag left by the last piece.
 */
#include "mail/smtp_wire.h"

#include <cstring>

namespace quoll::mail {

int reply_code(std::string_view line) {
    int code = 0;
    for (char c : line) {
        if (c < '0' || c > '9') break;
        code = code * 10 + (c - '0');
        // Stops before a further digit could overflow int: 123456 gives 99999.
        if (code >= 100000) return 99999;
    }
    return code;
}

bool reply_continues(std::string_view line) { return line.size() >= 4 && line[3] == '-'; }

bool ehlo_offers(std::string_view line, std::string_view keyword) {
    if (line.size() < 4) return false;
    // Skips the code and its separator, so "250-SIZE 1000" is compared as "SIZE".
    std::string_view word = line.substr(4);
    word = word.substr(0, word.find(' '));
    if (word.size() != keyword.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char a = word[i];
        char b = keyword[i];
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
        if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
        if (a != b) return false;
    }
    return true;
}

std::size_t TextEncoder::encode(std::span<const char> text, char* out) {
    char* o = out;
    for (const char c : text) {
        if (after_cr_) {
            after_cr_ = false;
            // The second half of a CR LF: the line end went with the CR.
            if (c == '\n') continue;
        }
        if (c == '\r' || c == '\n') {
            *o++ = '\r';
            *o++ = '\n';
            line_start_ = true;
            after_cr_ = c == '\r';
            continue;
        }
        if (line_start_ && c == '.') *o++ = '.';
        *o++ = c;
        line_start_ = false;
    }
    return static_cast<std::size_t>(o - out);
}

// Leaves both flags as they are, so another message needs a fresh encoder.
std::size_t TextEncoder::finish(char* out) const {
    const char* end = line_start_ ? ".\r\n" : "\r\n.\r\n";
    const std::size_t n = std::strlen(end);
    std::memcpy(out, end, n);
    return n;
}

} // namespace quoll::mail
