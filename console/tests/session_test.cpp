// Sessions on the real kernel and sockets with a screen of their own: the
// table and its limits, saved screens, the keys that switch, the empty line
// and the session commands, the display with its record file, and upload.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/keyboard.h"
#include "console/session.h"
#include "kernel/detail/ems_store.h"
#include "kernel/expanded_memory.h"
#include "kernel/heap.h"
#include "platform/ems.h"
#include "platform/xms.h"
#include "platform/video.h"
#include "socket/socket.h"
#include "socket/stream.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/local_pair.h"

namespace quoll::console {
namespace {

// Drives session creation, display switching, the session commands and uploads against a kernel
// fixture and an in-memory video screen, and judges them mostly by screen bytes, session fields
// and queued socket output. The fixture builds the session table by hand with a trace and a
// command session in it, and the tests add client sessions through open(). Keys and commands are
// called directly from the test process. Other processes, such as the display and the uploads, get
// their turn when a test calls run_others(), so the order of write, flush and run_others() decides
// what has happened at each check.
std::vector<std::uint8_t> snapshot(const platform::Video& v) {
    std::vector<std::uint8_t> bytes(v.bytes());
    v.save(bytes.data());
    return bytes;
}

// mkdtemp() writes the final name into the array it is given, so the pattern has to be a writable
// local array and not a string literal. The result points into that array and is copied into the
// returned string before the array goes away.
std::string temp_dir() {
    char pattern[] = "/tmp/quoll-session-XXXXXX";
    const char* d = mkdtemp(pattern);
    return d ? d : "/tmp";
}

// Counts the names in a directory without "." and "..", so an empty directory gives 0. One that
// cannot be opened gives 0 as well.
int directory_entries(const std::string& dir) {
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
        closedir(d);
    }
    return n;
}

class Sessions : public testing::KernelTest {
protected:
    // Builds the console from nothing: first the screen size and save kind, then the video, then
    // the table, then the two built-in sessions. Each step uses what the ones before it set, so
    // the order matters. The process's own sockets are remembered and replaced by -1, so the
    // sessions made here do not take over the fixture's.
    void SetUp() override {
        KernelTest::SetUp();
        screen_rows = 25;
        screen_columns = 80;
        status_lines = 2;
        screen_save_kind = SCREEN_HEAP;
        saved_in = kernel::current_process->input;
        saved_out = kernel::current_process->output;
        kernel::current_process->input = kernel::current_process->output = -1;
        platform::console_video_install(&video);
        session_table = static_cast<Session*>(kernel::heap_alloc_zeroed_wait(SESSION_COUNT, sizeof(Session)));
        // The table is raw zeroed heap memory, so each Session is constructed in place. The
        // matching release is heap_free() on the whole table, with no destructor calls.
        for (int i = 0; i < SESSION_COUNT; ++i) new (&session_table[i]) Session();
        trace_session = session_create(nullptr, SESSION_TRACE, 2);
        command_session = session_create(nullptr, SESSION_COMMAND, 2);
        current_session = displayed_session = command_session;
        display_start();
    }

    // Frees the sessions in an order that suits their shared sockets, then the table, then
    // detaches the video, which is a member of the fixture and must not stay installed after it.
    // The base fixture's TearDown() comes last because the steps before it still use the kernel.
    void TearDown() override {
        kernel::current_process->session = nullptr;
        // Walks from the last slot down, so the trace session in slot 19 goes before the clients.
        // A type of 0 marks a slot that is not in use.
        for (int i = SESSION_COUNT - 1; i >= 0; --i) {
            Session* s = &session_table[i];
            if (s->type == 0) continue;
            // The command session has to outlive the others: freeing a displayed session brings
            // the command session back on screen. It is freed on its own after the loop.
            if (s == command_session) continue;
            if (s == trace_session) {
                // It shares the command session's sockets.
                s->input_socket = s->output_socket = -1;
            }
            session_free(s);
        }
        Session* c = command_session;
        // The global pointers are cleared while c still holds the session, so that session_free()
        // does not find the session it is freeing as the displayed one or as the one to go back
        // to.
        command_session = displayed_session = current_session = trace_session = nullptr;
        session_free(c);
        kernel::heap_free(session_table);
        session_table = nullptr;
        platform::console_video_install(nullptr);
        kernel::current_process->input = static_cast<std::int16_t>(saved_in);
        kernel::current_process->output = static_cast<std::int16_t>(saved_out);
        screen_save_kind = SCREEN_HEAP;
        KernelTest::TearDown();
    }

