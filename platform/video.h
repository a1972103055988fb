// The text screen of the tty console: a video buffer of rows x columns
// cells (character and PC attribute), the only source the terminal is drawn
// from, the writer that puts text into it, and the renderer that sends the
// terminal only the cells that changed.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace quoll::platform {

// A character of the PC's code page 437 and its attribute: foreground in
// bits 0-3 (bit 3 bright), background in bits 4-6, blink in bit 7. Two bytes
// a cell, so a screen is rows x 2 x columns bytes, as saved screens hold it.
struct Cell {
    std::uint8_t ch = ' ';
    std::uint8_t attr = 0x07;
    bool operator==(const Cell&) const = default;
};
static_assert(sizeof(Cell) == 2);

// Rows and columns counted from 0, both ends included.
struct TextWindow {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool operator==(const TextWindow&) const = default;
};

// The largest screen: its bytes must fit in 16 bits.
constexpr std::size_t SCREEN_BYTES_MAX = 65535;

class Video {
public:
    Video(int rows, int columns, std::uint8_t attribute);

    int rows() const { return rows_; }
    int columns() const { return columns_; }
    std::size_t bytes() const { return cells_.size() * sizeof(Cell); }
    const Cell& at(int row, int column) const { return cells_[index(row, column)]; }

    // The colour of lines that come in when text wraps at the bottom.
    void set_normal(std::uint8_t attr) { normal_ = attr; }
    std::uint8_t normal() const { return normal_; }
    void set_window(const TextWindow& w);
    const TextWindow& window() const { return window_; }
    int cursor_row() const { return row_; }
    int cursor_column() const { return column_; }
    // Absolute position, kept on the screen.
    void set_cursor(int row, int column);

    // At the cursor, within the window: the character, then the cursor one
    // on, to the next line at the window's right edge.
    void put_glyph(std::uint8_t ch, std::uint8_t attr);
    void carriage_return();
    // Down one line; at the window's bottom the window scrolls up, the new
    // line blank in fill.
    void line_feed(std::uint8_t fill);
    void backspace();
    void clear_to_end_of_line(std::uint8_t fill);
    void clear_window(std::uint8_t fill);
    // Text at an absolute place, cut at the screen's right edge; the cursor
    // stays where it is.
    void put_text(int row, int column, const char* text, std::size_t n, std::uint8_t attr);
    void fill(int row, int column, int count, std::uint8_t ch, std::uint8_t attr);
    void ring_bell() { ++bells_; }
    std::uint32_t bells() const { return bells_; }

    // The cells as screen bytes (character, attribute, ...), bytes() long.
    void save(std::uint8_t* out) const;
    void restore(const std::uint8_t* in);
    const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(cells_.data()); }
    std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(cells_.data()); }
    // After the cells were written through data().
    void touch() {
        scroll_.lines = -1;
        changed(0, rows_ - 1);
    }

    // What the renderer needs to know since it last looked.
    std::uint64_t version() const { return version_; }
    struct Scroll {
        int top = 0;
        int bottom = 0;
        int lines = 0; // 0: none; -1: scrolls of different regions
    };
    Scroll take_scroll();
    // Whether a row's cells changed since rows_drawn().
    bool row_changed(int row) const { return dirty_[static_cast<std::size_t>(row)] != 0; }
    void rows_drawn() { std::fill(dirty_.begin(), dirty_.end(), 0); }

private:
    std::size_t index(int row, int column) const {
        return static_cast<std::size_t>(row) * static_cast<std::size_t>(columns_) + static_cast<std::size_t>(column);
    }
    void scroll_up(std::uint8_t fill);
    void changed(int first, int last) {
        for (int r = first; r <= last; ++r) dirty_[static_cast<std::size_t>(r)] = 1;
        ++version_;
    }
    void moved() { ++version_; }

    int rows_;
    int columns_;
    std::vector<Cell> cells_;
    TextWindow window_;
    std::uint8_t normal_;
    int row_ = 0;
    int column_ = 0;
    std::uint32_t bells_ = 0;
    std::uint64_t version_ = 1;
    Scroll scroll_;
    std::vector<std::uint8_t> dirty_;
};

