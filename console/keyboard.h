// Keyboard input, key codes, line editing, function keys and the history.
#pragma once

#include <cstdint>

#include "kernel/packet_buffer.h"

namespace quoll::console {

struct Session;

struct KeyBuffer {
    std::uint8_t data[256] = {};
    std::uint8_t write = 0;
    std::uint8_t read = 0;
    std::uint16_t count = 0;
};
extern KeyBuffer key_buffer; // its address is the event signalled when keys arrive
extern int escape_char;
extern std::uint16_t max_recall;

// Key codes besides the characters 0-255.
constexpr int KEY_HISTORY_BACK = 256;
constexpr int KEY_HISTORY_FORWARD = 257;
constexpr int KEY_NONE = -1;
constexpr int KEY_COMMAND_SESSION = -2;
constexpr int KEY_TRACE_SESSION = -11;

void keyboard_init();
void keyboard_poll();
// The poll when nothing is ready to run: only input that the idle wait does
// not watch (a file) is read here; the rest comes when the wait sees it.
void keyboard_idle_poll();
int key_get();
int key_read();
// A key is there to read without waiting (typed, or the rest of a definition).
bool keys_pending();
// Called for every key by the keyboard process: switches sessions, releases
// "--More--"; whether the key goes on to the line editor.
bool session_key_event(int code);
kernel::PacketBuffer* line_edit(Session* s, int code);
// One key through the keyboard process: the finished line (or raw key) and
// the session it goes to, or null.
kernel::PacketBuffer* keyboard_next(Session** to);
void history_add(char* line);

// For tests: the function keys back to their built-in definitions, no key
// or macro pending, the history empty and shared line back to "\n".
void keyboard_reset_for_test();

int escape_command(int argc, char** argv, void* context);
int fkey_command(int argc, char** argv, void* context);
int history_command(int argc, char** argv, void* context);

} // namespace quoll::console
