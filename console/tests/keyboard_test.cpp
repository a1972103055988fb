// The keyboard: key codes, function-key definitions and the line editor,
// with the keys put into the key buffer as the host's poll puts them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/keyboard.h"
#include "console/session.h"
#include "platform/video.h"
#include "socket/socket.h"
#include "tests/support/kernel_fixture.h"

namespace quoll::console {
namespace {

// Takes over the chain and frees it, so the caller can't use b afterwards. Text is joined by
// count, which keeps zero bytes.
std::string chain_text(kernel::PacketBuffer* b) {
    std::string text;
    for (kernel::PacketBuffer* p = b; p; p = p->next) text.append(reinterpret_cast<char*>(p->data), p->count);
    kernel::chain_free(b);
    return text;
}

// Trailing blanks are cut, because unused cells are blank too. Blanks typed at the end of a line
// can't be checked with this.
std::string screen_row(const platform::Video& v, int row) {
    std::string s;
    for (int c = 0; c < v.columns(); ++c) s += static_cast<char>(v.at(row, c).ch);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Calls a command directly, without command_parse, so empty words and control characters arrive
// unchanged. The words are taken by value: argv points into these copies, which the command may
// change and which live until it returns.
int run_command(int (*command)(int, char**, void*), std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return command(static_cast<int>(words.size()), argv.data(), nullptr);
}

class Keyboard : public testing::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        capture = std::make_unique<testing::OutputCapture>();
        // Room for the whole function-key listing without a reader.
        auto* pipe = static_cast<sock::LocalPipe*>(sock::socket_lookup(kernel::current_process->output)->control);
        pipe->limit = 60000;
        keyboard_reset_for_test();
        screen_rows = 25;
        screen_columns = 80;
        status_lines = 2;
        input_colour = 0x2F;
        command.type = SESSION_COMMAND;
        query.type = SESSION_QUERY;
        query.number = 1;
        // One session plays all three roles at the start. Tests point displayed_session at query
        // to see how keys act in another session.
        command_session = current_session = displayed_session = &command;
        platform::console_video_install(&video);
        display_start();
    }
    void TearDown() override {
        // A line typed without Enter is still held by its session, so it is freed here while the
        // kernel is up.
        kernel::chain_free(command.line_buffer);
        kernel::chain_free(query.line_buffer);
        command.line_buffer = query.line_buffer = nullptr;
        keyboard_reset_for_test();
        platform::console_video_install(nullptr);
        // The sessions are members of the fixture and end with it, so these globals must not keep
        // pointing at them.
        command_session = current_session = displayed_session = nullptr;
        // The capture was made after the kernel's set-up and goes before its tear-down.
        capture.reset();
        KernelTest::TearDown();
    }

    // Puts the keys in the buffer a ring at a time and runs each through
    // the keyboard process's steps; the lines it sent, in order.
    std::vector<std::string> type(const std::string& keys) {
        std::vector<std::string> lines;
        std::size_t at = 0;
        while (at < keys.size() || keys_pending()) {
            // At most 256 keys wait at once. The 301 keys of the longest step go in as 256, are
            // drained, and then the other 45 follow.
            while (at < keys.size() && key_buffer.count < 256) {
                key_buffer.data[key_buffer.write++] = static_cast<std::uint8_t>(keys[at++]);
                ++key_buffer.count;
            }
            while (keys_pending()) {
                Session* to = nullptr;
                // keyboard_next returns null while a line is still being typed and a chain when
                // there is something to send.
                if (kernel::PacketBuffer* b = keyboard_next(&to)) lines.push_back(chain_text(b));
            }
        }
        return lines;
    }

