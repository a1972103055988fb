// The web server's side of the host's files: opening only below a port's
// root, the listing page, the access log.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "http/http_request.h"

namespace quoll::http::detail {


// A port's root as the host resolves it: every file served must lie in it.
struct Confinement {
    bool valid = false; // false: the root does not exist, nothing is found
    char real[1024] = {}; // a longer one is not served
    std::size_t length = 0;
    // The root as named (before links are followed), and the resolved
    // folder held open: names below it without links open in one step.
    std::string host;
    int fd = -1;
};
void confinement_root(char drive, const char* root, Confinement& box);

constexpr int RELATIVE_TEXT = 512; // longer than any rule's path, so a cut one still matches alike

struct Opened {
    enum Kind { MISSING, FILE, DIRECTORY } kind = MISSING;
    std::FILE* file = nullptr; // a regular file, open for reading
    unsigned long size = 0;
    std::int64_t modified = 0;
    // The resolved name below the root, without its leading '/'.
    char relative[RELATIVE_TEXT] = {};
};
// Opens a regular file; a directory is reported (not kept open). Whatever
// resolves outside the root, through a link or otherwise, is MISSING.
Opened open_confined(const char* dos_path, const Confinement& box);
// What the name is, without opening it.
Opened resolve_confined(const char* dos_path, const Confinement& box);

void write_access_log(int s, std::uint16_t port, const HttpRequest& request);

// The same file with the same size and times: what was read of it stands.
bool same_file(const struct stat& a, const struct stat& b);

} // namespace quoll::http::detail
