// Path settings, the configuration file, -d and the guarded open.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "console/config.h"

namespace quoll::console {
namespace {

namespace fs = std::filesystem;

// Checks how path settings are changed by key, by configuration file and by root directory, and
// which names the guarded open refuses. The settings, root_directory and config_file_used are
// shared by the whole process, so the fixture resets them around each test and gives it a
// temporary directory of its own. Two parameter tables drive the line and root cases: a test
// writes a file or sets a root, then compares the settings and the printed text. The order of root
// and file matters, and two tests fix what happens either way round.
struct KeyRow {
    const char* key;
    PathSetting setting;
    const char* default_value;
};

// AREAS has no row here. The tests look at it separately and expect it to keep its default
// whatever keys are set.
constexpr KeyRow KEYS[] = {
    {"Startup", STARTUP, "/autoexec.vex"},
    {"Userfile", USERFILE, "/ftpusers"},
    {"Hostfile", HOSTFILE, "/net.rc"},
    {"Spoolqdir", SPOOLQDIR, "/spool"},
    {"Maillog", MAILLOG, "/spool/mail.log"},
    {"Mailspool", MAILSPOOL, "/spool/mail"},
    {"Mailqdir", MAILQDIR, "/spool/mqueue"},
    {"LogsDir", LOGSDIR, "/logs"},
    {"Mailqueue", MAILQUEUE, "/spool/mqueue/*.wrk"},
    {"Routeqdir", ROUTEQDIR, "/spool/rqueue"},
    {"Alias", ALIAS, "/alias"},
    {"Dfile", DFILE, "/domain.txt"},
    {"Fdir", FDIR, "/finger"},
    {"Fdbase", FDBASE, "/finger/dbase.dat"},
    {"Pdbase", PDBASE, "/spool/names.dat"},
    {"Rewritefile", REWRITEFILE, "/spool/rewrite"},
    {"Onexit", ONEXIT, "/onexit.vex"},
    {"Ftpmotd", FTPMOTD, "/spool/ftpmotd.txt"},
    {"CmdsHelpdir", CMDSHELPDIR, "/help"},
    {"HttpDir", HTTPDIR, "/www"},
    {"HttpStatsDir", HTTPSTATSDIR, "/www/stats"},
    {"HLogsDir", HLOGSDIR, "/www/log"},
    {"Accesswww", ACCESSWWW, "/etc/access.www"},
};

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        config_reset_defaults();
        char pattern[] = "/tmp/quoll_config_XXXXXX";
        // mkdtemp writes the final name over the X characters, so the pattern must be a writable
        // array and is copied to dir only afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        config_reset_defaults();
        std::error_code ec;
        // The error code form does not throw on a file system error, so a failed removal cannot
        // upset the teardown.
        fs::remove_all(dir, ec);
    }
    std::string write_file(const std::string& name, const std::string& text) {
        std::string path = dir + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, which closes the file
        // before its path is handed out. Binary mode keeps the \r\n cases byte for byte.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Reads a configuration file and returns what it printed.
    std::string read_config(const std::string& path) {
        ::testing::internal::CaptureStdout();
        config_read_file(path.c_str());
        return ::testing::internal::GetCapturedStdout();
    }
    std::string dir;
};

TEST_F(ConfigTest, DefaultsAndEveryKeyInTableOrder) {
    for (const KeyRow& row : KEYS) EXPECT_STREQ(path_setting(row.setting), row.default_value) << row.key;
    EXPECT_STREQ(path_setting(AREAS), "/spool/areas");
    EXPECT_TRUE(root_directory.empty());

    for (const KeyRow& row : KEYS) {
        // The value is built from the key, so it differs between rows and from the defaults, and a
        // key that changed the wrong setting would show up.
        std::string value = std::string("/set/") + row.key;
        config_set(row.key, value.c_str());
        EXPECT_EQ(path_setting(row.setting), value) << row.key;
    }
    EXPECT_STREQ(path_setting(AREAS), "/spool/areas");
}

TEST_F(ConfigTest, SetIsCaseSensitiveIgnoresUnknownAndCopies) {
    config_set("mailspool", "/lower");
    config_set("MAILSPOOL", "/upper");
    // A key one letter short must not match, so the comparison has to cover the whole name and not
    // just the typed length.
    config_set("Mailspoo", "/prefix");
    config_set("", "/empty");
    config_set("Nosuchkey", "/x");
    for (const KeyRow& row : KEYS) EXPECT_STREQ(path_setting(row.setting), row.default_value) << row.key;
    EXPECT_STREQ(path_setting(AREAS), "/spool/areas");

    char value[] = "/mine";
    config_set("Mailspool", value);
    // Changing the caller's buffer after the call shows that the setting holds its own copy and
    // does not point into the buffer.
    value[1] = 'X';
    EXPECT_STREQ(path_setting(MAILSPOOL), "/mine");
}

struct LineCase {
    const char* name;
    const char* text;          // the file
    const char* mailspool;     // Mailspool afterwards
    const char* printed;       // %s stands for the file name
};

class ConfigLineTest : public ConfigTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ConfigLineTest, Line) {
    const LineCase& c = GetParam();
    std::string path = write_file("quoll.cfg", c.text);
    std::string out = read_config(path);
    EXPECT_STREQ(path_setting(MAILSPOOL), c.mailspool);
    std::string expected = c.printed;
    // The temporary path is not known when the table is built, so it is put in here. One
    // replacement is enough, as no row has more than one %s.
    if (auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, path);
    EXPECT_EQ(out, expected);
    // This holds for the rows with a faulty line too: a file that could be opened counts as used
    // even if it printed a complaint.
    EXPECT_TRUE(config_file_used);
}

