// Sessions: the session table, creation and release, saved screens, the
// display process that copies the displayed session's output onto the
// screen, the keys that switch sessions and the status lines.
#include "console/session.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "console/config.h"
#include "console/console.h"
#include "console/drive_directories.h"
#include "console/general_commands.h"
#include "console/keyboard.h"
#include "ftp/ftp_client.h"
#include "ftp/ftp_server.h"
#include "http/http_server.h"
#include "kernel/heap.h"
#include "mail/smtp_settings.h"
#include "platform/platform.h"
#include "platform/video.h"
#include "socket/socket.h"
#include "socket/stream.h"
#include "transport/tcp.h"

namespace quoll::console {

// A slot whose type is 0 is free. The pointer is null until the table exists, which is why the
// functions here test it before they index.
Session* session_table = nullptr;
ScreenStore expanded_screens;
ScreenStore extended_screens;

namespace {

// The process that screen_switch and session_free alert, so that it stops waiting on the session
// that was displayed before.
kernel::Process* display = nullptr;

// The display's writer (session output, with the colours the packet tracer
// sends) and the echo's (typed input, in its own colour).
platform::CellWriter display_writer;
platform::CellWriter echo_writer;

// Indexed by a session's type number, so the order has to match the SESSION_ constants.
const char* const type_names[] = {"Command", "Telnet", "FTP", "AX25", "Finger", "Ping", "NET/ROM", "Command",
                                  "More", "Hopcheck", "Tip", "PPP PAP", "Dial", "Query", "Cache", "Rlogin",
                                  "Repeat", "Look", "Trace", "AXUI", "Edit", "NNTP"};

// Makes one end of a session's input or output, or returns -1. Sessions use mode 0 for input and
// mode 1 for output; record_command and the display test for mode 1 to recognise text output.
int make_pipe(const char* eol, int mode) {
    int s = sock::sock_create(sock::AF_LOCAL, 0, 0);
    if (s < 0) return -1;
    sock::sock_set_eol(s, eol);
    sock::sock_set_mode(s, mode);
    return s;
}

// Two bytes a cell, the character and its attribute: 25 rows of 80 columns take 4000 bytes.
std::uint32_t screen_bytes() {
    return static_cast<std::uint32_t>(screen_rows) * 2u * static_cast<std::uint32_t>(screen_columns);
}

// The window below the status lines, where sessions show.
platform::TextWindow session_window() {
    // The corners are inclusive: with 25 rows, 80 columns and 2 status lines the window runs from
    // column 0, row 2 to column 79, row 24.
    return platform::TextWindow{0, status_lines, screen_columns - 1, screen_rows - 1};
}

// Bytes a session shows, through its writer when there is a screen.
void show(platform::CellWriter& w, const void* data, std::size_t n) {
    if (platform::Video* v = platform::console_video()) w.write(*v, data, n);
    else platform::console_write(data, n);
}
void show(const char* text) { show(display_writer, text, std::strlen(text)); }

// A session's first show decides where its screen is kept.
void choose_kind(ScreenSave* ss) {
    // The kind is set even when the store is absent or could not allocate. Such a screen then
    // fails to restore, and show_screen clears the window instead.
    const std::size_t n = screen_bytes();
    switch (screen_save_kind) {
    case SCREEN_EXPANDED:
        if (expanded_screens.allocate) expanded_screens.allocate(ss, n);
        ss->kind = SCREEN_EXPANDED;
        break;
    case SCREEN_EXTENDED:
        if (extended_screens.allocate) extended_screens.allocate(ss, n);
        ss->kind = SCREEN_EXTENDED;
        break;
    case SCREEN_FILE: ss->kind = SCREEN_FILE; break;
    default: ss->kind = SCREEN_HEAP; break;
    }
}

// Copies the whole screen, status lines included, into the session's record before another session
// is shown. A copy that cannot be made is no error: show_screen finds nothing to restore and
// starts with a clear window.
void save_screen(Session* s, platform::Video& v) {
    ScreenSave* ss = s->screen_save;
    if (!ss) return;
    // The command session is displayed from the start without a switch:
    // its kind is chosen now, so its screen is not lost the first time.
    if (ss->kind == SCREEN_NEW) choose_kind(ss);
    const std::size_t n = v.bytes();
    switch (ss->kind) {
    case SCREEN_EXPANDED:
        if (expanded_screens.save) expanded_screens.save(ss, v.data(), n);
        break;
    case SCREEN_EXTENDED:
        if (extended_screens.save) extended_screens.save(ss, v.data(), n);
        break;
    case SCREEN_FILE: {
        // A file still held from an earlier save is written over from its start; otherwise a new
        // one is made.
        auto* f = static_cast<std::FILE*>(ss->storage);
        if (f) std::rewind(f);
        else ss->storage = f = platform::temp_file_create();
        // A short write drops the file, so that half a screen is never restored. The flush is part
        // of the test because a full disk may show up only there.
        if (f && (std::fwrite(v.data(), 1, n, f) != n || std::fflush(f) != 0)) {
            std::fclose(f);
            ss->storage = nullptr;
        }
        break;
    }
    case SCREEN_HEAP:
        // The block is kept until show_screen copies it back and frees it, so in this kind a
        // session takes heap for its screen while it is off the display.
        if (!ss->storage) ss->storage = kernel::heap_alloc(n);
        if (ss->storage) v.save(static_cast<std::uint8_t*>(ss->storage));
        break;
    default: break;
    }
    ss->cursor_row = static_cast<std::uint16_t>(v.cursor_row());
    ss->cursor_column = static_cast<std::uint16_t>(v.cursor_column());
}

// The counterpart of save_screen. File and heap copies are given up once they have been read, so
// the next save makes a new one; expanded and extended blocks stay allocated until the session is
// released.
void show_screen(Session* s, platform::Video& v) {
    ScreenSave* ss = s->screen_save;
    v.set_window(session_window());
    if (!ss) {
        v.clear_window(text_colour);
        return;
    }
    // A first show has nothing to restore: the kind is settled, and with the expanded and extended
    // kinds the store may take its block now.
    if (ss->kind == SCREEN_NEW) {
        choose_kind(ss);
        v.clear_window(text_colour);
        return;
    }
    const std::size_t n = v.bytes();
    bool restored = false;
    switch (ss->kind) {
    case SCREEN_EXPANDED:
        restored = expanded_screens.restore && expanded_screens.restore(ss, v.data(), n);
        break;
    case SCREEN_EXTENDED:
        restored = extended_screens.restore && extended_screens.restore(ss, v.data(), n);
        break;
    case SCREEN_FILE:
        if (auto* f = static_cast<std::FILE*>(ss->storage)) {
            std::rewind(f);
            // A short read may already have overwritten part of the screen; restored stays false,
            // and the window is cleared below.
            restored = std::fread(v.data(), 1, n, f) == n;
            std::fclose(f);
            ss->storage = nullptr;
        }
        break;
    case SCREEN_HEAP:
        if (ss->storage) {
            v.restore(static_cast<const std::uint8_t*>(ss->storage));
            kernel::heap_free(ss->storage);
            ss->storage = nullptr;
            restored = true;
        }
        break;
    default: break;
    }
    if (restored) v.touch();
    else v.clear_window(text_colour);
    v.set_cursor(ss->cursor_row, ss->cursor_column);
}

// Frees what the kind holds but not the record itself, which session_free frees next. A record
// still of kind SCREEN_NEW holds nothing.
void release_screen(ScreenSave* ss) {
    if (!ss) return;
    switch (ss->kind) {
    case SCREEN_EXPANDED:
    case SCREEN_EXTENDED: {
        ScreenStore& store = ss->kind == SCREEN_EXPANDED ? expanded_screens : extended_screens;
        if (store.release) store.release(ss);
        break;
    }
    case SCREEN_FILE:
        if (ss->storage) std::fclose(static_cast<std::FILE*>(ss->storage));
        break;
    case SCREEN_HEAP: kernel::heap_free(ss->storage); break;
    default: break;
    }
    ss->storage = nullptr;
}

// Declared ahead of its definition because session_free needs it.
void upload_stop(Session* s);

} // namespace

const char* session_type_name(int type) {
    return (type >= 0 && type < static_cast<int>(sizeof type_names / sizeof type_names[0])) ? type_names[type] : "";
}

// Takes a free slot for the current process and gives that process new input and output sockets.
// Null means no table, too little memory or no free slot, and then nothing of the caller's has
// been changed.
Session* session_create(const char* name, int type, int flags) {
    if (!session_table) return nullptr;
    // Refuses while the heap could not hold one saved screen and still keep half the memory
    // threshold free.
    if (kernel::heap_available() < kernel::memory_threshold / 2 + screen_bytes()) return nullptr;
    int slot = -1;
    // The trace session lives in the last slot and nowhere else, so it is refused when that slot
    // is taken. Other sessions take the lowest free slot and reach the last one when the rest are
    // full.
    if (type == SESSION_TRACE) {
        slot = SESSION_COUNT - 1;
        if (session_table[slot].type != 0) return nullptr;
    } else {
        for (int i = 0; i < SESSION_COUNT; ++i)
            if (session_table[i].type == 0) {
                slot = i;
                break;
            }
    }
    if (slot < 0) return nullptr;
    Session* s = &session_table[slot];
    *s = Session{};
    s->number = static_cast<std::uint16_t>(slot);
    s->type = static_cast<std::uint16_t>(type);
    s->name = name ? kernel::string_copy(name) : nullptr;
    kernel::Process* owner = kernel::current_process;
    s->owner = owner;
    if (owner) owner->session = s;
    // The owner's old sockets are closed before new ones replace them, so the owner does not keep
    // what it had. A trace session gets no sockets of its own here; it borrows the command
    // session's below.
    if (type != SESSION_TRACE && owner) {
        if (owner->input != -1) sock::sock_close(owner->input);
        s->input_socket = static_cast<std::int16_t>(make_pipe("\r\n", 0));
        owner->input = s->input_socket;
        if (owner->output != -1) sock::sock_close(owner->output);
        s->output_socket = static_cast<std::int16_t>(make_pipe("\r\n", 1));
        owner->output = s->output_socket;
    }
    if (type == SESSION_COMMAND && trace_session) {
        // The trace session shows what the command session prints, and
        // keys typed in it go to the command interpreter.
        trace_session->input_socket = s->input_socket;
        trace_session->output_socket = s->output_socket;
    }
    s->echo = 1;
    s->line_mode = 1;
    s->enter_as_line_feed = 1;
    s->paging = 0;
    s->more_waiting = 0;
    // A page is one line short of the window, which leaves a row for "--More--": 25 rows with 2
    // status lines give 22.
    s->rows_left = static_cast<std::int16_t>(screen_rows - status_lines - 1);
    s->screen_save = static_cast<ScreenSave*>(kernel::heap_alloc_zeroed_wait(1, sizeof(ScreenSave)));
    // Flag bit 2 keeps the new session off the screen. While nothing is displayed yet, no switch
    // is made either, and displayed_session is left for the caller to set.
    if (!(flags & 2) && displayed_session) {
        Session* shown = displayed_session;
        displayed_session = s;
        screen_switch(shown, s);
    }
    status_refresh();
    return s;
}

// Ends a session in a fixed order: first the processes that use its files and sockets, then those
// files and sockets, then its saved screen, and last the pointers that still lead to it. The slot
// itself stays in the table, ready for session_create.
void session_free(Session* s) {
    if (!s) return;
    // Gives the other processes a turn before anything is taken away.
    kernel::event_wait(nullptr);
    platform::console_flush();
    kernel::process_kill(s->second_process);
    s->second_process = nullptr;
    // Has to come before the network socket is closed, because stopping an upload puts the flush
    // character back on that socket.
    upload_stop(s);
    kernel::chain_free(s->line_buffer);
    s->line_buffer = nullptr;
    if (s->network_socket != -1) sock::sock_close(s->network_socket);
    s->network_socket = -1;
    if (s->record_file) std::fclose(s->record_file);
    if (s->upload_file) std::fclose(s->upload_file);
    kernel::heap_free(s->record_name);
    kernel::heap_free(s->upload_name);
    kernel::heap_free(s->name);
    s->record_file = s->upload_file = nullptr;
    s->record_name = s->upload_name = s->name = nullptr;
    // From here on the slot counts as free, and the display process, which tests the type after
    // its waits, stops using it.
    s->type = 0;
    if (s->input_socket != -1) sock::sock_close(s->input_socket);
    // The owner's number is compared before the session's is cleared. Left in place it would name
    // a closed socket, which the owner's next session_create would close again.
    if (s->owner && s->owner->input == s->input_socket) s->owner->input = -1;
    s->input_socket = -1;
    if (s->output_socket != -1) sock::sock_close(s->output_socket);
    if (s->owner && s->owner->output == s->output_socket) s->owner->output = -1;
    s->output_socket = -1;
    release_screen(s->screen_save);
    kernel::heap_free(s->screen_save);
    s->screen_save = nullptr;
    // The command session takes the screen. Null is passed as the session left, because the record
    // its screen would be saved in is already freed.
    if (s == displayed_session) {
        displayed_session = command_session;
        screen_switch(nullptr, command_session);
        status_refresh();
        kernel::process_alert(display, 1);
    }
    if (s->owner) s->owner->session = command_session;
    if (s == current_session) current_session = nullptr;
}

// Without text the current session is meant. Digits are read up to the first other character, so
// "3x" gives session 3, while "x", an empty text, a number outside the table or a free slot gives
// null.
Session* session_lookup(const char* number_text) {
    if (!number_text) return current_session;
    char* end = nullptr;
    long n = std::strtol(number_text, &end, 10);
    if (end == number_text || n < 0 || n >= SESSION_COUNT || !session_table || session_table[n].type == 0)
        return nullptr;
    return &session_table[n];
}

// Moves the screens but does not touch displayed_session; the callers set that themselves. Either
// pointer may be null: nothing is saved for a null from, and nothing is shown for a null to.
void screen_switch(Session* from, Session* to) {
    if (from == to) return;
    platform::console_flush();
    if (platform::Video* v = platform::console_video()) {
        // A sequence cut at the switch belongs to the screen it began on.
        display_writer.reset(*v);
        if (from) save_screen(from, *v);
        if (to) show_screen(to, *v);
    }
    // The display process may be asleep on the old session's output; the alert makes it look at
    // displayed_session again.
    kernel::process_alert(display, 1);
}

// Gives back the extended memory of the sessions in use. Screens of the other kinds are left as
// they are.
void screen_saves_release() {
    if (!session_table) return;
    for (int i = 0; i < SESSION_COUNT; ++i) {
        ScreenSave* ss = session_table[i].screen_save;
        if (session_table[i].type != 0 && ss && ss->kind == SCREEN_EXTENDED && extended_screens.release)
            extended_screens.release(ss);
    }
}

void display_start() {
    display = kernel::process_find("display");
    display_writer.set_base(text_colour);
    echo_writer.set_base(input_colour);
    platform::console_stream_writer().set_base(text_colour);
    if (platform::Video* v = platform::console_video()) {
        v->set_normal(text_colour);
        v->set_window(session_window());
        v->clear_window(text_colour);
    }
    // The session already on display did not come through show_screen, so its kind is still open
    // and is chosen here.
    if (displayed_session && displayed_session->screen_save && displayed_session->screen_save->kind == SCREEN_NEW)
        choose_kind(displayed_session->screen_save);
    status_refresh();
}

// Writes straight to the screen instead of through the session's output socket, so the display
// process does not see the echo and neither counts it for paging nor records it.
void screen_echo(const char* text, std::size_t n) { show(echo_writer, text, n); }

void session_clear_window(Session* s) {
    if (!s || s != displayed_session || !platform::console_video()) return;
    if (s->output_socket != -1) {
        // What the session printed before goes on the screen first (a
        // bounded wait: a standing "--More--" holds it back).
        sock::sock_flush(s->output_socket);
        // The wait ends when the output has drained, the session leaves the screen or is freed,
        // "--More--" stands, or the turns run out.
        for (int turns = 0; turns < 100000 && s == displayed_session && s->type != 0 && !s->more_waiting &&
                            sock::sock_queued(s->output_socket, 0) > 0;
             ++turns)
            kernel::event_wait(nullptr);
    }
    // Looked up again, since the session or the video may have changed during the wait.
    platform::Video* v = platform::console_video();
    if (s != displayed_session || !v) return;
    display_writer.reset(*v);
    v->set_window(session_window());
    v->clear_window(display_writer.base());
}

// ---- Keys that switch sessions ------------------------------------------------------

bool session_key_event(int code) {
    // A switch stores the session being left in current_session, so that commands typed in the
    // command session still apply to it.
    bool switched = false;
    Session* shown = displayed_session;
    if (code == -2) {
        if (shown != command_session) {
            current_session = shown;
            displayed_session = command_session;
            screen_switch(shown, command_session);
            switched = true;
        }
    } else if (code == -11 && trace_session) {
        if (shown == trace_session) {
            // Back to the session left for it; the command session when
            // that one has gone since.
            Session* back = current_session && current_session->type != 0 ? current_session : command_session;
            // The trace session becomes the current one here, the reverse of the other branch, so
            // the same key goes back and forth between the two.
            displayed_session = back;
            current_session = trace_session;
            screen_switch(trace_session, back);
        } else {
            screen_switch(shown, trace_session);
            current_session = shown;
            displayed_session = trace_session;
        }
        switched = true;
    } else if (code <= -3 && code >= -11 && session_table) {
        // Codes -3 to -11 give k from 0 to 8, though -11 gets here just when there is no trace
        // session. Slots of the command type are skipped and free ones are counted, so a key keeps
        // its slot as sessions come and go. With the command session in slot 0, code -5 gives k =
        // 2 and picks slot 3.
        const int k = -3 - code;
        int count = 0;
        for (int i = 0; i < SESSION_COUNT; ++i) {
            if (session_table[i].type == SESSION_COMMAND) continue;
            if (count++ != k) continue;
            Session* chosen = &session_table[i];
            if (chosen->type != 0 && chosen != shown) {
                current_session = shown;
                displayed_session = chosen;
                screen_switch(shown, chosen);
                switched = true;
            }
            break;
        }
    }
    if (switched) status_refresh();
    Session* d = displayed_session;
    if (!d) return false;
    // Any key starts a new page and wakes the display process, which sleeps on the address of
    // rows_left while "--More--" stands.
    d->rows_left = static_cast<std::int16_t>(screen_rows - status_lines - 1);
    kernel::event_signal(&d->rows_left, 1);
    // more_waiting is still set here, since the display process clears it when it next runs. The
    // key that releases "--More--" is thus used up and does not reach the line editor.
    return code >= 0 && !d->more_waiting;
}

// ---- Display ---------------------------------------------------------------------------

void display_process(int, void*, void*) {
    // The loop below moves one byte a turn from the displayed session's output to the screen. It
    // reads displayed_session afresh on every turn, because keys and commands change it while this
    // process waits.
    display = kernel::current_process;
    const bool plain = platform::console_mode() == platform::ConsoleMode::plain;
    for (;;) {
        Session* s = displayed_session;
        if (!s || s->output_socket == -1) {
            kernel::event_wait(nullptr);
            kernel::event_wait(&displayed_session);
            continue;
        }
        if (s->more_waiting) {
            kernel::event_wait(&s->rows_left);
            // After a switch, or with no rows granted, more_waiting stays set, so the pause still
            // stands when the session is shown again.
            if (displayed_session != s || s->rows_left < 1) continue;
            // Eight blanks cover the eight characters of "--More--", and the second return puts
            // the cursor back at the start of the row.
            show("\r        \r");
        }
        s->more_waiting = 0;
        int c = sock::sock_get_byte(s->output_socket);
        // A negative result means there is no byte to show, as after an alert or a close. Giving
        // up the processor before the next look keeps a closed socket from holding the loop busy.
        if (c < 0) {
            platform::console_flush();
            kernel::event_wait(nullptr);
            continue;
        }
        // The session may have gone or left the screen while we waited.
        if (s != displayed_session || s->type == 0) continue;
        const char ch = static_cast<char>(c);
        if (plain) {
            // Plain output is the session's bytes, unchanged and unpaged.
            platform::console_write(&ch, 1);
            // Flushed when the queue is empty rather than at every byte, so a burst goes out
            // together and nothing stays behind at its end.
            if (sock::sock_queued(s->output_socket, 0) <= 0) platform::console_flush();
        } else if (status_lines >= 1 && c == '\n') {
            show("\r\n");
            if (platform::Video* v = platform::console_video()) v->clear_to_end_of_line(display_writer.base());
        } else {
            show(display_writer, &ch, 1);
        }
        if (s->record_file) {
            // The flush comes before this byte is stored: the text of the line reaches the file
            // now, its line end with a later flush.
            if (c == '\r' || c == '\n') std::fflush(s->record_file);
            sock::Socket* out = sock::socket_lookup(s->output_socket);
            // For output in text mode the carriage return is left out, so a recorded line ends in
            // "\n" alone.
            if (!(c == '\r' && out && out->mode == 1)) std::fputc(c, s->record_file);
        }
        if (!plain && s->paging && c == '\n') {
            // With 22 rows left, 21 line ends pass and the 22nd, finding 1, brings up the prompt
            // and leaves 0. Output then waits until session_key_event sets a new page.
            if (s->rows_left-- > 1) continue;
            show("--More--");
            s->more_waiting = 1;
        }
    }
}

// ---- Status lines ------------------------------------------------------------------------

namespace {

// The second line's text, rebuilt only when the displayed session changes.
struct SecondLine {
    Session* built_for = nullptr;
    std::vector<char> text; // screen columns + 3, beginning with "\r\n"
    int length = 0;
    // Where the timer text goes, just after the queue count and the connection state.
    int after_state = 0;
    // Whether the session's type shows a connection at all.
    bool details = false;
    // Set once the peer's address is in the text, so it is added a single time.
    bool done = false;
    bool connected = false;