    // A session as a client makes one: created from the test process, whose
    // input and output it takes over. Each stands for a client process of
    // its own, so the sockets of the one before are not the test's to close.
    Session* open(int type = SESSION_QUERY, const char* name = "peer") {
        kernel::current_process->input = kernel::current_process->output = -1;
        return session_create(name, type, 0);
    }

    // Reads back what the test process has written to its own output socket. The flush moves
    // buffered text into the queue first, and sock_queued() is asked before each receive so that
    // the call is not left waiting on an empty socket. Reading consumes the text, so a later call
    // returns only what was written since.
    std::string command_output() {
        std::string text;
        const int s = kernel::current_process->output;
        sock::sock_flush(s);
        while (sock::sock_queued(s, 0) > 0) {
            kernel::PacketBuffer* b = nullptr;
            if (sock::sock_recv_chain(s, &b, 0, nullptr, nullptr) <= 0) break;
            for (kernel::PacketBuffer* p = b; p; p = p->next) text.append(reinterpret_cast<char*>(p->data), p->count);
            kernel::chain_free(b);
        }
        // A session's output is in text mode: "\n" went out as "\r\n".
        for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
        return text;
    }

    // Calls a command the way the parser would, with an argument count and a null-terminated
    // array. The words are taken by value because the commands receive char* and may write into
    // them; the pointers in argv lead into this function's own strings and are valid only during
    // the call.
    int run(int (*command)(int, char**, void*), std::vector<std::string> words, void* context) {
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        return command(static_cast<int>(words.size()), argv.data(), context);
    }

    // The screen below the two status lines (drawn anew for each session)
    // is screen's copy, and the cursor is at row, column where they are given.
    void expect_shown(const std::vector<std::uint8_t>& screen, int row = -1, int column = -1) {
        // A cell takes two bytes, character and attribute, so two status lines of 80 columns are 2
        // * 2 * 80 = 320 bytes to skip at the start of both copies.
        const std::size_t status_bytes = 2 * 2 * 80;
        const auto shown = snapshot(video);
        EXPECT_TRUE(std::equal(shown.begin() + status_bytes, shown.end(), screen.begin() + status_bytes));
        // The default row of -1 leaves the cursor unchecked.
        if (row >= 0) {
            EXPECT_EQ(video.cursor_row(), row);
            EXPECT_EQ(video.cursor_column(), column);
        }
    }

