// The general console commands and the local file commands, run through
// the main command table from a caller that is not the console.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "console/command.h"
#include "console/config.h"
#include "console/console.h"
#include "console/drive_directories.h"
#include "console/general_commands.h"
#include "console/server_commands.h"
#include "kernel/heap.h"
#include "kernel/memory_map.h"
#include "platform/ems.h"
#include "platform/platform.h"
#include "platform/video.h"
#include "socket/socket.h"
#include "socket/stream.h"
#include "tests/support/kernel_fixture.h"

namespace quoll::console {
namespace {

namespace fs = std::filesystem;

// Reads in binary, so the bytes come back unchanged. A file that can't be opened gives an empty
// string, the same as an empty file.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces what the file held. The stream closes on return, which flushes the text before the
// command under test opens the file. A failed open or write isn't reported here.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// Each test runs in a folder of its own, which is the current directory.
class GeneralCommandsTest : public quoll::testing::KernelTest {
protected:
    void SetUp() override {
        // Made by whichever test first needs it: counted by none.
        command_directories_free();
        KernelTest::SetUp();
        config_reset_defaults();
        // mkdtemp writes the chosen name over the six X's, so the pattern has to be a writable
        // array and not a literal.
        char pattern[] = "/tmp/quoll_general_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        top = pattern;
        char cwd[PATH_MAX];
        // The old directory is noted before the move, since TearDown goes back to it. A failed
        // ASSERT here skips the test body, but gtest still runs TearDown.
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        saved_cwd = cwd;
        ASSERT_EQ(chdir(top.c_str()), 0);
    }
    void TearDown() override {
        command_directories_free();
        // The message set by motd is global and outlives the test that set it. It is released and
        // cleared while the kernel fixture is still up, so the next test starts with no message.
        kernel::heap_free(motd_text);
        motd_text = nullptr;
        // Leave the folder before it is removed, so the process doesn't stay in a deleted
        // directory.
        EXPECT_EQ(chdir(saved_cwd.c_str()), 0);
        config_reset_defaults();
        std::error_code ec;
        // The error_code form reports a failed removal through ec instead of throwing out of
        // TearDown.
        fs::remove_all(top, ec);
        KernelTest::TearDown();
    }
    // command_parse takes a writable pointer, so it gets a copy and the caller's text stays as it
    // was. The tests below expect 0, 1 or -1 from it.
    int run(const std::string& text) {
        std::string copy = text;
        return command_parse(main_command_table, copy.data(), nullptr);
    }
    // The command's result and what it printed.
    std::pair<int, std::string> result_of(const std::string& text) {
        // The capture must exist before the command runs, and the text is taken before the capture
        // goes out of scope.
        quoll::testing::OutputCapture out;
        int r = run(text);
        return {r, out.take()};
    }
    // The form in which most messages name a local file: its host path behind drive C. With top at
    // /tmp/t, here("a") is C:/tmp/t/a. An empty name leaves a trailing slash, C:/tmp/t/.
    std::string here(const std::string& name) const { return "C:" + (top / name).string(); }