    // Writes at a position, never past the buffer; returns the characters written.
    int put(int at, const char* format, ...) __attribute__((format(printf, 3, 4))) {
        const int size = static_cast<int>(text.size());
        if (at < 0 || at >= size - 1) return 0;
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(text.data() + at, static_cast<std::size_t>(size - at), format, args);
        va_end(args);
        if (n < 0) return 0;
        // vsnprintf returns the length it wanted, not what fitted. With a buffer of 83 and a start
        // at 80 there is room for 2 characters and the null, so a wanted 10 is returned as 2, and
        // lengths added up from this stay inside the buffer.
        return std::min(n, size - 1 - at);
    }
} second_line;

void draw_first_line(platform::Video& v) {
    char text[128];
    const std::time_t now = static_cast<std::time_t>(platform::calendar_time());
    std::tm local;
    localtime_r(&now, &local);
    int n = std::snprintf(text, sizeof text, "%02d:%02d %5.5lu/%-6.6lu", local.tm_hour, local.tm_min,
                          static_cast<unsigned long>(kernel::heap_free_bytes()),
                          static_cast<unsigned long>(platform::heap_region_left()));
    auto counter = [&](const char* label, int value) {
        // A count of zero is not shown. n may run past the buffer when a text is cut, so it is
        // tested before each use as an offset and brought back into range below.
        if (value != 0 && n < static_cast<int>(sizeof text))
            n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), " %s=%d", label, value);
    };
    counter("FTP", ftp::ftp_connections);
    counter("HTTP", http::http_connections);
    counter("SMTP", mail::mail_activity);
    n = std::min(n, static_cast<int>(sizeof text) - 1);
    v.fill(0, 0, v.columns(), ' ', status_colour);
    v.put_text(0, 0, text, static_cast<std::size_t>(n), status_colour);
    int column = n;
    bool first = true;
    // Lists the numbers of the sessions in use, leaving out the command and trace types. The loop
    // condition also covers a table that does not exist yet.
    for (int i = 0; session_table && i < SESSION_COUNT; ++i) {
        const Session& s = session_table[i];
        if (s.type == 0 || s.type == SESSION_COMMAND || s.type == SESSION_TRACE) continue;
        if (first) {
            v.put_text(0, column, " Ses:", 5, status_colour);
            column += 5;
            first = false;
        }
        char number[16];
        const int k = std::snprintf(number, sizeof number, " %d", s.number);
        const bool queued = s.output_socket != -1 && sock::sock_queued(s.output_socket, 1) > 0;
        // The blank before the number is drawn apart, so the attribute's top bit, set while the
        // session has output queued, marks the digits alone.
        v.put_text(0, column, number, 1, status_colour);
        v.put_text(0, column + 1, number + 1, static_cast<std::size_t>(k - 1),
                   static_cast<std::uint8_t>(queued ? status_colour | 0x80 : status_colour));
        column += k;
    }
}

