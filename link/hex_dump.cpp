// One line of a hexadecimal and character dump.
#include "link/hex_dump.h"

#include <algorithm>
#include <cstring>

#include "socket/stream.h"

namespace quoll::link {

namespace {
// Formats up to 16 bytes as one fixed-column dump line, and can write that line to a socket. The
// line is first filled with blanks and digits are then placed by column, so short lines keep their
// character column aligned.
constexpr char DIGITS[] = "0123456789abcdef";
constexpr std::size_t HEX_COLUMN = 6;
} // namespace

std::size_t format_hex_dump_line(std::span<char, HEX_DUMP_LINE> out, std::uint16_t offset, const std::uint8_t* bytes,
                                 std::size_t count) {
    // Null bytes give a line with the offset alone.
    count = bytes ? std::min(count, HEX_DUMP_BYTES) : 0;
    char* line = out.data();
    std::memset(line, ' ', HEX_DUMP_TEXT_COLUMN + count);
    for (int i = 0; i < 4; ++i) line[i] = DIGITS[(offset >> (12 - 4 * i)) & 15];
    for (std::size_t i = 0; i < count; ++i) {
        // The last byte, i = 15, lands in columns 51 and 52, clear of the text at 55.
        char* hex = line + HEX_COLUMN + 3 * i;
        hex[0] = DIGITS[bytes[i] >> 4];
        hex[1] = DIGITS[bytes[i] & 15];
        // The top bit is ignored: 0xC1 becomes 0x41 and shows as "A", while 0x8A becomes 0x0A and
        // shows as a dot.
        const std::uint8_t c = bytes[i] & 0x7F;
        line[HEX_DUMP_TEXT_COLUMN + i] = c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '.';
    }
    std::size_t n = HEX_DUMP_TEXT_COLUMN + count;
    line[n++] = '\n';
    line[n] = '\0';
    return n;
}

int hex_dump_line(int s, std::uint16_t offset, const std::uint8_t* bytes, std::size_t count) {
    char line[HEX_DUMP_LINE];
    format_hex_dump_line(line, offset, bytes, count);
    return sock::sock_puts(s, line);
}

} // namespace quoll::link