// Puts bytes into a video buffer as a terminal would show them, acting only
// on carriage return, line feed (a new line), backspace, tab, bell and the
// colour sequences ESC [ p;...;p m of at most 16 bytes whose parameters are
// 0, 1 and 30-37. Every other byte, ESC too, is a glyph: text from a peer
// never moves the cursor elsewhere, retitles the window or changes modes.
class CellWriter {
public:
    explicit CellWriter(std::uint8_t base = 0x07) : base_(base), attr_(base) {}
    // The normal colour, which SGR 0 and a reset go back to.
    void set_base(std::uint8_t base) {
        base_ = base;
        attr_ = base;
    }
    std::uint8_t base() const { return base_; }
    std::uint8_t attribute() const { return attr_; }
    void set_attribute(std::uint8_t attr) { attr_ = attr; }
    void write(Video& v, const void* data, std::size_t n);
    void write(Video& v, std::uint8_t byte);
    // A sequence cut short shows as the glyphs it holds.
    void flush_pending(Video& v);
    // Pending bytes shown, the colour back to the base.
    void reset(Video& v) {
        flush_pending(v);
        attr_ = base_;
    }

private:
    static constexpr int SEQUENCE_MAX = 16;
    void apply_sequence(Video& v);

    std::uint8_t base_;
    std::uint8_t attr_;
    std::uint8_t sequence_[SEQUENCE_MAX] = {};
    int sequence_length_ = 0;
};

// What takes the terminal's second screen, and what gives the terminal back
// as it was: colours, scroll region, cursor shown, the main screen.
inline constexpr char TERMINAL_ENTER[] = "\x1b[?1049h";
inline constexpr char TERMINAL_LEAVE[] = "\x1b[0m\x1b[r\x1b[?25h\x1b[?1049l";

// Turns the terminal's picture into the video buffer's, with the fewest
// bytes it can: only changed cells, scrolls as the terminal's own, line
// ends cleared with one erase, colours only when they change.
class TerminalRenderer {
public:
    // The terminal's size; what it shows is forgotten, so the next draw
    // clears it and draws everything that fits.
    void resize(int rows, int columns);
    // UTF-8 terminals get the code page's glyphs; others plain ASCII with
    // "?" for what it lacks.
    void set_utf8(bool utf8) { utf8_ = utf8; }
    // Appends what brings the terminal up to date; false when nothing was due.
    bool draw(Video& v, std::string& out);

private:
    static constexpr std::uint32_t UNKNOWN = 0xFFFFFFFFu;
    static std::uint32_t pack(const Cell& c) { return static_cast<std::uint32_t>(c.ch) | (static_cast<std::uint32_t>(c.attr) << 8); }
    void move_to(int row, int column, std::string& out);
    void set_colour(std::uint8_t attr, std::string& out);
    void glyph(std::uint8_t ch, std::string& out);
    void scroll(const Video& v, const Video::Scroll& s, std::string& out);
    void draw_row(const Video& v, int row, std::string& out);

    int rows_ = 0;
    int columns_ = 0;
    int video_columns_ = 0;
    bool utf8_ = true;
    bool clear_due_ = true;
    std::vector<std::uint32_t> shown_; // rows_ x video columns of what the terminal shows
    int at_row_ = -1;                  // the terminal's cursor, -1 when not known
    int at_column_ = -1;
    int colour_ = -1;                  // the terminal's colour, -1 when not known
    std::uint64_t seen_version_ = 0;
    std::uint32_t seen_bells_ = 0;
};

// The UTF-8 text of a code page 437 character.
const char* cp437_utf8(std::uint8_t ch);

// ---- The console's screen ------------------------------------------------------
// tty mode opens it after the options are read; null in plain mode.
Video* console_video();
// Opens the tty screen of that size in the normal colour; the terminal
// shows it from the next draw.
bool console_screen_open(int rows, int columns, std::uint8_t attribute);
// The writer of the console output stream (standard output in tty mode).
CellWriter& console_stream_writer();
// Sends the terminal what changed (done at every poll round).
void console_draw();
// For tests: a screen of their own (null: none), without a terminal.
void console_video_install(Video* v);

} // namespace quoll::platform
