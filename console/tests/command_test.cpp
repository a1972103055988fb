// The command interpreter: prefix rule, words and escapes, redirection,
// command processes, subcommands, setting helpers, option scanner, params.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "console/command.h"
#include "console/console.h"
#include "console/session.h"
#include "console/tests/command_test_env.h"
#include "socket/stream.h"

namespace quoll::console {
namespace {

using command_test::output_take;

// What the last inline handler saw.
struct Call {
    // Handlers are numbered from 0, so -1 means that none has run since the last reset.
    int row = -1;
    std::vector<std::string> args;
    bool terminated = false;
    // Only the address is kept, so a test can compare it with the pointer it passed in.
    void* context = nullptr;
    // Counts up over several parses in one test. The other fields describe the latest call only.
    int calls = 0;
};
// Shared by every recording handler, because a plain function pointer has no place to carry state.
// SetUp replaces it with a fresh Call before each test.
Call last;
std::string output_during_call;
// The value 99 stands for "no handler has run". The tests set paging to 0 or 1, so it cannot be
// mistaken for a recorded value.
std::uint16_t paging_during_call = 99;

// Each N makes a separate function, so a plain function pointer still tells which row was chosen.
// The result 40 + N cannot be confused with the -1, 0 and 1 that the interpreter returns on its
// own account: row 2 gives 42, for instance.
template <int N> int recording_handler(int argc, char** argv, void* context) {
    last.row = N;
    // The words are copied into strings, so a test can compare them after the storage behind argv
    // has been reused or freed.
    last.args.assign(argv, argv + argc);
    // Reads one slot past the last word, so the caller has to supply argc + 1 entries. A null
    // there is part of the contract under test.
    last.terminated = argv[argc] == nullptr;
    last.context = context;
    ++last.calls;
    paging_during_call = command_session ? command_session->paging : 99;
    return 40 + N;
}

template <std::size_t... I> constexpr auto handler_array(std::index_sequence<I...>) {
    return std::array<CommandHandler, sizeof...(I)>{&recording_handler<static_cast<int>(I)>...};
}

// The names of the main command table, in its order, so abbreviations come
// out as they do there.
const char* const MAIN_NAMES[] = {
    "",        "!",        "abort",  "arp",    "at",      "attach",  "cd",      "close",   "cls",     "copy",
    "dir",     "delete",   "detach", "domain", "dump",    "echo",    "eol",     "escape",  "exit",    "fkey",
    "ftp",     "ftype",    "ftpmaxservers", "ftptdisc", "help", "history", "hop", "hostname", "http", "icmp",
    "ifconfig", "info",    "index",  "ip",     "isat",    "kick",    "lock",    "log",     "mail",    "mailmsg",
    "memory",  "mkdir",    "more",   "motd",   "multitask", "param", "pause",   "ping",    "pkstat",  "prompt",
    "ps",      "pwd",      "rdate",  "record", "remark",  "rename",  "reset",   "rewrite", "rmdir",   "route",
    "shell",   "skick",    "smtp",   "socket", "source",  "start",   "stop",    "status",  "tcp",     "tail",
    "taillog", "trace",    "strace", "udp",    "upload",  "watchdog", "write",  "?",
};
// Taken from the array itself, so a name added to the list also gets a handler and a table row.
constexpr std::size_t MAIN_COUNT = sizeof MAIN_NAMES / sizeof MAIN_NAMES[0];
// Must hold at least one handler per name, since make_main_table indexes it by row number. The
// subcommand tests borrow the first eight.
const auto HANDLERS = handler_array(std::make_index_sequence<MAIN_COUNT + 4>{});

// Test names are made from the cases: only letters and digits stay as they are.
std::string visible(const std::string& text) {
    // The leading underscore keeps the result non-empty for empty text: "" gives "_", "ps" gives
    // "_ps" and "?" gives "__3F".
    std::string out = "_";
    // The bytes are taken as unsigned char so that 0xFF prints as "_FF". A negative char would be
    // widened to int and print as eight digits.
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "_%02X", c);
            out += hex;
        }
    }
    return out;
}

// Looks for the full name with exact case, unlike the interpreter, which accepts abbreviations. A
// name that is not listed gives -1.
int row_of(const char* name) {
    for (std::size_t i = 0; i < MAIN_COUNT; ++i)
        if (std::strcmp(MAIN_NAMES[i], name) == 0) return static_cast<int>(i);
    return -1;
}

// plain: every row inline and without a minimum, so only the names decide.
std::vector<CommandEntry> make_main_table(bool plain) {
    std::vector<CommandEntry> t;
    for (std::size_t i = 0; i < MAIN_COUNT; ++i) {
        // The fields are name, handler, stack size, minimum word count and usage text. A stack
        // size of 0 means that the handler runs inline.
        CommandEntry e{MAIN_NAMES[i], HANDLERS[i], 0, 0, nullptr};
        // The empty branch leaves the row as built and skips the special cases below.
        if (plain) {
        } else if (std::strcmp(MAIN_NAMES[i], "attach") == 0) {
            // The minimum counts the command word too, so 2 means attach and at least one
            // argument.
            e.min_args = 2;
            e.usage = "attach <hardware> <hw specific options>";
        } else if (std::strcmp(MAIN_NAMES[i], "ftp") == 0) {
            e.min_args = 2;
            // A non-zero stack size makes the row start a process instead of calling its handler
            // inline.
            e.stack_size = 2048;
            e.usage = "ftp <address>";
        } else if (std::strcmp(MAIN_NAMES[i], "copy") == 0) {
            e.min_args = 3;
            e.usage = "copy <file> <newfile>";
        }
        t.push_back(e);
    }
    // The null name ends the table. The usage text of this row is what gets printed when no other
    // row matches.
    t.push_back({nullptr, nullptr, 0, 0, "Unknown command; type \"?\" for list"});
    return t;
}

// Base for the tests that need the interpreter's environment. It resets the shared state around
// each test and checks that every heap block taken during the test has been given back.
class CommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        command_test::env_reset();
        last = Call{};
        paging_during_call = 99;
        // Counted after the reset, so the figure is the baseline for this test alone.
        blocks_at_start = command_test::heap_blocks();
    }
    void TearDown() override {
        // Processes that were started but not yet run still own copies of their arguments. They
        // have to run before the heap is counted, or those copies would show up as leaks.
        command_test::run_started();
        // Takes and drops leftover output, so it cannot turn up in a later comparison.
        output_take();
        EXPECT_EQ(command_test::heap_blocks(), blocks_at_start) << "heap blocks left allocated";
        command_test::env_reset();
    }
    // Runs one line through the fixture's table and returns the interpreter's result. What an
    // inline handler saw is then in last, and what was printed is in output_take().
    int parse(const std::string& text, void* context = nullptr) {
        // command_parse takes a non-const pointer, so the text is copied into a writable buffer.
        // The vector adds no terminator of its own, hence the push_back that follows.
        buffer.assign(text.begin(), text.end());
        buffer.push_back('\0');
        return command_parse(table.data(), buffer.data(), context);
    }
    // Built anew for each test, since GoogleTest makes a new fixture object every time. A test may
    // change its table freely.
    std::vector<CommandEntry> table = make_main_table(false);
    std::vector<char> buffer;
    unsigned blocks_at_start = 0;
};

// ---- Prefix rule ----------------------------------------------------------

struct PrefixCase {
    const char* typed;
    const char* row; // null: no row
};

void PrintTo(const PrefixCase& c, std::ostream* os) { *os << visible(c.typed); }

// Uses the plain table, so that a word which selects ftp or copy reaches a recording handler
// instead of starting a process or printing a usage line.
class PrefixTest : public CommandTest, public ::testing::WithParamInterface<PrefixCase> {
protected:
    void SetUp() override {
        // The base has to reset the environment first; only the table differs here.
        CommandTest::SetUp();
        table = make_main_table(true);
    }
};