// "Mailspool=/" has 11 characters, which leaves 116 for the value and makes the whole line exactly
// 127 long.
const std::string LONG_VALUE(127 - std::string("Mailspool=/").size(), 'v');

INSTANTIATE_TEST_SUITE_P(
    Lines, ConfigLineTest,
    ::testing::Values(
        LineCase{"plain", "Mailspool=/m\n", "/m", ""},
        LineCase{"blanks_around_equals", "Mailspool = /m\n", "/m", ""},
        LineCase{"tabs_and_leading_blanks", "  \tMailspool\t=\t/m\t\n", "/m", ""},
        LineCase{"value_cut_at_first_blank", "Mailspool = /m more text\n", "/m", ""},
        LineCase{"key_cut_at_first_blank", "Mailspool junk = /m\n", "/m", ""},
        LineCase{"lower_case_key_ignored", "mailspool = /m\n", "/spool/mail", ""},
        LineCase{"empty_value_skipped", "Mailspool =   \n", "/spool/mail", ""},
        LineCase{"comment", "#Mailspool = /m\n", "/spool/mail", ""},
        LineCase{"blank_before_hash_is_no_comment", " #Mailspool = /m\n", "/spool/mail", ""},
        LineCase{"crlf_line_end", "Mailspool = /m\r\n", "/m", ""},
        LineCase{"no_final_line_end", "Mailspool = /m", "/m", ""},
        LineCase{"later_line_wins", "Mailspool = /a\nMailspool = /b\n", "/b", ""},
        LineCase{"missing_equals", "Mailspool /m\n", "/spool/mail", "Need '=', line 1 of %s.\n"},
        LineCase{"comment_and_empty_lines_count", "# paths\n\n   \nMailspool /m\n", "/spool/mail",
                 "Need '=', line 4 of %s.\n"},
        LineCase{"missing_equals_goes_on", "Mailspool /x\nMailspool=/m\n", "/m", "Need '=', line 1 of %s.\n"}),
    [](const ::testing::TestParamInfo<LineCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(ConfigTest, LineOf127CharactersIsRead) {
    std::string line = "Mailspool=/" + LONG_VALUE;
    ASSERT_EQ(line.size(), 127u);
    // The same line is written with both kinds of line end. With its carriage return the second
    // one has 128 characters before the line feed, and it must still pass without a message.
    std::string path = write_file("quoll.cfg", line + "\n" + line + "\r\n");
    EXPECT_EQ(read_config(path), "");
    EXPECT_EQ(path_setting(MAILSPOOL), "/" + LONG_VALUE);
}

TEST_F(ConfigTest, OverlongLineIsDiscardedToItsEnd) {
    // Were the tail after character 127 taken as a line of its own, it
    // would set LogsDir.
    std::string overlong = "Mailspool=/" + std::string(127 - 11, 'x') + "LogsDir=/evil";
    std::string path = write_file("quoll.cfg", overlong + "\nHostfile /h\nAlias=/a\n");
    std::string out = read_config(path);
    EXPECT_STREQ(path_setting(LOGSDIR), "/logs");
    EXPECT_STREQ(path_setting(MAILSPOOL), "/spool/mail");
    EXPECT_STREQ(path_setting(ALIAS), "/a");
    // The overlong line is line 1 and is reported; the next line is line 2.
    EXPECT_EQ(out, "Line too long, line 1 of " + path + ".\nNeed '=', line 2 of " + path + ".\n");
}

TEST_F(ConfigTest, OverlongLineAtEndOfFileWithoutLineEnd) {
    // 5000 characters are many times the limit, so the rest has to be skipped over a long stretch
    // until the file ends. The message may still appear only once.
    std::string path = write_file("quoll.cfg", "Alias=/a\n" + std::string(5000, 'y') + "=/z");
    std::string out = read_config(path);
    EXPECT_STREQ(path_setting(ALIAS), "/a");
    EXPECT_EQ(out, "Line too long, line 2 of " + path + ".\n");
}

TEST_F(ConfigTest, FileThatCannotBeOpened) {
    std::string missing = dir + "\\no\\such.cfg";
    std::string out = read_config(missing);
    // The message shows the name as it was opened, with the backslashes already turned into
    // slashes, so the expected text is changed the same way.
    std::string shown = missing;
    for (char& c : shown)
        if (c == '\\') c = '/';
    EXPECT_EQ(out, "Cannot open " + shown + "\n");
    // A file that could not be opened does not count as used, unlike one with faulty lines.
    EXPECT_FALSE(config_file_used);
}

TEST_F(ConfigTest, BackslashesInTheFileNameAreSlashes) {
    write_file("b.cfg", "Alias=/a\n");
    std::string with_backslash = dir + "\\b.cfg";
    EXPECT_EQ(read_config(with_backslash), "");
    EXPECT_STREQ(path_setting(ALIAS), "/a");
}

struct RootCase {
    const char* root;
    const char* logs;
    const char* mailqueue;
    const char* areas;
    bool relative = false; // taken from the working directory
};

class ConfigRootTest : public ConfigTest, public ::testing::WithParamInterface<RootCase> {};

TEST_P(ConfigRootTest, PrefixesEverySetting) {
    const RootCase& c = GetParam();
    config_set_root(c.root);
    // Expected values of relative rows get the working directory in front: from /work, "run/logs"
    // becomes "/work/run/logs". Other rows are compared as they stand.
    auto want = [&c](const char* value) { return c.relative ? fs::current_path().string() + "/" + value : value; };
    EXPECT_EQ(path_setting(LOGSDIR), want(c.logs));
    EXPECT_EQ(path_setting(MAILQUEUE), want(c.mailqueue));
    EXPECT_EQ(path_setting(AREAS), want(c.areas));
    std::string root = c.root;
    for (char& ch : root)
        if (ch == '\\') ch = '/';
    if (c.relative) root = fs::current_path().string() + "/" + root;
    // root_directory has its backslashes turned but keeps doubled and trailing slashes:
    // "/srv//quoll//" stays as it is, while the settings made from it begin with "/srv/quoll/".
    EXPECT_EQ(root_directory, root);
    // Goes through the settings by number, so those without an expected value in the table are
    // also checked for doubled slashes and leftover backslashes.
    for (int i = 0; i < PATH_SETTING_COUNT; ++i) {
        std::string value = path_setting(static_cast<PathSetting>(i));
        EXPECT_EQ(value.find("//"), std::string::npos) << value;
        EXPECT_EQ(value.find('\\'), std::string::npos) << value;
    }
}

// The rows with trailing or doubled slashes expect the same settings as the plain root. A drive
// prefix counts as absolute, so "C:\\quoll\\" gets no working directory, and the root "/" leaves
// the defaults unchanged.
INSTANTIATE_TEST_SUITE_P(
    Roots, ConfigRootTest,
    ::testing::Values(RootCase{"/srv/quoll", "/srv/quoll/logs", "/srv/quoll/spool/mqueue/*.wrk", "/srv/quoll/spool/areas"},
                      RootCase{"/srv/quoll/", "/srv/quoll/logs", "/srv/quoll/spool/mqueue/*.wrk", "/srv/quoll/spool/areas"},
                      RootCase{"/srv//quoll//", "/srv/quoll/logs", "/srv/quoll/spool/mqueue/*.wrk", "/srv/quoll/spool/areas"},
                      RootCase{"C:\\quoll\\", "C:/quoll/logs", "C:/quoll/spool/mqueue/*.wrk", "C:/quoll/spool/areas"},
                      RootCase{"run", "run/logs", "run/spool/mqueue/*.wrk", "run/spool/areas", true},
                      RootCase{"/", "/logs", "/spool/mqueue/*.wrk", "/spool/areas"}));

TEST_F(ConfigTest, RootThenFileAppliesBothAndLaterValuesAreNotPrefixed) {
    ::testing::internal::CaptureStdout();
    config_set_root("/srv/q");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    std::string path = write_file("quoll.cfg", "Mailspool = /box\n");
    EXPECT_EQ(read_config(path), "");
    // The file's value is taken as written and does not become "/srv/q/box". Settings the file
    // leaves alone keep the prefix.
    EXPECT_STREQ(path_setting(MAILSPOOL), "/box");
    EXPECT_STREQ(path_setting(LOGSDIR), "/srv/q/logs");
}

TEST_F(ConfigTest, FileThenRootIgnoresRoot) {
    std::string path = write_file("quoll.cfg", "Mailspool = /box\n");
    EXPECT_EQ(read_config(path), "");
    ::testing::internal::CaptureStdout();
    config_set_root("/srv/q");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "-f option used, -d ignored !\n");
    // The refused root must leave no trace: root_directory stays empty and the settings keep what
    // they had before the call.
    EXPECT_TRUE(root_directory.empty());
    EXPECT_STREQ(path_setting(MAILSPOOL), "/box");
    EXPECT_STREQ(path_setting(LOGSDIR), "/logs");
}

TEST_F(ConfigTest, DeviceNamesAndEmptyBaseNamesAreRefused) {
    // The names cover upper and lower case, a trailing colon, either kind of slash and a drive
    // prefix. What follows the first dot does not count, so "Con.Txt.bak" is still con. The last
    // five have nothing before the dot or after the final slash or colon, which is refused as
    // well.
    const std::string refused[] = {
        "con", "CON.txt", "nul", "lpt1:", "dir/aux.c", "C:\\x\\com1", "Con.Txt.bak",
        "prn", "PRN:", "lpt2", "LPT3:", "com4", "COM3:", "mouse$", "Clock$.dat", "AUX",
        "C:con", "dir\\sub/Nul.x", "", "dir/", "dir\\", ".profile", "C:",
    };
    for (const std::string& name : refused) {
        // A drive prefix is only one at the start of a path.
        bool drive = name.size() >= 2 && name[1] == ':';
        // Each name is tried bare and inside the temporary directory. One with a drive prefix is
        // tried bare both times, since behind a directory the prefix would no longer be at the
        // start.
        for (std::string path : {name, drive ? name : dir + "/" + name}) {
            for (const char* mode : {"r", "rb", "wt", "at+"}) {
                // Cleared before each try, so that EINVAL left over from the previous one cannot
                // make the check below pass.
                errno = 0;
                std::FILE* f = file_open_guarded(path.c_str(), mode);
                EXPECT_EQ(f, nullptr) << path << " " << mode;
                if (f) std::fclose(f);
                EXPECT_EQ(errno, EINVAL) << path;
            }
        }
        // The writing modes would have created a file if the guard had let them through. An empty
        // name is left out because the path would then be the directory itself, and drive names
        // were not tried there.
        if (!name.empty() && !drive) {
            EXPECT_FALSE(fs::exists(dir + "/" + name)) << name;
        }
    }
}

TEST_F(ConfigTest, NamesThatOnlyBeginLikeDevicesOpen) {
    // These names mark where the device list ends: com4 and lpt3 are refused above, while com5 and
    // lpt4.x open. The match must cover the whole base name, so con1 and mouse without its dollar
    // sign are ordinary files.
    for (const char* name : {"console", "console.txt", "con1", "nullable", "com5", "lpt4.x", "auxiliary.c",
                             "communication.txt", "prnx", "mouse", "clock"}) {
        std::string path = dir + "/" + name;
        // Writing comes first because the file does not exist yet. The second open then checks
        // that the same name is accepted for reading.
        std::FILE* f = file_open_guarded(path.c_str(), "wt");
        ASSERT_NE(f, nullptr) << name;
        EXPECT_EQ(std::fputs("x\n", f), 1);
        std::fclose(f);
        f = file_open_guarded(path.c_str(), "rt");
        ASSERT_NE(f, nullptr) << name;
        std::fclose(f);
    }
}

TEST_F(ConfigTest, FifosAndDevicesAreRefusedWithoutBlocking) {
    std::string fifo = dir + "/pipe";
    // An ordinary open of a FIFO for reading waits until some writer appears. None ever does here,
    // so a guard that opened the path that way before checking its kind would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/null"), std::string("/dev/zero")}) {
        for (const char* mode : {"r", "rb", "w", "at", "r+"}) {
            errno = 0;
            std::FILE* f = file_open_guarded(path.c_str(), mode);
            EXPECT_EQ(f, nullptr) << path << " " << mode;
            if (f) std::fclose(f);
            EXPECT_EQ(errno, EINVAL) << path << " " << mode;
        }
    }
    // A directory is no device: it opens for reading.
    std::FILE* f = file_open_guarded(dir.c_str(), "r");
    EXPECT_NE(f, nullptr);
    if (f) std::fclose(f);
}

