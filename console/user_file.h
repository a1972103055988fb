// The user file: accounts with a password and the directory trees they may
// use, the login check with its MD5 challenge, and the -p password encoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quoll::console {

// Permission bits of a path list entry.
constexpr std::int32_t PERM_READ = 1;
constexpr std::int32_t PERM_CREATE = 2;
constexpr std::int32_t PERM_WRITE = 4;
// Rights of the environment's operator when VEXPRIVS is not set.
constexpr std::int32_t OPERATOR_PRIVS = 0x407F;

// Checks name and password (or an answer to the challenge held in the first
// four bytes of buffer, low byte first). Returns the permission value with
// the user's path list in buffer, or -1 when refused. anonymous is in and
// out: non-zero on entry looks the user up without checking the password; on
// return it is 1 for an account whose password is "*".
std::int32_t user_lookup(const char* name, const char* password, char* buffer, int size, int* anonymous,
                         const char* keyword);

// The 16 lower-case hexadecimal digits that answer challenge for password,
// in a static buffer that the next call overwrites.
const char* digest_answer(std::uint32_t challenge, const char* password);

// Up to n bytes from pairs of hexadecimal digits (blanks and tabs before each
// digit skipped); returns the number of complete bytes.
int read_hex(std::uint8_t* destination, const char* text, int n);

// Rewrites the user file with its plain passwords encoded (option -p).
void user_file_encode();

// ---- The pieces, for tests and the encoder ----------------------------------------

// One entry line of the user file: its name and the rest after the name's
// blanks. False for comments, blank lines and lines with a single word.
bool user_line_split(std::string_view line, std::string_view& name, std::string_view& rest);

// The encoded form of a plain password: 32 lower-case hexadecimal digits of
// its characters, a zero byte and zero filler; empty when it does not fit
// (more than 15 characters).
std::string password_encode(std::string_view password);

// A permission value: "0x" (either case) hexadecimal, else decimal.
std::int32_t permission_value(const char* text);

// The whole user file with its plain passwords encoded; false when nothing
// needs it (then out is untouched).
bool user_text_encode(const std::string& text, std::string& out);

} // namespace quoll::console