    fs::path top;
    std::string saved_cwd;
};

TEST_F(GeneralCommandsTest, CommandListHasFiveColumnsOfFifteen) {
    auto [r, text] = result_of("?");
    EXPECT_EQ(r, 0);
    ASSERT_EQ(text.rfind("Main commands:\n", 0), 0u) << text;
    int rows = 0;
    std::size_t names = 0;
    // The table ends at a row whose name is null. The row with the empty name is counted, because
    // the loop tests the pointer and not the text.
    for (const CommandEntry* row = main_command_table; row->name; ++row) ++names;
    std::size_t at = std::strlen("Main commands:\n");
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        // Five cells of 15 make 75 characters, and a short last row must be padded to the same
        // width.
        EXPECT_EQ(end - at, 75u);
        ++rows;
        at = end + 1;
    }
    // Adding 4 before the division rounds up: 10 names need (10 + 4) / 5 = 2 rows, and 11 need 3.
    EXPECT_EQ(static_cast<std::size_t>(rows), (names + 4) / 5);
    // The empty-name row keeps the first cell blank; the second is "!" or
    // "abort", whichever comes first in the table.
    const std::string first = text.substr(std::strlen("Main commands:\n"), 30);
    EXPECT_EQ(first.substr(0, 15), std::string(15, ' '));
    // rfind with position 0 matches only at the start, so this checks that the second cell begins
    // with the name and ignores the padding after it.
    EXPECT_EQ(first.substr(15).rfind(main_command_table[1].name, 0), 0u) << first;
}

// Help words are matched by case: "help Route" is unknown here, while the pager test finds the
// same topic with "help rou". The dump counts 0 and 257 lie just outside the range of 1 to 256.
TEST_F(GeneralCommandsTest, PlainCommandTexts) {
    struct Case {
        const char* line;
        int result;
        const char* output;
    };
    // The rows run in order and depend on each other, because echo, eol and motd keep their
    // setting between lines. After "echo refuse" a bare echo prints Refuse, until "echo a" sets
    // Accept by its first letter. A motd of two unquoted words is refused and leaves the old
    // message, while an empty quoted one clears it. Moving or removing a row can change what later
    // rows should expect.
    const Case cases[] = {
        {"remark  a   \"b c\"  d", 0, "a b c d\n"},
        {"remark", 0, "\n"},
        {"echo", 0, "Accept\n"},
        {"echo refuse", 0, ""},
        {"echo", 0, "Refuse\n"},
        {"echo maybe", -1, ""},
        {"echo a", 0, ""},
        {"echo", 0, "Accept\n"},
        {"eol", 0, "standard\n"},
        {"eol null", 0, ""},
        {"eol", 0, "null\n"},
        {"eol x", -1, "Usage: eol [standard|null]\n"},
        {"eol s", 0, ""},
        {"eol", 0, "standard\n"},
        {"motd", 0, ""},
        {"motd \"Back at noon\"", 0, ""},
        {"motd", 0, "Back at noon\n"},
        {"motd two words", 1, "Usage: motd \"<your message>\"\n"},
        {"motd", 0, "Back at noon\n"},
        {"motd \"\"", 0, ""},
        {"motd", 0, ""},
        {"pause", 0, ""},
        {"pause -3", 0, ""},
        {"write 0 hello", 0, ""},
        {"write 9999 hello", 0, ""},
        {"write 1", -1, "Usage: write <user|sock#> <msg>\n"},
        {"dump", 0, "Usage:- dump <hex-address | .> [decimal-range] \n"},
        {"dump 1 2 3", 0, "Usage:- dump <hex-address | .> [decimal-range] \n"},
        {"dump 0 0", 0, "Invalid dump range. Valid is 1 to 256\n"},
        {"dump 0 257", 0, "Invalid dump range. Valid is 1 to 256\n"},
        {"help zzz", 0, "Unknown command; type \"?\" for list\n"},
        {"help Route", 0, "Unknown command; type \"?\" for list\n"},
    };
    // EXPECT lets the loop go on after a mismatch, and the streamed line tells which row failed.
    for (const Case& c : cases) {
        auto [r, text] = result_of(c.line);
        EXPECT_EQ(r, c.result) << c.line;
        EXPECT_EQ(text, c.output) << c.line;
    }
}

TEST_F(GeneralCommandsTest, WriteSendsToTheSocket) {
    int s = sock::sock_create(sock::AF_LOCAL, 0, 0);
    ASSERT_GT(s, 0);
    sock::sock_set_flush_char(s, -1);
    // The quoted words arrive as one argument, and the next word is joined to them with one blank,
    // as the text expected below shows.
    EXPECT_EQ(run("write " + std::to_string(s) + " \"back soon\" please"), 0);
    kernel::PacketBuffer* b = nullptr;
    // sock_recv_chain hands over the buffers through b. The test owns the chain from here and
    // frees it once the text is copied out.
    ASSERT_GT(sock::sock_recv_chain(s, &b, 0, nullptr, nullptr), 0);
    std::string got;
    // The message may be spread over several buffers, so the text is gathered by the count of each
    // one and not up to a terminating zero.
    for (kernel::PacketBuffer* p = b; p; p = p->next) got.append(reinterpret_cast<char*>(p->data), p->count);
    kernel::chain_free(b);
    EXPECT_EQ(got, "*** Msg from SYSOP: back soon please\n");
    sock::sock_close(s);
}

TEST_F(GeneralCommandsTest, InfoAndStatusTexts) {
    auto [r, info] = result_of("info");
    EXPECT_EQ(r, 0);
    // What follows "compiled" depends on the build, so the fixed parts are looked for one at a
    // time and not compared as one text.
    EXPECT_EQ(info.rfind("VEX QUOLL (8088), compiled ", 0), 0u) << info;
    EXPECT_NE(info.find(" by GCC "), std::string::npos) << info;
    EXPECT_NE(info.find("\nfor Halden Systems, containing:\n\nTCP Servers: SMTP FTP\n             HTTP\n"
                        "TCP Clients: SMTP FTP\n             TIME\n    with TCP/IP access controls\n"
                        "UDP Servers: DOMAIN-NAMESERVER\nHopcheck IP path tracing\nMD5 Authentication\n"
                        "5 interrupt buffers of 2048 bytes\nFTP Software's PACKET driver interface\n"
                        "Generic ethernet driver\nHardware interface packet tracing\n"
                        "Multitasking capability when shelling out to MS-DOS\n"),
              std::string::npos)
        << info;

    // The table from a process file system of a few processes: one holds
    // a file twice (one entry of two handles), another a pipe and a device,
    // which are not listed.
    write_file(top / "heldopen.dat", "0123456789");
    // Numbers to follow into the expected row: process 4242 is hexadecimal 1092 in the PSP column,
    // pos 7 is the offset, and the ten bytes of the file are its length. The flags are octal, and
    // their lowest digit 2 is O_RDWR, shown as rw. Descriptors 3 and 4 lead to the same file, so
    // they make one row with 2 in the hnd column.
    const fs::path proc = top / "proc";
    fs::create_directories(proc / "4242" / "fd");
    fs::create_directories(proc / "4242" / "fdinfo");
    fs::create_symlink(top / "heldopen.dat", proc / "4242" / "fd" / "3");
    fs::create_symlink(top / "heldopen.dat", proc / "4242" / "fd" / "4");
    write_file(proc / "4242" / "fdinfo" / "3", "pos:\t7\nflags:\t0100002\nmnt_id:\t1\n");
    write_file(proc / "4242" / "fdinfo" / "4", "pos:\t7\nflags:\t0100002\nmnt_id:\t1\n");
    // The name is shown in lower case and without its line end, as [sleep].
    write_file(proc / "4242" / "comm", "Sleep\n");
    fs::create_directories(proc / "77" / "fd");
    // No file has this name. A symbolic link may dangle, and it is the target's text that marks a
    // pipe, as in the real /proc.
    fs::create_symlink("pipe:[1234]", proc / "77" / "fd" / "0");
    fs::create_symlink("/dev/null", proc / "77" / "fd" / "1");
    // A folder that isn't a process number, which the table has to pass over.
    fs::create_directories(proc / "self");
    const std::string proc_text = proc.string();
    // The root is a plain pointer, so proc_text has to be a named string that lives through the
    // command. A temporary would be gone by then.
    open_files_root = proc_text.c_str();
    auto [rs, status] = result_of("status");
    EXPECT_EQ(rs, 0);
    EXPECT_EQ(status.rfind("VEX version QUOLL (8088)\n", 0), 0u) << status;
    EXPECT_NE(status.find("\nTty: 25 rows, 80 columns\nVEX load info: CS=0x1000 DS=0x2000\nThe system time is "),
              std::string::npos)
        << status;
    EXPECT_NE(status.find("\nQUOLL was started on "), std::string::npos);
    EXPECT_NE(status.find("\nUptime => "), std::string::npos);
    EXPECT_NE(status.find("\nLocaltime is UTC"), std::string::npos);
    EXPECT_NE(status.find(" minutes\n\n\n                 Table of Open Files.\n"), std::string::npos) << status;
    // Comparing from the title to the end also proves that no further row follows, such as one for
    // the pipe or the device.
    EXPECT_EQ(status.substr(status.find("\n\n                 Table")),
              "\n\n                 Table of Open Files.\n"
              "                 --------------------\n"
              "Name           length   offset hnd acc PSP device type/owner\n"
              "----           ------   ------ --- --- --- -----------------\n"
              "heldopen.dat       10        7   2 rw 1092 drive C:    [sleep]\n");
    // No process file system: no table.
    const std::string none_text = (top / "none").string();
    open_files_root = none_text.c_str();
    auto [rn, none] = result_of("status");
    // Put back at once, since the pointer is global and none_text ends with this test. The checks
    // below need just the captured text.
    open_files_root = "/proc";
    EXPECT_EQ(rn, 1);
    // The expected ending is 38 characters long, counting both line feeds.
    EXPECT_EQ(none.substr(none.size() - 38), "\nFile table not available under Linux\n");
}

TEST_F(GeneralCommandsTest, DumpReadsTheEmulatedMap) {
    // A screen of its own, with known cells.
    platform::Video video(25, 80, 0x07);
    // A cell is two bytes, the character and then its attribute, so this gives 41 1f 42 1f at the
    // start of segment B800. Untouched cells read 20 07, a blank in the attribute the screen was
    // made with.
    video.put_text(0, 0, "AB", 2, 0x1F);
    platform::console_video_install(&video);
    // The count is decimal and is filled up to whole rows of 16, so 17 bytes show as 32. Bytes
    // without a printable character, such as 1f and 07, appear as a dot.
    auto [r, text] = result_of("dump b800:0 17");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(text, "            Main Memory Dump Of Location B800:0000\n"
                    "Addr (offset)           Hexadecimal                         Ascii\n"
                    "----                    -----------                         -----\n\n"
                    "0000  41 1f 42 1f 20 07 20 07 20 07 20 07 20 07 20 07  A.B. . . . . . .\n"
                    "0010  20 07 20 07 20 07 20 07 20 07 20 07 20 07 20 07   . . . . . . . .\n");
    // "." goes on where the last one ended; a single number holds the
    // segment in its upper half.
    auto [r2, again] = result_of("dump . 16");
    // The first dump asked for 17 bytes but showed 32, so "." goes on at 0020 and not at 0011.
    EXPECT_EQ(again.substr(0, again.find('\n')), "            Main Memory Dump Of Location B800:0020");
    // 0xb8000000 splits into segment b800 and offset 0000, the address of the first dump.
    auto [r3, same] = result_of("dump 0xb8000000 16");
    EXPECT_NE(same.find("Location B800:0000\n"), std::string::npos);
    EXPECT_NE(same.find("0000  41 1f 42 1f"), std::string::npos) << same;
    // The screen is a local object, so it is uninstalled while it still exists. Doing it here also
    // covers the ASSERTs further down, which can leave the test early.
    platform::console_video_install(nullptr);

    // Other areas: an added one, and nothing (zeros) elsewhere.
    kernel::memory_map_add({0xD0000, 0x10000, [](std::uint32_t offset, std::uint8_t* out, std::uint32_t n) {
                                for (std::uint32_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(offset + i);
                            }});
    std::uint8_t bytes[4];
    // Four bytes from offset FFFE are those at FFFE, FFFF, 0000 and 0001, which gives FE FF 00 01.
    // Without the wrap the last two would come from E0000, beyond the area.
    kernel::memory_read(0xD000, 0xFFFE, bytes, 4);
    // The offset wraps within its segment, as a far pointer's does.
    EXPECT_EQ(bytes[0], 0xFE);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(bytes[2], 0x00);
    EXPECT_EQ(bytes[3], 0x01);
    // The buffer still holds FE FF 00 01, so zeros here prove that the read fills it even where
    // nothing is mapped.
    kernel::memory_read(0x1000, 0, bytes, 4);
    EXPECT_EQ(bytes[0] | bytes[1] | bytes[2] | bytes[3], 0);
    // The expanded memory's page frame: a mapped logical page shows there,
    // a physical page with nothing mapped reads 0.
    ASSERT_TRUE(platform::ems_install(64));
    std::uint16_t handle = 0;
    ASSERT_EQ(platform::ems_allocate(1, handle), platform::EMS_OK);
    const platform::EmsMapping pair{0, 0};
    ASSERT_EQ(platform::ems_map_pages(handle, &pair, 1), platform::EMS_OK);
    // Written at offset 10 hexadecimal in the frame and read back as E001:0000. A segment step is
    // 16 bytes, so both name the linear address E0010.
    std::memcpy(platform::ems_frame_memory(platform::EMS_FRAME_SEGMENT, 0x10), "EMS!", 4);
    kernel::memory_read(0xE001, 0, bytes, 4);
    EXPECT_EQ(std::memcmp(bytes, "EMS!", 4), 0);
    // E400:0010 is E4010, one page of 16 KB further on, in the second physical page, which the
    // single mapping above left empty.
    kernel::memory_read(0xE400, 0x10, bytes, 4);
    EXPECT_EQ(bytes[0] | bytes[1] | bytes[2] | bytes[3], 0);
    // The page is given back before the expanded memory is uninstalled, in the reverse order of
    // set-up.
    platform::ems_deallocate(handle);
    platform::ems_uninstall();
    // The data segment begins with the heap.
    kernel::memory_read(kernel::DATA_SEGMENT, 0, bytes, 4);
    EXPECT_EQ(std::memcmp(bytes, platform::heap_region_base(), 4), 0);
}

TEST_F(GeneralCommandsTest, SourceRunsLinesAndReportsFailures) {
    write_file(top / "cmds.vex", "remark one\n# a comment\nnosuchcommand x\nremark three\n" +
                                     std::string(600, 'x') + "\nremark last\n");
    auto [r, text] = result_of("source cmds.vex");
    // Lines that fail are reported in the output, but the result is still 0. A file that can't be
    // read gives 1, below.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(text, "one\nUnknown command; type \"?\" for list\n*** file \"cmds.vex\", line 3: nosuchcommand x\n"
                    "three\n*** file \"cmds.vex\", line 5: " +
                        std::string(511, 'x') + "\nlast\n");
    auto [r2, missing] = result_of("source nothere.vex");
    EXPECT_EQ(r2, 1);
    EXPECT_EQ(missing, "Can't read " + here("nothere.vex") + ": No such file or directory\n");
    // A file that runs itself stops at the eighth level.
    write_file(top / "loop.vex", "remark deeper\nsource loop.vex\n");
    auto [r3, loop] = result_of("source loop.vex");
    EXPECT_EQ(r3, 0);
    std::string expected;
    // Eight levels print the remark. The eighth then asks for a ninth, which is refused before it
    // prints.
    for (int level = 1; level <= 8; ++level) expected += "deeper\n";
    // Only the level refused fails; a command file that ran is no failure.
    expected += "source: loop.vex not run: command files nest at most 8 deep\n";
    // One report, from the level that made the refused call. The levels above it got 0 from their
    // own source line and stay silent.
    expected += "*** file \"loop.vex\", line 2: source loop.vex\n";
    EXPECT_EQ(loop, expected);
}

TEST_F(GeneralCommandsTest, PagerOutsideTheConsolePrintsTheWholeFile) {
    // The line of 200 characters is wider than an 80-column screen and must come out unbroken.
    write_file(top / "notes.txt", "alpha one\nbeta two\nalpha three\n" + std::string(200, 'y') + "\n");
    auto [r, text] = result_of("more notes.txt");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(text, "alpha one\nbeta two\nalpha three\n" + std::string(200, 'y') + "\n");
    // A word after the file name works as a filter: lines that contain it are printed, and "beta
    // two" is left out.
    auto [r2, found] = result_of("more notes.txt alpha");
    EXPECT_EQ(found, "alpha one\nalpha three\n");
    auto [r3, missing] = result_of("more gone.txt");
    EXPECT_EQ(missing, "Can't read " + here("gone.txt") + ": No such file or directory\n");
    // Help files: the topic is the first row the word begins, "?" keeps help.
    fs::create_directories(top / "help");
    write_file(top / "help" / "help", "the help file\n");
    write_file(top / "help" / "route", "the route file\n");
    // The config_reset_defaults in TearDown undoes this setting, so later tests don't look in a
    // folder that is gone.
    config_set("CmdsHelpdir", (top / "help").c_str());
    EXPECT_EQ(result_of("help").second, "the help file\n");
    // "rou" is completed to the table's name route, and that full name is the file opened.
    EXPECT_EQ(result_of("help rou").second, "the route file\n");
    EXPECT_EQ(result_of("help ?").second, "the help file\n");
    // remark is a known command without a file here, so the error comes from opening it. The path
    // is shown as configured, without the C: that here() would add.
    EXPECT_EQ(result_of("help remark").second,
              "Can't read " + (top / "help" / "remark").string() + ": No such file or directory\n");
}

TEST_F(GeneralCommandsTest, DirectoriesAndListings) {
    fs::create_directories(top / "sub");
    write_file(top / "sub" / "a.txt", "12345");
    write_file(top / "sub" / "b.dat", "x");
    struct Case {
        const char* line;
        int result;
        std::string output;
    };
    // The rows run in order and follow the current directory. "cd missing" leaves it alone, and
    // "pwd sub" moves just as cd does: the next row starts from sub and ends there again. Drive Q
    // has a directory of its own, where ".." at the root stays at the root, so "cd c:" comes back
    // to sub. The first row cuts the slash that here("") leaves at the end.
    const Case cases[] = {
        {"cd", 0, "Local Directory - " + here("") .substr(0, here("").size() - 1) + "\n"},
        {"cd missing", 1, "Invalid Drive/Directory - missing\n"},
        {"pwd sub", 0, "Local Directory - " + here("sub") + "\n"},
        {"cd ..\\sub\\..\\sub", 0, "Local Directory - " + here("sub") + "\n"},
        {"cd q:", 0, "Local Directory - Q:/\n"},
        {"cd ..", 0, "Local Directory - Q:/\n"},
        {"cd c:", 0, "Local Directory - " + here("sub") + "\n"},
    };
    for (const Case& c : cases) {
        auto [r, text] = result_of(c.line);
        EXPECT_EQ(r, c.result) << c.line;
        EXPECT_EQ(text, c.output) << c.line;
    }
    auto [r, listing] = result_of("dir");
    EXPECT_EQ(r, 0);
    // 5 and 1 are the lengths of the two files. The file times vary, so the checks stop at the
    // size and take up again at the name.
    EXPECT_EQ(listing.rfind("total 2\n-rwxrwxrwx  1  owner group         5 ", 0), 0u) << listing;
    EXPECT_NE(listing.find(" a.txt\n-rwxrwxrwx  1  owner group         1 "), std::string::npos) << listing;
    EXPECT_EQ(listing.substr(listing.size() - 7), " b.dat\n");
    auto [r2, pattern] = result_of("dir *.dat");
    EXPECT_EQ(pattern.find("a.txt"), std::string::npos) << pattern;
    EXPECT_NE(pattern.find("b.dat"), std::string::npos) << pattern;
    // "c:" lists drive C's own current directory, "..\" the one above.
    EXPECT_EQ(result_of("dir c:").second, listing);
    EXPECT_NE(result_of("dir ..\\").second.find(" sub\n"), std::string::npos);
    // A path ending in a slash is listed with the pattern *.*, and the message shows that pattern
    // with the path.
    auto [r3, none] = result_of("dir nothere/");
    EXPECT_EQ(r3, 1);
    EXPECT_EQ(none, "Can't read " + here("sub/nothere/*.*") + ": No such file or directory\n");
}

TEST_F(GeneralCommandsTest, FileCommandsAndTheirFailures) {
    write_file(top / "a", "first file");
    write_file(top / "b", "second file");
    fs::create_directories(top / "d");
    // Longer than the 255 bytes Linux allows for one file name. The messages show it as typed,
    // without the C: path that the other names get.
    const std::string long_name(300, 'n');
    struct Case {
        std::string line;
        int result;
        std::string output;
    };
    // The rows run in order and change the folder as they go. "copy a c" makes c, "rename c b"
    // fails because b exists, and "rename c e" moves c away. So "delete e gone c" removes e, goes
    // on past gone and reports c as missing too. "./x/../a" is recognised as a although there is
    // no folder x. The name e is then free for mkdir, and the second rmdir finds nothing.
    const Case cases[] = {
        {"copy a c", 0, ""},
        {"copy a a", 1, "Can't open " + here("a") + ": Invalid argument\n"},
        {"copy a ./x/../a", 1, "Can't open " + here("a") + ": Invalid argument\n"},
        {"copy gone c", 1, "Can't open " + here("gone") + ": No such file or directory\n"},
        {"copy d c", 1, "Can't open " + here("d") + ": Is a directory\n"},
        {"copy a d", 1, "Can't open " + here("d") + ": Is a directory\n"},
        {"copy a nul", 1, "Can't open " + here("nul") + ": Invalid argument\n"},
        {"copy a " + long_name, 1, "Can't open " + long_name + ": File name too long\n"},
        {"rename c b", 1, "Can't rename: File exists\n"},
        {"rename gone e", 1, "Can't rename: No such file or directory\n"},
        {"rename c e", 0, ""},
        {"rename e " + long_name, 1, "Can't rename: File name too long\n"},
        {"delete e gone c", 1, "Can't delete " + here("gone") + ": No such file or directory\n" + "Can't delete " +
                                   here("c") + ": No such file or directory\n"},
        {"delete d", 1, "Can't delete " + here("d") + ": Is a directory\n"},
        {"mkdir d", 1, "Can't make " + here("d") + ": File exists\n"},
        {"mkdir e", 0, ""},
        {"rmdir e", 0, ""},
        {"rmdir e", 1, "Can't remove " + here("e") + ": No such file or directory\n"},
        {"mkdir " + long_name, 1, "Can't make " + long_name + ": File name too long\n"},
        {"copy", -1, "Usage: copy <file> <newfile>\n"},
        {"rename a", -1, "Usage: rename <oldfile> <newfile>\n"},
        {"delete", -1, "Usage: delete <file>\n"},
        {"mkdir", -1, "Usage: mkdir <directory>\n"},
        {"rmdir", -1, "Usage: rmdir <directory>\n"},
    };
    for (const Case& c : cases) {
        auto [r, text] = result_of(c.line);
        EXPECT_EQ(r, c.result) << c.line;
        EXPECT_EQ(text, c.output) << c.line;
    }
    // These would show the damage if a refused command had touched its files: copying a onto
    // itself could have emptied it, and the refused rename could have replaced b.
    EXPECT_EQ(read_file(top / "a"), "first file");
    EXPECT_EQ(read_file(top / "b"), "second file");
    EXPECT_FALSE(fs::exists(top / "e"));

    // A hard link is the same file by another name: never copied onto it.
    fs::create_hard_link(top / "a", top / "link");
    // The two paths differ as text, so comparing names wouldn't catch this. Emptying the target
    // for writing would empty the source as well.
    EXPECT_EQ(result_of("copy link a"), std::make_pair(1, "Can't open " + here("a") + ": Invalid argument\n"));
    EXPECT_EQ(read_file(top / "a"), "first file");
}

TEST_F(GeneralCommandsTest, CopyReportsReadAndWriteErrors) {
    // Reading the start of a process's memory fails (nothing is mapped there).
    auto [r, text] = result_of("copy /proc/self/mem out");
    // The open succeeds and the read fails, so the message is the general one without a path.
    EXPECT_EQ(r, 1);
    EXPECT_EQ(text, "Copy failed!\n");

    // A write the host refuses (the file size limit, as a full disk would).
    write_file(top / "big", std::string(200000, 'z'));
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    // Going over the limit sends SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with an error that copy can report.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // The soft limit alone is lowered. The hard limit is kept, because an ordinary process
    // couldn't raise that one again.
    rlimit small = saved;
    small.rlim_cur = 100000;
    setrlimit(RLIMIT_FSIZE, &small);
    auto [r2, full] = result_of("copy big part");
    // The limit holds for the whole process, so it is lifted before the checks, which may write
    // output of their own.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(r2, 1);
    EXPECT_EQ(full, "Copy failed!\n");
    EXPECT_EQ(read_file(top / "big"), std::string(200000, 'z'));
    // Part of the copy may stay behind, up to the limit. file_size throws if there is no such
    // file, so the test counts on part being there.
    EXPECT_LE(fs::file_size(top / "part"), 100000u);
}

// The handler gets a code and a drive and nothing that leads back to the test, so it records into
// this list, which the test empties between cases.
std::vector<std::pair<int, int>> raised;
void record_critical(int code, int drive) { raised.emplace_back(code, drive); }

// A read that fails under a command (nothing maps the start of a process's
// memory) raises one read fault, and the command reports as it would.
TEST_F(GeneralCommandsTest, ReadFaultsUnderFileCommandsAreCriticalErrorsOnce) {
    // When drive_holding gives 0 for the path, the fault is expected on drive 3.
    const int holding = platform::drive_holding("/proc/self/mem");
    const int drive = holding ? holding : 3;
    struct Case {
        const char* line;
        int result;
        const char* shown;
    };
    // copy reports the failed read with result 1, while more and source end as if the file were
    // empty.
    const Case cases[] = {
        {"copy /proc/self/mem out", 1, "Copy failed!\n"},
        {"more /proc/self/mem", 0, ""},
        {"source /proc/self/mem", 0, ""},
    };
    platform::critical_error_install(record_critical);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        raised.clear();
        EXPECT_EQ(result_of(c.line), std::make_pair(c.result, std::string(c.shown)));
        // Exactly one entry: a command that read again after the failure and raised a second fault
        // would fail here.
        EXPECT_EQ(raised, (std::vector<std::pair<int, int>>{{11, drive}}));
    }
    // Files read to their end raise nothing.
    write_file(top / "plain", "remark fine\n");
    raised.clear();
    const std::pair<const char*, const char*> plain[] = {
        {"copy plain other", ""}, {"more plain", "remark fine\n"}, {"source plain", "fine\n"}};
    for (const auto& [line, shown] : plain) EXPECT_EQ(result_of(line), std::make_pair(0, std::string(shown))) << line;
    EXPECT_TRUE(raised.empty());
    // The handler is global, so it is removed before later tests run file commands of their own.
    platform::critical_error_install(nullptr);
}

TEST(HostNames, OnlyProperNamesAreTaken) {
    // A label may have up to 63 characters, the limit DNS sets, and may start with a digit.
    const std::string good[] = {"x", "quoll.example", "a-b.c1.d", "9.Ab-c", std::string(63, 'a')};
    for (const std::string& name : good) EXPECT_TRUE(valid_host_name(name)) << name;
    const std::string long_label(64, 'a');
    std::string long_name;
    // 64 times "abc." and a final d make 257 characters with short labels, so the name can be
    // refused for its total length alone.
    for (int i = 0; i < 64; ++i) long_name += "abc.";
    long_name += "d";
    // Refused are empty names and labels, a hyphen at either end of a label, a closing dot, and
    // characters such as a blank, an underscore or the escape character.
    const std::string bad[] = {"", ".", "a..b", "-a.b", "a-.b", "a b", "a_b", "x\033[2J", "a.b.", long_label, long_name};
    for (const std::string& name : bad) EXPECT_FALSE(valid_host_name(name)) << name;
}

} // namespace
} // namespace quoll::console