    platform::Video video{25, 80, 0x07};
    int saved_in = -1;
    int saved_out = -1;
};

TEST_F(Sessions, TableFillsAndMemoryLimits) {
    // Slot 0 is the command session and slot 19 the trace session: 18 are left.
    std::vector<Session*> made;
    for (int i = 0; i < 18; ++i) {
        Session* s = open();
        ASSERT_NE(s, nullptr) << i;
        EXPECT_EQ(s->number, i + 1);
        EXPECT_EQ(displayed_session, s);
        made.push_back(s);
    }
    const auto before = snapshot(video);
    Session* shown = displayed_session;
    EXPECT_EQ(open(), nullptr) << "a 19th client session";
    EXPECT_EQ(displayed_session, shown);
    EXPECT_EQ(snapshot(video), before);
    // Frees a slot again, so that the refusal below can only come from the memory limit and not
    // from a full table.
    session_free(made.back());
    made.pop_back();
    // Below half the threshold plus one screen, nothing is made either.
    const std::uint32_t threshold = kernel::memory_threshold;
    // With A bytes available, half of this threshold is A - 4000 + 1. Adding the 4000 bytes of one
    // 25 by 80 screen gives A + 1, one byte more than there is, so the session is refused.
    kernel::memory_threshold = 2 * (kernel::heap_available() - 25 * 2 * 80) + 2;
    EXPECT_EQ(open(), nullptr) << "short of memory";
    // Worked out anew from the heap as it is now. Half the threshold is A - 4000 - 32, and with
    // the screen added the need is A - 32, which leaves 32 bytes to spare.
    kernel::memory_threshold = 2 * (kernel::heap_available() - 25 * 2 * 80) - 64;
    Session* fits = open();
    EXPECT_NE(fits, nullptr) << "just enough memory";
    // The threshold is a kernel global, so it is put back before anything else depends on it.
    kernel::memory_threshold = threshold;
    session_free(fits);
    for (Session* s : made) session_free(s);
    EXPECT_EQ(displayed_session, command_session);
}

TEST_F(Sessions, SavedScreensComeBackCellForCell) {
    for (std::uint16_t kind : {SCREEN_HEAP, SCREEN_FILE}) {
        SCOPED_TRACE(kind);
        const std::string tmp = temp_dir();
        // Gives each kind an empty directory of its own as TMP, so that a file left behind there
        // shows up in the entry count.
        setenv("TMP", tmp.c_str(), 1);
        // The kind has to be set before open(), because a session takes its save kind when it is
        // created.
        screen_save_kind = kind;
        Session* a = open();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->screen_save->kind, kind);
        video.put_text(5, 3, "first screen", 12, 0x1E);
        video.set_cursor(7, 9);
        const auto first_screen = snapshot(video);
        EXPECT_EQ(a->screen_save->storage, nullptr) << "the shown session keeps no copy";
        // Creating b puts it on the screen, and that is what makes a save its contents. The
        // storage pointer that was null a moment ago must now be set.
        Session* b = open();
        ASSERT_NE(b, nullptr);
        ScreenSave* saved = a->screen_save;
        ASSERT_NE(saved->storage, nullptr) << "session 1 is in the background";
        if (kind == SCREEN_FILE) {
            // A link count of 0 means the file has no name any more and lives only through the
            // open stream, so the system reclaims it when the stream is closed or the program
            // ends.
            struct stat st;
            ASSERT_EQ(fstat(fileno(static_cast<std::FILE*>(saved->storage)), &st), 0);
            EXPECT_EQ(st.st_nlink, 0u) << "the temporary file is unlinked at once";
            EXPECT_EQ(directory_entries(tmp), 0);
        }
        EXPECT_EQ(video.at(5, 3).ch, ' ') << "the new session starts on a clear window";
        video.put_text(10, 0, "second screen", 13, 0x4F);
        const auto second_screen = snapshot(video);
        // F1 shows session 1 as it was, cursor too; the status lines are
        // drawn anew for each session, the rest is the copy.
        session_key_event(-3);
        EXPECT_EQ(displayed_session, a);
        // After a switch, current_session is the session that was shown before, here b, and not
        // the one now on the screen.
        EXPECT_EQ(current_session, b);
        EXPECT_EQ(saved->storage, nullptr);
        EXPECT_NE(b->screen_save->storage, nullptr);
        expect_shown(first_screen, 7, 9);
        // The function keys arrive as negative codes: session n answers to -(n + 2), so F1 is -3
        // and F2 is -4.
        session_key_event(-4);
        expect_shown(second_screen);
        session_free(b);
        EXPECT_EQ(displayed_session, command_session);
        // By now a is in the background with a saved copy, so this also covers freeing a session
        // that still holds one. The directory can be removed only if nothing is left in it.
        session_free(a);
        unsetenv("TMP");
        rmdir(tmp.c_str());
    }
}