// A match is checked twice, through the row the handler recorded and through the returned 40 +
// row. Without a match no handler may run, and the text of the end row is printed.
TEST_P(PrefixTest, FirstRowTheWordBegins) {
    const PrefixCase& c = GetParam();
    int result = parse(c.typed);
    if (c.row) {
        EXPECT_EQ(last.row, row_of(c.row)) << "typed \"" << c.typed << "\"";
        EXPECT_EQ(result, 40 + row_of(c.row));
        EXPECT_EQ(output_take(), "");
    } else {
        EXPECT_EQ(last.calls, 0);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(output_take(), "Unknown command; type \"?\" for list\n");
    }
}

// The first row in table order wins, not the closest name: "p" gives param because it stands
// before pause, ping and ps. "stat" passes over start, which it does not begin, and reaches
// status. An empty word begins every name, so blank lines find the "" row only because it comes
// first. "psx" is longer than ps and matches nothing.
INSTANTIATE_TEST_SUITE_P(
    MainTableOrder, PrefixTest,
    ::testing::Values(PrefixCase{"ps", "ps"}, PrefixCase{"PS", "ps"}, PrefixCase{"Ps", "ps"},
                      PrefixCase{"p", "param"}, PrefixCase{"f", "fkey"}, PrefixCase{"ft", "ftp"},
                      PrefixCase{"ftpm", "ftpmaxservers"}, PrefixCase{"FTPT", "ftptdisc"},
                      PrefixCase{"fty", "ftype"}, PrefixCase{"ex", "exit"}, PrefixCase{"e", "echo"},
                      PrefixCase{"st", "start"}, PrefixCase{"stat", "status"}, PrefixCase{"str", "strace"},
                      PrefixCase{"?", "?"}, PrefixCase{"", ""}, PrefixCase{"   ", ""}, PrefixCase{"\t", ""},
                      PrefixCase{"psx", nullptr}, PrefixCase{"ftpmaxserversx", nullptr},
                      PrefixCase{"zz", nullptr}, PrefixCase{"\xff\xfe", nullptr}));

TEST_F(CommandTest, EndRowWithoutUsageFailsQuietly) {
    // The end row has no usage text here, so the failure shows only in the result.
    CommandEntry t[] = {{"ps", HANDLERS[0], 0, 0, nullptr}, {nullptr, nullptr, 0, 0, nullptr}};
    char line[] = "zz";
    EXPECT_EQ(command_parse(t, line, nullptr), -1);
    EXPECT_EQ(output_take(), "");
}

TEST_F(CommandTest, ContextReachesTheHandlerUnchanged) {
    // Its value plays no part; only the address is compared.
    int marker = 0;
    parse("ps", &marker);
    EXPECT_EQ(last.context, &marker);
}

// If the text after the line break were run as a second line, last.args would hold its words
// instead of those of the first.
TEST_F(CommandTest, LineIsCutAtCarriageReturnOrLineFeed) {
    parse("remark a b\r\nps c");
    EXPECT_EQ(last.args, (std::vector<std::string>{"remark", "a", "b"}));
    parse("remark x\ny");
    EXPECT_EQ(last.args, (std::vector<std::string>{"remark", "x"}));
    EXPECT_TRUE(last.terminated);
}

// ---- Words, comments, quotes ----------------------------------------------

struct WordsCase {
    const char* line;
    std::vector<std::string> words;
};

void PrintTo(const WordsCase& c, std::ostream* os) { *os << visible(c.line); }

// Uses the normal table: remark has no minimum there and runs inline, so any number of words gets
// through to the recorder.
class WordsTest : public CommandTest, public ::testing::WithParamInterface<WordsCase> {};

TEST_P(WordsTest, SplitsAsTyped) {
    const WordsCase& c = GetParam();
    EXPECT_EQ(parse(c.line), 40 + row_of("remark"));
    EXPECT_EQ(last.args, c.words) << c.line;
    // The terminator is checked for every way of splitting, including a line that ends inside a
    // quote.
    EXPECT_TRUE(last.terminated);
}

// A quote opens a quoted word only at the start of a word, so a"b" keeps its quotes. A closing
// quote ends the word even without a blank after it, so "abc"def makes two words. An empty pair of
// quotes still counts as a word, and a quote left open runs to the end of the line.
INSTANTIATE_TEST_SUITE_P(
    Splitting, WordsTest,
    ::testing::Values(WordsCase{"remark  a\t\tb  ", {"remark", "a", "b"}},
                      WordsCase{"remark # not a comment", {"remark", "#", "not", "a", "comment"}},
                      WordsCase{"remark \"hello world\" x", {"remark", "hello world", "x"}},
                      WordsCase{"remark \"abc\"def", {"remark", "abc", "def"}},
                      WordsCase{"remark \"\"", {"remark", ""}},
                      WordsCase{"remark \"unterminated  quote", {"remark", "unterminated  quote"}},
                      WordsCase{"remark a\"b\"", {"remark", "a\"b\""}},
                      WordsCase{"\"remark\" x", {"remark", "x"}},
                      WordsCase{"remark \"a\" \"b c\"", {"remark", "a", "b c"}}));

TEST_F(CommandTest, CommentLineRunsNothing) {
    // The last line would fail with -1 if its quote were scanned, because of the trailing
    // backslash. The result 0 shows that the comment is recognised before any words are split.
    for (const char* line : {"# remark", "   #ps", "#", "\t# \"unterminated \\"}) {
        EXPECT_EQ(parse(line), 0) << line;
        EXPECT_EQ(last.calls, 0) << line;
    }
    EXPECT_EQ(output_take(), "");
}

struct EscapeCase {
    const char* quoted; // inside the quotes
    // Compared as a C string copied from argv, so a zero byte ends it early.
    std::string value;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << visible(c.quoted); }

class EscapeTest : public CommandTest, public ::testing::WithParamInterface<EscapeCase> {};

// The escape stands between an opening and a closing quote, with "end" after it. Getting exactly
// three words shows that the escape did not swallow the closing quote.
TEST_P(EscapeTest, GivesTheByte) {
    const EscapeCase& c = GetParam();
    ASSERT_EQ(parse(std::string("remark \"") + c.quoted + "\" end"), 40 + row_of("remark")) << c.quoted;
    // Stops here if the count is wrong, since the next lines index the vector.
    ASSERT_EQ(last.args.size(), 3u) << c.quoted;
    EXPECT_EQ(last.args[1], c.value) << c.quoted;
    EXPECT_EQ(last.args[2], "end");
}

// Numeric escapes keep the low eight bits: \x141 is 0x141, which leaves 0x41 or "A", and \777 is
// 511, which leaves 255. Octal digits run on past three, so \0101 is 65, while \1018 stops at the
// 8. With no hex digit after it, \x is just "x", and an unknown escape stands for its own
// character. \0 gives a zero byte, so the word reads as empty.
INSTANTIATE_TEST_SUITE_P(
    EscapeTable, EscapeTest,
    ::testing::Values(EscapeCase{"\\x41", "A"}, EscapeCase{"\\x4a\\x4B", "JK"}, EscapeCase{"\\x141", "A"},
                      EscapeCase{"\\x41g", "Ag"}, EscapeCase{"\\x", "x"}, EscapeCase{"\\xg", "xg"},
                      EscapeCase{"\\X41", "X41"}, EscapeCase{"\\101", "A"}, EscapeCase{"\\1018", "A8"},
                      EscapeCase{"\\7", "\a"}, EscapeCase{"\\777", "\xff"}, EscapeCase{"\\0101", "A"},
                      EscapeCase{"\\a\\b\\f\\n\\r\\t\\v", "\a\b\f\n\r\t\v"}, EscapeCase{"\\\"", "\""},
                      EscapeCase{"\\'", "'"}, EscapeCase{"\\?", "?"}, EscapeCase{"\\\\", "\\"},
                      EscapeCase{"\\q\\z\\ ", "qz "}, EscapeCase{"a\\\"b c", "a\"b c"},
                      EscapeCase{"\\x3g", "\x03g"}, EscapeCase{"\\0", ""}));

