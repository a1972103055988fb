// The keyboard: key bytes from the host into the ring buffer, key codes,
// the line editor and the history ring.
#include "console/keyboard.h"

#include <cstdio>
#include <cstring>

#include "console/command.h"
#include "console/console.h"
#include "console/session.h"
#include "console/shell.h"
#include "kernel/heap.h"
#include "kernel/packet_buffer.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::console {

using kernel::PacketBuffer;

// write and read are single bytes, so they wrap from 255 to 0 by themselves and need no bounds
// check. They are equal both when the ring is empty and when it is full; count tells the two
// apart.
KeyBuffer key_buffer;
int escape_char = 3;
std::uint16_t max_recall = 20;

namespace {

// A definition being played: its copy (the key may be defined anew while it
// plays) and the character that comes next, 0 when none. Bytes of 128 and
// above are characters like any other.
char macro_area[100];
int macro_pending = 0;
const char* macro_next = nullptr;

struct FunctionKey {
    std::uint16_t code;
    std::uint16_t builtin;
    const char* name;
    const char* definition; // an owned copy unless built in
};

constexpr int FUNCTION_KEYS = 64;
// Definitions and their shown forms are built in an area of this size.
constexpr std::size_t DEFINITION_AREA = 100;

struct BuiltIn {
    std::uint16_t code;
    const char* definition;
};
const BuiltIn built_in[] = {
    {71, "\b"}, {72, "\x1b[A"}, {73, "\x15"}, {75, "\x1b[D"}, {77, "\x1b[C"},
    {79, "\x05"}, {80, "\x1b[B"}, {81, "\n"}, {82, "\x01"}, {83, "\x7f"},
};

const char* const key_names[FUNCTION_KEYS] = {
    "Stab", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "home", "up", "pgup", "left", "right",
    "end", "down", "pgdn", "ins", "del", "SF1", "SF2", "SF3", "SF4", "SF5", "SF6", "SF7", "SF8", "SF9", "SF10",
    "CF1", "CF2", "CF3", "CF4", "CF5", "CF6", "CF7", "CF8", "CF9", "CF10", "AF1", "AF2", "AF3", "AF4", "AF5",
    "AF6", "AF7", "AF8", "AF9", "AF10", "Cprnt", "Cend", "Cpgdn", "Chome", "Cpgup", "F11", "F12", "SF11", "SF12",
    "CF11", "CF12", "AF11", "AF12",
};
const std::uint16_t key_codes[FUNCTION_KEYS] = {
    15, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 71, 72, 73, 75, 77, 79, 80, 81, 82, 83,
    84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99, 100, 101, 102, 103,
    104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 117, 118, 119, 132,
    133, 134, 135, 136, 137, 138, 139, 140,
};

// The 64 rows and the row with key code 0 that ends them.
FunctionKey function_keys[FUNCTION_KEYS + 1];

void function_keys_init() {
    for (int i = 0; i < FUNCTION_KEYS; ++i) {
        FunctionKey& k = function_keys[i];
        if (k.definition && !k.builtin) kernel::heap_free(const_cast<char*>(k.definition));
        k = FunctionKey{key_codes[i], 0, key_names[i], nullptr};
        for (const BuiltIn& b : built_in)
            if (b.code == k.code) {
                k.builtin = 1;
                k.definition = b.definition;
            }
    }
    function_keys[FUNCTION_KEYS] = FunctionKey{0, 0, nullptr, nullptr};
}

FunctionKey* function_key(int code) {
    for (FunctionKey* k = function_keys; k->code; ++k)
        if (k->code == code) return k;
    return nullptr;
}

// The shown form: controls as a caret and the byte + 64, a caret doubled,
// 127 as "^?". Empty when it does not fit in the area.
bool shown_form(const char* definition, char* out, std::size_t size) {
    std::size_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(definition); *p; ++p) {
        char pair[2];
        std::size_t k = 1;
        if (*p < 32) {
            pair[0] = '^';
            pair[1] = static_cast<char>(*p + 64);
            k = 2;
        } else if (*p == '^') {
            pair[0] = pair[1] = '^';
            k = 2;
        } else if (*p == 127) {
            pair[0] = '^';
            pair[1] = '?';
            k = 2;
        } else {
            pair[0] = static_cast<char>(*p);
        }
        if (n + k >= size) {
            out[0] = 0;
            return false;
        }
        std::memcpy(out + n, pair, k);
        n += k;
    }
    out[n] = 0;
    return true;
}

