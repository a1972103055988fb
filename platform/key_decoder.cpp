// Key sequences of xterm and its kin (CSI and SS3 forms with modifiers), of
// the Linux console and of rxvt, as the PC's scan codes.
#include "platform/key_decoder.h"

namespace quoll::platform {

namespace {

constexpr std::uint8_t SHIFT_TAB = 15, HOME = 71, UP = 72, PGUP = 73, LEFT = 75, RIGHT = 77, END = 79, DOWN = 80,
                       PGDN = 81, INS = 82, DEL = 83, CTRL_END = 117, CTRL_PGDN = 118, CTRL_HOME = 119,
                       CTRL_PGUP = 132;

enum Modifier { PLAIN, SHIFT, CTRL, ALT };

// xterm's modifier parameter is 1 + (shift 1, alt 2, ctrl 4); the PC has
// one code per key and modifier, Ctrl before Alt before Shift.
Modifier modifier_of(int parameter) {
    if (parameter < 2) return PLAIN;
    const int bits = parameter - 1;
    if (bits & 4) return CTRL;
    if (bits & 2) return ALT;
    if (bits & 1) return SHIFT;
    return PLAIN;
}

std::uint8_t function_key(int n, Modifier m) {
    if (n >= 1 && n <= 10) {
        static const std::uint8_t first[] = {59, 84, 94, 104};
        return static_cast<std::uint8_t>(first[m] + n - 1);
    }
    if (n == 11 || n == 12) {
        static const std::uint8_t first[] = {133, 135, 137, 139};
        return static_cast<std::uint8_t>(first[m] + n - 11);
    }
    return 0;
}

std::uint8_t cursor_key(std::uint8_t final_byte, Modifier m) {
    switch (final_byte) {
    case 'A': return UP;
    case 'B': return DOWN;
    case 'C': return RIGHT;
    case 'D': return LEFT;
    case 'H': return m == CTRL ? CTRL_HOME : HOME;
    case 'F': return m == CTRL ? CTRL_END : END;
    case 'P': return function_key(1, m);
    case 'Q': return function_key(2, m);
    case 'R': return function_key(3, m);
    case 'S': return function_key(4, m);
    default: return 0;
    }
}

std::uint8_t tilde_key(int n, Modifier m) {
    switch (n) {
    case 1: case 7: return m == CTRL ? CTRL_HOME : HOME;
    case 4: case 8: return m == CTRL ? CTRL_END : END;
    case 2: return INS;
    case 3: return DEL;
    case 5: return m == CTRL ? CTRL_PGUP : PGUP;
    case 6: return m == CTRL ? CTRL_PGDN : PGDN;
    case 11: case 12: case 13: case 14: case 15: return function_key(n - 10, m);
    case 17: case 18: case 19: case 20: case 21: return function_key(n - 11, m);
    case 23: case 24: return function_key(n - 12, m);
    default: return 0;
    }
}

} // namespace

void KeyDecoder::feed(const std::uint8_t* in, std::size_t n, std::uint64_t now_ns, std::string& out) {
    for (std::size_t i = 0; i < n; ++i) byte(in[i], now_ns, out);
}

void KeyDecoder::idle(std::uint64_t now_ns, std::string& out) {
    if (state_ == State::escape && now_ns - since_ >= LONE_ESCAPE_NS) {
        out += '\x1b';
        state_ = State::text;
        length_ = 0;
    } else if (state_ != State::text && state_ != State::escape && now_ns - since_ >= CUT_SEQUENCE_NS) {
        drop();
    }
}

void KeyDecoder::drop() {
    ++dropped_;
    state_ = State::text;
    length_ = 0;
}

void KeyDecoder::byte(std::uint8_t b, std::uint64_t now_ns, std::string& out) {
    switch (state_) {
    case State::text:
        if (b == 0x1b) {
            state_ = State::escape;
            since_ = now_ns;
            length_ = 0;
        } else if (b == 0) {
            out += '\0';
            out += '\x03';
        } else {
            out += static_cast<char>(b);
        }
        return;
    case State::escape:
        if (b == '[') {
            state_ = State::csi;
        } else if (b == 'O') {
            state_ = State::ss3;
        } else {
            // Esc and then an ordinary key: both are keys.
            out += '\x1b';
            state_ = State::text;
            byte(b, now_ns, out);
        }
        return;
    case State::csi:
    case State::ss3: {
        // The Linux console's F1-F5 are ESC [ [ A to E.
        const bool linux_key = state_ == State::csi && length_ == 1 && sequence_[0] == '[';
        // rxvt ends its shifted keys with "$", elsewhere an intermediate byte.
        const bool rxvt_shift = b == '$' && state_ == State::csi && length_ > 0 && sequence_[0] >= '0' && sequence_[0] <= '9';
        const bool parameter = !rxvt_shift && ((b >= 0x20 && b <= 0x3F) || (b == '[' && state_ == State::csi && length_ == 0));
        if (!linux_key && parameter) {
            if (length_ == SEQUENCE_MAX) {
                state_ = State::skip;
                return;
            }
            sequence_[length_++] = b;
            return;
        }
        if ((b >= 0x40 && b <= 0x7E) || rxvt_shift) {
            finish(b, out);
            return;
        }
        // A control or high byte cannot be in a sequence: the sequence
        // was cut, and the byte is a key of its own.
        drop();
        byte(b, now_ns, out);
        return;
    }
    case State::skip:
        if (b >= 0x20 && b <= 0x3F) return;
        drop();
        if (b < 0x40 || b > 0x7E) byte(b, now_ns, out);
        return;
    }
}

void KeyDecoder::finish(std::uint8_t final_byte, std::string& out) {
    const bool csi = state_ == State::csi;
    std::uint8_t scan = 0;
    if (csi && length_ == 1 && sequence_[0] == '[') {
        if (final_byte >= 'A' && final_byte <= 'E') scan = function_key(final_byte - 'A' + 1, PLAIN);
    } else {
        // Numbers separated by ";"; anything else in them makes the sequence unknown.
        int values[4] = {0, 0, 0, 0};
        int count = 0;
        bool good = true;
        bool digits = false;
        for (int i = 0; i < length_ && good; ++i) {
            const std::uint8_t c = sequence_[i];
            if (c >= '0' && c <= '9') {
                if (count == 4) good = false;
                else if (values[count] < 1000) values[count] = values[count] * 10 + (c - '0');
                digits = true;
            } else if (c == ';' && count < 3) {
                ++count;
                digits = false;
            } else {
                good = false;
            }
        }
        if (digits || count > 0) ++count;
        if (good) {
            if (!csi) {
                // SS3, with the modifier as its only number in some terminals.
                scan = cursor_key(final_byte, modifier_of(count > 0 ? values[0] : 1));
            } else if (final_byte == 'Z' && count == 0) {
                scan = SHIFT_TAB;
            } else if (final_byte == '~' || final_byte == '^' || final_byte == '$' || final_byte == '@') {
                Modifier m = modifier_of(count > 1 ? values[1] : 1);
                if (final_byte == '^' || final_byte == '@') m = CTRL;
                else if (final_byte == '$') m = SHIFT;
                if (count >= 1) scan = tilde_key(values[0], m);
            } else if (count <= 2 && (count < 2 || values[0] == 1)) {
                scan = cursor_key(final_byte, modifier_of(count == 2 ? values[1] : 1));
            }
        }
    }
    state_ = State::text;
    length_ = 0;
    if (scan == 0) {
        ++dropped_;
        return;
    }
    out += '\0';
    out += static_cast<char>(scan);
}

} // namespace quoll::platform