TEST_F(CommandTest, EscapeAfterWordEndsAtLineEnd) {
    // An escaped quote does not close the word; the line ends it.
    EXPECT_EQ(parse("remark \"abc\\\""), 40 + row_of("remark"));
    EXPECT_EQ(last.args, (std::vector<std::string>{"remark", "abc\""}));
}

TEST_F(CommandTest, TrailingBackslashFailsWithoutMessage) {
    // In each line a backslash inside quotes is the last character, so there is nothing left for
    // it to escape. The final case shows that the line is cut at the carriage return first, which
    // leaves the backslash at the end.
    for (const char* line : {"remark \"abc\\", "remark \"\\", "\"\\", "remark \"x\\\r\n"}) {
        EXPECT_EQ(parse(line), -1) << line;
        EXPECT_EQ(last.calls, 0) << line;
    }
    // These failures are silent, so the caller learns of them from the -1 alone.
    EXPECT_EQ(output_take(), "");
    // A backslash outside quotes is an ordinary character.
    EXPECT_EQ(parse("remark abc\\"), 40 + row_of("remark"));
    EXPECT_EQ(last.args[1], "abc\\");
}

TEST_F(CommandTest, TwentyWordsAtMost) {
    std::string line = "remark";
    // Adds w1 to w24, which makes 25 words with the command itself.
    for (int i = 1; i < 25; ++i) line += " w" + std::to_string(i);
    parse(line);
    // The first twenty words are kept, command included, so the last one is w19. The other five
    // are dropped without an error.
    ASSERT_EQ(last.args.size(), 20u);
    EXPECT_EQ(last.args[19], "w19");
    // The null comes after the twentieth word, so the vector needs room for 21 pointers.
    EXPECT_TRUE(last.terminated);

    // Quoted words count the same way.
    line = "remark";
    // Each quoted word holds a blank, so splitting inside the quotes would change both the count
    // and the last word.
    for (int i = 1; i < 25; ++i) line += " \"q " + std::to_string(i) + "\"";
    parse(line);
    ASSERT_EQ(last.args.size(), 20u);
    EXPECT_EQ(last.args[19], "q 19");
}

// ---- Minimum arguments ----------------------------------------------------

TEST_F(CommandTest, TooFewWordsPrintUsage) {
    // "att" is no prefix of the earlier row at, so it selects attach. One word is below the
    // minimum of 2, and the usage text is printed after "Usage: ".
    EXPECT_EQ(parse("att"), -1);
    EXPECT_EQ(output_take(), "Usage: attach <hardware> <hw specific options>\n");
    // Two words against a minimum of 3. The same command with one more word passes below.
    EXPECT_EQ(parse("copy a"), -1);
    EXPECT_EQ(output_take(), "Usage: copy <file> <newfile>\n");
    EXPECT_EQ(last.calls, 0);
    EXPECT_EQ(parse("copy a b"), 40 + row_of("copy"));
}

// ---- Keyboard lock ----------------------------------------------------------

class LockTest : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        // The capital letter lets the tests check that case matters.
        std::strcpy(password, "Secret");
        // Points into the fixture and not at an allocated copy, so nothing may read it once the
        // test object is gone.
        keyboard_password = password;
        keyboard_locked = 1;
        // Echo starts at 0 so that a test can see unlocking turn it back on.
        command_session->echo = 0;
        // The lock applies to lines from the console, so the caller has to count as the console
        // here.
        command_test::set_console_caller(true);
    }
    char password[16];
};

// While locked, each line is taken as a password attempt, so even "ps" is refused instead of run.
// A refusal returns 0, not -1, and differs from an unlock only in its message and in
// keyboard_locked.
TEST_F(LockTest, OnlyTheExactPasswordUnlocks) {
    for (const char* line : {"secret", "", "SECRET", "Secre", "Secrets", "ps"}) {
        EXPECT_EQ(parse(line), 0) << line;
        EXPECT_EQ(output_take(), "\nKeyboard remains locked\n") << line;
        EXPECT_EQ(keyboard_locked, 1);
    }
    EXPECT_EQ(last.calls, 0);
    // The first word decides and the rest of the line is ignored. "Secrets" above fails because it
    // is a different word, not because it is longer than the password.
    EXPECT_EQ(parse("Secret and more"), 0);
    EXPECT_EQ(output_take(), "");
    EXPECT_EQ(keyboard_locked, 0);
    EXPECT_EQ(command_session->echo, 1);
    EXPECT_EQ(last.calls, 0) << "the unlocking line is consumed";
    EXPECT_EQ(parse("ps"), 40 + row_of("ps"));
}

// The lock lets two kinds of caller through: those that are not at the console, and those at the
// console under one of these two names.
TEST_F(LockTest, LinesFromElsewhereRunAsUsual) {
    command_test::set_console_caller(false);
    EXPECT_EQ(parse("ps"), 40 + row_of("ps"));
    command_test::set_console_caller(true);
    for (const char* name : {"AT handler", "Mbox forwarding"}) {
        command_test::set_caller_name(name);
        // Set back for each name, so that a count of 1 proves this very line ran.
        last.calls = 0;
        EXPECT_EQ(parse("ps"), 40 + row_of("ps")) << name;
        EXPECT_EQ(last.calls, 1) << name;
    }
    // Running the lines must not have released the lock as a side effect.
    EXPECT_EQ(keyboard_locked, 1);
    EXPECT_EQ(output_take(), "");
}

// ---- Redirection ------------------------------------------------------------

