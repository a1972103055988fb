// The tty screen: the cell writer that acts on nothing but line control and
// colours, the renderer checked against a model terminal, and the key decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/key_decoder.h"
#include "platform/video.h"

namespace quoll::platform {
namespace {

// Trailing blanks are trimmed, so an untouched row reads as "" and a space written at the end of a
// row can't be told from one never written.
std::string row_text(const Video& v, int row) {
    std::string s;
    for (int c = 0; c < v.columns(); ++c) s += static_cast<char>(v.at(row, c).ch);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// ---- Writer -----------------------------------------------------------------------

TEST(CellWriter, ActsOnLineControlAndColoursOnly) {
    struct Case {
        const char* name;
        std::string input;
        std::string row0;
        std::string row1;
        int bells;
    };
    // Kept apart from the text that follows because a hex escape takes in every hex digit after
    // it: "\x1bc" would be read as one number, not as Esc and the letter c. The literals split as
    // "\x1b" "c" have the same reason.
    const std::string esc = "\x1b";
    // Sequences the writer does not act on must appear cell by cell, the Esc included. The
    // overlong case is 17 bytes: Esc, the bracket, seven "0;" pairs and the m. The colour test
    // below has the matching one of 16 bytes, which is still obeyed.
    const Case cases[] = {
        {"carriage return", "ab\rc", "cb", "", 0},
        {"line feed starts a new line", "ab\ncd", "ab", "cd", 0},
        {"backspace moves back without erasing", "abc\b\bX", "aXc", "", 0},
        {"backspace stops at the left edge", "\b\bab", "ab", "", 0},
        {"tab to the next multiple of eight", "a\tb", "a       b", "", 0},
        {"bell rings, shows nothing", "a\ab", "ab", "", 1},
        {"erase display is text", esc + "[2Jx", "\x1b[2Jx", "", 0},
        {"cursor move is text", esc + "[10;10Hx", "\x1b[10;10Hx", "", 0},
        {"title is text, its bell rings", esc + "]0;title\a", "\x1b]0;title", "", 1},
        {"reset is text", esc + "c", "\x1b" "c", "", 0},
        {"device control string is text", esc + "Pq#0" + esc + "\\", "\x1bPq#0\x1b\\", "", 0},
        {"256 colours are text", esc + "[38;5;1mx", "\x1b[38;5;1mx", "", 0},
        {"blink is text", esc + "[5mx", "\x1b[5mx", "", 0},
        {"sequence longer than 16 bytes is text", esc + "[0;0;0;0;0;0;0;m", "\x1b[0;0;0;0;0;0;0;m", "", 0},
        {"high bytes are glyphs", "\xb0\xdb\xff", "\xb0\xdb\xff", "", 0},
        {"control bytes are glyphs", std::string("\x01\x0e\x1a", 3), "\x01\x0e\x1a", "", 0},
    };
    for (const Case& c : cases) {
        Video v(5, 20, 0x07);
        CellWriter w(0x07);
        w.write(v, c.input.data(), c.input.size());
        w.flush_pending(v);
        EXPECT_EQ(row_text(v, 0), c.row0) << c.name;
        EXPECT_EQ(row_text(v, 1), c.row1) << c.name;
        EXPECT_EQ(static_cast<int>(v.bells()), c.bells) << c.name;
        // The attribute of the whole row is checked, so a sequence shown as text must not have
        // coloured the cells after it either.
        for (int col = 0; col < 20; ++col) EXPECT_EQ(v.at(0, col).attr, 0x07) << c.name << " column " << col;
    }
}

TEST(CellWriter, ColourSequences) {
    // An attribute holds the foreground in its low four bits, 8 being the bright bit, and the
    // background in the bits above. For "33;1", ANSI yellow 3 becomes PC 6, bold adds 8, and over
    // the blue background of 0x17 that gives 0x1E.
    struct Case {
        const char* input;
        std::uint8_t attr; // of the "x" written after it
    };
    // On white on blue: ANSI red is PC red (4), ANSI blue PC blue (1).
    const Case cases[] = {
        {"\x1b[31m", 0x14},
        {"\x1b[34m", 0x11},
        {"\x1b[36m", 0x13},
        {"\x1b[33;1m", 0x1E},
        {"\x1b[1;32m", 0x1A},
        {"\x1b[1m", 0x1F},
        {"\x1b[31m\x1b[0m", 0x17}, // back to the base, not to white on black
        {"\x1b[m", 0x17},          // an empty parameter is 0
        {"\x1b[0;0;0;0;01;31m", 0x1C}, // 16 bytes exactly
    };
    for (const Case& c : cases) {
        Video v(3, 10, 0x17);
        CellWriter w(0x17);
        // A colour sequence fills no cell itself, so the x must land in column 0, where its
        // attribute shows the colour in force.
        const std::string text = std::string(c.input) + "x";
        w.write(v, text.data(), text.size());
        EXPECT_EQ(row_text(v, 0), "x") << c.input;
        EXPECT_EQ(v.at(0, 0).attr, c.attr) << c.input;
    }
}

TEST(CellWriter, SequenceCutBetweenWritesIsJoined) {
    Video v(3, 10, 0x07);
    CellWriter w(0x07);
    // One byte per write makes the writer carry its unfinished sequence over five calls before the
    // R is shown.
    for (const char* piece : {"\x1b", "[", "3", "1", "m", "R"}) w.write(v, piece, 1);
    EXPECT_EQ(row_text(v, 0), "R");
    EXPECT_EQ(v.at(0, 0).attr, 0x04);
    // A reset shows what was cut as text and goes back to the base colour.
    w.write(v, "\x1b[3", 3);
    // The red set above is still in force here, so 0x07 on the N proves that the reset dropped it.
    // The three cut bytes take columns 1 to 3, which puts the N in column 4.
    w.reset(v);
    w.write(v, "N", 1);
    EXPECT_EQ(row_text(v, 0), "R\x1b[3N");
    EXPECT_EQ(v.at(0, 4).attr, 0x07);
}

TEST(CellWriter, ScrollsOnlyTheWindow) {
    Video v(5, 10, 0x07);
    v.put_text(0, 0, "status", 6, 0x5F);
    // The window covers columns 0 to 9 and rows 1 to 4, both ends included. Six lines in four rows
    // push l1 and l2 out at the top, while row 0 lies outside and must keep its text.
    v.set_window(TextWindow{0, 1, 9, 4});
    CellWriter w(0x07);
    const std::string text = "l1\nl2\nl3\nl4\nl5\nl6";
    // There is no newline after l6, so the cursor rests just behind it in the last row, at column
    // 2.
    w.write(v, text.data(), text.size());
    EXPECT_EQ(row_text(v, 0), "status");
    EXPECT_EQ(row_text(v, 1), "l3");
    EXPECT_EQ(row_text(v, 4), "l6");
    EXPECT_EQ(v.cursor_row(), 4);
    EXPECT_EQ(v.cursor_column(), 2);
    // Text at the window's right edge wraps to the next line.
    w.write(v, "\r0123456789ab", 13);
    EXPECT_EQ(row_text(v, 3), "0123456789");
    EXPECT_EQ(row_text(v, 4), "ab");
}

// ---- Renderer -----------------------------------------------------------------------

// A model of the terminal, knowing just what the renderer may send: cursor
// moves, erase to the line's end, the scroll region with line deletion,
// colours and UTF-8 glyphs. It fails on anything else.
struct ModelTerminal {
    int rows;
    int columns;
    // One string per cell, row after row, because a glyph can take several UTF-8 bytes. The colour
    // vector runs parallel to it and holds the value of sgr when the cell was last written or
    // erased.
    std::vector<std::string> glyph;
    std::vector<std::string> colour;
    int row = 0;
    int column = 0;
    // The scroll region runs from top to bottom with both rows included; at the start it is the
    // whole screen.
    int top = 0;
    int bottom;
    std::string sgr = "0";
    // Set when a glyph lands in the last column. The cursor stays on that column and moves to the
    // next row only when another glyph comes; a return, a line feed or any CSI cancels the wrap.
    bool pending_wrap = false;
    std::string failure;

    ModelTerminal(int r, int c)
        : rows(r), columns(c), glyph(static_cast<std::size_t>(r * c), " "), colour(static_cast<std::size_t>(r * c), "0"),
          bottom(r - 1) {}

    std::string& g(int r, int c) { return glyph[static_cast<std::size_t>(r * columns + c)]; }
    std::string& a(int r, int c) { return colour[static_cast<std::size_t>(r * columns + c)]; }

    // No parser state is kept between calls, so each call must be given whole sequences and whole
    // glyphs. A CSI without its final byte counts as a failure, not as something to be continued.
    void feed(const std::string& bytes) {
        std::size_t i = 0;
        while (i < bytes.size() && failure.empty()) {
            const unsigned char b = static_cast<unsigned char>(bytes[i]);
            if (b == 0x1b) {
                if (i + 1 >= bytes.size() || bytes[i + 1] != '[') {
                    failure = "escape that is not CSI";
                    return;
                }
                std::size_t j = i + 2;
                std::string params;
                while (j < bytes.size() && (std::isdigit(static_cast<unsigned char>(bytes[j])) || bytes[j] == ';' || bytes[j] == '?'))
                    params += bytes[j++];
                if (j >= bytes.size()) {
                    failure = "cut CSI";
                    return;
                }
                csi(params, bytes[j]);
                i = j + 1;
            } else if (b == '\r') {
                column = 0;
                pending_wrap = false;
                ++i;
            } else if (b == '\n') {
                // A line feed keeps the column. On the region's last row it scrolls the region
                // instead of moving the cursor; below the region it stops at the last row of the
                // screen.
                if (row == bottom) delete_lines(top, 1);
                else if (row < rows - 1) ++row;
                pending_wrap = false;
                ++i;
            } else if (b == 7) {
                ++i;
            } else if (b < 0x20) {
                failure = "control byte sent";
                return;
            } else {
                // The lead byte gives the length of the glyph: 0xC3 starts two bytes, 0xE2 three.
                // The whole glyph goes into one cell.
                std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
                put(bytes.substr(i, n));
                i += n;
            }
        }
    }

    void put(const std::string& text) {
        // The wrap put off by the glyph in the last column happens now. With 80 columns, the 80th
        // glyph leaves the cursor on column 79 and the 81st goes to column 0 of the next row,
        // scrolling the region if the cursor was on its last row.
        if (pending_wrap) {
            column = 0;
            if (row == bottom) delete_lines(top, 1);
            else if (row < rows - 1) ++row;
            pending_wrap = false;
        }
        g(row, column) = text;
        a(row, column) = sgr;
        if (column == columns - 1) pending_wrap = true;
        else ++column;
    }

    // Rows from at down to the region's bottom move up by n, and the rows freed there become blank
    // in the current colour. Going downwards reads each source row before it is overwritten. With
    // bottom 24 and n 1, row 24 is copied to row 23 and then blanked.
    void delete_lines(int at, int n) {
        for (int r = at; r <= bottom; ++r)
            for (int c = 0; c < columns; ++c) {
                if (r + n <= bottom) {
                    g(r, c) = g(r + n, c);
                    a(r, c) = a(r + n, c);
                } else {
                    g(r, c) = " ";
                    a(r, c) = sgr;
                }
            }
    }

    std::vector<int> numbers(const std::string& params) {
        std::vector<int> v;
        std::string cur;
        // The added semicolon closes the last number. An empty parameter counts as 0, so "" gives
        // one 0 and "1;;5" gives 1, 0, 5.
        for (char ch : params + ";") {
            if (ch == ';') {
                v.push_back(cur.empty() ? 0 : std::stoi(cur));
                cur.clear();
            } else if (ch != '?') {
                cur += ch;
            }
        }
        return v;
    }

    void csi(const std::string& params, char final_byte) {
        std::vector<int> p = numbers(params);
        // A parameter that is absent or 0 takes the default d, so a bare "H" means row 1, column
        // 1.
        auto at = [&](std::size_t k, int d) { return k < p.size() && p[k] != 0 ? p[k] : d; };
        pending_wrap = false;
        switch (final_byte) {
        case 'H':
            row = std::min(at(0, 1), rows) - 1;
            column = std::min(at(1, 1), columns) - 1;
            break;
        case 'C': column = std::min(column + at(0, 1), columns - 1); break;
        case 'K':
            // Erasing starts at the cursor's own cell. After a glyph in the last column the cursor
            // is still on that column, so an erase sent then would wipe the glyph just drawn.
            for (int c = column; c < columns; ++c) {
                g(row, c) = " ";
                a(row, c) = sgr;
            }
            break;
        case 'J':
            if (params != "2") failure = "erase other than the whole screen";
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < columns; ++c) {
                    g(r, c) = " ";
                    a(r, c) = sgr;
                }
            break;
        case 'r':
            // "3;25" gives rows 2 to 24, and no parameters give the whole screen back. Either way
            // the cursor goes to the top left corner, so the renderer has to place it again after
            // setting a region.
            top = params.empty() ? 0 : at(0, 1) - 1;
            bottom = params.empty() ? rows - 1 : at(1, rows) - 1;
            row = column = 0;
            break;
        case 'M':
            if (row < top || row > bottom) failure = "line deletion outside the region";
            delete_lines(row, at(0, 1));
            break;
        case 'm': apply_sgr(p); break;
        default: failure = std::string("unexpected CSI ") + final_byte;
        }
    }

    // Colours kept as "fg,bg,blink" strings (0 = reset to default).
    int fg = -1, bg = -1;
    bool blink = false;
    // Parameters apply from left to right, so a 0 clears only what came before it. Bold is not
    // among the codes accepted: bright colours have to come as 90 to 97.
    void apply_sgr(const std::vector<int>& p) {
        for (int x : p) {
            if (x == 0) {
                fg = bg = -1;
                blink = false;
            } else if (x == 5) {
                blink = true;
            } else if ((x >= 30 && x <= 37) || (x >= 90 && x <= 97)) {
                fg = x;
            } else if (x >= 40 && x <= 47) {
                bg = x;
            } else {
                failure = "unexpected SGR " + std::to_string(x);
            }
        }
        // After a reset this gives "-1,-1", and a cell never written still holds "0". Neither can
        // equal a string from expected_colour, so a visible glyph passes only if both its colours
        // were set explicitly.
        sgr = std::to_string(fg) + "," + std::to_string(bg) + (blink ? ",5" : "");
    }
};

// PC colours have blue in bit 0 and red in bit 2, ANSI the other way round, so those two bits
// change places. Attribute 0x1E gives "93,44": 6 becomes 3 with the bright base 90, and 1 becomes
// 4 on base 40. Bit 7 is blink and adds ",5".
std::string expected_colour(std::uint8_t attr) {
    auto ansi = [](unsigned c) { return ((c & 1) << 2) | (c & 2) | ((c & 4) >> 2); };
    const int fg = static_cast<int>((attr & 8) ? 90 + ansi(attr & 7) : 30 + ansi(attr & 7));
    const int bg = static_cast<int>(40 + ansi((attr >> 4) & 7));
    return std::to_string(fg) + "," + std::to_string(bg) + ((attr & 0x80) ? ",5" : "");
}

// Only the area that screen and terminal share is compared. On a smaller terminal the cursor is
// expected at the nearest edge when its real place is out of view.
void expect_same(const Video& v, ModelTerminal& t, const std::string& when) {
    ASSERT_TRUE(t.failure.empty()) << when << ": " << t.failure;
    for (int r = 0; r < std::min(v.rows(), t.rows); ++r)
        for (int c = 0; c < std::min(v.columns(), t.columns); ++c) {
            ASSERT_EQ(t.g(r, c), cp437_utf8(v.at(r, c).ch)) << when << " at " << r << "," << c;
            // For a space or a zero character only the glyph is compared, not the colour of the
            // cell.
            const bool is_blank = v.at(r, c).ch == ' ' || v.at(r, c).ch == 0;
            if (!is_blank) {
                ASSERT_EQ(t.a(r, c), expected_colour(v.at(r, c).attr)) << when << " at " << r << "," << c;
            }
        }
    ASSERT_EQ(t.row, std::min(v.cursor_row(), t.rows - 1)) << when;
    ASSERT_EQ(t.column, std::min(v.cursor_column(), t.columns - 1)) << when;
}

TEST(TerminalRenderer, DrawsWhatTheVideoHoldsThroughEveryKindOfChange) {
    // The fixed seed makes each run repeat the same steps, so the step number in a failure message
    // leads back to the same state.
    std::mt19937 random(12345);
    // The terminal is in turn as large as the screen, smaller and larger in both directions.
    for (const auto& [term_rows, term_columns] : std::vector<std::pair<int, int>>{{25, 80}, {20, 60}, {30, 100}}) {
        Video v(25, 80, 0x07);
        v.set_window(TextWindow{0, 2, 79, 24});
        CellWriter w(0x07);
        // Renderer and model both live through all 400 steps, so each draw builds on what earlier
        // ones left on the terminal, and an error in an update shows at the step that made it.
        TerminalRenderer r;
        r.resize(term_rows, term_columns);
        ModelTerminal t(term_rows, term_columns);
        // Starts as zero bytes. A restore can come before the first save, which is one reason why
        // expect_same treats a zero character as blank.
        std::vector<std::uint8_t> saved(v.bytes());
        for (int step = 0; step < 400; ++step) {
            switch (random() % 8) {
            case 0:
            case 1: {
                std::string line;
                const int n = static_cast<int>(random() % 100);
                // Characters run from 32 to 255, so no control byte gets in by chance. Up to 99 of
                // them also cover lines that wrap at column 80.
                for (int i = 0; i < n; ++i) line += static_cast<char>(32 + random() % 224);
                line += "\n";
                w.write(v, line.data(), line.size());
                break;
            }
            case 2: {
                const char* colours[] = {"\x1b[31m", "\x1b[1;34m", "\x1b[0m", "\x1b[1m"};
                const char* c = colours[random() % 4];
                // The writer keeps this colour, so it also applies to text written in later steps
                // until another colour sequence changes it.
                w.write(v, c, std::strlen(c));
                w.write(v, "coloured", 8);
                break;
            }
            case 3: {
                char text[64];
                const int n = std::snprintf(text, sizeof text, "%02d:%02d status %u", step % 24, step % 60, step);
                // Odd steps add the blink bit, turning 0x5F into 0xDF, so the status row can
                // change in colour as well as in text. Row 0 is above the window, so scrolling
                // must leave it alone.
                v.put_text(0, 0, text, static_cast<std::size_t>(n), static_cast<std::uint8_t>(0x5F | (step & 1 ? 0x80 : 0)));
                break;
            }
            case 4:
                for (int i = 0; i < static_cast<int>(random() % 60); ++i) w.write(v, "scroll\n", 7);
                break;
            case 5:
                // Saving on odd steps and restoring on even ones brings back an older screen, with
                // many cells changed at once.
                if (step % 2) v.save(saved.data());
                else v.restore(saved.data());
                break;
            case 6: w.write(v, "\b\b \b\t", 5); break;
            case 7:
                if (random() % 4 == 0) v.clear_window(0x07);
                else v.clear_to_end_of_line(0x07);
                break;
            }
            std::string out;
            r.draw(v, out);
            t.feed(out);
            expect_same(v, t, "step " + std::to_string(step));
            // The ASSERT macros in expect_same return only from that helper. Without this check
            // the loop would go on and report the same fault at every later step.
            if (HasFatalFailure()) return;
        }
    }
}

TEST(TerminalRenderer, SendsOnlyWhatChanged) {
    Video v(25, 80, 0x07);
    v.set_window(TextWindow{0, 2, 79, 24});
    CellWriter w(0x07);
    v.set_cursor(2, 0);
    TerminalRenderer r;
    r.resize(25, 80);
    std::string out;
    // The first draw brings the terminal in line with the screen; its bytes are thrown away so
    // that the next draw can be judged alone.
    r.draw(v, out);
    out.clear();
    EXPECT_FALSE(r.draw(v, out)) << "nothing changed, nothing sent";
    // A typed key at the cursor is the key's byte and nothing else.
    w.write(v, "a", 1);
    ASSERT_TRUE(r.draw(v, out));
    // An exact match: no cursor move and no colour sequence may come with the byte, as the cursor
    // already stands there and the colour has not changed.
    EXPECT_EQ(out, "a");
    // A line scrolled in costs the terminal's own scroll and the new text.
    out.clear();
    w.set_base(0x07);
    // Each line is 73 characters and a newline, short enough not to wrap at column 80. Thirty of
    // them overfill the 23 rows of the window, so the single line written later is sure to scroll.
    for (int i = 0; i < 30; ++i) w.write(v, "0123456789012345678901234567890123456789012345678901234567890123456789012\n", 74);
    r.draw(v, out);
    const std::size_t first = out.size();
    out.clear();
    w.write(v, "0123456789012345678901234567890123456789012345678901234567890123456789012\n", 74);
    r.draw(v, out);
    // The text itself takes 73 bytes, which leaves at most 36 for scrolling, cursor moves and
    // colours. Repainting the window's rows would go far beyond that.
    EXPECT_LT(out.size(), 110u) << "one scrolled line: " << out.size() << " bytes";
    // The limit allows 90 bytes for each of the 25 rows, for all thirty lines drawn in one go.
    EXPECT_LT(first, 25u * 90u);
}

TEST(TerminalRenderer, CodePageGlyphs) {
    EXPECT_STREQ(cp437_utf8('A'), "A");
    // Control codes have pictures of their own in this code page. An Esc held in a cell therefore
    // reaches the terminal as an arrow, not as the start of a sequence.
    EXPECT_STREQ(cp437_utf8(0x1b), "\u2190");
    EXPECT_STREQ(cp437_utf8(0x01), "\u263a");
    EXPECT_STREQ(cp437_utf8(0xB0), "\u2591");
    EXPECT_STREQ(cp437_utf8(0xC9), "\u2554");
    EXPECT_STREQ(cp437_utf8(0xE1), "\u00df");
    // 0xFF becomes a no-break space, which is a different string from the plain space, so the
    // model terminal can tell the two apart.
    EXPECT_STREQ(cp437_utf8(0xFF), "\u00a0");
    EXPECT_STREQ(cp437_utf8(0x7F), "\u2302");
}

// ---- Key decoder --------------------------------------------------------------------------

std::string decode(const std::string& bytes) {
    KeyDecoder d;
    std::string out;
    d.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), 0, out);
    // Ends the wait for more bytes: an Esc still held comes out as a key, and a sequence still
    // unfinished is dropped.
    d.idle(KeyDecoder::CUT_SEQUENCE_NS, out);
    return out;
}

