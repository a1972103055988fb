// The file pager behind "more", "help" and "dir".
#pragma once

#include <cstdio>

namespace quoll::console {

// Pages an open file as "more" does: lines of up to 127 characters, only
// those holding search (when given). Typed at the console (the caller's
// input is the command session's) it shows in a "More" session named by
// name, page by page; else it prints the whole file. 0, or 1 when no
// session could be made.
int more_stream(std::FILE* f, const char* name, const char* search);

} // namespace quoll::console