void draw_second_line(platform::Video& v) {
    Session* d = displayed_session;
    if (!d) return;
    SecondLine& L = second_line;
    // Two places for "\r\n" and one for the closing null: 80 columns need 83.
    const std::size_t size = static_cast<std::size_t>(screen_columns) + 3;
    if (L.text.size() != size) {
        L.text.assign(size, 0);
        // A changed width empties the text, so it has to be rebuilt even for the same session.
        L.built_for = nullptr;
    }
    if (d != L.built_for) {
        L.built_for = d;
        L.text[0] = '\r';
        L.text[1] = '\n';
        L.text[2] = 0;
        L.length = 2 + L.put(2, "%d %s:", d->number, session_type_name(d->type));
        L.details = true;
        L.done = false;
        L.connected = false;
        if (d->type == SESSION_MORE || d->type == SESSION_REPEAT || d->type == SESSION_LOOK)
            L.length += L.put(L.length, " %-.60s", d->name ? d->name : "");
        if (d->type == SESSION_COMMAND || d->type == SESSION_TRACE || d->type == SESSION_MORE ||
            d->type == SESSION_REPEAT || d->type == SESSION_LOOK)
            L.details = false;
    }
    if (L.details) {
        const int net = d->network_socket;
        // The network socket may come long after the session was first shown, so each refresh
        // tries again until there is one. The text then ends in "TxQ ", which the lines below rely
        // on.
        if (!L.done && net != -1) {
            char peer[64] = "";
            sock::sock_peer_text(net, peer, sizeof peer);
            L.length += L.put(L.length, " %-18.18s TxQ ", peer);
            L.connected = true;
            L.done = true;
        }
        if (L.done) {
            const char* state = net != -1 ? sock::sock_state_text(net) : nullptr;
            if (state) {
                const long queued = sock::sock_queued(net, 1);
                // Written at L.length without moving it, so each refresh overwrites the last count
                // and state instead of adding to them.
                L.after_state = L.length + L.put(L.length, "%4.4d St: %-12.12s", static_cast<int>(queued), state);
            } else {
                L.connected = false;
                // Steps back over the four characters of "TxQ ", since there is no queue to count
                // without a connection.
                L.put(L.length - 4, "  LIMBO !");
            }
            sock::Socket* so = net != -1 ? sock::socket_lookup(net) : nullptr;
            // The control block is read as a TCB just for a TCP socket; for another type the cast
            // would be wrong.
            if (L.connected && so && so->type == sock::TYPE_TCP && so->control) {
                const kernel::Timer* t = &static_cast<transport::TCB*>(so->control)->timer;
                L.put(L.after_state, " T: %5.5ld/%-5.5ld ms", static_cast<long>(kernel::timer_remaining(t)),
                      static_cast<long>(kernel::timer_duration(t)));
            }
        }
    }
    // Skips the leading "\r\n", which is not drawn.
    const char* shown = L.text.data() + 2;
    v.fill(1, 0, v.columns(), ' ', session_colour);
    v.put_text(1, 0, shown, std::strlen(shown), session_colour);
}

} // namespace