TEST_F(ConfigTest, StartUpDirectoriesAreCreated) {
    // The trailing slash lets the checks below append a directory name directly, and also tries a
    // root that ends in one.
    std::string root = dir + "/root/";
    config_set_root(root.c_str());
    const char* old_tmp = std::getenv("TMP");
    // The text is copied before setenv, which may make the pointer from getenv invalid. Afterwards
    // old_tmp only tells whether TMP was set at all.
    std::string saved = old_tmp ? old_tmp : "";
    std::string tmp = dir + "/temp/a/";
    setenv("TMP", tmp.c_str(), 1);
    // Run twice: an existing directory is no error.
    config_create_directories();
    config_create_directories();
    // TMP is put back before the checks, so the rest of the process does not go on with a
    // directory that the teardown removes.
    if (old_tmp) setenv("TMP", saved.c_str(), 1);
    else unsetenv("TMP");

    for (const char* sub : {"logs", "spool", "spool/mail", "spool/mqueue", "www/stats", "www/log"})
        EXPECT_TRUE(fs::is_directory(root + sub)) << sub;
    // Neither "temp" nor "a" existed, so missing parents are created too, and the slash at the end
    // of TMP does no harm.
    EXPECT_TRUE(fs::is_directory(dir + "/temp/a"));
    // Only the six start-up directories, not those of the other settings.
    EXPECT_FALSE(fs::exists(root + "finger"));
    EXPECT_FALSE(fs::exists(root + "spool/rqueue"));
    EXPECT_FALSE(fs::exists(root + "help"));
}

TEST_F(ConfigTest, EmptyTmpCreatesNothingElse) {
    std::string root = dir + "/r";
    config_set_root(root.c_str());
    const char* old_tmp = std::getenv("TMP");
    std::string saved = old_tmp ? old_tmp : "";
    // TMP is set but empty here, which is a different case from an unset variable.
    setenv("TMP", "", 1);
    config_create_directories();
    if (old_tmp) setenv("TMP", saved.c_str(), 1);
    else unsetenv("TMP");
    std::size_t entries = 0;
    // Counts only the top level of the root: the mail, mqueue, stats and log directories lie
    // deeper and are not included. A directory made by mistake from the empty TMP beside them
    // would raise the count.
    for (auto it = fs::directory_iterator(root); it != fs::directory_iterator(); ++it) ++entries;
    EXPECT_EQ(entries, 3u); // logs, spool, www
    EXPECT_TRUE(fs::is_directory(root + "/www/log"));
}

} // namespace
} // namespace quoll::console