class RedirectTest : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        // The process number in the name keeps test programs that run at the same time out of each
        // other's directory.
        dir = std::filesystem::temp_directory_path() / ("quoll_cmd_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        file = (dir / "out.txt").string();
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        CommandTest::TearDown();
    }
    // A file that cannot be opened also gives "", so a test that cares whether the file was
    // created has to ask exists() as well.
    static std::string contents(const std::string& name) {
        // Binary mode keeps line ends as they were written, for exact comparison.
        std::ifstream in(name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path dir;
    std::string file;
};

// Writes through con_puts, so the text goes wherever console output points at that moment. A
// failed write gives 1, so the zeros checked below also show that the write succeeded.
int printing_handler(int argc, char** argv, void*) {
    std::string line = "args";
    for (int i = 0; i < argc; ++i) line += std::string(" ") + argv[i];
    line += "\n";
    return sock::con_puts(line.c_str()) < 0 ? 1 : 0;
}

TEST_F(RedirectTest, AtTheConsoleOutputGoesToTheFile) {
    CommandEntry t[] = {{"ps", printing_handler, 0, 0, nullptr}, {nullptr, nullptr, 0, 0, nullptr}};
    command_test::set_console_caller(true);
    // Paging starts on, so that both switching it off and restoring it can be seen.
    command_session->paging = 1;
    // A second table with the recording handler, because printing_handler does not note the paging
    // value.
    CommandEntry rec[] = {{"ps", HANDLERS[0], 0, 0, nullptr}, {nullptr, nullptr, 0, 0, nullptr}};

    std::string line = "ps a > " + file;
    EXPECT_EQ(command_parse(t, line.data(), nullptr), 0);
    // ">>" adds to the existing file. The single ">" further down replaces its contents.
    line = "ps b >> " + file;
    EXPECT_EQ(command_parse(t, line.data(), nullptr), 0);
    EXPECT_EQ(contents(file), "args ps a\nargs ps b\n");
    line = "ps c > " + file;
    EXPECT_EQ(command_parse(t, line.data(), nullptr), 0);
    EXPECT_EQ(contents(file), "args ps c\n");
    EXPECT_EQ(output_take(), "") << "nothing reaches the console";

    // Paging is off while the command runs and comes back afterwards.
    line = "ps > " + file;
    command_parse(rec, line.data(), nullptr);
    // The operator and the file name are taken off before the handler is called.
    EXPECT_EQ(last.args, (std::vector<std::string>{"ps"}));
    EXPECT_EQ(paging_during_call, 0);
    EXPECT_EQ(command_session->paging, 1);

    // Output is back on the console.
    char again[] = "ps x";
    // Prints again without redirection, to show that the console output was put back.
    command_parse(t, again, nullptr);
    EXPECT_EQ(output_take(), "args ps x\n");
}

TEST_F(RedirectTest, ACommandProcessKeepsWritingIntoTheFile) {
    // The stack size of 600 makes this a process row, so the handler runs only when run_started()
    // is called.
    CommandEntry t[] = {{"slow", printing_handler, 600, 0, nullptr}, {nullptr, nullptr, 0, 0, nullptr}};
    command_test::set_console_caller(true);
    std::string line = "slow a > " + file;
    EXPECT_EQ(command_parse(t, line.data(), nullptr), 0);
    EXPECT_EQ(contents(file), "") << "the process has not run yet";
    // By now command_parse has returned, yet the output still lands in the file. The process must
    // therefore keep its own hold on the redirected output.
    command_test::run_started();
    EXPECT_EQ(contents(file), "args slow a\n");
    EXPECT_EQ(output_take(), "");
}

// Nothing makes the caller the console here, so ">" and the file name stay ordinary arguments and
// no file is created.
TEST_F(RedirectTest, FromAScriptTheWordsPassThrough) {
    std::string line = "remark a > " + file;
    parse(line);
    EXPECT_EQ(last.args, (std::vector<std::string>{"remark", "a", ">", file}));
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(RedirectTest, NeedsThreeWordsAndAnExactOperator) {
    command_test::set_console_caller(true);
    // Two words are too few for a redirection, so ">" is looked up as a command and no name begins
    // with it.
    std::string line = "> " + file;
    EXPECT_EQ(parse(line), -1) << "\">\" is no command word";
    EXPECT_EQ(output_take(), "Unknown command; type \"?\" for list\n");
    // ">x" is not exactly the operator, so all four words are passed on.
    line = "remark a >x " + file;
    parse(line);
    EXPECT_EQ(last.args.size(), 4u);
    // The operator has to stand just before the last word. As the last word itself it is an
    // ordinary argument.
    line = "remark " + file + " >";
    parse(line);
    EXPECT_EQ(last.args.size(), 3u);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(RedirectTest, UsageMessageGoesIntoTheFile) {
    command_test::set_console_caller(true);
    // Three words are typed and copy asks for three, but the operator and the file name do not
    // count. One word is left, so the usage line appears, and it is printed while the redirection
    // is in force.
    std::string line = "copy > " + file;
    EXPECT_EQ(parse(line), -1);
    EXPECT_EQ(contents(file), "Usage: copy <file> <newfile>\n");
}

TEST_F(RedirectTest, OpenFailureLeavesOutputAlone) {
    command_test::set_console_caller(true);
    command_session->paging = 1;
    // The parent directories do not exist, so the open fails with error 2, which is ENOENT.
    std::string missing = (dir / "no" / "such" / "file").string();
    std::string line = "remark a > " + missing;
    EXPECT_EQ(parse(line), -1);
    // The handler must not run when its output has nowhere to go.
    EXPECT_EQ(last.calls, 0);
    EXPECT_EQ(output_take(), "Error 2 opening " + missing + "\n");
    EXPECT_EQ(command_session->paging, 1);
    // A plain command afterwards shows that the failed redirection left nothing behind.
    parse("remark b");
    EXPECT_EQ(last.args, (std::vector<std::string>{"remark", "b"}));
}

TEST_F(RedirectTest, LongFileNameInErrorIsNotFormatted) {
    command_test::set_console_caller(true);
    // The name is 300 characters long and its directory does not exist either, so the error number
    // may depend on the system. For that reason only the text around the number is compared.
    std::string missing = (dir / "no").string() + "/" + std::string(300, 'n');
    std::string line = "remark > " + missing;
    EXPECT_EQ(parse(line), -1);
    std::string out = output_take();
    std::string tail = " opening " + missing + "\n";
    // Guards the subtraction below, which is unsigned and would wrap around if the output were
    // shorter than the expected tail.
    ASSERT_GT(out.size(), tail.size());
    EXPECT_EQ(out.substr(0, 6), "Error ");
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

// ---- Commands that run as processes ------------------------------------------

TEST_F(CommandTest, StackRowRunsAsItsOwnProcess) {
    int marker = 0;
    // A started process gives 0 at once. The handler's own result of 40 + row does not come back
    // to the caller.
    EXPECT_EQ(parse("ftp  host.example  \"two words\"", &marker), 0);
    EXPECT_EQ(last.calls, 0) << "not run inline";
    auto started = command_test::started();
    // Stops here if nothing was started, as started[0] is used below.
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].name, "ftp");
    EXPECT_EQ(started[0].stack_words, 2048u);
    EXPECT_EQ(started[0].argc, 3);
    EXPECT_EQ(started[0].args, (std::vector<std::string>{"ftp", "host.example", "two words"}));
    EXPECT_TRUE(started[0].args_terminated);
    // The process is responsible for freeing its argument copies, which the heap count after
    // run_started() confirms.
    EXPECT_TRUE(started[0].frees_args);
    // The context pointer is handed over as it is, so whatever it points to has to stay valid
    // until the process has run.
    EXPECT_EQ(started[0].context, &marker);
    EXPECT_GT(command_test::heap_blocks(), blocks_at_start) << "the process owns copies";

    command_test::run_started();
    EXPECT_EQ(last.row, row_of("ftp"));
    EXPECT_EQ(last.args, (std::vector<std::string>{"ftp", "host.example", "two words"}));
    EXPECT_TRUE(last.terminated);
    EXPECT_EQ(last.context, &marker);
    EXPECT_EQ(command_test::heap_blocks(), blocks_at_start);
}

TEST_F(CommandTest, FailedProcessCreationReturnsOneAndFreesTheCopies) {
    // A stack size of its own, so no kept stack of an earlier process serves it.
    CommandEntry t[] = {{"big", HANDLERS[0], 3001, 2, "big <x>"}, {nullptr, nullptr, 0, 0, nullptr}};
    char line[] = "big one two";
    int result = 0;
    // The helper calls the lambda while process creation fails, and the result comes out through
    // the captured variable.
    command_test::with_process_creation_failing([&] { result = command_parse(t, line, nullptr); });
    // A failed start gives 1, which a caller can tell from the -1 for a line that was not
    // understood.
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(command_test::started().empty());
    // The argument copies belong to the process only once it exists. When creation fails, the
    // interpreter has to free them itself.
    EXPECT_EQ(command_test::heap_blocks(), blocks_at_start);
    EXPECT_EQ(output_take(), "");
}

// ---- Subcommands --------------------------------------------------------------

class SubcommandTest : public CommandTest {
protected:
    // Lays the words out as a C argument vector and calls subcommand_dispatch. The strings live in
    // a member because the pointers refer to their characters and must stay valid during the call.
    int dispatch(std::vector<std::string> words) {
        storage = std::move(words);
        ptrs.clear();
        for (auto& w : storage) ptrs.push_back(w.data());
        // The extra null ends the vector and is not counted in the argc passed below.
        ptrs.push_back(nullptr);
        return subcommand_dispatch(sub, static_cast<int>(storage.size()), ptrs.data(), &context_marker);
    }
    // The row numbers match the handler numbers, so a chosen row shows as 40 plus its index. The
    // rows differ in minimum, usage text and stack size, and the two long names exercise the
    // column layout.
    CommandEntry sub[9] = {
        {"timertype", HANDLERS[0], 0, 0, nullptr},
        {"window", HANDLERS[1], 0, 2, "window <size>"},
        {"mss", HANDLERS[2], 0, 3, nullptr},
        {"kick", HANDLERS[3], 512, 0, nullptr},
        {"status", HANDLERS[4], 0, 0, nullptr},
        {"averyveryverylongname", HANDLERS[5], 0, 0, nullptr},
        {"reset", HANDLERS[6], 0, 0, nullptr},
        {"areallylongsubcommandname", HANDLERS[7], 0, 0, nullptr},
        {nullptr, nullptr, 0, 0, nullptr},
    };
    std::vector<std::string> storage;
    std::vector<char*> ptrs;
    int context_marker = 0;
};

TEST_F(SubcommandTest, MissingSubcommand) {
    // With a count of 0 the vector is null, so it must not be read, not even for the family word.
    EXPECT_EQ(subcommand_dispatch(sub, 0, nullptr, nullptr), -1);
    EXPECT_EQ(output_take(), "SUBCMD - Don't know what to do?\n");
    EXPECT_EQ(dispatch({"tcp"}), -1);
    EXPECT_EQ(output_take(), "\"tcp\" - takes at least one argument\n");
}

TEST_F(SubcommandTest, UnknownSubcommandListsTheTable) {
    EXPECT_EQ(dispatch({"tcp", "zap"}), -1);
    // The listing has columns 15 wide, five to a line, padded with blanks to the full 75
    // characters.
    std::string first(75, ' ');
    std::string second(75, ' ');
    // Writes a name at its column and cuts it at the end of the line, but not at the next column.
    // A long name therefore spills over until the next one is written on top.
    auto put = [](std::string& line, std::size_t at, const char* name) {
        std::string n(name);
        line.replace(at, std::min(n.size(), line.size() - at), n.substr(0, line.size() - at));
    };
    put(first, 0, "timertype");
    put(first, 15, "window");
    put(first, 30, "mss");
    put(first, 45, "kick");
    put(first, 60, "status");
    put(second, 0, "averyveryverylongname");
    // The long name has 21 characters and fills columns 0 to 20. "reset" then covers 15 to 19, so
    // the final "e" stays visible at 20 and the line begins "averyveryveryloresete".
    put(second, 15, "reset"); // overwrites the tail of the long name
    put(second, 30, "areallylongsubcommandname");
    EXPECT_EQ(output_take(), "valid subcommands:\n" + first + "\n" + second + "\n");
    EXPECT_EQ(last.calls, 0);
}

TEST_F(SubcommandTest, FullLastLineAndCutAtColumn75) {
    // Five rows fill exactly one line, and the expected output ends there, with no blank second
    // line after it.
    CommandEntry five[] = {{"a", HANDLERS[0], 0, 0, nullptr}, {"b", HANDLERS[0], 0, 0, nullptr},
                           {"c", HANDLERS[0], 0, 0, nullptr}, {"d", HANDLERS[0], 0, 0, nullptr},
                           {"eeeeeeeeeeeeeeeeeeeeeeee", HANDLERS[0], 0, 0, nullptr},
                           {nullptr, nullptr, 0, 0, nullptr}};
    char w0[] = "x", w1[] = "zzz";
    char* argv[] = {w0, w1, nullptr};
    EXPECT_EQ(subcommand_dispatch(five, 2, argv, nullptr), -1);
    std::string line(75, ' ');
    line[0] = 'a';
    line[15] = 'b';
    line[30] = 'c';
    line[45] = 'd';
    // The last column starts at 60, so 15 characters of the long name fit before the cut at 75.
    line.replace(60, 15, std::string(15, 'e'));
    EXPECT_EQ(output_take(), "valid subcommands:\n" + line + "\n");
}

TEST_F(SubcommandTest, HandlerGetsTheVectorFromTheSubcommand) {
    // "WIN" abbreviates window in any case and selects row 1, hence 41. The minimum of 2 is
    // counted from the subcommand, so the family word does not help to reach it.
    EXPECT_EQ(dispatch({"tcp", "WIN", "4096"}), 41);
    // The first argument is the word as typed, not the full name from the table.
    EXPECT_EQ(last.args, (std::vector<std::string>{"WIN", "4096"}));
    EXPECT_EQ(last.context, &context_marker);
    EXPECT_EQ(dispatch({"tcp", "t"}), 40);
}

TEST_F(SubcommandTest, TooFewArgumentsPrintUsageWhenThereIsOne) {
    EXPECT_EQ(dispatch({"tcp", "window"}), -1);
    EXPECT_EQ(output_take(), "Usage: window <size>\n");
    // mss asks for three words and gets two, but its row has no usage text. The refusal shows only
    // in the result.
    EXPECT_EQ(dispatch({"tcp", "mss", "1"}), -1);
    EXPECT_EQ(output_take(), "");
    EXPECT_EQ(last.calls, 0);
}

TEST_F(SubcommandTest, ProcessRowStartsAProcess) {
    EXPECT_EQ(dispatch({"tcp", "kick", "3"}), 0);
    auto started = command_test::started();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].name, "kick");
    EXPECT_EQ(started[0].stack_words, 512u);
    EXPECT_EQ(started[0].args, (std::vector<std::string>{"kick", "3"}));
    command_test::run_started();
    EXPECT_EQ(last.row, 3);
    EXPECT_EQ(last.args, (std::vector<std::string>{"kick", "3"}));
}