// Does nothing without status lines or a screen, nor while the shell_state hook reports 2. The
// other functions can therefore call it after any change without a test of their own.
void status_refresh() {
    platform::Video* v = platform::console_video();
    if (status_lines == 0 || !v) return;
    if (kernel::heap_hooks.shell_state && kernel::heap_hooks.shell_state() == 2) return;
    draw_first_line(*v);
    if (status_lines >= 2) draw_second_line(*v);
}

// ---- Session commands ---------------------------------------------------------------------

namespace {

// May return null, for a bad number or when no session was given; the commands pass the result
// through invalid before they use it.
Session* session_argument(int argc, char** argv, void* context) {
    return argc > 1 ? session_lookup(argv[1]) : static_cast<Session*>(context);
}

bool invalid(const Session* s) {
    if (s && s->type != 0) return false;
    sock::con_puts("Invalid session\n");
    return true;
}

// An FTP client session's data connection, which "reset" and "kick" treat
// with its control connection.
int ftp_data(const Session* s) {
    // client_state is read as an FtpClient for an FTP session alone, so the type is tested before
    // the cast. -1 means there is no data connection.
    if (s->type != SESSION_FTP || !s->client_state) return -1;
    return static_cast<const ftp::FtpClient*>(s->client_state)->data;
}

// While an upload runs: the flush character of the session's connection,
// and the upload's line buffer, for a stop that kills the process.
int upload_flush_char[SESSION_COUNT];
// The upload process clears its entry before it frees the buffer, so a later stop does not free it
// a second time.
char* upload_line[SESSION_COUNT];

// Harmless when no upload runs, so session_free and upload_command call it without asking first.
void upload_stop(Session* s) {
    if (s->upload_file) std::fclose(s->upload_file);
    s->upload_file = nullptr;
    kernel::heap_free(s->upload_name);
    s->upload_name = nullptr;
    if (s->upload_process) {
        // A killed process does not reach its own clean-up, so its line buffer is freed and the
        // flush character restored here.
        kernel::process_kill(s->upload_process);
        s->upload_process = nullptr;
        kernel::heap_free(upload_line[s->number]);
        upload_line[s->number] = nullptr;
        if (s->network_socket != -1) sock::sock_set_flush_char(s->network_socket, upload_flush_char[s->number]);
    }
}

} // namespace