// Caret notation into the area; false when it does not fit.
bool caret_text(const char* text, char* out, std::size_t size) {
    std::size_t n = 0;
    for (const char* p = text; *p; ++p) {
        char c = *p;
        if (c == '^') {
            // A caret at the very end stands for nothing.
            if (!*++p) break;
            c = *p == '?' ? '\x7f' : *p == '^' ? '^' : static_cast<char>(*p & 31);
            if (c == 0) break; // the definition ends at a NUL
        }
        if (n + 1 >= size) return false;
        out[n++] = c;
    }
    out[n] = 0;
    return true;
}

// The last line entered, with its line end, which previous_length counts too. The initial "\n"
// with length 1 therefore stands for an empty line, and Ctrl-B then finds nothing to copy.
char previous_line[256] = "\n";
int previous_length = 1;

struct HistoryEntry {
    HistoryEntry* newer;
    HistoryEntry* older;
    char* text;
};
// A circular list, entered through the entry that the next "up" shows. history_add moves the
// cursor to the line it has just stored, so recall starts with the latest one.
HistoryEntry* history_cursor = nullptr;
int history_entries = 0;

bool input_registered = false;

void poll_keys(bool ready);

void on_console_input(void*) {
    const std::uint8_t before = key_buffer.write;
    poll_keys(true);
    // A line that ends now may run a command: what the host tells of files
    // is taken before it, as if the keys had come after the wait.
    for (std::uint8_t at = before; at != key_buffer.write; ++at)
        if (key_buffer.data[at] == '\r' || key_buffer.data[at] == '\n') {
            platform::poll_input_came_late();
            break;
        }
}

// Typed input goes to the screen in its own colour.
void echo(Session* s, const char* text, std::size_t n) {
    if (s && s->echo) screen_echo(text, n);
}
void echo(Session* s, const char* text) { echo(s, text, std::strlen(text)); }

// Leaves line->count as it is, so it must run before the caller changes the count, or the wrong
// number of characters is wiped.
void erase_shown(Session* s, PacketBuffer* line) {
    for (int i = 0; i < line->count; ++i) echo(s, "\b \b");
}

} // namespace

void keyboard_init() {
    key_buffer = KeyBuffer{};
    function_keys_init();
    if (!input_registered && !platform::console_input_always_ready()) {
        input_registered = platform::poll_add_fd(platform::console_input_fd(), on_console_input, nullptr);
    }
}

void keyboard_poll() { poll_keys(false); }

namespace {

void poll_keys(bool ready) {
    // While a multitasking child runs the keyboard is the child's: nothing
    // is read, and the idle wait is not woken by its keys.
    if (shell_state != 0) {
        if (input_registered) platform::poll_enable_fd(platform::console_input_fd(), false);
        return;
    }
    // Plain input is taken only as the console needs it, so that a question
    // that discards typed-ahead input still gets the answer after it.
    const bool plain = platform::console_mode() == platform::ConsoleMode::plain;
    int room = plain ? (key_buffer.count == 0 ? 1 : 0) : 256 - key_buffer.count;
    if (room > 0 && !platform::console_input_ended()) {
        std::uint8_t bytes[256];
        int n = platform::console_read_keys(bytes, room, ready);
        if (n < 0) {
            if (input_registered) {
                platform::poll_remove_fd(platform::console_input_fd());
                input_registered = false;
            }
        }
        for (int i = 0; i < n; ++i) {
            key_buffer.data[key_buffer.write] = bytes[i];
            key_buffer.write = static_cast<std::uint8_t>(key_buffer.write + 1);
            ++key_buffer.count;
        }
        if (n > 0) kernel::event_signal(&key_buffer, 0);
    }
    if (input_registered) platform::poll_enable_fd(platform::console_input_fd(), key_buffer.count < (plain ? 1 : 256));
}

} // namespace

void keyboard_idle_poll() {
    if (!input_registered) keyboard_poll();
}

int key_get() {
    if (shell_state != 0) return -1;
    int s = kernel::interrupts_disable();
    while (key_buffer.count == 0) kernel::event_wait(&key_buffer);
    --key_buffer.count;
    kernel::interrupts_restore(s);
    int c = key_buffer.data[key_buffer.read];
    key_buffer.read = static_cast<std::uint8_t>(key_buffer.read + 1);
    if (key_buffer.count == 0 && input_registered) platform::poll_enable_fd(platform::console_input_fd(), true);
    return c;
}

bool keys_pending() { return key_buffer.count > 0 || macro_pending != 0; }