TEST_F(SubcommandTest, FailedProcessCreationIsReportedAndLeaksNothing) {
    // Row 3 is kick, the row that runs as a process.
    sub[3].stack_size = 3003; // a stack size of its own, as above
    storage = {"tcp", "kick", "3"};
    int result = 0;
    // dispatch takes its words by value, so a copy is made before it replaces the storage member.
    command_test::with_process_creation_failing([&] { result = dispatch(storage); });
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(command_test::started().empty());
    EXPECT_EQ(command_test::heap_blocks(), blocks_at_start);
}

TEST_F(SubcommandTest, LongUnknownFamilyWordIsPrintedWhole) {
    // A word of 1000 characters shows that the message is not cut to some shorter fixed length.
    std::string word(1000, 'w');
    EXPECT_EQ(dispatch({word}), -1);
    EXPECT_EQ(output_take(), "\"" + word + "\" - takes at least one argument\n");
}

// ---- Setting helpers ------------------------------------------------------------

struct Args {
    // Owns the words and a null-terminated vector of pointers into them. A copy of an Args would
    // still point at the strings of the original, so the object is meant to be used where it was
    // made.
    explicit Args(std::vector<std::string> w) : words(std::move(w)) {
        for (auto& s : words) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    // Leaves out the closing null, as a C argument count does.
    int argc() const { return static_cast<int>(words.size()); }
    char** argv() { return ptrs.data(); }
    std::vector<std::string> words;
    std::vector<char*> ptrs;
};

const char VALID_OPTIONS[] =
    "Valid options: y yes true on 1 set enable n no false off 0 clear disable\n";

struct BoolCase {
    const char* word;
    int result;       // of the helper
    int value;        // of the variable afterwards (starting at 7)
};

void PrintTo(const BoolCase& c, std::ostream* os) { *os << visible(c.word); }

class BoolSettingTest : public CommandTest, public ::testing::WithParamInterface<BoolCase> {};

// Runs the same word against an int and a 16-bit variable, since the helper accepts both. Both
// start at 7, which is neither on nor off, so a refused word can be seen to change nothing.
TEST_P(BoolSettingTest, AcceptsOnlyTheBooleanWords) {
    const BoolCase& c = GetParam();
    Args a({"prompt", c.word});
    int variable = 7;
    std::uint16_t small = 7;
    EXPECT_EQ(setting_bool(&variable, "prompt", a.argc(), a.argv()), c.result);
    EXPECT_EQ(variable, c.value);
    EXPECT_EQ(setting_bool(&small, "prompt", a.argc(), a.argv()), c.result);
    EXPECT_EQ(small, c.value);
    std::string expected = c.result ? VALID_OPTIONS : "";
    // There were two calls, so the list of valid words is expected twice after a refusal.
    EXPECT_EQ(output_take(), expected + expected);
}

// Case does not matter but the whole word does: "ye" and "enabled" are refused, although commands
// may be abbreviated. The digits are compared as words too, so "01" is not accepted for 1.
INSTANTIATE_TEST_SUITE_P(
    BooleanWords, BoolSettingTest,
    ::testing::Values(BoolCase{"y", 0, 1}, BoolCase{"YES", 0, 1}, BoolCase{"True", 0, 1}, BoolCase{"on", 0, 1},
                      BoolCase{"1", 0, 1}, BoolCase{"set", 0, 1}, BoolCase{"ENABLE", 0, 1},
                      BoolCase{"n", 0, 0}, BoolCase{"No", 0, 0}, BoolCase{"false", 0, 0},
                      BoolCase{"OFF", 0, 0}, BoolCase{"0", 0, 0}, BoolCase{"clear", 0, 0},
                      BoolCase{"disable", 0, 0}, BoolCase{"maybe", 1, 7}, BoolCase{"", 1, 7},
                      BoolCase{"ye", 1, 7}, BoolCase{"enabled", 1, 7}, BoolCase{"01", 1, 7},
                      BoolCase{"on ", 1, 7}));

TEST_F(CommandTest, BoolSettingShows) {
    Args a({"prompt"});
    // Any non-zero value is shown as on, not just 1.
    int variable = 5;
    // With no second word the value is printed and the result is 1, the same as for a refused
    // word. A caller cannot tell the two apart by the result.
    EXPECT_EQ(setting_bool(&variable, "prompt", a.argc(), a.argv()), 1);
    variable = 0;
    EXPECT_EQ(setting_bool(&variable, "prompt", a.argc(), a.argv()), 1);
    EXPECT_EQ(output_take(), "prompt: on\nprompt: off\n");
}

struct NumberCase {
    const char* text;
    long value;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << visible(c.text); }

// Needs no fixture, because decimal_value is given just a string and answers with a number.
class DecimalTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(DecimalTest, ReadsLikeTheSystem) { EXPECT_EQ(decimal_value(GetParam().text), GetParam().value); }

// Blanks and one sign may come first, and reading stops at the first character that is no digit.
// Values wrap to 32 bits: 2147483648 becomes the lowest negative number, and 4294967297, which is
// 2^32 + 1, becomes 1. That lowest number is written as a subtraction because its digits alone do
// not fit a 32-bit long.
INSTANTIATE_TEST_SUITE_P(
    Values, DecimalTest,
    ::testing::Values(NumberCase{"42", 42}, NumberCase{"  \t 42", 42}, NumberCase{"+7", 7}, NumberCase{"-7", -7},
                      NumberCase{"12abc", 12}, NumberCase{"abc", 0}, NumberCase{"", 0}, NumberCase{"-", 0},
                      NumberCase{"- 5", 0}, NumberCase{"2147483647", 2147483647L},
                      NumberCase{"2147483648", -2147483647L - 1}, NumberCase{"4294967297", 1},
                      NumberCase{"99999999999999999999999999999999", -1}));

TEST_F(CommandTest, NumberSettingsShowAndSet) {
    std::int32_t l = -5;
    std::uint16_t u = 65535;
    std::int16_t i = -1;
    // A single word asks for the current value, which is printed with the label and gives 1.
    Args show({"x"});
    EXPECT_EQ(setting_long(&l, "FTP idle", show.argc(), show.argv()), 1);
    EXPECT_EQ(setting_uint(&u, "TCP window", show.argc(), show.argv()), 1);
    EXPECT_EQ(setting_int(&i, "Max. concurrent FTP servers", show.argc(), show.argv()), 1);
    EXPECT_EQ(output_take(), "FTP idle: -5\nTCP window: 65535\nMax. concurrent FTP servers: -1\n");

    Args big({"x", "70000"});
    EXPECT_EQ(setting_long(&l, "l", big.argc(), big.argv()), 0);
    EXPECT_EQ(l, 70000);
    EXPECT_EQ(setting_uint(&u, "u", big.argc(), big.argv()), 0);
    // The value is cut to 16 bits without a message: 70000 - 65536 leaves 4464, both here and in
    // the signed variable below.
    EXPECT_EQ(u, 70000 & 0xFFFF);
    EXPECT_EQ(setting_int(&i, "i", big.argc(), big.argv()), 0);
    EXPECT_EQ(i, 70000 - 65536);
    Args neg({"x", "-2"});
    setting_uint(&u, "u", neg.argc(), neg.argv());
    // -2 wraps to 65536 - 2 in the unsigned variable.
    EXPECT_EQ(u, 65534);
    setting_int(&i, "i", neg.argc(), neg.argv());
    EXPECT_EQ(i, -2);
    Args junk({"x", "junk"});
    setting_long(&l, "l", junk.argc(), junk.argv());
    // Text without digits sets 0 and raises no error, so these helpers overwrite the old value
    // even for junk.
    EXPECT_EQ(l, 0);
    EXPECT_EQ(output_take(), "");
}

struct RangeCase {
    const char* text;
    int minimum;
    int maximum;
    int result;
    std::int16_t value; // afterwards, starting at 3
};

void PrintTo(const RangeCase& c, std::ostream* os) {
    *os << visible(c.text) << "_in" << visible(std::to_string(c.minimum)) << visible(std::to_string(c.maximum));
}

class RangeTest : public CommandTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(RangeTest, RefusesOutsideTheRange) {
    const RangeCase& c = GetParam();
    Args a({"tcp", c.text});
    // Starts at 3, so a refused value can be seen to leave the variable alone.
    std::int16_t v = 3;
    EXPECT_EQ(setting_int_range(&v, "TCP window", a.argc(), a.argv(), c.minimum, c.maximum), c.result) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
    std::string expected = c.result ? "TCP window must be " + std::to_string(c.minimum) + ".." +
                                          std::to_string(c.maximum) + "\n"
                                    : "";
    EXPECT_EQ(output_take(), expected);
}

// The value is cut to 16 bits before the check: 65537 becomes 1 and passes, while 40000 becomes
// -25536 and falls below 0. For the maximum, -5 counts as 65531, which is above 10 but not above
// 65535. Text that starts with a letter is refused even where 0 would be in range, while "5x" is
// read as 5 and empty text as 0.
INSTANTIATE_TEST_SUITE_P(
    Values, RangeTest,
    ::testing::Values(RangeCase{"50", 0, 100, 0, 50}, RangeCase{"0", 0, 100, 0, 0}, RangeCase{"100", 0, 100, 0, 100},
                      RangeCase{"101", 0, 100, 1, 3}, RangeCase{"-1", 0, 100, 1, 3},
                      RangeCase{"x5", 0, 100, 1, 3}, RangeCase{"Z", 0, 100, 1, 3},
                      RangeCase{"5x", 0, 100, 0, 5}, RangeCase{"", 0, 100, 0, 0}, RangeCase{" 7", 1, 9, 0, 7},
                      RangeCase{"65537", 0, 100, 0, 1}, RangeCase{"0", 1, 100, 1, 3},
                      // The maximum is compared without sign: a negative value passes only a
                      // maximum whose 16-bit form is large.
                      RangeCase{"-5", -10, 10, 1, 3}, RangeCase{"-5", -10, 65535, 0, -5},
                      RangeCase{"40000", 0, 65535, 1, 3}));

TEST_F(CommandTest, RangeSettingShowsUnsignedAndReturnsZero) {
    Args a({"tcp"});
    std::int16_t v = 1460;
    // Showing gives 0 here, where the other setting helpers give 1. The stored 1460 is printed
    // although it lies outside 0..100, so the range is applied only when setting.
    EXPECT_EQ(setting_int_range(&v, "TCP mss", a.argc(), a.argv(), 0, 100), 0);
    v = -1;
    EXPECT_EQ(setting_int_range(&v, "TCP mss", a.argc(), a.argv(), 0, 100), 0);
    // The 16 bits are printed without sign, so -1 appears as 65535.
    EXPECT_EQ(output_take(), "TCP mss: 1460\nTCP mss: 65535\n");
}

// A small interface table for the flag helper.
struct FakeIface {
    const char* name;
    std::uint32_t flags;
};
// The names are null until the fixture fills them in, so the lookup below may be used only after
// SetUp.
FakeIface fake_ifaces[3];

// Returns a pointer to the flags so that the helper can change them in place. An unknown name
// gives null.
std::uint32_t* fake_iface_flags(const char* name) {
    for (auto& i : fake_ifaces)
        if (std::strcmp(i.name, name) == 0) return &i.flags;
    return nullptr;
}
// Passes arg through to the callback untouched, as the hook interface expects.
void fake_iface_each(void (*f)(const char*, std::uint32_t, void*), void* arg) {
    for (auto& i : fake_ifaces) f(i.name, i.flags, arg);
}

class IfaceFlagTest : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        // The flag values are chosen so that ec0 has only 0x0800, sl0 has only 0x0100 and lo has
        // both.
        fake_ifaces[0] = {"ec0", 0x0800};
        fake_ifaces[1] = {"sl0", 0x0100};
        fake_ifaces[2] = {"lo", 0x0900};
        setting_hooks.iface_flags = fake_iface_flags;
        setting_hooks.iface_each = fake_iface_each;
    }
    void TearDown() override {
        // The hooks are global, so they are cleared here to keep later tests from calling into
        // this table.
        setting_hooks = SettingHooks{};
        CommandTest::TearDown();
    }
};

