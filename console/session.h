// Sessions: virtual terminals sharing the console, their saved screens, the
// display process with its paging, the status lines and the session commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kernel/packet_buffer.h"
#include "kernel/process.h"

namespace quoll::console {

constexpr int SESSION_COUNT = 20;
constexpr int SESSION_FTP = 2;
constexpr int SESSION_COMMAND = 7;
constexpr int SESSION_MORE = 8;
constexpr int SESSION_QUERY = 13;
constexpr int SESSION_REPEAT = 16;
constexpr int SESSION_LOOK = 17;
constexpr int SESSION_TRACE = 18;

// Where a saved screen is kept; 0 until the session is first shown.
enum ScreenKind : std::uint16_t {
    SCREEN_NEW = 0, SCREEN_EXPANDED = 1, SCREEN_EXTENDED = 2, SCREEN_HEAP = 4, SCREEN_FILE = 8,
};

struct ScreenSave {
    std::uint16_t kind = 0;
    std::uint16_t handle = 0; // expanded memory's block (FFFFh: none) or extended memory's (0: none)
    void* storage = nullptr; // heap block or open temporary file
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
// Saves the screen of from (if given), shows to (if given), and makes the
// display process read to's output.
void screen_switch(Session* from, Session* to);
// Redraws the status lines.
void status_refresh();
// Frees every session's screen held in extended memory (at shutdown).
void screen_saves_release();
// At start-up, once the command session is displayed: its window and screen.
void display_start();

// Saved screens in expanded (1) and extended (2) memory: the memory manager
// fills these in when it finds that memory; until then those kinds are
// never chosen. Each call gets the session's record and the screen bytes.
struct ScreenStore {
    bool (*allocate)(ScreenSave* save, std::size_t bytes) = nullptr; // at first show
    bool (*save)(ScreenSave* save, const std::uint8_t* screen, std::size_t bytes) = nullptr;
    bool (*restore)(ScreenSave* save, std::uint8_t* screen, std::size_t bytes) = nullptr;
    void (*release)(ScreenSave* save) = nullptr;
};
extern ScreenStore expanded_screens;
extern ScreenStore extended_screens;
// At start-up: finds expanded and extended memory and fills in their stores.
void screen_memory_detect();

// Writes typed input to the screen in the input colour (the line editor's echo).
void screen_echo(const char* text, std::size_t n);

void display_process(int, void*, void*);
void upload_process(int, void*, void*);
void keyboard_process(int, void*, void*);
void keyboard_poll();

// The session commands of the main table.
int empty_line_command(int argc, char** argv, void* context);
int close_command(int argc, char** argv, void* context);
int reset_command(int argc, char** argv, void* context);
int kick_command(int argc, char** argv, void* context);
int record_command(int argc, char** argv, void* context);
int upload_command(int argc, char** argv, void* context);

} // namespace quoll::console