// An empty line typed in the command or trace session goes back to the session passed as context;
// there is nothing to go back to when that is a command or trace session itself.
int empty_line_command(int, char**, void* context) {
    auto* s = static_cast<Session*>(context);
    if (!s || s->type == 0 || s->type == SESSION_COMMAND || s->type == SESSION_TRACE) return 0;
    // The screen on show is saved, which is the trace session's when the
    // line was typed there.
    Session* shown = displayed_session;
    displayed_session = s;
    screen_switch(shown, s);
    status_refresh();
    kernel::event_signal(s, 0);
    return 0;
}

int close_command(int argc, char** argv, void* context) {
    Session* s = session_argument(argc, argv, context);
    if (invalid(s)) return -1;
    if (s->network_socket != -1) sock::sock_shutdown(s->network_socket, 1);
    // The alert makes the pager's wait for a key fail, so page_through stops and the session is
    // freed without asking for another key.
    if (s->type == SESSION_MORE || s->type == SESSION_LOOK) kernel::process_alert(s->owner, sock::ERR_SESSION_ABORT);
    return 0;
}

int reset_command(int argc, char** argv, void* context) {
    Session* s = session_argument(argc, argv, context);
    if (invalid(s)) return -1;
    // Both processes are alerted, so neither goes on waiting for something other than the
    // connections shut below.
    kernel::process_alert(s->owner, sock::ERR_SESSION_ABORT);
    kernel::process_alert(s->second_process, sock::ERR_SESSION_ABORT);
    if (s->network_socket != -1) sock::sock_shutdown(s->network_socket, 2);
    if (int data = ftp_data(s); data != -1) sock::sock_shutdown(data, 2);
    return 0;
}

