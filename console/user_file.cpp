// The user file: the login check, challenge answers and the -p encoding.
#include "console/user_file.h"

#include <openssl/evp.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/config.h"
#include "console/event_log.h"
#include "platform/platform.h"
#include "socket/stream.h"

namespace quoll::console {

namespace {

// The longest user file line read whole; a longer one is skipped to its end,
// so its tail is never taken for an entry of its own.
constexpr int USER_LINE = 512;
// Written as 32 hexadecimal digits. A password may fill at most 15 of these bytes, which leaves a
// zero to end it.
constexpr int ENCODED_BYTES = 16;

bool blank(char c) { return c == ' ' || c == '\t'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// MD5 of the challenge's four bytes, low byte first, and the password.
bool challenge_digest(std::uint32_t challenge, std::string_view password, unsigned char digest[16]) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return false;
    // Shifting the bytes out one by one fixes their order whatever the machine's own: 0x5f3e2a17
    // gives 17 2a 3e 5f.
    unsigned char head[4] = {static_cast<unsigned char>(challenge), static_cast<unsigned char>(challenge >> 8),
                             static_cast<unsigned char>(challenge >> 16), static_cast<unsigned char>(challenge >> 24)};
    unsigned int length = 0;
    // The chain stops at the first failing step, and keeping the result in ok lets the context be
    // freed on success and failure alike.
    bool ok = EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 && EVP_DigestUpdate(ctx, head, sizeof head) == 1 &&
              EVP_DigestUpdate(ctx, password.data(), password.size()) == 1 &&
              EVP_DigestFinal_ex(ctx, digest, &length) == 1 && length == 16;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// The plain password, or a 16-hexadecimal-digit answer to the challenge.
bool password_matches(const char* given, std::string_view stored, std::uint32_t challenge) {
    if (std::string_view(given) == stored) return true;
    if (std::strlen(given) < 16) return false;
    unsigned char digest[16];
    unsigned char answer[8];
    if (!challenge_digest(challenge, stored, digest)) return false;
    // Eight bytes are compared with the first half of the 16-byte digest. Comparing decoded bytes
    // and not text makes upper and lower case digits equal.
    if (read_hex(answer, given, 8) < 8) return false;
    return std::memcmp(answer, digest, 8) == 0;
}

// The caller must have found VEXPASSWD set, as secret is used without a null test. A null password
// counts as an empty one, and -1 sends the caller on to the user file.
std::int32_t operator_login(const char* password, char* buffer, int size, bool lookup_only, std::uint32_t challenge) {
    const char* secret = std::getenv("VEXPASSWD");
    if (!lookup_only && !password_matches(password ? password : "", secret, challenge)) return -1;
    if (const char* path = std::getenv("VEXPATH")) {
        // The operator's path list is copied as it stands, without the character changes made to
        // file entries, and is cut to fit the buffer.
        std::snprintf(buffer, static_cast<std::size_t>(size), "%s", path);
    } else {
        buffer[0] = 0;
    }
    const char* privs = std::getenv("VEXPRIVS");
    return privs ? permission_value(privs) : OPERATOR_PRIVS;
}

} // namespace

// Returns the number of whole bytes stored. A lone half digit at the end is neither stored nor
// counted.
int read_hex(std::uint8_t* destination, const char* text, int n) {
    if (!text || !destination) return 0;
    int count = 0;
    while (count < n) {
        while (blank(*text)) ++text;
        int high = hex_digit(*text);
        // The closing zero byte is not a digit either, so the end of the text stops the loop
        // without a length check.
        if (high < 0) break;
        ++text;
        while (blank(*text)) ++text;
        int low = hex_digit(*text);
        if (low < 0) break;
        ++text;
        destination[count++] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return count;
}

// The result stays valid only until the next call, because it is kept in a static buffer.
const char* digest_answer(std::uint32_t challenge, const char* password) {
    static char answer[17];
    unsigned char digest[16] = {};
    challenge_digest(challenge, password ? password : "", digest);
    // Each round writes two digits and an end byte, which the next round overwrites; the last end
    // byte lands in answer[16].
    for (int i = 0; i < 8; ++i) std::snprintf(answer + 2 * i, 3, "%02x", digest[i]);
    return answer;
}

// Reads "0x1F" as 31 and "12 more" as 12, stopping at the first character that does not fit. The
// base is fixed, so "010" is ten and not octal, and text without digits gives 0.
std::int32_t permission_value(const char* text) {
    while (blank(*text)) ++text;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return static_cast<std::int32_t>(std::strtoul(text + 2, nullptr, 16));
    return static_cast<std::int32_t>(std::strtol(text, nullptr, 10));
}

// Splits "bob  pw /pub 1" into "bob" and "pw /pub 1". Both results are views into the line and
// last only as long as its storage. Empty lines, comments and single words with nothing after them
// give false.
bool user_line_split(std::string_view line, std::string_view& name, std::string_view& rest) {
    std::size_t i = 0;
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size() || line[i] == '#') return false;
    std::size_t end = i;
    while (end < line.size() && !blank(line[end])) ++end;
    if (end == line.size()) return false;
    name = line.substr(i, end - i);
    while (end < line.size() && blank(line[end])) ++end;
    rest = line.substr(end);
    return true;
}

// On entry the buffer holds the challenge, and a nonzero *anonymous asks for a lookup without a
// password check. On success the buffer holds the path list with its value, *anonymous tells
// whether the entry has a star, and the permission value is returned. The operator variables are
// tried before the file.
std::int32_t user_lookup(const char* name, const char* password, char* buffer, int size, int* anonymous,
                         const char* keyword) {
    if (!name || !buffer || size < 4 || !anonymous) return -1;
    const std::uint8_t* b = reinterpret_cast<const std::uint8_t*>(buffer);
    // Read before anything writes to the buffer. The top byte is widened to unsigned first, since
    // shifting a value of 0x80 or more by 24 would not fit an int.
    std::uint32_t challenge = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);