// Keys without a character arrive as a zero byte and a scan code. The length 1 is needed because a
// string built from "\0" alone would be empty.
std::string key(int scan) { return std::string("\0", 1) + static_cast<char>(scan); }

TEST(KeyDecoder, TerminalSequencesBecomeScanCodes) {
    struct Case {
        const char* terminal;
        std::string bytes;
        std::string keys;
    };
    // The modifier parameter is 1 plus shift 1, alt 2 and ctrl 4, so 6 is ctrl with shift. F1 to
    // F10 count up from 59 plain, 84 with shift, 94 with ctrl and 104 with alt: ctrl-F7 is 94 + 6
    // = 100. F11 and F12 lie apart, in pairs from 133, 135, 137 and 139.
    const Case cases[] = {
        {"plain", "ab\r", "ab\r"},
        {"typed NUL", std::string("\0", 1), key(3)},
        {"up", "\x1b[A", key(72)},
        {"down SS3", "\x1bOB", key(80)},
        {"ctrl-right", "\x1b[1;5C", key(77)},
        {"home", "\x1b[H", key(71)},
        {"home vt", "\x1b[1~", key(71)},
        {"end rxvt", "\x1b[8~", key(79)},
        {"ctrl-home", "\x1b[1;5H", key(119)},
        {"ctrl-end", "\x1b[1;5F", key(117)},
        {"ctrl-pgup", "\x1b[5;5~", key(132)},
        {"ctrl-pgdn", "\x1b[6;5~", key(118)},
        {"pgup", "\x1b[5~", key(73)},
        {"pgdn", "\x1b[6~", key(81)},
        {"ins", "\x1b[2~", key(82)},
        {"del", "\x1b[3~", key(83)},
        {"shift-tab", "\x1b[Z", key(15)},
        {"F1", "\x1bOP", key(59)},
        {"F4", "\x1bOS", key(62)},
        {"F5", "\x1b[15~", key(63)},
        {"F10", "\x1b[21~", key(68)},
        {"F11", "\x1b[23~", key(133)},
        {"F12", "\x1b[24~", key(134)},
        {"shift-F1", "\x1b[1;2P", key(84)},
        {"shift-F1 old xterm", "\x1bO2P", key(84)},
        {"ctrl-F2", "\x1b[1;5Q", key(95)},
        {"alt-F3", "\x1b[1;3R", key(106)},
        {"shift-F10", "\x1b[21;2~", key(93)},
        {"ctrl-F7", "\x1b[18;5~", key(100)},
        {"alt-F10", "\x1b[21;3~", key(113)},
        {"shift-F11", "\x1b[23;2~", key(135)},
        {"shift-F12", "\x1b[24;2~", key(136)},
        {"ctrl-F11", "\x1b[23;5~", key(137)},
        {"ctrl-F12", "\x1b[24;5~", key(138)},
        {"alt-F11", "\x1b[23;3~", key(139)},
        {"alt-F12", "\x1b[24;3~", key(140)},
        {"ctrl-shift-F1 is ctrl", "\x1b[1;6P", key(94)},
        {"linux console F1", "\x1b[[A", key(59)},
        {"linux console F5", "\x1b[[E", key(63)},
        {"rxvt F1", "\x1b[11~", key(59)},
        {"rxvt ctrl-F1", "\x1b[11^", key(94)},
        {"rxvt shift-F11", "\x1b[23$", key(135)},
        {"unknown is dropped", "a\x1b[99~b", "ab"},
        {"a reply is dropped", "\x1b[?1;2cx", "x"},
        {"paste marks are dropped", "\x1b[200~hi\x1b[201~", "hi"},
        {"Esc then a key", "\x1b" "x", "\x1bx"},
        {"two Escs", "\x1b\x1b[A", "\x1b" + key(72)},
        {"sequence cut by a control byte", "\x1b[1\x03", "\x03"},
        {"overlong sequence is dropped whole", "\x1b[" + std::string(100, '1') + "Az", "z"},
        {"high bytes", "\xe9\xff", "\xe9\xff"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode(c.bytes), c.keys) << c.terminal;
}

TEST(KeyDecoder, CutSequencesAndTheLoneEscape) {
    KeyDecoder d;
    std::string out;
    // A sequence cut between reads is joined.
    d.feed(reinterpret_cast<const std::uint8_t*>("\x1b["), 2, 0, out);
    EXPECT_TRUE(d.pending());
    // With the bracket already read this is no longer a lone Esc, so the short wait must not end
    // it. The output is not cleared before the check below, so anything typed too early would show
    // there.
    d.idle(KeyDecoder::LONE_ESCAPE_NS, out);
    d.feed(reinterpret_cast<const std::uint8_t*>("1;2"), 3, 1000, out);
    d.feed(reinterpret_cast<const std::uint8_t*>("P"), 1, 2000, out);
    EXPECT_EQ(out, key(84));
    // A lone Esc is 27 once it has waited.
    out.clear();
    // The clock starts at ten seconds, not zero, so the wait has to be counted from the arrival of
    // the Esc. Half the wait must give nothing, and exactly the full wait is enough.
    d.feed(reinterpret_cast<const std::uint8_t*>("\x1b"), 1, 10'000'000'000, out);
    d.idle(10'000'000'000 + KeyDecoder::LONE_ESCAPE_NS / 2, out);
    EXPECT_EQ(out, "");
    d.idle(10'000'000'000 + KeyDecoder::LONE_ESCAPE_NS, out);
    EXPECT_EQ(out, "\x1b");
    // A cut sequence that never ends is dropped, never typed.
    out.clear();
    d.feed(reinterpret_cast<const std::uint8_t*>("\x1b[1;"), 4, 20'000'000'000, out);
    d.idle(20'000'000'000 + KeyDecoder::CUT_SEQUENCE_NS, out);
    // Since the cut sequence is gone, these bytes are ordinary keys. Had it still been open, the 5
    // would have been taken as its next parameter and not typed.
    d.feed(reinterpret_cast<const std::uint8_t*>("5z"), 2, 21'000'000'000, out);
    EXPECT_EQ(out, "5z");
    EXPECT_GE(d.dropped(), 1u);
}

} // namespace
} // namespace quoll::platform
