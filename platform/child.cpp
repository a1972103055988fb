// Child programs on the console: started without a shell, in a folder of
// their own choosing, with the terminal's keys and signals theirs while
// they run.
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/platform.h"

extern char** environ;

namespace quoll::platform {

namespace {

// The child that has the terminal's foreground, if any.
pid_t foreground_child = 0;
int exit_descriptor = -1;
pid_t exit_descriptor_of = 0;

// The console is a terminal whose foreground QUOLL holds: the child can be
// given the terminal's keys and signals.
bool terminal_is_ours() {
    return isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp();
}

void terminal_back() {
    if (!foreground_child) return;
    foreground_child = 0;
    // SIGTTOU is ignored: a background group may take the terminal back.
    tcsetpgrp(STDIN_FILENO, getpgrp());
}

} // namespace

int child_start(const std::vector<std::string>& argv, const std::string& folder) {
    if (argv.empty() || argv[0].empty()) {
        errno = ENOENT;
        return -1;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // The console's three streams are the child's; standard input is
    // close-on-exec for everything else QUOLL starts. Nothing else of QUOLL's
    // stays open in it.
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_adddup2(&actions, fd, fd);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    const bool own_group = terminal_is_ours();
    if (own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawn_file_actions_addtcsetpgrp_np(&actions, STDIN_FILENO);
    }
    posix_spawnattr_setflags(&attributes, flags);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);

    pid_t pid = 0;
    int error = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        errno = error;
        return -1;
    }
    if (own_group) foreground_child = pid;
    return pid;
}

bool child_ended(int pid, bool block, int& status) {
    for (;;) {
        int raw = 0;
        pid_t r = ::waitpid(pid, &raw, WUNTRACED | (block ? 0 : WNOHANG));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return false;
        if (r < 0) {
            // Not ours to wait for (any more): it has ended as far as we can tell.
            status = -1;
        } else if (WIFSTOPPED(raw)) {
            // Nobody here takes over a stopped program: it goes on.
            ::kill(pid == foreground_child ? -pid : pid, SIGCONT);
            continue;
        } else {
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
        if (pid == foreground_child) terminal_back();
        if (exit_descriptor >= 0 && exit_descriptor_of == pid) {
            poll_remove_fd(exit_descriptor);
            ::close(exit_descriptor);
            exit_descriptor = -1;
            exit_descriptor_of = 0;
        }
        return true;
    }
}

int child_exit_descriptor(int pid) {
    if (exit_descriptor >= 0 && exit_descriptor_of == pid) return exit_descriptor;
    // The system call itself: the C library's header for it is not fit for C++ here.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return -1;
    exit_descriptor = fd;
    exit_descriptor_of = pid;
    return fd;
}

void child_hang_up() {
    if (!foreground_child) return;
    ::kill(-foreground_child, SIGHUP);
    ::kill(-foreground_child, SIGCONT);
    terminal_back();
}

} // namespace quoll::platform