TEST_F(IfaceFlagTest, ListsShowsAndSets) {
    // The count selects the action: 1 lists the interfaces with the flag set, 2 shows one of them
    // and 3 changes it. sl0 lacks 0x0800 and is left out of the list.
    EXPECT_EQ(setting_iface_flag(1, nullptr, 0x0800, nullptr), 0);
    EXPECT_EQ(output_take(), "ec0\nlo\n");
    EXPECT_EQ(setting_iface_flag(2, "sl0", 0x0800, nullptr), 0);
    EXPECT_EQ(setting_iface_flag(2, "lo", 0x0800, nullptr), 0);
    EXPECT_EQ(output_take(), "Off\nOn\n");
    EXPECT_EQ(setting_iface_flag(3, "sl0", 0x0800, "ON"), 0);
    // Only the requested bit is added: 0x0100 with 0x0800 gives 0x0900.
    EXPECT_EQ(fake_ifaces[1].flags, 0x0900u);
    // The mask may hold several bits, and switching off clears all of them at once.
    EXPECT_EQ(setting_iface_flag(3, "lo", 0x0900, "disable"), 0);
    EXPECT_EQ(fake_ifaces[2].flags, 0u);
    // A word that is not understood prints the valid ones and leaves the flags alone, yet the
    // result is still 0.
    EXPECT_EQ(setting_iface_flag(3, "ec0", 0x0800, "perhaps"), 0);
    EXPECT_EQ(fake_ifaces[0].flags, 0x0800u);
    EXPECT_EQ(output_take(), VALID_OPTIONS);
}