TEST_F(Sessions, ScreensInExpandedAndExtendedMemory) {
    // Expanded memory for eight screens (the directory and two pages), and
    // extended memory for sixteen.
    ASSERT_TRUE(platform::ems_install(48));
    ASSERT_TRUE(platform::xms_install(64));
    // Detection has to follow the two installs above, since it looks for the memory they provide.
    screen_memory_detect();
    const auto xms_free = [] {
        std::uint16_t largest = 0;
        std::uint16_t total = 0;
        platform::xms_query_free(largest, total);
        return total;
    };
    for (std::uint16_t kind : {SCREEN_EXPANDED, SCREEN_EXTENDED}) {
        SCOPED_TRACE(kind);
        screen_save_kind = kind;
        const std::uint16_t xms_before = xms_free();
        Session* a = open();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->screen_save->kind, kind);
        if (kind == SCREEN_EXTENDED) {
            // The figures are in kilobytes: a screen is 25 * 80 * 2 = 4000 bytes, which fits in
            // one 4 KB block.
            EXPECT_EQ(xms_free(), xms_before - 4) << "4 KB at the first show";
        }
        video.put_text(5, 3, "first screen", 12, 0x1E);
        video.set_cursor(7, 9);
        const auto first_screen = snapshot(video);
        Session* b = open();
        ASSERT_NE(b, nullptr);
        video.put_text(10, 0, "second screen", 13, 0x4F);
        const auto second_screen = snapshot(video);
        // Switching to and fro takes nothing from the heap.
        const std::uint32_t blocks = kernel::heap_live_blocks();
        for (int round = 0; round < 3; ++round) {
            session_key_event(-3);
            expect_shown(first_screen, 7, 9);
            session_key_event(-4);
            expect_shown(second_screen);
        }
        EXPECT_EQ(kernel::heap_live_blocks(), blocks);
        // Session a is in the background here and still has no storage pointer: these two kinds
        // keep the copy outside the heap, unlike the heap and file kinds.
        EXPECT_EQ(a->screen_save->storage, nullptr);
        session_free(b);
        session_free(a);
        if (kind == SCREEN_EXTENDED) {
            EXPECT_EQ(xms_free(), xms_before) << "both blocks back";
        }
    }
    // Expanded memory runs out: a session without a block comes back cleared.
    screen_save_kind = SCREEN_EXPANDED;
    std::vector<Session*> made;
    // The loop below ends with s as the first session that got no block. That one is not added to
    // made and is freed separately. The bound of ten keeps the loop finite; if it were reached, s
    // would hold a block and the check on its handle would fail.
    Session* s = nullptr;
    while (made.size() < 10 && (s = open()) && s->screen_save->handle != kernel::EMS_NO_BLOCK) made.push_back(s);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->screen_save->handle, kernel::EMS_NO_BLOCK) << "no room left for this one";
    // A session without a block keeps its kind and does not fall back to the heap. It is still
    // created and usable, but its screen cannot be kept.
    EXPECT_EQ(s->screen_save->kind, SCREEN_EXPANDED);
    video.put_text(5, 3, "lost", 4, 0x1E);
    session_key_event(KEY_COMMAND_SESSION);
    // The empty line takes its target from the context and needs no words, hence the null argv.
    // With eight blocks handed out this is session 9, which no function key can show, because F9
    // belongs to the trace session.
    empty_line_command(1, nullptr, s);
    EXPECT_EQ(displayed_session, s);
    EXPECT_EQ(video.at(5, 3).ch, ' ') << "the window is cleared";
    session_free(s);
    for (Session* m : made) session_free(m);
    // The last block freed, the store gives its pages back.
    EXPECT_FALSE(kernel::detail::ems_store_state().active);
    std::uint16_t free_pages = 0;
    std::uint16_t total = 0;
    platform::ems_unallocated_pages(free_pages, total);
    EXPECT_EQ(free_pages, total);
    // Shutdown with a screen in each kind still held: the store's release and
    // the screens' give every handle back.
    for (std::uint16_t kind : {SCREEN_EXPANDED, SCREEN_EXTENDED}) {
        screen_save_kind = kind;
        ASSERT_NE(open(), nullptr);
    }
    EXPECT_EQ(platform::ems_open_handles(), 2);
    EXPECT_EQ(platform::xms_open_handles(), 1);
    EXPECT_FALSE(kernel::memory_drivers_released());
    kernel::ems_store_release();
    screen_saves_release();
    EXPECT_TRUE(kernel::memory_drivers_released());
    // These stores and the two presence flags are globals that outlive the test. They are reset so
    // that TearDown(), which still has two sessions to free, and later tests do not count on
    // memory that is about to be uninstalled.
    expanded_screens = ScreenStore{};
    extended_screens = ScreenStore{};
    kernel::ems_present = kernel::xms_present = false;
    platform::ems_uninstall();
    platform::xms_uninstall();
}

