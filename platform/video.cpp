// The video buffer, its writer and the terminal renderer.
#include "platform/video.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quoll::platform {

// ---- Video buffer ----------------------------------------------------------------

Video::Video(int rows, int columns, std::uint8_t attribute)
    : rows_(std::max(rows, 1)), columns_(std::max(columns, 1)),
      cells_(static_cast<std::size_t>(rows_) * static_cast<std::size_t>(columns_), Cell{' ', attribute}),
      window_{0, 0, columns_ - 1, rows_ - 1}, normal_(attribute),
      dirty_(static_cast<std::size_t>(rows_), 1) {}

// Each edge is clamped against the one before it, so the window keeps at least one cell: on 80
// columns, left 90 and right 10 become 79 and 79. The cursor is clamped to the screen here, not to
// the new window; put_glyph() brings it inside when text is next written.
void Video::set_window(const TextWindow& w) {
    TextWindow c;
    c.left = std::clamp(w.left, 0, columns_ - 1);
    c.right = std::clamp(w.right, c.left, columns_ - 1);
    c.top = std::clamp(w.top, 0, rows_ - 1);
    c.bottom = std::clamp(w.bottom, c.top, rows_ - 1);
    window_ = c;
    set_cursor(row_, column_);
}

// The limits are the whole screen, so a caller may park the cursor outside the window. moved() is
// skipped when the clamped position equals the present one.
void Video::set_cursor(int row, int column) {
    row = std::clamp(row, 0, rows_ - 1);
    column = std::clamp(column, 0, columns_ - 1);
    if (row != row_ || column != column_) moved();
    row_ = row;
    column_ = column;
}

// Moves the window's rows up by one and blanks the bottom row with fill. Full-width rows lie back
// to back in cells_, so one memmove shifts them; a narrower window goes row by row from the top,
// so that a row is copied before it is overwritten. A one-row window is just blanked.
void Video::scroll_up(std::uint8_t fill) {
    const TextWindow& w = window_;
    const int width = w.right - w.left + 1;
    if (w.left == 0 && w.right == columns_ - 1) {
        Cell* top = &cells_[index(w.top, 0)];
        std::memmove(top, top + columns_, static_cast<std::size_t>(w.bottom - w.top) * static_cast<std::size_t>(columns_) * sizeof(Cell));
    } else {
        for (int r = w.top; r < w.bottom; ++r)
            std::memmove(&cells_[index(r, w.left)], &cells_[index(r + 1, w.left)], static_cast<std::size_t>(width) * sizeof(Cell));
    }
    std::fill_n(&cells_[index(w.bottom, w.left)], width, Cell{' ', fill});
    // The renderer scrolls the terminal the same way when only one
    // full-width region scrolled since it last looked.
    const bool full_width = w.left == 0 && w.right == columns_ - 1;
    // lines is 0 for no scroll, positive for a count over one region, and -1 once the scrolls
    // cannot be told as one. Two scrolls of rows 0-24 give 2; one of rows 5-10 after them gives
    // -1, which sticks until take_scroll() resets it.
    if (!full_width) scroll_.lines = -1;
    else if (scroll_.lines == 0) scroll_ = {w.top, w.bottom, 1};
    else if (scroll_.lines > 0 && scroll_.top == w.top && scroll_.bottom == w.bottom) ++scroll_.lines;
    else scroll_.lines = -1;
    changed(w.top, w.bottom);
}

// Reading uses the record up, so the same scroll is not replayed on the terminal by a later draw.
Video::Scroll Video::take_scroll() {
    Scroll s = scroll_;
    scroll_ = Scroll{};
    return s;
}

