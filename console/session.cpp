// Sessions: the session table, creation and release, and the display process
// that copies the displayed session's output onto the console.
#include "console/session.h"

#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "kernel/heap.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::console {

// While this is null, session_create and session_lookup by number return null.
Session* session_table = nullptr;
// Set by display_process when it starts; screen_switch alerts this process.
kernel::Process* display = nullptr;

namespace {

// Indexed by session type, so the order must match the type numbers.
const char* const type_names[] = {"Command", "Telnet", "FTP", "AX25", "Finger", "Ping", "NET/ROM", "Command",
                                  "More", "Hopcheck", "Tip", "PPP PAP", "Dial", "Query", "Cache", "Rlogin",
                                  "Repeat", "Look", "Trace", "AXUI", "Edit", "NNTP"};

int make_pipe(const char* eol, int mode) {
    int s = sock::sock_create(sock::AF_LOCAL, 0, 0);
    if (s < 0) return -1;
    sock::sock_set_eol(s, eol);
    sock::sock_set_mode(s, mode);
    return s;
}

// Does not set displayed_session; the callers do that themselves. Pending console output is
// flushed first, so that it appears before the new session's.
void screen_switch(Session* from, Session* to) {
    if (from == to) return;
    platform::console_flush();
    if (to && to->screen_save && to->screen_save->kind == 0) to->screen_save->kind = 4;
    kernel::process_alert(display, 1);
}

} // namespace

const char* session_type_name(int type) {
    return (type >= 0 && type < static_cast<int>(sizeof type_names / sizeof type_names[0])) ? type_names[type] : "";
}

// Makes the calling process the session's owner and, except for a trace session, replaces its
// input and output with new local sockets. Returns null when there is no table or no free slot; a
// slot is free while its type is 0.
Session* session_create(const char* name, int type, int flags) {
    if (!session_table) return nullptr;
    int slot = -1;
    if (type == SESSION_TRACE) {
        // The trace session has a fixed place, the last slot, and fails if that is taken, even
        // when others are free.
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
    s->owner = kernel::current_process;
    kernel::current_process->session = s;
    if (type != SESSION_TRACE) {
        // The process's old sockets are closed here, so the caller must not go on using them.
        if (kernel::current_process->input != -1) sock::sock_close(kernel::current_process->input);
        s->input_socket = static_cast<std::int16_t>(make_pipe("\r\n", 0));
        kernel::current_process->input = s->input_socket;
        if (kernel::current_process->output != -1) sock::sock_close(kernel::current_process->output);
        s->output_socket = static_cast<std::int16_t>(make_pipe("\r\n", 1));
        kernel::current_process->output = s->output_socket;
    }
    // A trace session gets no sockets of its own above; it shares those of the command session,
    // and is updated when a new one is created.
    if (type == SESSION_COMMAND && trace_session) {
        trace_session->input_socket = s->input_socket;
        trace_session->output_socket = s->output_socket;
    }
    s->echo = 1;
    s->line_mode = 1;
    s->enter_as_line_feed = 1;
    // One row less than the space above the status lines: 25 rows with 1 status line give 23.
    s->rows_left = static_cast<std::int16_t>(screen_rows - status_lines - 1);
    s->screen_save = static_cast<ScreenSave*>(kernel::heap_alloc_zeroed_wait(1, sizeof(ScreenSave)));
    // Flag 2 creates the session in the background. While no session is displayed, the new one is
    // not shown either, and displayed_session stays null.
    if (!(flags & 2) && displayed_session) {
        screen_switch(displayed_session, s);
        displayed_session = s;
    }
    return s;
}

// Releases what the session holds and empties its slot. The Session itself stays in the table for
// reuse, so old pointers to it may later refer to a different session.
void session_free(Session* s) {
    if (!s) return;
    kernel::event_wait(nullptr);
    platform::console_flush();
    // The helper processes end before the sockets and files of the session are closed.
    kernel::process_kill(s->second_process);
    kernel::process_kill(s->upload_process);
    s->second_process = s->upload_process = nullptr;
    kernel::chain_free(s->line_buffer);
    s->line_buffer = nullptr;
    if (s->network_socket != -1) sock::sock_close(s->network_socket);
    if (s->record_file) std::fclose(s->record_file);
    if (s->upload_file) std::fclose(s->upload_file);
    kernel::heap_free(s->record_name);
    kernel::heap_free(s->upload_name);
    kernel::heap_free(s->name);
    s->record_file = s->upload_file = nullptr;
    s->record_name = s->upload_name = s->name = nullptr;
    s->type = 0;
    if (s->input_socket != -1) sock::sock_close(s->input_socket);
    // The owner's copy is cleared if it still names the closed socket; otherwise a later
    // session_create would close that number again. The comparison needs s->input_socket, which is
    // therefore reset afterwards.
    if (s->owner && s->owner->input == s->input_socket) s->owner->input = -1;
    s->input_socket = -1;
    if (s->output_socket != -1) sock::sock_close(s->output_socket);
    if (s->owner && s->owner->output == s->output_socket) s->owner->output = -1;
    s->output_socket = -1;
    kernel::heap_free(s->screen_save);
    s->screen_save = nullptr;
    if (s == displayed_session) {
        displayed_session = command_session;
        // Null as the first argument keeps screen_switch from returning early, so the display
        // process is alerted.
        screen_switch(nullptr, command_session);
    }
    if (s->owner) s->owner->session = command_session;
    // Otherwise session_lookup without a number would return the freed slot.
    if (s == current_session) current_session = nullptr;
}

// Without a number the result is current_session, which may be null. strtol stops at the first
// non-digit, so "3x" selects session 3.
Session* session_lookup(const char* number_text) {
    if (!number_text) return current_session;
    long n = std::strtol(number_text, nullptr, 10);
    if (n < 0 || n >= SESSION_COUNT || !session_table || session_table[n].type == 0) return nullptr;
    return &session_table[n];
}

void display_process(int, void*, void*) {
    display = kernel::current_process;
    for (;;) {
        // Read again for each byte, so a switch takes effect without restarting the loop.
        Session* s = displayed_session;
        if (!s || s->output_socket == -1) {
            kernel::event_wait(nullptr);
            kernel::event_wait(&displayed_session);
            continue;
        }
        s->more_waiting = 0;
        int c = sock::sock_get_byte(s->output_socket);
        // No byte was delivered: what is already written is shown, and the loop then looks again
        // at which session is displayed.
        if (c < 0) {
            platform::console_flush();
            kernel::event_wait(nullptr);
            continue;
        }
        char ch = static_cast<char>(c);
        platform::console_write(&ch, 1);
        if (s->record_file) std::fputc(c, s->record_file);
        // Flushing waits until the queue is empty, so a burst of output reaches the console
        // together and not byte by byte.
        if (sock::sock_queued(s->output_socket, 0) <= 0) platform::console_flush();
    }
}

} // namespace quoll::console
