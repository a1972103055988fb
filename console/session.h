// Sessions: virtual terminals sharing the console.
#pragma once

#include <cstdint>
#include <cstdio>

#include "kernel/packet_buffer.h"
#include "kernel/process.h"

namespace quoll::console {

// Describes one virtual terminal on the console and declares the calls that create, find and free
// it. A Session gathers a terminal's sockets, processes, open files and input modes in one slot of
// session_table, and ScreenSave keeps a screen with its cursor position. Start-up allocates the
// table and constructs each slot before it creates the first session.
constexpr int SESSION_COUNT = 20;
constexpr int SESSION_COMMAND = 7;
constexpr int SESSION_TRACE = 18;

struct ScreenSave {
    std::uint16_t kind = 0;
    void* storage = nullptr;
    std::uint16_t cursor_row = 0;
    std::uint16_t cursor_column = 0;
};

struct Session {
    std::uint16_t type = 0;
    std::uint16_t number = 0;
    char* name = nullptr;
    void* client_state = nullptr;
    kernel::Process* owner = nullptr;
    kernel::Process* second_process = nullptr;
    kernel::Process* upload_process = nullptr;
    // -1 means that no socket is open, which the start-up code tests before it flushes a session's
    // output.
    std::int16_t network_socket = -1;
    std::FILE* record_file = nullptr;
    char* record_name = nullptr;
    std::FILE* upload_file = nullptr;
    char* upload_name = nullptr;
    kernel::PacketBuffer* line_buffer = nullptr;
    std::uint16_t echo = 1;
    std::uint16_t line_mode = 1;
    std::uint16_t enter_as_line_feed = 1;
    ScreenSave* screen_save = nullptr;
    std::int16_t input_socket = -1;
    std::int16_t output_socket = -1;
    std::uint16_t paging = 0;
    std::int16_t rows_left = 0;
    std::uint16_t more_waiting = 0;
    void* directories = nullptr;
};

extern Session* session_table;
const char* session_type_name(int type);

Session* session_create(const char* name, int type, int flags);
void session_free(Session* s);
Session* session_lookup(const char* number_text);

void display_process(int, void*, void*);
void keyboard_process(int, void*, void*);
void keyboard_poll();

} // namespace quoll::console
