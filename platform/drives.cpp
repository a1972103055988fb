// The host's current drive and directory, seen through the drive letters
// of VEXDRIVES, and whether a DOS path names anything.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "platform/platform.h"

namespace quoll::platform {

namespace {

std::string drive_root(int drive) {
    const std::string& folder = environment().drives[drive - 1];
    std::string root = folder.empty() ? "/" : folder;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

std::string working_directory() {
    char buffer[PATH_MAX];
    if (!::getcwd(buffer, sizeof buffer)) return "/";
    return buffer;
}

// The part of host below root ("" for root itself); false when host is
// not inside it.
bool below(const std::string& host, const std::string& root, std::string& rest) {
    if (root == "/") {
        rest = host.size() > 1 ? host.substr(1) : std::string();
        return true;
    }
    if (host.compare(0, root.size(), root) != 0) return false;
    if (host.size() == root.size()) {
        rest.clear();
        return true;
    }
    if (host[root.size()] != '/') return false;
    rest = host.substr(root.size() + 1);
    return true;
}

} // namespace

int drive_holding(const std::string& host) {
    // The drive whose folder holds the path most closely; among equals C
    // comes first (a PC starts from its hard disk), then the lowest letter.
    int best = 0;
    std::size_t best_length = 0;
    for (int k = 0; k < 26; ++k) {
        const int drive = k == 0 ? 3 : (k <= 2 ? k : k + 1);
        std::string root = drive_root(drive);
        std::string rest;
        if (!below(host, root, rest)) continue;
        if (best == 0 || root.size() > best_length) {
            best = drive;
            best_length = root.size();
        }
    }
    return best;
}

int current_drive() {
    const int drive = drive_holding(working_directory());
    return drive ? drive : 3;
}

bool drive_folder_missing(int drive) {
    if (drive < 1 || drive > 26) return false;
    struct stat st {};
    return ::stat(drive_root(drive).c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool drive_directory(int drive, std::string& out) {
    if (drive < 1 || drive > 26) return false;
    // Only the current drive has a directory of its own on this host: any
    // other starts at its root.
    std::string rest;
    if (drive != current_drive() || !below(working_directory(), drive_root(drive), rest)) rest.clear();
    out = rest;
    return true;
}

std::size_t working_directory_depth() {
    const std::string cwd = working_directory();
    const int drive = drive_holding(cwd);
    std::string rest;
    if (!drive || !below(cwd, drive_root(drive), rest)) rest = cwd.size() > 1 ? cwd.substr(1) : std::string();
    if (rest.empty()) return 0;
    return static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '/')) + 1;
}

bool path_exists(const std::string& dos_path) {
    struct stat st {};
    return ::stat(host_path(dos_path).c_str(), &st) == 0;
}

} // namespace quoll::platform
