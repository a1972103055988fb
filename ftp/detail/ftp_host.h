// The FTP server's side of the host's files: existence, confinement to a
// granted tree with links followed, and directory listings.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace quoll::ftp::detail {

enum class Kind { missing, file, directory, other };
// What a DOS path names on the host (links followed).
Kind host_kind(const std::string& dos_path);
// True when anything, even a dangling link, has the name.
bool host_exists(const std::string& dos_path);
// True when the host resolution of dos_path (links followed; for a name that
// does not exist yet, its nearest existing parent) lies in the tree.
bool host_confined(const std::string& dos_path, std::string_view tree);
// The listing of a LIST (long form) or NLST path in a rewound temporary
// file, or null with errno set.
std::FILE* build_listing(const std::string& path, bool long_form, int current_year);

} // namespace quoll::ftp::detail
