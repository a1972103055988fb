// The SMTP client's wire forms, pure: reply lines and the message text as
// it goes out.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace quoll::mail {

// The leading decimal number of a reply line; 0 when it has none (kept
// below 100000, however many digits come).
int reply_code(std::string_view line);
// Whether a reply goes on after this line: its fourth character is '-'.
bool reply_continues(std::string_view line);
// Whether a line of an EHLO reply offers the keyword ("250-PIPELINING";
// case ignored, parameters after a blank allowed).
bool ehlo_offers(std::string_view line, std::string_view keyword);

// Message text to its wire form. CR LF, a bare CR and a bare LF each end a
// line, which leaves as CR LF: nothing but CR LF ends a line on the wire
// (RFC 5321 2.3.8), so no bare CR can smuggle a line end past the peer.
// A line that starts with '.' gets one more (RFC 5321 4.5.2).
class TextEncoder {
public:
    // The most bytes encode writes for n bytes of text.
    static constexpr std::size_t room(std::size_t n) { return 2 * n; }
    // Bytes of the text, in order, piece by piece; writes their wire form
    // to out (room(text.size()) bytes) and returns its length.
    std::size_t encode(std::span<const char> text, char* out);
    // The end of the text: ".\r\n", after a line end when the text did not
    // end its last line. At most FINISH_ROOM bytes.
    static constexpr std::size_t FINISH_ROOM = 5;
    std::size_t finish(char* out) const;
    bool line_start() const { return line_start_; }

private:
    bool line_start_ = true;
    bool after_cr_ = false;
};

} // namespace quoll::mail