int key_read() {
    if (macro_pending) {
        const int c = macro_pending;
        macro_pending = macro_next && *macro_next ? static_cast<unsigned char>(*macro_next++) : 0;
        return c;
    }
    int c = key_get();
    if (c != 0) return c;
    c = key_get();
    if (displayed_session && (displayed_session == command_session || displayed_session == trace_session)) {
        if (c == 72) return KEY_HISTORY_BACK;
        if (c == 80) return KEY_HISTORY_FORWARD;
    }
    if (c == 3) return 0;
    const FunctionKey* row = function_key(c);
    const bool defined = row && row->definition;
    if (c == 68 && !defined) return KEY_COMMAND_SESSION;
    if (c >= 59 && c <= 67 && !defined) return -(c - 56);
    if (!defined || !*row->definition) return KEY_NONE;
    std::snprintf(macro_area, sizeof macro_area, "%s", row->definition);
    const int first = macro_area[0] == '~' ? KEY_COMMAND_SESSION : static_cast<unsigned char>(macro_area[0]);
    macro_pending = static_cast<unsigned char>(macro_area[1]);
    macro_next = macro_pending ? macro_area + 2 : nullptr;
    return first;
}

PacketBuffer* line_edit(Session* s, int code) {
    if (!s) return nullptr;
    if (s->line_mode == 0) {
        PacketBuffer* b = kernel::buffer_alloc_wait(1);
        b->data[0] = static_cast<std::uint8_t>(code);
        b->count = 1;
        char ch = static_cast<char>(code);
        echo(s, &ch, 1);
        return b;
    }
    if (s->line_mode != 1) return nullptr;
    if (!s->line_buffer) {
        s->line_buffer = kernel::buffer_alloc_wait(256);
        s->line_buffer->count = 0;
    }
    PacketBuffer* line = s->line_buffer;
    auto show_line = [&] { echo(s, reinterpret_cast<const char*>(line->data), line->count); };
    switch (code) {
    case 10:
    case 13: {
        line->data[line->count++] = static_cast<std::uint8_t>(s->enter_as_line_feed ? 10 : code);
        echo(s, "\r\n");
        s->line_buffer = nullptr;
        // A line typed unseen (a password) is not kept for recall.
        if (s->echo) {
            previous_length = line->count;
            std::memcpy(previous_line, line->data, line->count);
        }
        return line;
    }
    case 8:
    case 127:
        if (line->count) {
            --line->count;
            echo(s, "\b \b");
        }
        return nullptr;
    case 21:
        erase_shown(s, line);
        line->count = 0;
        return nullptr;
    case 23: {
        bool non_blank = false;
        while (line->count) {
            char c = static_cast<char>(line->data[line->count - 1]);
            bool blank = std::strchr(" \t\r\n\v\f", c) != nullptr && c != 0;
            --line->count;
            echo(s, "\b \b");
            if (blank && non_blank) break;
            if (!blank) non_blank = true;
        }
        return nullptr;
    }
    case 18:
        echo(s, "^R\r\n");
        show_line();
        return nullptr;
    case 2:
        erase_shown(s, line);
        if (line->count < previous_length - 1) {
            std::memcpy(line->data + line->count, previous_line + line->count,
                        static_cast<std::size_t>(previous_length - 1 - line->count));
            line->count = static_cast<std::uint16_t>(previous_length - 1);
        }
        show_line();
        return nullptr;
    case 256:
    case 257: {
        if (!history_cursor) return nullptr;
        if (s->echo) erase_shown(s, line);
        if (code == 257) history_cursor = history_cursor->newer;
        std::size_t n = std::strlen(history_cursor->text);
        if (n > 254) n = 254;
        std::memcpy(line->data, history_cursor->text, n);
        line->count = static_cast<std::uint16_t>(n);
        if (code == 256) history_cursor = history_cursor->older;
        show_line();
        return nullptr;
    }
    default:
        if (code < 0) return nullptr;
        line->data[line->count++] = static_cast<std::uint8_t>(code);
        if (line->count >= 255) {
            --line->count;
            platform::console_write("\a", 1);
        } else if (code != 26) {
            char ch = static_cast<char>(code);
            echo(s, &ch, 1);
        }
        return nullptr;
    }
}

// Changes the caller's text by cutting it at the line end. Leading blanks are dropped and an empty
// line is not stored.
void history_add(char* line) {
    if (max_recall == 0) return;
    line[std::strcspn(line, "\r\n")] = 0;
    while (*line == ' ' || *line == '\t') ++line;
    if (!*line) return;
    HistoryEntry* e;
    if (history_entries < max_recall) {
        ++history_entries;
        e = static_cast<HistoryEntry*>(kernel::heap_alloc_wait(sizeof(HistoryEntry)));
        if (!history_cursor) {
            // A single entry is its own neighbour on both sides, so moving through the ring never
            // meets a null.
            e->newer = e->older = e;
        } else {
            e->older = history_cursor;
            e->newer = history_cursor->newer;
            // The old newer neighbour must be linked back before the next line overwrites the
            // pointer that leads to it.
            history_cursor->newer->older = e;
            history_cursor->newer = e;
        }
    } else {
        // At the limit an entry is reused: the one after the cursor, which is the oldest when the
        // cursor stands on the newest.
        e = history_cursor->newer;
        kernel::heap_free(e->text);
    }
    e->text = kernel::string_copy(line);
    history_cursor = e;
}