    // Must be read before the flag is cleared below; clearing it early means later refusals report
    // no anonymous account.
    bool lookup_only = *anonymous != 0;
    *anonymous = 0;
    const char* sysop = std::getenv("VEXSYSOP");
    if (sysop && std::getenv("VEXPASSWD") && std::strcmp(sysop, name) == 0) {
        std::int32_t r = operator_login(password, buffer, size, lookup_only, challenge);
        // A failed operator check is not final: a user of the same name in the file still gets a
        // chance.
        if (r != -1) return r;
    }

    std::FILE* f = file_open_guarded(path_setting(USERFILE), "rt");
    if (!f) return -1;
    char line[USER_LINE];
    std::string found;
    std::string universal;
    std::string service;
    bool matched = false;
    bool have_universal = false;
    bool have_service = false;
    bool too_long = false;
    while (file_read_line(f, line, sizeof line, &too_long)) {
        std::string_view entry_name;
        std::string_view rest;
        if (too_long || !user_line_split(line, entry_name, rest)) continue;
        auto is = [&](const char* word) {
            // Lengths are compared first, so "bob" does not match "bobby". A null keyword matches
            // nothing.
            return word && entry_name.size() == std::strlen(word) &&
                   strncasecmp(entry_name.data(), word, entry_name.size()) == 0;
        };
        if (is(name)) {
            // Copied, because rest points into line, which the next read overwrites. The search
            // ends at the user's first entry, whereas a later default row replaces an earlier one.
            found = rest;
            matched = true;
            break;
        }
        if (is("univperm")) {
            universal = rest;
            have_universal = true;
        }
        if (is(keyword)) {
            service = rest;
            have_service = true;
        }
    }
    std::fclose(f);
    if (!matched) {
        if (!have_service && !have_universal) return -1;
        // The default row for the keyword goes before univperm, and both apply only when the user
        // has no line of their own.
        found = have_service ? service : universal;
        if (std::strlen(name) > 8 && !(keyword && std::strcmp(keyword, "ftpperm") == 0)) return -1;
    }

    // What was found reads as password, path list and value. In "pw  /pub 7" the cut is at 2 and
    // the list becomes "/pub 7".
    std::size_t cut = found.find_first_of(" \t");
    if (cut == std::string::npos) return -1;
    std::string field = found.substr(0, cut);
    std::size_t list_start = found.find_first_not_of(" \t", cut);
    std::string list = list_start == std::string::npos ? std::string() : found.substr(list_start);
    // The extra one is for the closing zero byte, so a list with its value of exactly size
    // characters is refused.
    if (list.size() + 1 > static_cast<std::size_t>(size)) return -1;

    bool star = field == "*";
    if (!lookup_only && !star) {
        std::string stored = field;
        // A field of 32 characters or more is taken as encoded, so a plain password of that length
        // cannot be used in the file.
        if (field.size() >= 32) {
            // One byte more than is decoded, so the text ends even when all 16 bytes are nonzero.
            std::uint8_t decoded[ENCODED_BYTES + 1] = {};
            if (read_hex(decoded, field.c_str(), ENCODED_BYTES) < ENCODED_BYTES) {
                log_event(-1, "Readhex: Password failure: %s\n", name);
                return -1;
            }
            // Reading up to the first zero byte drops the filler: 6162 followed by zeros becomes
            // "ab".
            stored = reinterpret_cast<const char*>(decoded);
        }
        if (!password_matches(password ? password : "", stored, challenge)) return -1;
    }

