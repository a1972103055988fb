// The FTP client's session: start and end, the login steps that follow the
// reply codes, the command loop and the session commands; and the console
// commands ftp, ftype and abort.
#include "ftp/ftp_client.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "console/command.h"
#include "console/config.h"
#include "console/console.h"
#include "console/session.h"
#include "console/user_file.h"
#include "ftp/detail/ftp_client_io.h"
#include "ftp/detail/ftp_host.h"
#include "ftp/ftp_client_protocol.h"
#include "ip/address.h"
#include "kernel/process.h"
#include "kernel/timer.h"
#include "link/interface.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::ftp {

// Runs an interactive FTP session over a control connection, from name lookup to close, and lets
// other console commands set its defaults or abort its transfer. ftp_client_command builds one
// FtpClient on its stack, links it to a console session and passes the first reply code to
// main_loop. That loop is driven by reply codes: login steps answer some of them, and otherwise
// next_command takes a line and runs it from client_table or sends it to the server. Handlers get
// the same FtpClient as their context pointer. File transfers go through the detail functions,
// which use its type, restart and abort fields.
std::uint8_t ftp_initial_type = 0;
std::uint16_t ftp_initial_byte_size = 8;

namespace {

using namespace sock;
using detail::print;
using detail::read_reply;
using detail::send_line;

constexpr int LINE_SIZE = 256; // command and reply lines of up to 255 characters
constexpr int HOST_LINE = 80;  // host-file lines of up to 79
constexpr std::uint16_t CONTROL_PORT = 21;
constexpr std::uint32_t BYE_WAIT_MS = 30000; // for the server's close after QUIT

// The context is the &c that next_command gives to command_parse, so these handlers must only be
// run with an FtpClient behind the pointer.
FtpClient& client_of(void* context) { return *static_cast<FtpClient*>(context); }

void wipe(std::string& s) {
    std::fill(s.begin(), s.end(), '\0');
    s.clear();
}

// The writes go through a volatile pointer so that the compiler must keep them, even for a local
// buffer that is about to go out of scope.
void wipe(char* s, std::size_t n) {
    volatile char* p = s;
    for (std::size_t i = 0; i < n; ++i) p[i] = 0;
}

// Reads a line from the session's input, with the prompt when nothing is
// waiting there. -1 at the end of input. The typed line goes into the
// session's record file unless record is false (a password).
int prompt_line(FtpClient& c, const char* prompt, char* line, int size, bool record) {
    // Without a current process there is no input socket, and -1 stands in for it.
    int in = kernel::current_process ? kernel::current_process->input : -1;
    // Lines already queued are taken without a prompt, so several lines typed ahead do not fill
    // the screen with prompts.
    if (sock_queued(in, 0) <= 0) con_puts(prompt);
    con_flush();
    int n = sock_get_line(in, line, size);
    if (n < 0) return -1;
    // The record gets the line as read, because callers use cut_line only afterwards. Each line is
    // flushed at once, so the file is up to date even if the session ends abruptly.
    if (record && c.session && c.session->record_file) {
        std::fputs(line, c.session->record_file);
        std::fflush(c.session->record_file);
    }
    return n;
}

// Cuts at the first CR or LF. With neither present strcspn gives the string's length, and the
// write only puts a zero over the existing terminator.
void cut_line(char* line) { line[std::strcspn(line, "\r\n")] = 0; }

// The host file's entry for the host as typed. A password in a file that
// others may read is not used (the user is asked instead).
std::optional<HostEntry> host_file_lookup(const char* host) {
    const char* name = console::path_setting(console::HOSTFILE);
    // Filled in by the guarded open and kept until after the search, where the permission bits
    // decide whether a password may be used.
    struct stat st {};
    std::FILE* f = console::file_open_guarded(name, "rt", &st);
    if (!f) return std::nullopt;
    std::optional<HostEntry> found;
    char line[HOST_LINE];
    bool too_long = false;
    // The first entry that matches wins. A line that does not fit is skipped whole, as a cut entry
    // could yield a wrong user name or password.
    while (console::file_read_line(f, line, sizeof line, &too_long)) {
        if (too_long) continue;
        found = host_file_entry(line, host);
        if (found) break;
    }
    // The last line read may hold a password, so the buffer is cleared whether or not an entry was
    // found.
    wipe(line, sizeof line);
    std::fclose(f);
    // Any permission bit for group or others counts: mode 0600 gives 0 and the password stays,
    // while 0644 gives 044 and it is dropped. The entry is still returned, so its user name is
    // used and only the password is asked for.
    if (found && found->has_password && (st.st_mode & 077) != 0) {
        print("Warning: %s may be read by others; its password is not used\n", name);
        wipe(found->password);
        found->has_password = false;
    }
    return found;
}

// ---- The login steps --------------------------------------------------------------------

struct Login {
    // The name as typed, not the resolved address, because this is what host_file_lookup compares
    // with the file's entries.
    const char* host;
    const char* default_user; // USER from the environment, or null
};

// Answers a 220 greeting with USER and returns the code of the server's reply, which main_loop
// uses to choose the next step. A host-file entry settles the name without asking. Otherwise the
// user is asked on the session's input, even when a script supplies the commands.
int login_user(FtpClient& c, const Login& login) {
    std::string user;
    if (std::optional<HostEntry> e = host_file_lookup(login.host)) {
        user = e->user;
        if (e->has_password) {
            // Kept in the client until login_password needs it, as the password is sent only if
            // the server replies 331.
            c.password = e->password;
            c.has_password = true;
            wipe(e->password);
        }
    } else {
        char line[LINE_SIZE];
        std::string prompt = login.default_user ? "Enter user name (" + std::string(login.default_user) + "): "
                                                : "Enter user name: ";
        if (prompt_line(c, prompt.c_str(), line, sizeof line, true) < 0) return -1;
        cut_line(line);
        // An empty answer takes the default shown in brackets. With no default nothing is sent,
        // and the 200 returned is no login code, so main_loop goes on to the command prompt with
        // the user not logged in.
        if (line[0]) {
            user = line;
        } else if (login.default_user) {
            user = login.default_user;
        } else {
            con_puts("No username sent\n");
            return 200;
        }
    }
    send_line(c, "USER", user);
    return read_reply(c, 200);
}

// Answers a 331 reply with PASS. The password is the one login_user stored, or else it is asked
// for, and the result is the code of the server's reply.
int login_password(FtpClient& c) {
    std::string password;
    if (c.has_password) {
        password = c.password;
    } else {
        char line[LINE_SIZE];
        // Never shown, never recorded.
        console::session_set_input_mode(c.session, 0, 1);
        int n = prompt_line(c, "Password: ", line, sizeof line, false);
        // The normal input mode comes back before the result is looked at, so the end of input
        // does not leave the session in password mode.
        console::session_set_input_mode(c.session, 1, 1);
        con_puts("\n");
        if (n < 0) {
            wipe(line, sizeof line);
            return -1;
        }
        cut_line(line);
        password = line;
        wipe(line, sizeof line);
        // Nothing is sent for an empty password. Returning 200 leads to the command prompt, not to
        // another password question.
        if (password.empty()) {
            con_puts("Password must be provided.\nLogin failed.\n");
            return 200;
        }
    }
    std::string answer = password;
    // reply_text still holds the 331 reply here. If it carries a challenge, the digest made from
    // the challenge and the password is sent in place of the password itself.
    if (std::optional<std::uint32_t> challenge = reply_challenge(c.reply_text))
        answer = console::digest_answer(*challenge, password.c_str());
    send_line(c, "PASS", answer);
    sock_flush(c.control);
    wipe(answer);
    wipe(password);
    wipe(c.password);
    // A stored password serves for one attempt. If another 331 arrives later in the session, the
    // user is asked instead of the same password being sent again.
    c.has_password = false;
    return read_reply(c, 200);
}

// ---- Session commands ---------------------------------------------------------------------

const console::CommandEntry* session_table();

int empty_command(int, char**, void*) { return 0; }

// Walks the table up to the row with a null name, so a command added to client_table shows up here
// without further work.
int help_command(int, char**, void*) {
    std::vector<const char*> names;
    for (const console::CommandEntry* row = session_table(); row->name; ++row) names.push_back(row->name);
    con_puts("\nFTP commands:\n");
    for (const std::string& line : client_help_lines(names)) con_puts(line.c_str());
    con_puts("\n");
    return 0;
}

int ascii_command(int, char**, void* context) {
    client_of(context).type = 0;
    return 0;
}

int binary_command(int, char**, void* context) {
    client_of(context).type = 1;
    return 0;
}

int batch_command(int argc, char** argv, void* context) {
    return console::setting_bool(&client_of(context).batch, "Command batching", argc, argv);
}

int verbose_command(int argc, char** argv, void* context) {
    return console::setting_uint(&client_of(context).verbose, "Verbose", argc, argv);
}

// The session asks for its end: QUIT, its reply, then the server's close.
int bye_command(int, char**, void* context) {
    FtpClient& c = client_of(context);
    send_line(c, "QUIT", "");
    if (read_reply(c, 200) >= 0) {
        // A server that never closes does not keep the session for ever.
        kernel::alarm_set(BYE_WAIT_MS);
        kernel::PacketBuffer* junk = nullptr;
        // Whatever the server still sends is read and thrown away until the receive returns zero
        // or less. The pointer is reset after each free so that a chain is not freed twice.
        while (sock_recv_chain(c.control, &junk, 0, nullptr, nullptr) > 0) {
            kernel::chain_free(junk);
            junk = nullptr;
        }
        kernel::chain_free(junk);
        // Turns the alarm off, so that it cannot go off in a later wait of this process.
        kernel::alarm_set(0);
    }
    // The handler's -1 alone would look to next_command like an unknown command, and the typed
    // line would be sent to the server. This flag tells the two cases apart.
    c.ending = true;
    return -1;
}

// Sends one command and returns its reply code. For cd, mkdir and rmdir that code is the handler's
// own result.
int remote_command(FtpClient& c, const char* word, const char* argument) {
    send_line(c, word, argument);
    return read_reply(c, 200);
}

int cd_command(int, char** argv, void* context) { return remote_command(client_of(context), "CWD", argv[1]); }
int mkdir_command(int, char** argv, void* context) { return remote_command(client_of(context), "XMKD", argv[1]); }
int rmdir_command(int, char** argv, void* context) { return remote_command(client_of(context), "XRMD", argv[1]); }

// Both arguments are optional: the first is the remote path, the second a local file for the
// listing. Without a local file the listing goes to the screen. The result is 0 even when the
// transfer fails.
int listing_command(const char* command, int argc, char** argv, void* context) {
    detail::receive(client_of(context), command, argc > 1 ? argv[1] : nullptr, argc > 2 ? argv[2] : nullptr);
    return 0;
}

int dir_command(int argc, char** argv, void* context) { return listing_command("LIST", argc, argv, context); }
int ls_command(int argc, char** argv, void* context) { return listing_command("NLST", argc, argv, context); }

// A single get or put leaves no abort behind for the next one.
int get_command(int argc, char** argv, void* context) {
    FtpClient& c = client_of(context);
    // Without a second argument the local file takes the remote name, so "get a.txt" is the same
    // as "get a.txt a.txt".
    long n = detail::receive(c, "RETR", argv[1], argc > 2 ? argv[2] : argv[1]);
    c.abort = 0;
    return n < 0 ? 1 : 0;
}

int reget_command(int argc, char** argv, void* context) {
    // Only the word in full: "reg" and the like act as get.
    FtpClient& c = client_of(context);
    // The -1 is a marker, not an offset, and replaces any offset set earlier by restart. The
    // transfer itself runs through get_command.
    if (strcasecmp(argv[0], "reget") == 0) c.restart = -1;
    int result = get_command(argc, argv, context);
    // A reget that never got to its transfer leaves no restart behind: the
    // next get would continue a file it was never asked to.
    if (c.restart == -1) c.restart = 0;
    return result;
}

int resume_command(int argc, char** argv, void* context) {
    FtpClient& c = client_of(context);
    long n = detail::receive(c, "RSME", argv[1], argc > 2 ? argv[2] : argv[1]);
    c.abort = 0;
    return n < 0 ? 1 : 0;
}

int view_command(int, char** argv, void* context) {
    FtpClient& c = client_of(context);
    // A null local name is what sends the file to the screen.
    long n = detail::receive(c, "RETR", argv[1], nullptr);
    c.abort = 0;
    return n < 0 ? 1 : 0;
}

int put_files(int argc, char** argv, void* context, bool resume) {
    FtpClient& c = client_of(context);
    long n = detail::send(c, argv[1], argc > 2 ? argv[2] : argv[1], resume);
    c.abort = 0;
    return n < 0 ? 1 : 0;
}

int put_command(int argc, char** argv, void* context) { return put_files(argc, argv, context, false); }
int rput_command(int argc, char** argv, void* context) { return put_files(argc, argv, context, true); }

int mget_command(int argc, char** argv, void* context) { return detail::mget(client_of(context), argc, argv); }
int mput_command(int argc, char** argv, void* context) { return detail::mput(client_of(context), argc, argv); }

// Hash printing has no flag of its own: it is on exactly when verbose is 3. The earlier level is
// not remembered, so from verbose 1 the first call gives 3 and the second gives 4.
int hash_command(int, char**, void* context) {
    FtpClient& c = client_of(context);
    con_puts("Hash Printing ");
    if (c.verbose == 3) {
        c.verbose = 4;
        con_puts("Off\n");
    } else {
        c.verbose = 3;
        con_puts("On\n");
    }
    return 0;
}

int lcd_command(int argc, char** argv, void* context) {
    FtpClient& c = client_of(context);
    int result = 0;
    if (argc > 1 && !console::directories_change(argv[1], c.directories)) {
        print("Invalid Drive/Directory - %s\n", argv[1]);
        result = 1;
    }
    // Shown after a failed change as well, and without an argument this line is all the command
    // does.
    print("Local Directory - %s\n", c.directories->current);
    return result;
}

int ldir_command(int argc, char** argv, void* context) {
    FtpClient& c = client_of(context);
    std::string pattern = argc > 1 ? argv[1] : "*.*";
    if (pattern.size() == 2 && pattern[1] == ':') {
        int drive = std::toupper(static_cast<unsigned char>(pattern[0])) - 'A' + 1;
        const char* dir = drive >= 1 && drive <= 26 ? c.directories->directory[drive] : nullptr;
        pattern = dir ? std::string(dir) + "/*.*" : pattern + "/*.*";
    } else if (!pattern.empty() && (pattern.back() == '/' || pattern.back() == '\\')) {
        pattern += "*.*";
    }
    con_puts("\n");
    const char* path = console::path_join_local(c.directories->current, pattern.c_str());
    std::time_t now = static_cast<std::time_t>(platform::calendar_time());
    // tm_year counts from 1900, while build_listing takes the full year.
    std::tm local{};
    localtime_r(&now, &local);
    std::FILE* f = path ? detail::build_listing(path, true, local.tm_year + 1900) : nullptr;
    if (!f) {
        print("Can't read %s: %s\n", path ? path : pattern.c_str(), error_text(errno));
        return 1;
    }
    std::string line;
    while (detail::read_text_line(f, line)) {
        con_puts(line.c_str());
        con_puts("\n");
    }
    std::fclose(f);
    con_puts("\n");
    return 0;
}

int lmkdir_command(int, char** argv, void* context) {
    FtpClient& c = client_of(context);
    const char* path = console::path_join_local(c.directories->current, argv[1]);
    if (!path) {
        print("Can't make %s: %s\n", argv[1], error_text(errno));
        return 1;
    }
    // The joined path is copied at once, so the mkdir call and the messages work from a string of
    // their own.
    std::string joined = path;
    if (::mkdir(platform::host_path(joined).c_str(), 0777) != 0) {
        print("Can't make %s: %s\n", joined.c_str(), error_text(errno));
        return 1;
    }
    platform::file_change_made();
    print("Directory %s Created\n", joined.c_str());
    return 0;
}

int rename_command(int argc, char** argv, void* context) {
    FtpClient& c = client_of(context);
    if (argc < 3) {
        con_puts("Usage: rename <remotefrom> <remoteto>\n");
        return 1;
    }
    // A rename takes two commands. 350 means the server holds the old name and waits for the new
    // one, and after any other code RNTO must not be sent.
    if (remote_command(c, "RNFR", argv[1]) != 350) return 1;
    return remote_command(c, "RNTO", argv[2]) == 250 ? 0 : 1;
}

int restart_command(int, char** argv, void* context) {
    FtpClient& c = client_of(context);
    // Only stored here. The offset stays in the client for a later transfer to use.
    c.restart = static_cast<std::int32_t>(console::decimal_value(argv[1]));
    print("restarting at %ld.  Next issue a get, put, or append.\n", static_cast<long>(c.restart));
    return 0;
}

// `type` and `ftype`: shown without an argument, else set from its first letter.
int type_setting(std::uint8_t& type, std::uint16_t& byte_size, const char* shown_prefix, int argc, char** argv) {
    // The stored values are 0 for ASCII, 1 for image and 2 for logical bytes. byte_size is shown
    // only for the last.
    if (argc < 2) {
        if (type == 0) print("%sAscii\n", shown_prefix);
        else if (type == 1) print("%sImage\n", shown_prefix);
        else print("%sLogical bytesize %u\n", shown_prefix, static_cast<unsigned>(byte_size));
        return 0;
    }
    // Only the first letter counts, so "binary" and "image" both give 1. "type l 16" gives type 2
    // with a byte size of 16.
    switch (argv[1][0]) {
    case 'A':
    case 'a': type = 0; return 0;
    case 'B':
    case 'b':
    case 'I':
    case 'i': type = 1; return 0;
    case 'L':
    case 'l':
        type = 2;
        // Without a size, bytes of 8 bits.
        byte_size = argc > 2 ? static_cast<std::uint16_t>(console::decimal_value(argv[2])) : 8;
        return 0;
    default:
        print("Invalid type %s\n", argv[1]);
        return 1;
    }
}

int type_command(int argc, char** argv, void* context) {
    FtpClient& c = client_of(context);
    return type_setting(c.type, c.byte_size, "", argc, argv);
}

// Several names may share a handler, as dir and list do. The row with the null name must stay
// last, because help_command stops there.
const console::CommandEntry client_table[] = {
    {"", empty_command, 0, 0, nullptr},
    {"?", help_command, 0, 0, nullptr},
    {"help", help_command, 0, 0, nullptr},
    {"ascii", ascii_command, 0, 0, nullptr},
    {"batch", batch_command, 0, 0, nullptr},
    {"binary", binary_command, 0, 0, nullptr},
    {"bye", bye_command, 0, 0, nullptr},
    {"quit", bye_command, 0, 0, nullptr},
    {"cd", cd_command, 0, 2, "cd <directory>"},
    {"dir", dir_command, 0, 0, nullptr},
    {"list", dir_command, 0, 0, nullptr},
    {"get", get_command, 0, 2, "get <remotefile> <localfile>"},
    {"hash", hash_command, 0, 0, nullptr},
    {"ls", ls_command, 0, 0, nullptr},
    {"nlst", ls_command, 0, 0, nullptr},
    {"lcd", lcd_command, 0, 1, nullptr},
    {"ldir", ldir_command, 0, 1, nullptr},
    {"lmkdir", lmkdir_command, 0, 2, "lmkdir <local Directory>"},
    {"mget", mget_command, 0, 2, "mget <file> [<file> ...]"},
    {"mkdir", mkdir_command, 0, 2, "mkdir <directory>"},
    {"mput", mput_command, 0, 2, "mput <file> [<file> ...]"},
    {"put", put_command, 0, 2, "put <localfile> <remotefile>"},
    {"rename", rename_command, 0, 2, "rename <remotefrom> <remoteto>"},
    {"reget", reget_command, 0, 2, "reget <remotefile> <localfile>"},
    {"restart", restart_command, 0, 1, "restart <fileoffset>"},
    {"resume", resume_command, 0, 2, "resume <remotefile> <localfile>"},
    {"rmdir", rmdir_command, 0, 2, "rmdir <directory>"},
    {"rput", rput_command, 0, 2, "rput <localfile> <remotefile>"},
    {"type", type_command, 0, 0, nullptr},
    {"verbose", verbose_command, 0, 0, nullptr},
    {"view", view_command, 0, 2, "view <remotefile>"},
    {nullptr, nullptr, 0, 0, nullptr},
};

// Declared ahead of help_command, which needs the table before it is defined. The table in turn
// names help_command.
const console::CommandEntry* session_table() { return client_table; }

// ---- The command loop --------------------------------------------------------------------

int next_command(FtpClient& c) {
    // Checked before each read, so the user is not prompted once the session is ending or the
    // control socket has no state left.
    if (c.ending || c.control < 0 || !sock_state_text(c.control)) return -1;
    char line[LINE_SIZE];
    if (c.script) {
        bool too_long = false;
        if (!console::file_read_line(c.script, line, sizeof line, &too_long)) return -1;
        // A cut command could act on the wrong file, so the line is dropped. Returning 0 makes
        // main_loop come back for the next one.
        if (too_long) {
            con_puts("Script line too long: not run\n");
            return 0;
        }
    } else if (prompt_line(c, "ftp> ", line, sizeof line, true) < 0) {
        return -1;
    }
    cut_line(line);
    // command_parse is given a writable buffer, so the copy keeps the line as typed in case it
    // must go to the server.
    std::string copy = line;
    int r = console::command_parse(client_table, line, &c);
    if (r != -1) return r;
    if (c.ending || c.control < 0) return -1;
    // Not a session command: the line goes to the server as typed.
    sock_puts(c.control, copy.c_str());
    sock_puts(c.control, "\n");
    // The level is 2 only while this reply is read, and the user's own setting then comes back.
    const std::uint16_t saved = c.verbose;
    c.verbose = 2;
    int code = read_reply(c, 200);
    c.verbose = saved;
    // The code goes back to main_loop, so a login typed by hand works too: a "USER name" line
    // answered with 331 leads straight to login_password.
    return code;
}

// Each step returns the code that selects the next one. A usual login runs 220, USER, 331, PASS,
// 230, SYST, 215, and then 200, which reaches the default case. A refusal such as 530 also lands
// there, so the user stays connected and can try again.
void main_loop(FtpClient& c, const Login& login, int code) {
    while (code != -1) {
        switch (code) {
        case 220: code = login_user(c, login); break;
        case 331: code = login_password(c); break;
        case 230:
            con_puts("ftp> syst\n");
            send_line(c, "SYST", "");
            code = read_reply(c, 200);
            break;
        case 215:
            if (syst_names_msdos(c.reply_text)) {
                // Set after login, so it replaces the type the session started with. A later type
                // or ascii command can still change it.
                c.type = 1;
                con_puts("Defaulting to binary mode transfers\n");
            }
            // Replaces 215, which would otherwise select this same case again without end.
            code = 200;
            break;
        default: code = next_command(c); break;
        }
    }
}

} // namespace

