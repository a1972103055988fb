// Keyboard input, key codes, line editing and the command history.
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

void keyboard_init();
void keyboard_poll();
// The poll when nothing is ready to run: only input that the idle wait does
// not watch (a file) is read here; the rest comes when the wait sees it.
void keyboard_idle_poll();
int key_get();
int key_read();
bool session_key_event(int code);
kernel::PacketBuffer* line_edit(Session* s, int code);
void history_add(char* line);

} // namespace quoll::console