    platform::Video video{25, 80, 0x07};
    Session command;
    Session query;
    std::unique_ptr<testing::OutputCapture> capture;
    std::string take() { return capture->take(); }
};

// These keys come as 0 and then a scan code: 48 hexadecimal is 72, and 3b is 59, the number fkey
// uses for F1. The length 2 is needed because a C string would end at the 0.
const std::string UP("\0\x48", 2);
const std::string DOWN("\0\x50", 2);
const std::string F1("\0\x3b", 2);
const std::string F2("\0\x3c", 2);

TEST_F(Keyboard, LineEditingAndKeys) {
    struct Step {
        const char* what;
        std::string before; // a command line run first ("" none)
        std::string keys;
        std::vector<std::string> lines;
        int bells;
    };
    // The steps share one history and one set of definitions, so their order matters. The line
    // holds 254 characters, so 300 typed ones ring 46 times. The recall position stays from line
    // to line: Up shows the entry there and then moves older, while Down moves newer first and
    // then shows. The four Ups give three, two, one, three and leave the position on two, and the
    // two Downs give three and then one.
    const Step steps[] = {
        {"300 characters: the 255th and later ring and are refused", "", std::string(300, 'x') + "\r",
         {std::string(254, 'x') + "\n"}, 46},
        {"Enter is stored as a line feed", "", "ls\r", {"ls\n"}, 0},
        {"Ctrl-W takes the last word and the blank before it", "", "copy a b  \x17\r", {"copy a\n"}, 0},
        {"Ctrl-U erases the line", "", "junk\x15ok\r", {"ok\n"}, 0},
        {"Ctrl-R shows the line again", "", "ab\x12\r", {"ab\n"}, 0},
        {"a previous line of nine", "", "abcdefghi\r", {"abcdefghi\n"}, 0},
        {"Ctrl-B completes from it", "", "ab\x02\r", {"abcdefghi\n"}, 0},
        {"backspace and delete", "", "abc\b\x7f" "d\r", {"ad\n"}, 0},
        {"Up shows the newest line", "", UP + "\r", {"three\n"}, 0},
        {"Up goes older and wraps to the newest", "", UP + UP + UP + "\r", {"three\n"}, 0},
        {"Down goes the other way and wraps to the oldest", "", DOWN + DOWN + "\r", {"one\n"}, 0},
        {"history 0 records nothing more, recall works on", "history 0", UP + "\r", {"one\n"}, 0},
        {"F1 without a definition selects session 1 (none here)", "", F1 + "x\r", {"x\n"}, 0},
        {"F1 plays its definition", "fkey 59 dir^M", F1, {"dir\n"}, 0},
        {"the escape key in the command session changes nothing", "", "\x03" "y\r", {"y\n"}, 0},
        {"escape \"\" makes Ctrl-C a character", "escape", "\x03\r", {"\x03\n"}, 0},
        {"a typed NUL is the character 0", "", std::string("\0\x03z\r", 4), {std::string("\0z\n", 3)}, 0},
        {"high bytes of a definition are characters", "fkey 61 \xe9\xff^M", std::string("\0\x3d", 2),
         {"\xe9\xff\n"}, 0},
    };
    // The entries are added with their line ends, and recall returns the text without them.
    for (const char* line : {"one", "two", "three"}) {
        char text[16];
        std::snprintf(text, sizeof text, "%s\r\n", line);
        history_add(text);
    }
    for (const Step& s : steps) {
        if (s.before == "history 0") {
            run_command(history_command, {"history", "0"});
            // With a limit of 0 this line isn't kept, so the recall that follows still finds the
            // old entries.
            char four[] = "four\n";
            history_add(four);
        } else if (s.before == "escape") {
            run_command(escape_command, {"escape", ""});
        } else if (!s.before.empty()) {
            // The search starts at 5, after "fkey ". For "fkey 59 dir^M" the blank is at 7, so the
            // key is "59" and the definition "dir^M".
            const std::size_t space = s.before.find(' ', 5);
            EXPECT_EQ(run_command(fkey_command, {"fkey", s.before.substr(5, space - 5), s.before.substr(space + 1)}), 0)
                << s.what;
        }
        // The bell count runs on through the steps, so a step is judged by the difference.
        const std::uint32_t bells = video.bells();
        EXPECT_EQ(type(s.keys), s.lines) << s.what;
        EXPECT_EQ(static_cast<int>(video.bells() - bells), s.bells) << s.what;
        EXPECT_EQ(displayed_session, &command) << s.what;
    }
    // The echo is in the input colour, Ctrl-R's on lines of their own.
    type("ab\x12");
    EXPECT_EQ(screen_row(video, video.cursor_row()), "ab");
    EXPECT_EQ(screen_row(video, video.cursor_row() - 1), "ab^R");
    EXPECT_EQ(video.at(video.cursor_row(), 0).attr, 0x2F);
    take();
}

TEST_F(Keyboard, FunctionKeysAndSessionKeys) {
    // F1-F8 and F9 without definitions are session keys, F10 the command session.
    EXPECT_EQ(run_command(fkey_command, {"fkey", "59"}), 0);
    EXPECT_EQ(take(), "fkey 59 has no assigned value.\n");
    for (int scan = 59; scan <= 67; ++scan) {
        key_buffer = KeyBuffer{};
        key_buffer.data[0] = 0;
        key_buffer.data[1] = static_cast<std::uint8_t>(scan);
        key_buffer.write = 2;
        key_buffer.count = 2;
        // Session keys come back as negative numbers, apart from characters: 59 gives -3 and 67
        // gives -11.
        EXPECT_EQ(key_read(), -(scan - 56)) << scan;
    }
    // A definition beginning with "~" goes to the command session and plays the rest.
    ASSERT_EQ(run_command(fkey_command, {"fkey", "60", "~ps^M"}), 0);
    // Starting from query shows the switch: the display moves to the command session, and
    // current_session then holds the session that was left. The tilde isn't part of the line sent.
    displayed_session = &query;
    EXPECT_EQ(type(F2), std::vector<std::string>{"ps\n"});
    EXPECT_EQ(displayed_session, &command);
    EXPECT_EQ(current_session, &query);
    // Up and Down are history keys only in the command session; elsewhere
    // they play their built-in definitions.
    displayed_session = &query;
    // Without line mode the text is sent at once, one character at a time, so Up's definition
    // comes as three chains.
    query.line_mode = 0;
    EXPECT_EQ(type(UP), (std::vector<std::string>{"\x1b", "[", "A"}));
    displayed_session = &command;

    struct Shown {
        std::vector<std::string> command;
        const char* output;
        int result;
    };
    // Key 60 still has the definition set above. 70 is in range but has no row. The limit of 99
    // applies to the shown form too: 60 characters of value 1 take two places each as ^A, which
    // makes 120.
    const Shown shown[] = {
        {{"fkey", "60"}, "fkey = ~ps^M\n", 0},
        {{"fkey", "73"}, "fkey = ^U\n", 0},
        {{"fkey", "83"}, "fkey = ^?\n", 0},
        {{"fkey", "0"}, "fkey number out of range.\n", 1},
        {{"fkey", "256"}, "fkey number out of range.\n", 1},
        {{"fkey", "70"}, "fkey number not found\n", 1},
        {{"fkey", "62", "a^^b^?c^"}, "", 0},
        {{"fkey", "62"}, "fkey = a^^b^?c\n", 0}, // a final caret ends the text
        {{"fkey", "63", std::string(99, 'z')}, "", 0},
        {{"fkey", "63", std::string(100, 'z')},
         "fkey definition too long: at most 99 characters, shown form included.\n", 1},
        {{"fkey", "63", std::string(60, '\x01')},
         "fkey definition too long: at most 99 characters, shown form included.\n", 1},
        {{"escape"}, "0x3\n", 0},
        {{"history"}, "Max recall 20\n", 0},
    };
    for (const Shown& s : shown) {
        std::vector<std::string> words = s.command;
        const int r = run_command(words[0] == "escape" ? escape_command : words[0] == "history" ? history_command
                                                                                                 : fkey_command,
                                  words);
        EXPECT_EQ(r, s.result) << words[0] << " " << (words.size() > 1 ? words[1] : "");
        EXPECT_EQ(take(), s.output) << words[0] << " " << (words.size() > 1 ? words[1] : "");
    }
    // The listing: 64 rows, two to a line, after its heading.
    run_command(fkey_command, {"fkey"});
    const std::string listing = take();
    EXPECT_EQ(listing.rfind("\n  key num definition             key num definition\n", 0), 0u);
    EXPECT_NE(listing.find("\n Stab  15" + std::string(22, ' ') + "   F1  59 "), std::string::npos) << listing;
    EXPECT_NE(listing.find(" home  71 ^H"), std::string::npos) << listing;
    EXPECT_NE(listing.find(" AF12 140"), std::string::npos) << listing;
    // The heading and the usage text have two line feeds each, and 64 keys at two to a line make
    // 32 rows, 36 in all.
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 2 + 32 + 2);
    EXPECT_NE(listing.find("\nusage: fkey <key number> [<value> | \"string\"]\n"), std::string::npos);
}

TEST_F(Keyboard, HistoryListingFromTheCursor) {
    // Blanks before the text and line ends are removed, and a line of blanks isn't kept. The
    // listing starts with the newest entry.
    for (const char* line : {"  alpha\n", "\tbeta\r\n", "   \n", "gamma"}) {
        char text[32];
        std::snprintf(text, sizeof text, "%s", line);
        history_add(text);
    }
    run_command(history_command, {"history"});
    EXPECT_EQ(take(), "Max recall 20\n00: gamma\n01: beta\n02: alpha\n");
    // Over the limit the oldest entry is reused; lowering the limit never shrinks the ring.
    run_command(history_command, {"history", "3"});
    // alpha, beta and gamma fill the limit of 3, so delta takes alpha's place. With the limit at 1
    // the listing still shows three entries.
    char delta[] = "delta";
    history_add(delta);
    run_command(history_command, {"history", "1"});
    run_command(history_command, {"history"});
    EXPECT_EQ(take(), "Max recall 1\n00: delta\n01: gamma\n02: beta\n");
}

} // namespace
} // namespace quoll::console