// Stores the byte as a glyph whatever its value; control codes are acted on in
// CellWriter::write(), before this call.
void Video::put_glyph(std::uint8_t ch, std::uint8_t attr) {
    // A cursor outside the window (the window changed under it) comes in first.
    if (row_ < window_.top || row_ > window_.bottom || column_ < window_.left || column_ > window_.right) {
        row_ = std::clamp(row_, window_.top, window_.bottom);
        column_ = std::clamp(column_, window_.left, window_.right);
    }
    Cell& c = cells_[index(row_, column_)];
    c.ch = ch;
    c.attr = attr;
    changed(row_, row_);
    // The wrap happens at once, not when the next glyph arrives. In a full 80x25 window, a glyph
    // at row 24, column 79 scrolls the window: it ends up on row 23 with the cursor at row 24,
    // column 0. The new row takes normal_, not the glyph's own attribute.
    if (column_ < window_.right) {
        ++column_;
        return;
    }
    column_ = window_.left;
    if (row_ < window_.bottom) ++row_;
    else scroll_up(normal_);
}

void Video::carriage_return() {
    if (column_ != window_.left) moved();
    column_ = window_.left;
}

// Goes to the left margin as well as down, so a lone '\n' begins a new line without a '\r'. On the
// bottom row the window scrolls and the cursor's row stays.
void Video::line_feed(std::uint8_t fill) {
    column_ = window_.left;
    if (row_ < window_.top) row_ = window_.top;
    if (row_ < window_.bottom) ++row_;
    else scroll_up(fill);
    moved();
}

// Moves without erasing, and stops at the left margin instead of climbing to the row above.
void Video::backspace() {
    if (column_ > window_.left) {
        --column_;
        moved();
    }
}

void Video::clear_to_end_of_line(std::uint8_t fill) {
    // Past the right edge the count below would be zero or negative, so there is nothing to clear.
    if (column_ > window_.right) return;
    std::fill_n(&cells_[index(row_, column_)], window_.right - column_ + 1, Cell{' ', fill});
    changed(row_, row_);
}

void Video::clear_window(std::uint8_t fill) {
    for (int r = window_.top; r <= window_.bottom; ++r)
        std::fill_n(&cells_[index(r, window_.left)], window_.right - window_.left + 1, Cell{' ', fill});
    row_ = window_.top;
    column_ = window_.left;
    scroll_ = Scroll{};
    // The clear has overwritten whatever was scrolled, so -1 stops the renderer from replaying
    // earlier or later scrolls before the next draw; it acts on positive counts alone.
    scroll_.lines = -1;
    changed(window_.top, window_.bottom);
}

// Works in screen coordinates and ignores both window and cursor. A start off the screen drops the
// whole text, even if its tail would reach a visible column; text too long for the row is cut, not
// wrapped. With 80 columns, ten characters at column 75 store five.
void Video::put_text(int row, int column, const char* text, std::size_t n, std::uint8_t attr) {
    if (row < 0 || row >= rows_ || column < 0 || column >= columns_) return;
    const std::size_t room = static_cast<std::size_t>(columns_ - column);
    n = std::min(n, room);
    Cell* c = &cells_[index(row, column)];
    for (std::size_t i = 0; i < n; ++i) c[i] = Cell{static_cast<std::uint8_t>(text[i]), attr};
    changed(row, row);
}

// Same clipping as put_text(): a start off the screen draws nothing, and count is cut at the right
// edge of the row.
void Video::fill(int row, int column, int count, std::uint8_t ch, std::uint8_t attr) {
    if (row < 0 || row >= rows_ || column < 0 || column >= columns_ || count <= 0) return;
    count = std::min(count, columns_ - column);
    std::fill_n(&cells_[index(row, column)], count, Cell{ch, attr});
    changed(row, row);
}

// Copies the raw cells, so out needs room for bytes() bytes, and restore() needs an image from a
// buffer of the same dimensions.
void Video::save(std::uint8_t* out) const { std::memcpy(out, cells_.data(), bytes()); }

void Video::restore(const std::uint8_t* in) {
    std::memcpy(cells_.data(), in, bytes());
    touch();
}

} // namespace quoll::platform