TEST_F(IfaceFlagTest, UnknownInterface) {
    EXPECT_EQ(setting_iface_flag(2, "xx0", 0x0800, nullptr), 1);
    EXPECT_EQ(setting_iface_flag(3, "xx0", 0x0800, "on"), 1);
    EXPECT_EQ(output_take(), "Interface \"xx0\" unknown\nInterface \"xx0\" unknown\n");
    // With the hooks empty, a lookup ends in the same message as an unknown name, and listing
    // prints nothing and succeeds.
    setting_hooks = SettingHooks{};
    EXPECT_EQ(setting_iface_flag(2, "ec0", 0x0800, nullptr), 1) << "no interface table yet";
    EXPECT_EQ(setting_iface_flag(1, nullptr, 0x0800, nullptr), 0);
    EXPECT_EQ(output_take(), "Interface \"ec0\" unknown\n");
}

// ---- Option scanner ---------------------------------------------------------------

class OptionScanTest : public ::testing::Test {
protected:
    // Index 0 is the program name, so a scan starts at 1. The index is global and has to be set
    // back before every new scan.
    void SetUp() override { option_index = 1; }
    // Scans to the end; returns letters (with their arguments) and stderr.
    std::pair<std::string, std::string> scan(std::vector<std::string> words, const char* options) {
        Args a(std::move(words));
        std::string seen;
        ::testing::internal::CaptureStderr();
        // The limit makes a scanner that never reports the end fail its test instead of hanging
        // it.
        for (int i = 0; i < 50; ++i) {
            int c = option_scan(a.argc(), a.argv(), options);
            if (c == -1) break;
            seen += static_cast<char>(c);
            // An argument is noted as "=value,". Letters without one rely on option_argument being
            // null, otherwise the text of an earlier option would appear again.
            if (c != '?' && option_argument) seen += std::string("=") + option_argument + ",";
        }
        std::string err = ::testing::internal::GetCapturedStderr();
        // Copied at once, because a test may reset the global before it checks where the scan
        // stopped.
        end_index = option_index;
        return {seen, err};
    }
    int end_index = 0;
};

TEST_F(OptionScanTest, LettersArgumentsAndTheEnd) {
    // Covers two letters in one word, an argument in the next word and an argument joined to its
    // letter. "script" is word 6 and ends the scan, so the "-x" behind it is not looked at.
    auto [seen, err] = scan({"quoll", "-nb", "-d", "root", "-cval", "-v", "script", "-x"}, "g:d:c:nbv");
    EXPECT_EQ(seen, "nbd=root,c=val,v");
    EXPECT_EQ(err, "");
    EXPECT_EQ(end_index, 6) << "stops at the first word that is no option";
}

TEST_F(OptionScanTest, IllegalOption) {
    // b is the last letter of its word, so it takes the whole next word as its argument, even
    // though "-:" looks like an option.
    auto [seen, err] = scan({"quoll", "-nqb", "-:", "rest"}, "nb:");
    EXPECT_EQ(seen, "n?b=-:,") << "after -q the scan goes on with b, which takes the next word";
    EXPECT_EQ(err, "quoll: illegal option -- q\n");
    option_index = 1;
    // A colon in the option string only marks the letter before it, so "-:" must not be accepted
    // as an option.
    auto [seen2, err2] = scan({"quoll", "-:", "x"}, "n:");
    EXPECT_EQ(seen2, "?");
    EXPECT_EQ(err2, "quoll: illegal option -- :\n");
    EXPECT_EQ(end_index, 2);
}

TEST_F(OptionScanTest, MissingArgument) {
    auto [seen, err] = scan({"quoll", "-n", "-d"}, "nd:");
    EXPECT_EQ(seen, "n?");
    EXPECT_EQ(err, "quoll: option requires an argument -- d\n");
    // The index ends at 3, the number of words, so nothing is left for the caller.
    EXPECT_EQ(end_index, 3);
}

TEST_F(OptionScanTest, DashesEndTheScan) {
    auto [seen, err] = scan({"quoll", "-n", "--", "-b"}, "nb");
    EXPECT_EQ(seen, "n");
    EXPECT_EQ(end_index, 3) << "\"--\" is stepped over";
    option_index = 1;
    auto [seen2, err2] = scan({"quoll", "-", "-b"}, "nb");
    EXPECT_EQ(seen2, "");
    EXPECT_EQ(end_index, 1) << "\"-\" is left for the caller";
    option_index = 1;
    auto [seen3, err3] = scan({"quoll"}, "nb");
    EXPECT_EQ(seen3, "");
    EXPECT_EQ(err + err2 + err3, "");
}

