// Programs run from the console: which host program gets which words, who
// may start one, the multitasking and plain waits (shell state, keyboard,
// heap, watchdog), and the critical-error texts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <csignal>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "console/command.h"
#include "console/console.h"
#include "console/drive_directories.h"
#include "console/keyboard.h"
#include "console/session.h"
#include "console/shell.h"
#include "console/tests/command_test_env.h"
#include "kernel/heap.h"
#include "kernel/process.h"
#include "kernel/timer.h"
#include "platform/heap_region.h"
#include "platform/platform.h"

namespace quoll::console {
namespace {

namespace fs = std::filesystem;
using command_test::output_take;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a descriptor of the test program received while body ran.
std::string captured(int fd, const std::function<void()>& body) {
    std::FILE* f = std::tmpfile();
    std::fflush(nullptr);
    const int saved = ::dup(fd);
    ::dup2(::fileno(f), fd);
    body();
    std::fflush(nullptr);
    ::dup2(saved, fd);
    ::close(saved);
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
    std::fclose(f);
    return text;
}

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        command_test::env_reset();
        command_test::set_console_caller(true);
        command_test::set_caller_name("cmdintrp");
        shell_init();
        blocks = command_test::heap_blocks();
        char pattern[] = "/tmp/quoll_shell_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // Children run in the command session's current directory.
        directories.current = kernel::string_copy(dir.c_str());
        command_session->directories = &directories;
        for (const char* name : {"COMSPEC", "SHELL", "MAILER", "HOME"}) {
            const char* v = std::getenv(name);
            saved_env.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(name);
        }
        // A program that writes its name and words to "args" in its folder.
        script = dir + "/words";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s|' \"${0##*/}\" \"$@\" > args\n";
        ::chmod(script.c_str(), 0755);
        multitask_enabled = 0;
    }
    void TearDown() override {
        command_session->directories = nullptr;
        kernel::heap_free(directories.current);
        for (const auto& [name, value] : saved_env) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
        multitask_enabled = 0;
        child_started_hook = nullptr;
        kernel::current_process->marks = 0;
        command_test::set_caller_name("test");
        command_directories_free();
        EXPECT_EQ(command_test::heap_blocks(), blocks) << "a heap block was left allocated";
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    int run(const std::string& line) {
        std::string copy = line;
        return command_parse(main_command_table, copy.data(), nullptr);
    }
    std::string args() {
        std::string text = read_file(dir + "/args");
        fs::remove(dir + "/args");
        return text;
    }
    std::string dir;
    std::string script;
    DriveDirectories directories;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env;
    unsigned blocks = 0;
};

TEST_F(ShellTest, TheWordsEachProgramGets) {
    const std::string words = script;
    struct Case {
        std::vector<std::pair<const char*, std::string>> env;
        std::string line;
        int result;
        const char* args; // what "words" wrote; null: it did not run
    };
    const Case cases[] = {
        // Any first word but /c is run directly, with the words as they are.
        {{}, "! " + words + " $HOME \"a b\" *", 0, "words|$HOME|a b|*|"},
        {{}, "shell " + words + " /c", 0, "words|/c|"},
        // The command processor: $COMSPEC, else $SHELL; /c in any case becomes -c.
        {{{"COMSPEC", words}, {"SHELL", "/bin/false"}}, "shell /c dir x", 0, "words|-c|dir x|"},
        {{{"SHELL", words}}, "shell /C \"dir  x\" y", 0, "words|-c|dir  x y|"},
        {{{"COMSPEC", words}}, "shell", 0, "words|"},
        {{{"COMSPEC", words}}, "! /c", 0, "words|-c||"},
        // The mail program: $MAILER split at blanks, no shell; else the command processor alone.
        {{{"MAILER", words + "  -f  box"}, {"COMSPEC", "/bin/false"}}, "mail $HOME \"a b\"", 0, "words|-f|box|$HOME|a b|"},
        {{{"COMSPEC", words}}, "mail someone", 0, "words|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        for (const char* name : {"COMSPEC", "SHELL", "MAILER"}) unsetenv(name);
        for (const auto& [name, value] : c.env) setenv(name, value.c_str(), 1);
        output_take();
        EXPECT_EQ(run(c.line), c.result);
        EXPECT_EQ(output_take(), "");
        EXPECT_EQ(args(), c.args ? c.args : "");
    }
}

TEST_F(ShellTest, TheCommandProcessorRunsItsLineInTheSessionsFolder) {
    setenv("HOME", "/home/operator", 1);
    EXPECT_EQ(run("shell /c \"echo $HOME > f\""), 0);
    EXPECT_EQ(read_file(dir + "/f"), "/home/operator\n");
    // Without a directory of the session: QUOLL's own working directory.
    EXPECT_EQ(run("shell /c \"exit 7\""), 7);
    EXPECT_EQ(run("shell /c \"kill -TERM $$\""), 128 + SIGTERM);
    // A plain program's output is its own, on the console's standard output.
    const std::string out = captured(1, [&] { EXPECT_EQ(run("! printf %s $HOME"), 0); });
    EXPECT_EQ(out, "$HOME");
}

TEST_F(ShellTest, WhatCannotRunOrMayNotRun) {
    struct Case {
        const char* caller;
        bool console;
        bool at_job;
        const char* line;
        int result;
        const char* output;
    };
    const Case cases[] = {
        {"cmdintrp", true, false, "! quoll-no-such-program", -1,
         "Can't run quoll-no-such-program: No such file or directory\n"},
        {"cmdintrp", true, false, "! /", -1, "Can't run /: Permission denied\n"},
        {"ping", true, false, "shell", -1, "Shell command without args rejected!\n"},
        {"ping", true, false, "mail", -1, "Mail command allowed only from console!\n"},
        {"AT handler", true, true, "shell", -1, "Shell command without args rejected!\n"},
        {"AT handler", true, true, "mail", -1, "Mail command allowed only from console!\n"},
        // Not from the console, or from an "at" job although it has the
        // console's input: silently not started.
        {"cmdintrp", false, false, "shell /c \"touch made\"", 0, ""},
        {"AT handler", true, true, "shell /c \"touch made\"", 0, ""},
        {"ftp", true, true, "! touch made", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.caller) + ": " + c.line);
        command_test::set_caller_name(c.caller);
        command_test::set_console_caller(c.console);
        kernel::current_process->marks = c.at_job ? kernel::PROCESS_AT_JOB : 0;
        output_take();
        EXPECT_EQ(run(c.line), c.result);
        EXPECT_EQ(output_take(), c.output);
        EXPECT_FALSE(fs::exists(dir + "/made"));
    }
    // A second child while one runs is not started either.
    command_test::set_caller_name("cmdintrp");
    command_test::set_console_caller(true);
    kernel::current_process->marks = 0;
    shell_state = 2;
    EXPECT_EQ(run("! touch made"), 0);
    shell_state = 0;
    EXPECT_FALSE(fs::exists(dir + "/made"));
}

struct DuringChild {
    std::uint16_t shell_state = 99;
    std::uint16_t watchdog = 99;
    bool watchdog_fired = false;
    int key = 0;
    bool heap_grew = false;
};
DuringChild during;

TEST_F(ShellTest, WithoutMultitaskingTheWatchdogIsOffAndReloadedAfter) {
    kernel::watchdog_enabled = 1;
    platform::watchdog_configure(true, kernel::WATCHDOG_RELOAD);
    for (int i = 0; i < 100; ++i) platform::watchdog_tick_for_test();
    child_started_hook = [] {
        during.shell_state = shell_state;
        during.watchdog = kernel::watchdog_enabled;
        // Longer than the watchdog's period without a switch: it never fires.
        for (int i = 0; i < 6000; ++i) during.watchdog_fired |= platform::watchdog_tick_for_test();
    };
    during = DuringChild{};
    EXPECT_EQ(run("! true"), 0);
    EXPECT_EQ(during.shell_state, 0);
    EXPECT_EQ(during.watchdog, 0);
    EXPECT_FALSE(during.watchdog_fired);
    EXPECT_EQ(kernel::watchdog_enabled, 1);
    // Reloaded: 5400 ticks more without a switch, then the restart.
    for (int i = 0; i < 5400; ++i) ASSERT_FALSE(platform::watchdog_tick_for_test()) << i;
    EXPECT_TRUE(platform::watchdog_tick_for_test());
    kernel::watchdog_enabled = 0;
    platform::watchdog_configure(false, kernel::WATCHDOG_RELOAD);
}

TEST_F(ShellTest, WithMultitaskingTheSystemRunsAndLeavesTheConsoleAlone) {
    EXPECT_EQ(run("multitask"), 1);
    EXPECT_EQ(output_take(), "Multitasking DOS Shell : off\n");
    EXPECT_EQ(run("multitask on"), 0);
    EXPECT_EQ(multitask_enabled, 1);
    // A process that runs while the console loop waits for the child.
    static int turns;
    turns = 0;
    kernel::process_create("other", 512, [](int, void*, void*) {
        while (shell_state != 2) kernel::event_wait(nullptr);
        while (shell_state == 2) {
            ++turns;
            kernel::event_wait(&kernel::tick_count);
        }
    }, 0, nullptr, nullptr, 0);
    child_started_hook = [] {
        during.shell_state = shell_state;
        during.key = key_get();
        // The heap takes no more of the host's memory while the child runs.
        const std::size_t used = platform::heap_region_used();
        std::vector<void*> taken;
        for (int i = 0; i < 100000; ++i) {
            void* p = kernel::heap_alloc(16384);
            if (!p) break;
            taken.push_back(p);
        }
        during.heap_grew = platform::heap_region_used() != used;
        for (void* p : taken) kernel::heap_free(p);
    };
    during = DuringChild{};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run("! sleep 0.3"), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
    EXPECT_EQ(during.shell_state, 2);
    EXPECT_EQ(during.key, -1);
    EXPECT_FALSE(during.heap_grew);
    EXPECT_EQ(shell_state, 0);
    kernel::event_signal(&kernel::tick_count, 0);
    command_test::run_started();
    EXPECT_GE(turns, 3);
}

TEST_F(ShellTest, TooLittleHeapForTheMinimumIsRefused) {
    multitask_enabled = 1;
    const std::uint16_t saved = kernel::memory_minheap;
    // No single block of this size can come from the host at once, and
    // whatever free blocks there are have been taken.
    std::vector<void*> taken;
    for (int i = 0; i < 100000; ++i) {
        void* p = kernel::heap_alloc(16384);
        if (!p) break;
        taken.push_back(p);
    }
    kernel::memory_minheap = 65535;
    EXPECT_EQ(run("! touch made"), -1);
    EXPECT_EQ(output_take(), "No space!!\n");
    EXPECT_EQ(shell_state, 0);
    EXPECT_FALSE(fs::exists(dir + "/made"));
    kernel::memory_minheap = saved;
    for (void* p : taken) kernel::heap_free(p);
}

TEST(CriticalErrorTexts, TheTableAndWhatLiesBeyondIt) {
    char buffer[24];
    EXPECT_STREQ(critical_error_text(0, buffer, sizeof buffer), "write protect");
    EXPECT_STREQ(critical_error_text(2, buffer, sizeof buffer), "not ready");
    EXPECT_STREQ(critical_error_text(10, buffer, sizeof buffer), "write fault");
    EXPECT_STREQ(critical_error_text(11, buffer, sizeof buffer), "read fault");
    EXPECT_STREQ(critical_error_text(20, buffer, sizeof buffer), "insufficient disk space");
    EXPECT_STREQ(critical_error_text(21, buffer, sizeof buffer), "code 0x15");
    EXPECT_STREQ(critical_error_text(25, buffer, sizeof buffer), "code 0x19");
    EXPECT_STREQ(critical_error_text(255, buffer, sizeof buffer), "code 0xff");
    EXPECT_STREQ(critical_error_text(-1, buffer, sizeof buffer), "code 0xffffffff");
    // Outside any session: on standard error in plain mode; nothing is asked.
    const std::string shown = captured(2, [] {
        critical_error_handler(2, 1);
        critical_error_handler(0, 2);
        critical_error_handler(25, 26);
        critical_error_handler(12, 0);
    });
    EXPECT_EQ(shown, "\r\nError: not ready on drive A\r\n\r\nError: write protect on drive B\r\n"
                     "\r\nError: code 0x19 on drive Z\r\n\r\nDevice error (general failure)\r\n");
}

} // namespace
} // namespace quoll::console