// ---- Console commands ---------------------------------------------------------------------

int ftp_client_command(int argc, char** argv, void*) {
    if (!console::caller_is_console()) return 0;
    console::Session* session = console::session_create(argv[1], SESSION_FTP, 0);
    if (!session) {
        con_puts("Too many sessions\n");
        return 1;
    }
    // Lives on this function's stack while the session points to it, so client_state must be
    // cleared on every way out before the function returns.
    FtpClient c;
    c.type = ftp_initial_type;
    c.byte_size = ftp_initial_byte_size;
    c.session = session;
    session->client_state = &c;
    console::DriveDirectories directories;
    bool directories_made = false;
    // Waits for a key so that the last messages can be read, then takes the client apart. The
    // session's pointers to stack objects are cleared before the session is freed. The flag is
    // needed because the first failures come before directories_init.
    auto give_up = [&] {
        sock::wait_for_key(nullptr, 1);
        session->client_state = nullptr;
        if (directories_made) {
            session->directories = nullptr;
            console::directories_free(&directories);
        }
        console::session_free(session);
        return 1;
    };

    print("Resolving %s... ", argv[1]);
    con_flush();
    ip::IpAddress address = link::resolve_host(argv[1]);
    if (address == 0) {
        print("Unknown host %s\n", argv[1]);
        return give_up();
    }
    int control = sock_create(AF_INTERNET, 0, 0);
    if (control < 0) {
        con_puts("Can't create socket\n");
        return give_up();
    }
    c.control = static_cast<std::int16_t>(control);
    // The address is already resolved here, and the same value goes into the record used to
    // connect.
    c.peer = address;
    session->network_socket = c.control;
    sock_set_mode(control, 1);
    sock_set_flush_char(control, -1);
    SocketAddressRecord to;
    to.address = address;
    to.port = CONTROL_PORT;
    print("Trying %s...\n", sock_address_text(&to, sizeof to));
    console::directories_init(&directories);
    directories_made = true;
    c.directories = &directories;
    session->directories = &directories;
    print("Local Directory - %s\n", directories.current);

    if (sock_connect(control, &to, sizeof to) == 0) {
        print("FTP session %u connected to %s\n", static_cast<unsigned>(session->number), argv[1]);
        int code = read_reply(c, 200);
        // A refusal in the greeting, such as 421, becomes -1, so main_loop returns at once and the
        // normal closing steps follow.
        if (code >= 400) code = -1;
        const char* user = std::getenv("USER");
        // An empty USER variable counts as none, so the prompt does not offer an empty default.
        Login login{argv[1], user && *user ? user : nullptr};
        // The optional second argument names a script of session commands. It is opened only after
        // a good greeting, and if it cannot be read the session ends before any login.
        if (code != -1 && argc > 2) {
            c.script = console::file_open_guarded(argv[2], "rt");
            if (!c.script) {
                print("Can't read %s: %s\n", argv[2], error_text(errno));
                code = -1;
            }
        }
        main_loop(c, login, code);
    }

    // The session's end.
    const char* reason = sock_error_text(c.control);
    print("FTP session %u closed: %s\n", static_cast<unsigned>(session->number), reason ? reason : "EOF");
    wipe(c.reply_text);
    wipe(c.password);
    // A transfer that was cut short may have left its file or data socket open.
    if (c.file) std::fclose(c.file);
    c.file = nullptr;
    if (c.data != -1) sock_close(c.data);
    c.data = -1;
    // Closed once, here: the session no longer holds it.
    session->network_socket = -1;
    sock_close(c.control);
    c.control = -1;
    // A scripted session ends without waiting for a key, so nobody has to be present. It repeats
    // the clean-up of give_up without that wait.
    if (c.script) {
        std::fclose(c.script);
        c.script = nullptr;
        session->client_state = nullptr;
        session->directories = nullptr;
        console::directories_free(&directories);
        console::session_free(session);
        return 0;
    }
    // Used here for its key wait and clean-up. Its result of 1 is ignored, because a session that
    // got as far as connecting or trying to returns 0.
    give_up();
    return 0;
}