namespace quoll::platform {

// ---- Writer -------------------------------------------------------------------------

namespace {

// PC colour bits are blue 1, green 2, red 4; ANSI's are red 1, green 2, blue 4.
constexpr std::uint8_t swap_colour(unsigned c) {
    // Exchanges bits 0 and 2 and keeps bit 1: 1 becomes 4, and 6 becomes 3. Applying it twice
    // gives the first value back, so it serves both directions.
    return static_cast<std::uint8_t>(((c & 1) << 2) | (c & 2) | ((c & 4) >> 2));
}

} // namespace

// The escape state lives in the writer between bytes, so a sequence may be split across two calls.
void CellWriter::write(Video& v, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < n; ++i) write(v, p[i]);
}

void CellWriter::write(Video& v, std::uint8_t b) {
    // sequence_length_ is 0 in plain text, 1 after ESC, and 2 or more after ESC [. The parameter
    // limit of SEQUENCE_MAX - 1 keeps one slot free for the final 'm'.
    if (sequence_length_ > 0) {
        if (sequence_length_ == 1 && b == '[') {
            sequence_[sequence_length_++] = b;
            return;
        }
        if (sequence_length_ >= 2 && ((b >= '0' && b <= '9') || b == ';') && sequence_length_ < SEQUENCE_MAX - 1) {
            sequence_[sequence_length_++] = b;
            return;
        }
        if (sequence_length_ >= 2 && b == 'm') {
            sequence_[sequence_length_++] = b;
            apply_sequence(v);
            return;
        }
        // Not a colour sequence: what came so far is text, and so is this byte.
        flush_pending(v);
    }
    // A byte that broke off a sequence arrives here too, so it keeps its control meaning: in ESC
    // ESC [ the first ESC is shown as a glyph and the second opens a new sequence.
    switch (b) {
    case '\r': v.carriage_return(); return;
    case '\n': v.line_feed(base_); return;
    case '\b': v.backspace(); return;
    case '\t': {
        // Stops count from the window's left edge and at least one blank is written: offset 3
        // writes five, offset 8 writes eight. A wrap puts the offset at 0, which also ends the
        // loop.
        const int left = v.window().left;
        do v.put_glyph(' ', attr_);
        while ((v.cursor_column() - left) % 8 != 0);
        return;
    }
    case 7: v.ring_bell(); return;
    case 0x1b:
        sequence_[0] = b;
        sequence_length_ = 1;
        return;
    default: v.put_glyph(b, attr_); return;
    }
}

void CellWriter::flush_pending(Video& v) {
    // The length is cleared before the bytes go out, and they go straight to put_glyph(): through
    // write(), the stored ESC would start a sequence again.
    const int n = sequence_length_;
    sequence_length_ = 0;
    for (int i = 0; i < n; ++i) v.put_glyph(sequence_[i], attr_);
}

void CellWriter::apply_sequence(Video& v) {
    // ESC [ params m: every parameter must be 0, 1 or 30-37 (empty is 0).
    int values[SEQUENCE_MAX];
    int count = 0;
    int value = 0;
    int digits = 0;
    bool good = true;
    // Starts past ESC [ and includes the final 'm', which closes the last parameter as ';' closes
    // the others. ESC [ m therefore yields a single 0, and ESC [ 1 ; m yields 1 and 0. A parameter
    // of three digits is refused, even 001.
    for (int i = 2; i < sequence_length_; ++i) {
        const std::uint8_t c = sequence_[i];
        if (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
            if (++digits > 2) good = false;
            continue;
        }
        values[count++] = value;
        value = 0;
        digits = 0;
    }
    // Everything is checked before anything is applied, so ESC [ 1;44 m does not turn bright on;
    // the whole sequence is shown as text.
    for (int i = 0; i < count && good; ++i)
        good = values[i] == 0 || values[i] == 1 || (values[i] >= 30 && values[i] <= 37);
    if (!good) {
        flush_pending(v);
        return;
    }
    sequence_length_ = 0;
    // Parameters act from left to right. From 0x07, 1;31 sets bit 3 to give 0x0F, then replaces
    // the low three bits with 4 to give 0x0C. Colours leave the bright bit and the background
    // alone; 0 brings back all of base_.
    for (int i = 0; i < count; ++i) {
        if (values[i] == 0) attr_ = base_;
        else if (values[i] == 1) attr_ = static_cast<std::uint8_t>(attr_ | 8);
        else attr_ = static_cast<std::uint8_t>((attr_ & ~7) | swap_colour(static_cast<unsigned>(values[i] - 30)));
    }
}