TEST_F(Sessions, KeysThatSwitch) {
    Session* one = open();
    Session* two = open();
    ASSERT_TRUE(one && two);
    session_key_event(KEY_COMMAND_SESSION);
    // One key and the state expected after it. The steps form a chain, each starting from what the
    // one before left, so inserting or moving one changes what the following ones should expect.
    struct Step {
        const char* what;
        int code;
        Session* displayed;
        Session* current;
        bool to_editor;
    };
    const Step steps[] = {
        {"F3 without session 3 changes nothing", -5, command_session, two, false},
        {"escape in the command session changes nothing", KEY_COMMAND_SESSION, command_session, two, false},
        {"F1 shows session 1", -3, one, command_session, false},
        {"F2 shows session 2", -4, two, one, false},
        {"a character goes to the editor", 'x', two, one, true},
        {"escape goes to the command session", KEY_COMMAND_SESSION, command_session, two, false},
        {"F9 shows the trace session", KEY_TRACE_SESSION, trace_session, command_session, false},
        {"F9 again goes back", KEY_TRACE_SESSION, command_session, trace_session, false},
        {"F1 from the command session", -3, one, command_session, false},
        {"F9 from session 1", KEY_TRACE_SESSION, trace_session, one, false},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(session_key_event(s.code), s.to_editor) << s.what;
        EXPECT_EQ(displayed_session, s.displayed) << s.what;
        EXPECT_EQ(current_session, s.current) << s.what;
    }
    // Session 1 goes while the trace session is shown: F9 back finds the
    // command session.
    session_free(one);
    // Freeing a session also clears current_session if it pointed there, so F9 has no session to
    // return to and takes the command session.
    EXPECT_EQ(current_session, nullptr);
    session_key_event(KEY_TRACE_SESSION);
    EXPECT_EQ(displayed_session, command_session);
    // A key that dismisses "--More--" is swallowed and resets the rows left.
    command_session->more_waiting = 1;
    command_session->rows_left = 0;
    EXPECT_FALSE(session_key_event('q'));
    // 25 rows less the 2 status lines less 1 gives 22. The key returns false here, while 'x'
    // without a prompt returned true in the steps above.
    EXPECT_EQ(command_session->rows_left, 25 - 2 - 1);
    // No process is waiting at a prompt in this test, so the flag is taken back by hand.
    command_session->more_waiting = 0;
    session_free(two);
}

