// The keyboard: key bytes from the host into the ring buffer, key codes,
// the line editor and the history ring.
#include "console/keyboard.h"

#include <cstring>

#include "console/console.h"
#include "console/session.h"
#include "kernel/heap.h"
#include "kernel/packet_buffer.h"
#include "platform/platform.h"
#include "socket/socket.h"

namespace quoll::console {

using kernel::PacketBuffer;

KeyBuffer key_buffer;
int escape_char = 3;
std::uint16_t max_recall = 20;

namespace {

signed char macro_pending = 0;
const char* macro_next = nullptr;

struct FunctionKey {
    std::uint16_t code;
    std::uint16_t builtin;
    const char* name;
    const char* definition;
};

FunctionKey function_keys[] = {
    {15, 0, "Stab", nullptr}, {59, 0, "F1", nullptr}, {60, 0, "F2", nullptr}, {61, 0, "F3", nullptr},
    {62, 0, "F4", nullptr}, {63, 0, "F5", nullptr}, {64, 0, "F6", nullptr}, {65, 0, "F7", nullptr},
    {66, 0, "F8", nullptr}, {67, 0, "F9", nullptr}, {68, 0, "F10", nullptr}, {71, 1, "home", "\b"},
    {72, 1, "up", "\x1b[A"}, {73, 1, "pgup", "\x15"}, {75, 1, "left", "\x1b[D"}, {77, 1, "right", "\x1b[C"},
    {79, 1, "end", "\x05"}, {80, 1, "down", "\x1b[B"}, {81, 1, "pgdn", "\n"}, {82, 1, "ins", "\x01"},
    {83, 1, "del", "\x7f"}, {0, 0, nullptr, nullptr},
};

char previous_line[256] = "\n";
int previous_length = 1;

struct HistoryEntry {
    HistoryEntry* newer;
    HistoryEntry* older;
    char* text;
};
HistoryEntry* history_cursor = nullptr;
int history_entries = 0;

bool input_registered = false;

void on_console_input(void*) {
    // Keys are few: whatever they read counts as come after the wait.
    platform::poll_input_came_late();
    keyboard_poll();
}

void echo(Session* s, const char* text, std::size_t n) {
    if (s && s->echo) platform::console_write(text, n);
}
void echo(Session* s, const char* text) { echo(s, text, std::strlen(text)); }

void erase_shown(Session* s, PacketBuffer* line) {
    for (int i = 0; i < line->count; ++i) echo(s, "\b \b");
}

} // namespace

void keyboard_init() {
    key_buffer = KeyBuffer{};
    if (!input_registered && !platform::console_input_always_ready()) {
        input_registered = platform::poll_add_fd(platform::console_input_fd(), on_console_input, nullptr);
    }
}

void keyboard_poll() {
    // Plain input is taken only as the console needs it, so that a question
    // that discards typed-ahead input still gets the answer after it.
    const bool plain = platform::console_mode() == platform::ConsoleMode::plain;
    int room = plain ? (key_buffer.count == 0 ? 1 : 0) : 256 - key_buffer.count;
    if (room > 0 && !platform::console_input_ended()) {
        std::uint8_t bytes[256];
        int n = platform::console_read_keys(bytes, room);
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

void keyboard_idle_poll() {
    if (!input_registered) keyboard_poll();
}

int key_get() {
    int s = kernel::interrupts_disable();
    while (key_buffer.count == 0) kernel::event_wait(&key_buffer);
    --key_buffer.count;
    kernel::interrupts_restore(s);
    int c = key_buffer.data[key_buffer.read];
    key_buffer.read = static_cast<std::uint8_t>(key_buffer.read + 1);
    if (key_buffer.count == 0 && input_registered) platform::poll_enable_fd(platform::console_input_fd(), true);
    return c;
}

int key_read() {
    if (macro_pending) {
        int c = macro_pending;
        macro_pending = macro_next && *macro_next ? static_cast<signed char>(*macro_next++) : 0;
        return c;
    }
    int c = key_get();
    if (c != 0) return c;
    c = key_get();
    if (displayed_session == command_session || (trace_session && displayed_session == trace_session)) {
        if (c == 72) return 256;
        if (c == 80) return 257;
    }
    if (c == 3) return 0;
    FunctionKey* row = nullptr;
    for (FunctionKey* k = function_keys; k->code; ++k)
        if (k->code == c) row = k;
    if (c == 68 && (!row || !row->definition)) return -2;
    if (c >= 59 && c <= 67 && (!row || !row->definition)) return -(c - 56);
    if (!row || !row->definition || !*row->definition) return -1;
    int first = row->definition[0] == '~' ? -2 : static_cast<unsigned char>(row->definition[0]);
    macro_pending = static_cast<signed char>(row->definition[1]);
    macro_next = row->definition[1] ? row->definition + 2 : nullptr;
    return first;
}

bool session_key_event(int code) {
    Session* d = displayed_session;
    if (code == -2 && d != command_session) {
        current_session = d;
        displayed_session = command_session;
        // The display may be waiting on the session left: it reads the
        // command session's output from its next byte on.
        kernel::process_alert(kernel::process_find("display"), 1);
    }
    if (displayed_session) {
        displayed_session->rows_left = static_cast<std::int16_t>(screen_rows - status_lines - 1);
        kernel::event_signal(&displayed_session->rows_left, 1);
    }
    return code >= 0 && displayed_session && !displayed_session->more_waiting;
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
            e->newer = e->older = e;
        } else {
            e->older = history_cursor;
            e->newer = history_cursor->newer;
            history_cursor->newer->older = e;
            history_cursor->newer = e;
        }
    } else {
        e = history_cursor->newer;
        kernel::heap_free(e->text);
    }
    e->text = kernel::string_copy(line);
    history_cursor = e;
}

void keyboard_process(int, void*, void*) {
    for (;;) {
        int code = key_read();
        if (escape_char != 0 && code == escape_char) code = -2;
        if (!session_key_event(code)) continue;
        Session* d = displayed_session;
        PacketBuffer* chain = line_edit(d, code);
        if (chain) {
            if (d->input_socket == -1 || sock::sock_send_chain(d->input_socket, chain, 0, nullptr, 0) < 0) {
                // The session has gone; the line is dropped.
            }
        }
        platform::console_flush();
    }
}

} // namespace quoll::console