// ---- Code page 437 -------------------------------------------------------------------

namespace {

constexpr std::uint16_t CP437[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640,
    0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8, 0x2191, 0x2193,
    0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    // 0x20-0x7E are ASCII (filled in below), 0x7F the house.
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

struct Utf8Table {
    // Every code here fits 16 bits and so takes at most three UTF-8 bytes; the zeroed fourth byte
    // ends the string.
    char text[256][4] = {};
    Utf8Table() {
        for (int i = 0; i < 256; ++i) {
            // The zeros in CP437 for printable ASCII are bypassed by using the index itself. Entry
            // 0x80 is 0x00C7 and becomes C3 87; entry 1 is 0x263A and becomes E2 98 BA.
            unsigned u = (i >= 0x20 && i < 0x7F) ? static_cast<unsigned>(i) : CP437[i];
            char* t = text[i];
            if (u < 0x80) {
                t[0] = static_cast<char>(u);
            } else if (u < 0x800) {
                t[0] = static_cast<char>(0xC0 | (u >> 6));
                t[1] = static_cast<char>(0x80 | (u & 0x3F));
            } else {
                t[0] = static_cast<char>(0xE0 | (u >> 12));
                t[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
                t[2] = static_cast<char>(0x80 | (u & 0x3F));
            }
        }
    }
};

const Utf8Table& utf8_table() {
    // Built on first use and kept until the program ends, so pointers from cp437_utf8() stay valid
    // that long.
    static const Utf8Table table;
    return table;
}

// Byte 0 counts as blank because glyph() shows it as a space in both output modes.
bool blank(const Cell& c) { return c.ch == ' ' || c.ch == 0; }

} // namespace

const char* cp437_utf8(std::uint8_t ch) { return utf8_table().text[ch]; }

// ---- Renderer ----------------------------------------------------------------------------

void TerminalRenderer::resize(int rows, int columns) {
    rows_ = std::max(rows, 0);
    columns_ = std::max(columns, 0);
    // Nothing is sent here; the next draw() clears the terminal and repaints it at the new size.
    clear_due_ = true;
}

void TerminalRenderer::move_to(int row, int column, std::string& out) {
    // A position of -1 means unknown; it fails the relative cases below and leads to an absolute
    // address. Those addresses count from 1, so row 4, column 9 is sent as ESC [ 5;10 H.
    if (row == at_row_ && column == at_column_) return;
    char text[24];
    if (row == at_row_ && column == 0) {
        out += '\r';
    } else if (at_row_ >= 0 && row == at_row_ + 1 && column == 0) {
        out += "\r\n";
    } else if (row == at_row_ && at_column_ >= 0 && column > at_column_) {
        const int n = column - at_column_;
        out.append(text, static_cast<std::size_t>(n == 1 ? std::snprintf(text, sizeof text, "\x1b[C")
                                                           : std::snprintf(text, sizeof text, "\x1b[%dC", n)));
    } else if (column == 0) {
        out.append(text, static_cast<std::size_t>(std::snprintf(text, sizeof text, "\x1b[%dH", row + 1)));
    } else {
        out.append(text, static_cast<std::size_t>(std::snprintf(text, sizeof text, "\x1b[%d;%dH", row + 1, column + 1)));
    }
    at_row_ = row;
    at_column_ = column;
}

void TerminalRenderer::set_colour(std::uint8_t attr, std::string& out) {
    if (colour_ == attr) return;
    // Bits 0-2 of attr are the foreground, bit 3 bright, bits 4-6 the background and bit 7 blink.
    // 0x1F gives foreground 97 and background 44.
    const unsigned fg = swap_colour(attr & 7u);
    const unsigned bg = swap_colour((attr >> 4) & 7u);
    const unsigned fg_code = (attr & 8) ? 90 + fg : 30 + fg;
    char text[24];
    int n;
    // A change of colour alone is said alone; losing bright or blink needs
    // the reset (a bright colour turns bold on in some terminals).
    if (colour_ >= 0 && (colour_ & 0x88) == (attr & 0x88)) {
        const bool fg_same = (colour_ & 0x07) == (attr & 0x07);
        const bool bg_same = (colour_ & 0x70) == (attr & 0x70);
        if (fg_same) n = std::snprintf(text, sizeof text, "\x1b[%um", 40 + bg);
        else if (bg_same) n = std::snprintf(text, sizeof text, "\x1b[%um", fg_code);
        else n = std::snprintf(text, sizeof text, "\x1b[%u;%um", fg_code, 40 + bg);
    } else {
        n = std::snprintf(text, sizeof text, "\x1b[0;%s%u;%um", (attr & 0x80) ? "5;" : "", fg_code, 40 + bg);
    }
    out.append(text, static_cast<std::size_t>(n));
    colour_ = attr;
}

void TerminalRenderer::glyph(std::uint8_t ch, std::string& out) {
    if (utf8_) {
        out += cp437_utf8(ch);
    } else {
        out += (ch >= 0x20 && ch < 0x7F) ? static_cast<char>(ch) : (ch == 0 ? ' ' : '?');
    }
    ++at_column_;
    // After the last column the terminal waits to wrap: place it anew.
    if (at_column_ >= columns_) at_row_ = at_column_ = -1;
}

void TerminalRenderer::scroll(const Video& v, const Video::Scroll& s, std::string& out) {
    (void)v;
    const int height = s.bottom - s.top + 1;
    // If the whole region has scrolled out there is nothing worth moving, and a region reaching
    // below the terminal cannot be set as it stands. shown_ stays as it was, and draw_row()
    // repaints the differences.
    if (s.bottom >= rows_ || s.lines >= height) return;
    char text[48];
    // Limits scrolling to the region, deletes lines at its top, then lifts the limit. Two lines
    // over rows 0-24 send ESC [ 1;25 r, ESC [ 1 H, ESC [ 2 M and ESC [ r.
    const int n = std::snprintf(text, sizeof text, "\x1b[%d;%dr\x1b[%dH\x1b[%dM\x1b[r", s.top + 1, s.bottom + 1,
                                s.top + 1, s.lines);
    out.append(text, static_cast<std::size_t>(n));
    // Lifting the limit sends the terminal's cursor home.
    at_row_ = 0;
    at_column_ = 0;
    const std::size_t width = static_cast<std::size_t>(video_columns_);
    std::uint32_t* base = shown_.data();
    // shown_ must follow the terminal, or later comparisons would be made against the wrong rows.
    // The rows opened at the bottom become UNKNOWN so that draw_row() writes them.
    for (int r = s.top; r + s.lines <= s.bottom; ++r)
        std::memcpy(base + static_cast<std::size_t>(r) * width, base + static_cast<std::size_t>(r + s.lines) * width,
                    width * sizeof(std::uint32_t));
    for (int r = s.bottom - s.lines + 1; r <= s.bottom; ++r)
        std::fill_n(base + static_cast<std::size_t>(r) * width, width, UNKNOWN);
}

// Compares the wanted cells with shown_ and sends the differences, updating shown_ as it goes.
// Rows of shown_ are video_columns_ apart, even when the terminal is narrower.
void TerminalRenderer::draw_row(const Video& v, int row, std::string& out) {
    const int width = std::min(v.columns(), columns_);
    if (width <= 0) return;
    const Cell* want = &v.at(row, 0);
    std::uint32_t* have = &shown_[static_cast<std::size_t>(row) * static_cast<std::size_t>(video_columns_)];
    int c = 0;
    while (c < width && have[c] == pack(want[c])) ++c;
    if (c == width) return;
    // Blanks of one colour up to the terminal's right edge go with one erase.
    int tail = width;
    // The erase runs to the terminal's edge, so it is ruled out when the terminal is wider than
    // the video. tail becomes the first column of the closing run of same-coloured blanks.
    if (v.columns() >= columns_ && blank(want[width - 1])) {
        const std::uint8_t a = want[width - 1].attr;
        tail = width - 1;
        while (tail > 0 && blank(want[tail - 1]) && want[tail - 1].attr == a) --tail;
    }
    for (; c < width; ++c) {
        // The erase costs three bytes, so three or fewer blanks are simply written. If the rest of
        // the row already matches, nothing is sent.
        if (c >= tail && width - c > 3) {
            int k = c;
            while (k < width && have[k] == pack(want[k])) ++k;
            if (k == width) break;
            move_to(row, c, out);
            // The colour goes first because the erase fills with the current background.
            set_colour(want[c].attr, out);
            out += "\x1b[K";
            for (k = c; k < width; ++k) have[k] = pack(want[k]);
            break;
        }
        if (have[c] == pack(want[c])) continue;
        // A short run of unchanged cells in the same colour is cheaper
        // written again than stepped over.
        if (at_row_ == row && at_column_ >= 0 && at_column_ < c && c - at_column_ <= 4) {
            bool same = true;
            for (int k = at_column_; k < c && same; ++k) same = want[k].attr == colour_;
            if (same)
                for (int k = at_column_; k < c; ++k) glyph(want[k].ch, out);
        }
        move_to(row, c, out);
        set_colour(want[c].attr, out);
        glyph(want[c].ch, out);
        have[c] = pack(want[c]);
    }
}

bool TerminalRenderer::draw(Video& v, std::string& out) {
    const std::size_t start = out.size();
    // Taken even when the screen is about to be cleared, so that an old scroll is not applied to
    // the new picture later.
    const Video::Scroll s = v.take_scroll();
    if (video_columns_ != v.columns() ||
        shown_.size() != static_cast<std::size_t>(rows_) * static_cast<std::size_t>(v.columns()))
        clear_due_ = true;
    if (clear_due_) {
        video_columns_ = v.columns();
        shown_.assign(static_cast<std::size_t>(rows_) * static_cast<std::size_t>(video_columns_), UNKNOWN);
        // Colours are reset before the erase so that the screen is not cleared in the last
        // background used. colour_ becomes -1 because the terminal's default matches no known
        // attribute.
        out += "\x1b[0m\x1b[H\x1b[2J";
        colour_ = -1;
        at_row_ = 0;
        at_column_ = 0;
        clear_due_ = false;
        seen_version_ = 0;
    } else if (s.lines > 0) {
        // Must come before the rows are compared: once shown_ has shifted, most scrolled rows
        // already match and cost nothing.
        scroll(v, s, out);
    }
    if (v.version() != seen_version_) {
        // Rows the video has not touched since the last draw are as shown,
        // unless the terminal's picture was forgotten.
        const bool all = seen_version_ == 0;
        const int rows = std::min(v.rows(), rows_);
        for (int r = 0; r < rows; ++r)
            if (all || v.row_changed(r)) draw_row(v, r, out);
        v.rows_drawn();
        seen_version_ = v.version();
    }
    // Several rings between two draws sound as one.
    if (v.bells() != seen_bells_) {
        out += '\a';
        seen_bells_ = v.bells();
    }
    // Comes last because drawing rows leaves the cursor wherever the final glyph went. If it is
    // already in place nothing is added, and an idle draw() returns false.
    if (rows_ > 0 && columns_ > 0) {
        const int r = std::min(v.cursor_row(), rows_ - 1);
        const int c = std::min(v.cursor_column(), columns_ - 1);
        move_to(r, c, out);
    }
    return out.size() != start;
}

} // namespace quoll::platform