TEST_F(Sessions, EmptyLineSavesTheScreenOnShow) {
    Session* q = open();
    ASSERT_NE(q, nullptr);
    session_key_event(KEY_COMMAND_SESSION);
    session_key_event(KEY_TRACE_SESSION);
    ASSERT_EQ(displayed_session, trace_session);
    video.put_text(12, 0, "a trace", 7, 0x0A);
    const auto trace_screen = snapshot(video);
    // Showing the trace session saved the command session's screen. The pointer is kept to prove
    // that the next switch saves the displayed session and does not touch this copy.
    void* command_copy = command_session->screen_save->storage;
    ASSERT_NE(command_copy, nullptr);
    // The empty line typed in the trace session, with session q as the context.
    EXPECT_EQ(run(empty_line_command, {""}, q), 0);
    EXPECT_EQ(displayed_session, q);
    EXPECT_EQ(command_session->screen_save->storage, command_copy) << "the command screen is left alone";
    ASSERT_NE(trace_session->screen_save->storage, nullptr);
    // Only row 12 is compared, the one written above: a row is 80 * 2 = 160 bytes, so it starts at
    // byte 1920.
    EXPECT_EQ(std::memcmp(static_cast<std::uint8_t*>(trace_session->screen_save->storage) + 12 * 160,
                          trace_screen.data() + 12 * 160, 160),
              0);
    // The command and trace sessions are no targets.
    EXPECT_EQ(run(empty_line_command, {""}, command_session), 0);
    EXPECT_EQ(run(empty_line_command, {""}, nullptr), 0);
    EXPECT_EQ(displayed_session, q);
    session_free(q);
}