kernel::PacketBuffer* keyboard_next(Session** to) {
    int code = key_read();
    if (escape_char != 0 && code == escape_char) code = KEY_COMMAND_SESSION;
    *to = nullptr;
    if (!session_key_event(code)) return nullptr;
    *to = displayed_session;
    return line_edit(displayed_session, code);
}

void keyboard_process(int, void*, void*) {
    for (;;) {
        // Waits out a multitasking child rather than spin on key_get's -1.
        while (shell_state != 0) kernel::event_wait(&shell_state);
        Session* d = nullptr;
        PacketBuffer* chain = keyboard_next(&d);
        if (chain) {
            // A session that has gone drops the line.
            if (!d || d->input_socket == -1) kernel::chain_free(chain);
            else sock::sock_send_chain(d->input_socket, chain, 0, nullptr, 0);
        }
        platform::console_flush();
    }
}

// ---- Commands ------------------------------------------------------------------------

int escape_command(int argc, char** argv, void*) {
    if (argc > 1) escape_char = static_cast<unsigned char>(argv[1][0]);
    else sock::con_printf("0x%x\n", static_cast<unsigned>(escape_char));
    return 0;
}

int fkey_command(int argc, char** argv, void*) {
    char shown[DEFINITION_AREA];
    if (argc < 2) {
        sock::con_puts("\n  key num definition             key num definition\n");
        for (int i = 0; i < FUNCTION_KEYS; ++i) {
            const FunctionKey& k = function_keys[i];
            if (!k.definition || !shown_form(k.definition, shown, sizeof shown)) shown[0] = 0;
            sock::con_printf("%5.5s %3d %-20.20s ", k.name, k.code, shown);
            if (i % 2 == 1) sock::con_putc('\n');
        }
        sock::con_puts("\nusage: fkey <key number> [<value> | \"string\"]\n");
        return 0;
    }
    const long n = decimal_value(argv[1]);
    if (n <= 0 || n > 255) {
        sock::con_puts("fkey number out of range.\n");
        return 1;
    }
    FunctionKey* k = function_key(static_cast<int>(n));
    if (!k) {
        sock::con_puts("fkey number not found\n");
        return 1;
    }
    if (argc == 2) {
        if (!k->definition) sock::con_printf("fkey %d has no assigned value.\n", static_cast<int>(n));
        else if (shown_form(k->definition, shown, sizeof shown)) sock::con_printf("fkey = %s\n", shown);
        return 0;
    }
    char text[DEFINITION_AREA];
    if (!caret_text(argv[2], text, sizeof text) || !shown_form(text, shown, sizeof shown)) {
        sock::con_printf("fkey definition too long: at most %d characters, shown form included.\n",
                         static_cast<int>(DEFINITION_AREA - 1));
        return 1;
    }
    if (k->definition && !k->builtin) kernel::heap_free(const_cast<char*>(k->definition));
    k->builtin = 0;
    k->definition = kernel::string_copy(text);
    return 0;
}

int history_command(int argc, char** argv, void*) {
    if (argc > 1) {
        max_recall = static_cast<std::uint16_t>(decimal_value(argv[1]));
        return 0;
    }
    sock::con_printf("Max recall %d\n", static_cast<int>(max_recall));
    HistoryEntry* e = history_cursor;
    for (int i = 0; e && i < history_entries; ++i, e = e->older) {
        sock::con_printf("%.2d: %s\n", i, e->text);
        if (e->older == history_cursor) break;
    }
    return 0;
}

void keyboard_reset_for_test() {
    key_buffer = KeyBuffer{};
    function_keys_init();
    macro_pending = 0;
    macro_next = nullptr;
    while (history_entries > 0 && history_cursor) {
        HistoryEntry* e = history_cursor;
        history_cursor = e->older == e ? nullptr : e->older;
        e->older->newer = e->newer;
        e->newer->older = e->older;
        kernel::heap_free(e->text);
        kernel::heap_free(e);
        --history_entries;
    }
    history_cursor = nullptr;
    history_entries = 0;
    previous_line[0] = '\n';
    previous_length = 1;
    escape_char = 3;
    max_recall = 20;
}

} // namespace quoll::console