int kick_command(int argc, char** argv, void* context) {
    Session* s = session_argument(argc, argv, context);
    if (invalid(s)) return -1;
    if (s->network_socket != -1) sock::sock_kick(s->network_socket);
    if (int data = ftp_data(s); data != -1) sock::sock_kick(data);
    return 0;
}

int record_command(int argc, char** argv, void* context) {
    auto* s = static_cast<Session*>(context);
    if (!s || s->type == 0) {
        sock::con_puts("No current session\n");
        return 1;
    }
    if (argc > 1) {
        // Any argument ends the running recording first, so a new name that cannot be opened
        // leaves recording off.
        if (s->record_file) std::fclose(s->record_file);
        s->record_file = nullptr;
        kernel::heap_free(s->record_name);
        s->record_name = nullptr;
        if (std::strcmp(argv[1], "off") != 0) {
            sock::Socket* out = s->output_socket != -1 ? sock::socket_lookup(s->output_socket) : nullptr;
            const bool text = out && out->mode == 1;
            const char* path = local_path(argv[1]);
            // Opened for appending, so an existing file is kept and added to; text or binary
            // follows the mode of the session's output.
            s->record_file = path ? file_open_guarded(path, text ? "at+" : "ab+") : nullptr;
            if (!s->record_file) sock::con_printf("Can't open %s: %s\n", argv[1], sock::error_text(errno));
            else s->record_name = kernel::string_copy(argv[1]);
        }
    }
    if (s->record_file) sock::con_printf("Recording into %s\n", s->record_name);
    else sock::con_puts("Recording off\n");
    return 0;
}