TEST_F(Sessions, CommandMessages) {
    Session* q = open();
    ASSERT_NE(q, nullptr);
    const std::string missing = "/nonexistent-dir/file";
    struct Case {
        int (*command)(int, char**, void*);
        std::vector<std::string> words;
        void* context;
        int result;
        std::string output;
    };
    // A number among the words picks the session, otherwise the context does: 25 lies outside the
    // table of 20, 7 is an empty slot, "x" is no number, and "kick 1" works without any context. A
    // file that cannot be opened still makes record return 0, while upload returns 1.
    const std::vector<Case> cases = {
        {close_command, {"close", "25"}, q, -1, "Invalid session\n"},
        {reset_command, {"reset", "7"}, q, -1, "Invalid session\n"},
        {kick_command, {"kick", "x"}, q, -1, "Invalid session\n"},
        {close_command, {"close"}, nullptr, -1, "Invalid session\n"},
        {kick_command, {"kick", "1"}, nullptr, 0, ""},
        {record_command, {"record"}, nullptr, 1, "No current session\n"},
        {record_command, {"record"}, q, 0, "Recording off\n"},
        {record_command, {"record", "off"}, q, 0, "Recording off\n"},
        {record_command, {"record", missing}, q, 0,
         "Can't open " + missing + ": No such file or directory\nRecording off\n"},
        {upload_command, {"upload"}, nullptr, 1, "No current session\n"},
        {upload_command, {"upload"}, q, 0, "Uploading off\n"},
        {upload_command, {"upload", "stop"}, q, 1, "Can't read stop: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = c.words;
        EXPECT_EQ(run(c.command, words, c.context), c.result) << c.words[0];
        // Reading the output also empties it, so each case sees only its own message.
        EXPECT_EQ(command_output(), c.output) << c.words[0];
    }
    session_free(q);
}

TEST_F(Sessions, DisplayShowsAndRecords) {
    const std::string dir = temp_dir();
    const std::string file = dir + "/rec.txt";
    // The new process does not run yet. It takes its first turn in run_others() below, so the
    // recording is already on when it handles the text.
    kernel::process_create("display", 250, display_process, 0, nullptr, nullptr, 0);
    // The test process writes as the command session's owner does.
    kernel::current_process->output = command_session->output_socket;
    ASSERT_EQ(run(record_command, {"record", file}, command_session), 0);
    sock::con_puts("one\n\tcoloured \x1b[31mred\x1b[0m \x1b]0;title\a\ntwo\n");
    sock::con_flush();
    // The display process writes the record file, so it must have handled the text before "record
    // off" ends the recording. The flush before it is needed too, since text still in the socket's
    // buffer would not reach it.
    testing::run_others();
    ASSERT_EQ(run(record_command, {"record", "off"}, command_session), 0);
    sock::con_flush();
    testing::run_others();
    std::ifstream in(file, std::ios::binary);
    std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Searching backwards from position 0 tests for a prefix, so what follows the recorded text is
    // not checked. The file starts with the command's own message and keeps tab and escape
    // sequences as they were sent.
    EXPECT_EQ(recorded.rfind("Recording into " + file + "\none\n\tcoloured \x1b[31mred\x1b[0m \x1b]0;title\a\ntwo\n", 0),
              0u)
        << recorded;
    // On the screen: the tab as blanks, the colour applied, the title as text.
    int row = -1;
    for (int r = 2; r < 25; ++r)
        if (video.at(r, 0).ch == 'o' && video.at(r, 1).ch == 'n') row = r;
    ASSERT_GE(row, 0);
    // The tab moves to column 8. "coloured " takes columns 8 to 16, "red" 17 to 19 and a blank 20,
    // so the escape that starts the title is at 21.
    EXPECT_EQ(video.at(row + 1, 8).ch, 'c');
    EXPECT_EQ(video.at(row + 1, 17).ch, 'r');
    // Escape colour 31 is red, which is 4 and not 1 in a screen attribute because the two number
    // their colours in a different bit order. The reset brings back 0x07.
    EXPECT_EQ(video.at(row + 1, 17).attr, 0x04);
    EXPECT_EQ(video.at(row + 1, 21).ch, 0x1b);
    EXPECT_EQ(video.at(row + 1, 22).ch, ']');
    EXPECT_EQ(video.at(row + 1, 21).attr, 0x07);
    kernel::current_process->output = -1;
    std::remove(file.c_str());
    rmdir(dir.c_str());
}

std::string row_text(const platform::Video& v, int row) {
    std::string t;
    for (int c = 0; c < v.columns(); ++c) t += static_cast<char>(v.at(row, c).ch);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
}

TEST_F(Sessions, StatusLinesStayInTheirWidth) {
    // A narrow screen: both lines are cut at its edge, never wrapped.
    screen_columns = 40;
    platform::Video narrow(25, 40, 0x07);
    platform::console_video_install(&narrow);
    display_start();
    // Longer than the screen is wide: "1 More: " takes 8 of the 40 columns, which leaves room for
    // 32 of the 60 letters.
    const std::string name(60, 'n');
    Session* more = open(SESSION_MORE, name.c_str());
    ASSERT_NE(more, nullptr);
    EXPECT_EQ(row_text(narrow, 1), "1 More: " + std::string(32, 'n'));
    // A session with a connection that is no TCP connection is "in limbo".
    Session* q = open(SESSION_QUERY, "peer");
    ASSERT_NE(q, nullptr);
    testing::LocalPair pair = testing::local_pair_open("\r\n");
    q->network_socket = static_cast<std::int16_t>(pair.a);
    status_refresh();
    EXPECT_EQ(row_text(narrow, 1).substr(0, 10), "2 Query:  ");
    EXPECT_NE(row_text(narrow, 1).find("  LIMBO !"), std::string::npos) << row_text(narrow, 1);
    for (int c = 0; c < 40; ++c) EXPECT_EQ(narrow.at(1, c).attr, session_colour);
    // Session 1 in the background with output waiting blinks its number.
    const int one_out = more->output_socket;
    sock::sock_write(one_out, "waiting\n", 8);
    // Output counts as waiting once it is in the queue, so it is flushed before the status lines
    // are drawn again.
    sock::sock_flush(one_out);
    status_refresh();
    const std::string first = row_text(narrow, 0);
    const std::size_t at = first.find(" Ses: 1 2");
    ASSERT_NE(at, std::string::npos) << first;
    // In " Ses: 1 2" the digit 1 is at offset 6 and the 2 at offset 8. Bit 0x80 of the attribute
    // is the blink bit, and only the background session with output has it.
    EXPECT_EQ(narrow.at(0, static_cast<int>(at) + 6).attr, status_colour | 0x80);
    EXPECT_EQ(narrow.at(0, static_cast<int>(at) + 8).attr, status_colour);
    // The pair belongs to the test. It is taken off the session first, so that session_free() does
    // not close the same socket again.
    q->network_socket = -1;
    sock::sock_close(pair.a);
    sock::sock_close(pair.b);
    session_free(q);
    session_free(more);
    // The narrow screen is a local object, so the fixture's screen is installed again before it
    // goes out of scope. The sessions are freed before that, while the screen they were made for
    // is still in place.
    platform::console_video_install(&video);
    screen_columns = 80;
}

TEST_F(Sessions, UploadSendsTheFileAndStopsTheOldOne) {
    const std::string dir = temp_dir();
    const std::string small = dir + "/small.txt";
    const std::string big = dir + "/big.txt";
    {
        std::ofstream(small) << "first line\nsecond line\nthird\n";
        // The stream is closed at the end of this block, so the whole file is on disk before an
        // upload opens it. Its 2000 lines make 50,890 bytes.
        std::ofstream b(big);
        for (int i = 0; i < 2000; ++i) b << "line " << i << " of the big file\n";
    }
    Session* s = open(SESSION_FTP);
    ASSERT_NE(s, nullptr);
    testing::LocalPair pair = testing::local_pair_open("\r\n");
    s->network_socket = static_cast<std::int16_t>(pair.a);
    const int flush_char = sock::socket_lookup(pair.a)->flush_char;

    // The big one fills the pipe and waits; the second upload stops it.
    ASSERT_EQ(run(upload_command, {"upload", big}, s), 0);
    testing::run_others();
    ASSERT_NE(s->upload_process, nullptr);
    EXPECT_EQ(sock::socket_lookup(pair.a)->flush_char, -1);
    // Kept only to compare addresses. The second upload stops this process, so the pointer must
    // not be followed after that.
    kernel::Process* first = s->upload_process;
    ASSERT_EQ(run(upload_command, {"upload"}, s), 0);
    EXPECT_EQ(command_output(), "Uploading " + big + "\n");
    ASSERT_EQ(run(upload_command, {"upload", small}, s), 0);
    EXPECT_NE(s->upload_process, first);
    // What the first one sent so far is drained; then the small file comes.
    std::string got;
    // Each round lets the upload run and then empties the far end, which makes room in the pipe
    // for more. The limit of 50 rounds turns an upload that never ends into a failed check and not
    // a hanging test.
    for (int i = 0; i < 50 && s->upload_process; ++i) {
        testing::run_others();
        while (sock::sock_queued(pair.b, 0) > 0) {
            kernel::PacketBuffer* b = nullptr;
            if (sock::sock_recv_chain(pair.b, &b, 0, nullptr, nullptr) <= 0) break;
            for (kernel::PacketBuffer* p = b; p; p = p->next) got.append(reinterpret_cast<char*>(p->data), p->count);
            kernel::chain_free(b);
        }
    }
    EXPECT_EQ(s->upload_process, nullptr);
    EXPECT_EQ(s->upload_file, nullptr);
    EXPECT_EQ(s->upload_name, nullptr);
    // The value was noted before either upload. If the stopped one had left -1 behind, the second
    // would have taken that as the value to restore, and this check would fail.
    EXPECT_EQ(sock::socket_lookup(pair.a)->flush_char, flush_char) << "the flush character is back";
    const std::string tail = "first line\nsecond line\nthird\n";
    ASSERT_GE(got.size(), tail.size());
    EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
    EXPECT_EQ(got.rfind("line 0 of the big file\n", 0), 0u);
    // The text starts with the big file's first line and ends with the small file, but the big
    // file's last line must be absent, which shows it was cut off on the way.
    EXPECT_EQ(got.find("line 1999 of"), std::string::npos) << "the first upload was stopped";
    ASSERT_EQ(run(upload_command, {"upload"}, s), 0);
    EXPECT_EQ(command_output(), "Uploading off\n");
    s->network_socket = -1;
    sock::sock_close(pair.a);
    sock::sock_close(pair.b);
    session_free(s);
    std::remove(small.c_str());
    std::remove(big.c_str());
    rmdir(dir.c_str());
}

} // namespace
} // namespace quoll::console