int ftype_command(int argc, char** argv, void*) {
    // Changes the defaults that ftp_client_command copies at its start, so sessions already
    // running keep their own type.
    return type_setting(ftp_initial_type, ftp_initial_byte_size, "Ftp initial TYPE is ", argc, argv);
}

int abort_command(int argc, char** argv, void*) {
    console::Session* s = console::session_lookup(argc > 1 ? argv[1] : nullptr);
    if (!s) return -1;
    // client_state is cleared when a client ends, so the null test keeps this command away from an
    // FtpClient that no longer exists.
    if (s->type != SESSION_FTP || !s->client_state) {
        con_puts("Not an active FTP session\n");
        return 1;
    }
    auto* c = static_cast<FtpClient*>(s->client_state);
    // With no transfer running, setting abort would leave the flag behind for the next one to
    // find.
    if (c->state == TRANSFER_NONE) {
        con_puts("No active transfer\n");
        return 1;
    }
    // A data socket still listening is shut down whole: there is nothing
    // to send on it yet.
    if (c->data != -1) sock_shutdown(c->data, c->state == TRANSFER_SENDING && !c->data_listening ? 1 : 2);
    // The flag is set in the other session's client. Commands such as get and put clear it once
    // their transfer has returned.
    c->abort = 1;
    return 0;
}

} // namespace quoll::ftp