int upload_command(int argc, char** argv, void* context) {
    auto* s = static_cast<Session*>(context);
    if (!s || s->type == 0) {
        sock::con_puts("No current session\n");
        return 1;
    }
    if (argc < 2) {
        if (s->upload_name) sock::con_printf("Uploading %s\n", s->upload_name);
        else sock::con_puts("Uploading off\n");
        return 0;
    }
    // "stop" is a command just while an upload runs; at other times it is taken as the name of a
    // file to send.
    if (std::strcmp(argv[1], "stop") == 0 && s->upload_file) {
        upload_stop(s);
        return 0;
    }
    // One upload a session: a running one is stopped before the next starts.
    upload_stop(s);
    const char* path = local_path(argv[1]);
    std::FILE* f = path ? file_open_guarded(path, "rt") : nullptr;
    if (!f) {
        sock::con_printf("Can't read %s: %s\n", argv[1], sock::error_text(errno));
        return 1;
    }
    // File and name are set before the process is created, because upload_process takes the file
    // from the session.
    s->upload_file = f;
    s->upload_name = kernel::string_copy(argv[1]);
    s->upload_process = kernel::process_create("upload", 1024, upload_process, 0, s, nullptr, 0);
    return 0;
}

void upload_process(int, void* arg, void*) {
    auto* s = static_cast<Session*>(arg);
    const int net = s->network_socket;
    // The old flush character is kept in the table as well as here: this process restores it at a
    // normal end, upload_stop after a kill.
    const int flush_char = sock::sock_set_flush_char(net, -1);
    upload_flush_char[s->number] = flush_char;
    constexpr int LINE = 512;
    char* line = static_cast<char*>(kernel::heap_alloc_wait(LINE));
    upload_line[s->number] = line;
    // fgets takes at most 511 characters, so a longer line goes out in several pieces with nothing
    // lost. A send that fails ends the upload.
    while (s->upload_file && std::fgets(line, LINE, s->upload_file)) {
        if (sock::sock_puts(net, line) < 0) break;
    }
    upload_line[s->number] = nullptr;
    kernel::heap_free(line);
    sock::sock_flush(net);
    sock::sock_set_flush_char(net, flush_char);
    if (s->upload_file) std::fclose(s->upload_file);
    s->upload_file = nullptr;
    kernel::heap_free(s->upload_name);
    s->upload_name = nullptr;
    // Cleared last: until then a stop still finds a process to kill.
    s->upload_process = nullptr;
}

} // namespace quoll::console