// The first scan stops with "qb" still unread. Left over, those letters would also give 'q' on the
// next call, so it is the -1 after it and the empty error output that prove the rest was dropped.
TEST_F(OptionScanTest, NewScanAfterOneStoppedInsideAWord) {
    Args first({"quoll", "-nqb"});
    Args second({"hop", "-q", "x"});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(option_scan(first.argc(), first.argv(), "nqb"), 'n');
    option_index = 1; // the next scan starts before the first one ended
    EXPECT_EQ(option_scan(second.argc(), second.argv(), "nq"), 'q');
    EXPECT_EQ(option_scan(second.argc(), second.argv(), "nq"), -1);
    EXPECT_EQ(option_index, 2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// ---- Driver parameter names -------------------------------------------------------

TEST(ParamTest, CodesByPrefixOrNumber) {
    // Names match by prefix in any case, so "r" and "re" lead to different codes. A leading number
    // is used as the code itself, whether or not it has a name, and stops at the first non-digit,
    // as "7abc" shows.
    const std::pair<const char*, int> cases[] = {
        {"Data", 0},   {"d", 0},       {"dt", 8},     {"TX", 1},     {"txt", 4},     {"txm", 7},
        {"r", 9},      {"re", 255},    {"rc", 253},   {"return2", 254}, {"up", 130}, {"BLIND", 131},
        {"12", 12},    {"300", 300},   {"7abc", 7},   {"x", -1},     {"dataa", -1},  {"", 0},
    };
    for (auto [name, code] : cases) EXPECT_EQ(param_code(name), code) << name;
    EXPECT_EQ(param_code(nullptr), -1);
    EXPECT_STREQ(param_name(254), "Return2");
    EXPECT_STREQ(param_name(0), "Data");
    // The codes have gaps, so a number inside the range may still have no name. The caller has to
    // allow for null.
    EXPECT_EQ(param_name(17), nullptr);
    EXPECT_EQ(param_name(-1), nullptr);
}

// ---- Bad input ----------------------------------------------------------------------

TEST_F(CommandTest, LongLinesAndBinaryBytesNeverCrash) {
    // The backslash counts matter: 10239 is odd, so the last one has nothing to escape, while 5000
    // pair up and leave "x41" as plain text. The runs of "f" and "7" give numeric escapes far more
    // digits than a byte can hold.
    std::vector<std::string> lines = {
        std::string(10240, 'a'),
        "remark " + std::string(10240, 'b'),
        "remark \"" + std::string(10240, 'c'),
        "remark \"" + std::string(10239, '\\'),
        "remark \"" + std::string(5000, '\\') + "x41",
        "remark " + std::string(10240, ' ') + "x",
        std::string(10240, '"'),
        "remark \"\\x" + std::string(10000, 'f') + "\"",
        "remark \"\\" + std::string(10000, '7') + "\"",
    };
    // The fixed seed produces the same lines on every run, so a failure can be repeated.
    std::mt19937 random(12345);
    for (int n = 0; n < 300; ++n) {
        std::string line(random() % 600, '\0');
        // Gives the bytes 1 to 255. A zero would end the line early and leave the rest untested.
        for (char& c : line) c = static_cast<char>(1 + random() % 255);
        lines.push_back(line);
    }
    for (auto& line : lines) {
        parse(line);
        output_take();
        // A random line may happen to select a process row, so anything started is run at once and
        // its copies are freed.
        command_test::run_started();
    }
    parse(std::string(10240, 'a'));
    EXPECT_EQ(output_take(), "Unknown command; type \"?\" for list\n");
    parse("remark " + std::string(10240, 'b'));
    ASSERT_EQ(last.args.size(), 2u);
    // The word arrives with all its 10240 characters, so neither the line nor a single word is
    // cut.
    EXPECT_EQ(last.args[1].size(), 10240u);
}

} // namespace
} // namespace quoll::console

namespace quoll::console {
namespace {

// ---- With the main command table ---------------------------------------------------

class MainTableTest : public RedirectTest {};

TEST_F(MainTableTest, PsIntoAFileAtTheConsoleButNotFromAScript) {
    // The column headings are compared literally, so a change to the ps layout has to be made here
    // as well.
    const std::string header = "PID  SP        maxstk    stksize   event     fl  in  out  name\n";
    command_test::set_console_caller(true);
    std::string line = "ps > " + file;
    EXPECT_EQ(command_parse(main_command_table, line.data(), nullptr), 0);
    std::string listing = contents(file);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // listing begins with "Uptime ". The time after it varies and is not compared.
    EXPECT_EQ(listing.rfind("Uptime ", 0), 0u) << listing;
    EXPECT_NE(listing.find(header), std::string::npos) << listing;
    EXPECT_NE(listing.find("  test\n"), std::string::npos) << listing;
    EXPECT_EQ(output_take(), "");

    // The file from the first half has to go, or the exists() check below would prove nothing.
    std::filesystem::remove(file);
    command_test::set_console_caller(false);
    line = "PS > " + file;
    EXPECT_EQ(command_parse(main_command_table, line.data(), nullptr), 0);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_NE(output_take().find(header), std::string::npos);
}

TEST_F(MainTableTest, CloseOfNoSessionIsMinusOneIntoAFileToo) {
    command_test::set_console_caller(true);
    // No session with this number exists, so the command prints its message and returns -1.
    std::string line = "close 25";
    EXPECT_EQ(command_parse(main_command_table, line.data(), nullptr), -1);
    EXPECT_EQ(output_take(), "Invalid session\n");
    line = "close 25 > " + file;
    // The handler's result must come through unchanged when its output is redirected.
    EXPECT_EQ(command_parse(main_command_table, line.data(), nullptr), -1);
    EXPECT_EQ(output_take(), "");
    EXPECT_EQ(contents(file), "Invalid session\n");
    command_test::set_console_caller(false);
}

TEST_F(MainTableTest, UnknownCommandAndTheLockRoundTrip) {
    char unknown[] = "frobnicate";
    EXPECT_EQ(command_parse(main_command_table, unknown, nullptr), -1);
    EXPECT_EQ(output_take(), "Unknown command; type \"?\" for list\n");

    command_test::set_console_caller(true);
    // Each pair is a line and the output expected from it. The order matters: a password must be
    // set before locking, and the last step needs it to unlock. The quotes are processed before
    // the comparison, which is how a password with a blank in it can be typed.
    const char* steps[][2] = {
        {"lock password \"Open Sesame\"", ""},
        {"lock", "Keyboard locked\n"},
        {"ps", "\nKeyboard remains locked\n"},
        {"open", "\nKeyboard remains locked\n"},
        {"\"Open Sesame\"", ""},
    };
    for (auto& step : steps) {
        // Makes a fresh writable copy, since the table holds string constants and command_parse
        // takes a non-const pointer.
        std::string line = step[0];
        // Each step gives 0, including the two refused while locked, so only the output tells them
        // apart.
        EXPECT_EQ(command_parse(main_command_table, line.data(), nullptr), 0) << step[0];
        EXPECT_EQ(output_take(), step[1]) << step[0];
    }
    EXPECT_EQ(keyboard_locked, 0);
    EXPECT_EQ(command_session->echo, 1);
    // Clear the password again, so no owned copy outlives the test.
    std::string clear = "lock password \"\"";
    command_parse(main_command_table, clear.data(), nullptr);
    // An empty password leaves the pointer null instead of pointing at an empty string.
    EXPECT_EQ(keyboard_password, nullptr);
}

} // namespace
} // namespace quoll::console