    std::size_t gap = list.find_first_of(" \t");
    if (gap == std::string::npos) return -1;
    std::int32_t value = permission_value(list.c_str() + gap);

    // Tabs become blanks before equals signs become tabs. In the other order the new tabs would be
    // turned into blanks and the separators lost.
    for (char& c : list)
        if (c == '\t') c = ' ';
    for (char& c : list)
        if (c == '=') c = '\t';
    for (char& c : list)
        if (c == '\\' || c == '.') c = '/';
    // Copied last, so an entry refused above leaves no part of its list in the buffer.
    std::memcpy(buffer, list.c_str(), list.size() + 1);
    *anonymous = star ? 1 : 0;
    return value;
}

// Returns an empty string for more than 15 characters, which encoded_line takes as a sign to leave
// the line alone.
std::string password_encode(std::string_view password) {
    if (password.size() > ENCODED_BYTES - 1) return {};
    std::uint8_t bytes[ENCODED_BYTES] = {};
    std::memcpy(bytes, password.data(), password.size());
    std::string out;
    char pair[3];
    for (std::uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        out += pair;
    }
    return out;
}

namespace {

// The encoded line for an entry with a plain password, or empty when the line
// stays as it is.
std::string encoded_line(std::string_view line) {
    std::string_view name;
    std::string_view rest;
    if (!user_line_split(line, name, rest)) return {};
    std::size_t cut = rest.find_first_of(" \t");
    std::string field(rest.substr(0, cut));
    if (field.empty() || field[0] == '*' || cut == std::string_view::npos) return {};
    std::size_t after = rest.find_first_not_of(" \t", cut);
    if (after == std::string_view::npos) return {};
    std::uint8_t decoded[ENCODED_BYTES];
    // A field that already decodes to 16 bytes is kept, so a second run does not encode it again.
    if (read_hex(decoded, field.c_str(), ENCODED_BYTES) == ENCODED_BYTES) return {};
    std::string encoded = password_encode(field);
    if (encoded.empty()) return {};
    // The line is rebuilt with single blanks: "  bob pw  /pub 1" starts with "bob 7077" and ends
    // with " /pub 1".
    std::string out(name);
    out += ' ';
    out += encoded;
    out += ' ';
    out += rest.substr(after);
    return out;
}

} // namespace

// Changes out only when at least one password was encoded; false means the text can stay as it is.
bool user_text_encode(const std::string& text, std::string& out) {
    std::string result;
    bool changed = false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        std::string_view line(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
        at = end == std::string::npos ? text.size() : end + 1;
        // The line is cut at its first carriage return, so "\r\n" endings become "\n". Without
        // one, substr keeps the whole line.
        std::size_t cr = line.find('\r');
        std::string_view bare = line.substr(0, cr);
        std::string encoded = encoded_line(bare);
        if (!encoded.empty()) {
            changed = true;
            result += encoded;
        } else {
            result += bare;
        }
        // Added to the last line too, even if the text did not end with a line feed.
        result += '\n';
    }
    if (!changed) return false;
    out = std::move(result);
    return true;
}

void user_file_encode() {
    const char* name = path_setting(USERFILE);
    std::FILE* f = file_open_guarded(name, "rb");
    if (!f) return;
    std::string text;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    // Checked because a read error also ends the loop, and writing back a partial text would lose
    // the remaining users.
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    std::string encoded;
    if (failed || !user_text_encode(text, encoded)) return;

    // Written beside the file and renamed over it, so a failure leaves the
    // old file whole.
    std::string host = platform::host_path(name);
    // Being in the same directory keeps the rename within one file system, where it replaces the
    // old file in one step.
    std::string temporary = host + ".$$$";
    std::FILE* out = platform::file_open(temporary, "wb");
    bool ok = out != nullptr;
    if (ok) {
        ok = std::fwrite(encoded.data(), 1, encoded.size(), out) == encoded.size();
        // The call stands before ok, so it runs even after a failed write, and the file is closed
        // in every case. The sync comes before the rename so that the data is on disk before the
        // name points to it.
        ok = std::fflush(out) == 0 && ok;
        ok = ::fsync(::fileno(out)) == 0 && ok;
        ok = std::fclose(out) == 0 && ok;
    }
    if (ok) ok = std::rename(temporary.c_str(), host.c_str()) == 0;
    if (ok) platform::file_change_made();
    if (!ok) {
        // Removes the unfinished copy; the user file itself has not been touched at this point.
        std::remove(temporary.c_str());
        sock::con_puts("Can't rewrite ");
        sock::con_puts(name);
        sock::con_puts("\n");
    }
}

} // namespace quoll::console
