// Command lines, paths and rights from arbitrary bytes: the first line is a
// permission string, the second the current directory, every further line a
// command. No path may keep a ".." component or leave the top, and a granted
// path always lies in the tree that granted it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ftp/ftp_protocol.h"
#include "tests/support/fuzz_check.h"

using quoll::testing::check;

namespace {

// A two-character drive prefix is dropped first, unless the path already starts with a slash; the
// rest must be absolute. For "c:/a/../b" the loop sees "a", then "..", and returns false.
bool clean(const std::string& path) {
    std::string_view p = path;
    if (p.size() >= 2 && p[1] == ':' && p[0] != '/') p.remove_prefix(2);
    if (p.empty() || p[0] != '/') return false;
    for (std::size_t at = 0; at != std::string_view::npos;) {
        std::size_t next = p.find('/', at + 1);
        // On the last component next is npos, which as a length takes the rest of the path. For
        // "/" that part is empty and passes.
        std::string_view part = p.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
        if (part == ".." || part == ".") return false;
        at = next;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t first = text.find('\n');
    // With no newline, first is npos: the whole input becomes perms, the directory argument is
    // empty and no command runs.
    std::string perms(text.substr(0, first));
    text = first == std::string_view::npos ? std::string_view() : text.substr(first + 1);
    std::size_t second = text.find('\n');
    std::string cwd = quoll::ftp::resolve_path("/", text.substr(0, second));
    check(clean(cwd));
    text = second == std::string_view::npos ? std::string_view() : text.substr(second + 1);
    quoll::ftp::home_directory(perms);
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        quoll::ftp::CommandLine cl = quoll::ftp::parse_command_line(line);
        check(cl.command >= -1 && cl.command < quoll::ftp::FTP_COMMAND_COUNT);
        std::string path = quoll::ftp::resolve_path(cwd, cl.argument);
        // A blank argument is exempt from the check, and a result equal to cwd passes because cwd
        // was checked above.
        check(cl.argument.find_first_not_of(" \t") == std::string_view::npos || clean(path) ||
              path == cwd);
        for (int op : {quoll::ftp::CHECK_READ, quoll::ftp::CHECK_STORE, quoll::ftp::CHECK_WRITE}) {
            quoll::ftp::Permission p = quoll::ftp::permission_check(op, perms, path, op == quoll::ftp::CHECK_WRITE);
            if (p.allowed) {
                check(!p.tree.empty() && path.compare(0, p.tree.size(), p.tree) == 0);
                // The prefix match alone would let tree "/pub" cover "/public". There path[4] is
                // 'l', so this fails, while "/pub/a" has a slash at 4. A tree ending in a slash,
                // such as "/", already stops at a component boundary.
                check(path.size() == p.tree.size() || path[p.tree.size()] == '/' || p.tree.back() == '/');
            }
        }
        // Both results are dropped; these calls only run the parsers on arbitrary input.
        quoll::ftp::parse_port_argument(cl.argument);
        quoll::ftp::search_pattern(path, false);
    }
    return 0;
}
