// One line of a hexadecimal and character dump: the packet tracer's dumps
// and the console's memory dump print their bytes with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quoll::link {

constexpr std::size_t HEX_DUMP_BYTES = 16;     // bytes a line shows at most
constexpr std::size_t HEX_DUMP_TEXT_COLUMN = 55;
// The longest line: the character column, 16 characters, the newline, the end.
constexpr std::size_t HEX_DUMP_LINE = HEX_DUMP_TEXT_COLUMN + HEX_DUMP_BYTES + 2;

// The line for count bytes (at most 16; more are not shown) at offset:
// columns 0-3 the offset as four lower-case hexadecimal digits, from column
// 6 each byte as two digits three columns apart, from column 55 each byte as
// a character (the byte AND 0x7F when printable, else "."), then a newline.
// Returns its length without the end.
std::size_t format_hex_dump_line(std::span<char, HEX_DUMP_LINE> out, std::uint16_t offset, const std::uint8_t* bytes,
                                 std::size_t count);
// The line written to socket s as one string; sock_puts's result.
int hex_dump_line(int s, std::uint16_t offset, const std::uint8_t* bytes, std::size_t count);

} // namespace quoll::link
