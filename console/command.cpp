// The command interpreter: command tables, the prefix rule, quoted words,
// output redirection, commands run as processes, and the setting helpers.
#include "console/command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "console/drive_directories.h"
#include "console/session.h"
#include "kernel/heap.h"
#include "kernel/process.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::console {

// Turns a typed line into a handler call. command_parse cuts the line into words in place, deals
// with a locked keyboard, finds the table row by prefix, redirects output if asked and runs the
// handler, either directly or as a new process with its own copies of the words. A handler with
// subcommands passes its words on to subcommand_dispatch, which uses the same row search and the
// same way of running. The setting helpers and option_scan serve handlers; option_scan keeps its
// place between calls in shared variables, so two scans must not be interleaved.
SettingHooks setting_hooks;
// The argument option_scan looks at next; it starts at 1 to pass over the command name, and a
// caller must set it back to 1 before a new scan.
int option_index = 1;
// Points into the scanned words and is not owned; null after an option that takes no argument.
char* option_argument = nullptr;

// Matched as whole words, so "o" or "ye" is refused. The row order is also the order in which
// print_valid_options lists them.
const BooleanWord boolean_words[14] = {
    {"y", 1},  {"yes", 1}, {"true", 1},  {"on", 1},  {"1", 1}, {"set", 1},   {"enable", 1},
    {"n", 0},  {"no", 0},  {"false", 0}, {"off", 0}, {"0", 0}, {"clear", 0}, {"disable", 0},
};

// Order matters, as param_code takes the first name that begins with the typed text: "t" gives
// TxDelay, and "return" gives 255 because Return stands before Return2. Code -1 ends the table.
const ParamName param_names[] = {
    {0, "Data"},      {1, "TxDelay"},  {2, "Persist"},   {3, "SlotTime"}, {4, "TxTail"},
    {5, "FullDup"},   {6, "Hardware"}, {7, "TxMute"},    {8, "DTR"},      {9, "RTS"},
    {10, "Speed"},    {11, "EndDelay"}, {12, "Group"},   {13, "Idle"},    {14, "Min"},
    {15, "MaxKey"},   {16, "Wait"},    {129, "Down"},    {130, "Up"},     {131, "Blind"},
    {253, "RcvMode"}, {255, "Return"}, {254, "Return2"}, {-1, nullptr},
};

namespace {

constexpr int SUBCOMMAND_COLUMNS = 5;
constexpr int SUBCOMMAND_WIDTH = 15;
// Must equal columns times width, 5 * 15 = 75; print_subcommands relies on it to keep each column
// start inside the line.
constexpr int SUBCOMMAND_LINE = 75;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Case-insensitive over the first n bytes of word; a shorter name never matches.
bool prefix_equal(const char* name, const char* word, std::size_t n) {
    // With n 0 the loop does not run, so an empty word is a prefix of any name. The test for the
    // name's end comes first and keeps the index inside the name.
    for (std::size_t i = 0; i < n; ++i)
        if (name[i] == '\0' || lower(name[i]) != lower(word[i])) return false;
    return true;
}

// The first row the word is a prefix of, or the end row.
const CommandEntry* find_row(const CommandEntry* table, const char* word) {
    // Row order decides what an abbreviation means, and an empty word selects the first row.
    // Callers detect "not found" by the null name of the end row.
    std::size_t n = std::strlen(word);
    const CommandEntry* row = table;
    for (; row->name; ++row)
        if (prefix_equal(row->name, word, n)) break;
    return row;
}

bool equal_ignoring_case(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (lower(*a) != lower(*b)) return false;
    // The loop stops at the end of the shorter word; the two are equal if both ended there.
    return *a == *b;
}

// Typed text goes out through con_puts: a formatted line has a fixed limit
// that a long word must not be able to reach.
int put_text(const char* before, const char* text, const char* after) {
    if (sock::con_puts(before) < 0) return -1;
    if (sock::con_puts(text) < 0) return -1;
    return sock::con_puts(after);
}

// count is the number of words copied so far, which lets a half-filled array be released as well.
void free_copies(char** copies, int count) {
    for (int i = 0; i < count; ++i) kernel::heap_free(copies[i]);
    kernel::heap_free(copies);
}

// A command process: its argument array holds the words, a null, and then
// the handler, so the kernel's freeing of the arguments frees all of it.
void command_process(int argc, void* args, void* context) {
    char** argv = static_cast<char**>(args);
    CommandHandler handler;
    // The handler lies just after the null word. It is copied out bytewise because the array's
    // element type is char*, not a function pointer.
    std::memcpy(&handler, argv + argc + 1, sizeof handler);
    handler(argc, argv, context);
}

// Runs the row's handler as a new process with owned copies of the words.
// 0 when the process was created, 1 when not (nothing is left allocated).
int command_spawn(const CommandEntry* row, int argc, char** argv, void* context) {
    // Room for the words, the closing null and the handler: with two words and 8-byte pointers
    // that is 3 * 8 + 8 = 32 bytes.
    std::size_t bytes = (static_cast<std::size_t>(argc) + 1) * sizeof(char*) + sizeof(CommandHandler);
    auto* copies = static_cast<char**>(kernel::heap_alloc_wait(bytes));
    if (!copies) return 1;
    for (int i = 0; i < argc; ++i) {
        copies[i] = kernel::string_copy(argv[i]);
        // Words 0 to i - 1 exist at this point, so exactly i copies are freed.
        if (!copies[i]) {
            free_copies(copies, i);
            return 1;
        }
    }
    copies[argc] = nullptr;
    std::memcpy(copies + argc + 1, &row->handler, sizeof row->handler);
    // Once the process exists the copies belong to it; if creation fails they are still ours to
    // free. The context is passed on as a bare pointer, so it must outlive the process, not just
    // this call.
    if (!kernel::process_create(row->name, row->stack_size, command_process, argc, copies, context, 1)) {
        free_copies(copies, argc);
        return 1;
    }
    return 0;
}

} // namespace

int command_spawn_as(const char* name, unsigned stack_words, CommandHandler handler, int argc, char** argv,
                     void* context) {
    const CommandEntry row{name, handler, static_cast<std::uint16_t>(stack_words), 0, nullptr};
    return command_spawn(&row, argc, argv, context);
}

namespace {

// Stack size 0 means run in the caller's process and return the handler's own result. With any
// other size the result tells just whether the process was created; the handler's result is
// dropped.
int run_row(const CommandEntry* row, int argc, char** argv, void* context) {
    if (!row->handler) return -1;
    if (row->stack_size == 0) return row->handler(argc, argv, context);
    return command_spawn(row, argc, argv, context);
}

// Splits the (already cut) line into at most MAX_ARGS words. Returns the
// word count, COMMENT for a comment line, or -1 when a quoted word fails.
constexpr int COMMENT = -2;

// Words are cut in place, so argv points into line and lives as long as it does. argv needs
// MAX_ARGS + 1 slots for the closing null; text after the last permitted word is ignored.
int split_words(char* line, char** argv) {
    char* p = line;
    int argc = 0;
    while (argc < MAX_ARGS) {
        while (is_blank(*p)) ++p;
        if (*p == '\0') break;
        // A # starts a comment only as the first character of the first word; later on, or inside
        // quotes, it is ordinary text.
        if (argc == 0 && *p == '#') return COMMENT;
        if (*p == '"') {
            char* next = quoted_word(p + 1);
            if (!next) return -1;
            argv[argc++] = p + 1;
            // Scanning resumes right after the closing quote, so "a"b gives two words, a and b. A
            // quote in the middle of an unquoted word stays part of it.
            p = next;
        } else {
            argv[argc++] = p;
            while (*p && !is_blank(*p)) ++p;
            // Steps past the cut only if there was a blank to cut; at the line's end p must stay
            // on the terminator so that the loop stops.
            if (*p) *p++ = '\0';
        }
    }
    argv[argc] = nullptr;
    return argc;
}

// Lines from these processes are never taken as unlock attempts.
bool lock_exempt(const kernel::Process* p) {
    if (!p || !p->name) return false;
    return std::strcmp(p->name, "Mbox forwarding") == 0 || std::strcmp(p->name, "AT handler") == 0;
}

bool print_valid_options() {
    if (sock::con_puts("Valid options:") < 0) return false;
    for (const BooleanWord& b : boolean_words)
        if (sock::con_printf(" %s", b.word) < 0) return false;
    return sock::con_puts("\n") >= 0;
}

void print_subcommands(const CommandEntry* table) {
    if (sock::con_puts("valid subcommands:\n") < 0) return;
    print_command_names(table);
}

} // namespace

void print_command_names(const CommandEntry* table) {
    char line[SUBCOMMAND_LINE + 2];
    int column = 0;
    auto clear = [&line] {
        std::memset(line, ' ', SUBCOMMAND_LINE);
        line[SUBCOMMAND_LINE] = '\n';
        line[SUBCOMMAND_LINE + 1] = '\0';
    };
    clear();
    for (const CommandEntry* row = table; row->name; ++row) {
        int at = column * SUBCOMMAND_WIDTH;
        // A long name is cut at the line's end rather than written past it.
        std::size_t n = std::strlen(row->name);
        std::size_t room = static_cast<std::size_t>(SUBCOMMAND_LINE - at);
        std::memcpy(line + at, row->name, n < room ? n : room);
        if (++column == SUBCOMMAND_COLUMNS) {
            if (sock::con_puts(line) < 0) return;
            clear();
            column = 0;
        }
    }
    if (column > 0) sock::con_puts(line);
}

namespace {

unsigned low16(long v) { return static_cast<std::uint16_t>(v); }

} // namespace

// Decodes in place, which works because an escape takes at least two characters and yields one, so
// out cannot overtake in. Returns where scanning goes on: past the closing quote, or at the
// terminator if the quote is missing. A backslash at the very end of the line gives null.
char* quoted_word(char* word) {
    char* in = word;
    char* out = word;
    while (*in && *in != '"') {
        if (*in != '\\') {
            *out++ = *in++;
            continue;
        }
        char c = *++in;
        unsigned value = 0;
        switch (c) {
        case '\0': return nullptr;
        case 'a': value = 7; break;
        case 'b': value = 8; break;
        case 'f': value = 12; break;
        case 'n': value = 10; break;
        case 'r': value = 13; break;
        case 't': value = 9; break;
        case 'v': value = 11; break;
        // Takes as many octal digits as follow and keeps the low 8 bits: \101 is 65, \777 is 511
        // cut to 255. The digits are already consumed, so continue skips the shared step at the
        // end of the loop.
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
            while (*in >= '0' && *in <= '7') value = (value * 8 + static_cast<unsigned>(*in++ - '0')) & 0xFF;
            *out++ = static_cast<char>(value);
            continue;
        case 'x':
            if (hex_digit(in[1]) < 0) { // "\x" without digits is just the letter
                value = 'x';
                break;
            }
            ++in;
            // Also takes every hex digit that follows: \x41 gives 65, but \x41B gives 0x41B cut to
            // 0x1B.
            for (int d; (d = hex_digit(*in)) >= 0; ++in) value = (value * 16 + static_cast<unsigned>(d)) & 0xFF;
            *out++ = static_cast<char>(value);
            continue;
        default: // quotes, question mark, backslash and anything else stand for themselves
            value = static_cast<unsigned char>(c);
            break;
        }
        *out++ = static_cast<char>(value);
        ++in;
    }
    // Must be worked out before the terminator is written: without escapes out equals in, and the
    // write replaces the closing quote.
    char* next = *in == '"' ? in + 1 : in;
    *out = '\0';
    return next;
}

int command_parse(const CommandEntry* table, char* line, void* context) {
    if (!table || !line) return -1;
    line[std::strcspn(line, "\r\n")] = '\0';

    char* argv[MAX_ARGS + 1];
    char empty_word[1] = {'\0'};
    int argc = split_words(line, argv);
    if (argc == COMMENT) return 0;
    if (argc < 0) return -1;
    if (argc == 0) {
        argv[0] = empty_word;
        argv[1] = nullptr;
        argc = 1;
    }

    kernel::Process* self = kernel::current_process;
    if (keyboard_locked && caller_is_console() && !lock_exempt(self)) {
        if (keyboard_password && std::strcmp(argv[0], keyboard_password) == 0) {
            if (command_session) session_set_input_mode(command_session, 1, command_session->line_mode);
            keyboard_locked = 0;
        } else {
            sock::con_puts("\nKeyboard remains locked\n");
        }
        return 0;
    }

    const CommandEntry* row = find_row(table, argv[0]);
    if (!row->name) {
        if (row->usage) sock::con_printf("%s\n", row->usage);
        return -1;
    }

    int redirect = -1;
    int old_output = -1;
    std::uint16_t old_paging = 0;
    if (argc >= 3 && self && caller_is_console()) {
        const char* op = argv[argc - 2];
        if (std::strcmp(op, ">") == 0 || std::strcmp(op, ">>") == 0) {
            const char* file = argv[argc - 1];
            // The file is named as the local file commands name theirs.
            const char* path = local_path(file);
            redirect = path ? sock::sock_open_file(path, op[1] ? "at+" : "wt") : -1;
            if (redirect < 0) {
                int error = errno;
                sock::con_printf("Error %d opening ", error);
                sock::con_puts(file);
                sock::con_puts("\n");
                return -1;
            }
            old_output = self->output;
            self->output = static_cast<std::int16_t>(redirect);
            if (command_session) {
                old_paging = command_session->paging;
                command_session->paging = 0;
            }
            argc -= 2;
            argv[argc] = nullptr;
        }
    }

    int result;
    if (argc < row->min_args) {
        if (row->usage) sock::con_printf("Usage: %s\n", row->usage);
        result = -1;
    } else {
        result = run_row(row, argc, argv, context);
    }

    if (redirect >= 0) {
        self->output = static_cast<std::int16_t>(old_output);
        sock::sock_close(redirect);
        if (command_session) command_session->paging = old_paging;
    }
    return result;
}

int subcommand_dispatch(const CommandEntry* table, int argc, char** argv, void* context) {
    if (argc < 1 || !argv) {
        sock::con_puts("SUBCMD - Don't know what to do?\n");
        return -1;
    }
    if (argc == 1) {
        put_text("\"", argv[0] ? argv[0] : "", "\" - takes at least one argument\n");
        return -1;
    }
    // From here the subcommand is argv[0] for the handler, and min_args counts it: a value of 2
    // asks for one word after the subcommand.
    --argc;
    ++argv;
    const CommandEntry* row = find_row(table, argv[0] ? argv[0] : "");
    if (!row->name) {
        print_subcommands(table);
        return -1;
    }
    if (argc < row->min_args) {
        if (row->usage) sock::con_printf("Usage: %s\n", row->usage);
        return -1;
    }
    return run_row(row, argc, argv, context);
}

int boolean_word(const char* word) {
    if (!word) return -1;
    for (const BooleanWord& b : boolean_words)
        if (equal_ignoring_case(word, b.word)) return b.value;
    return -1;
}

// Skips leading white space, takes one optional sign and stops at the first other character; null
// or text without digits gives 0. For example "12ab" gives 12, and 4294967297 wraps to 1.
long decimal_value(const char* text) {
    if (!text) return 0;
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    // Kept to 32 bits with wrap-around, so any length of digits is harmless.
    std::uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<std::uint32_t>(*p - '0');
    // Negating in unsigned arithmetic is defined for every value: 1 becomes 0xFFFFFFFF, which the
    // cast turns into -1.
    if (negative) value = 0u - value;
    return static_cast<std::int32_t>(value);
}

namespace {

// Returns 0 only when the variable was set. Showing the value or refusing the word gives 1, so a
// caller can tell whether there is a change to act on.
template <typename T> int bool_setting(T* variable, const char* label, int argc, char** argv) {
    if (argc < 2 || !argv || !argv[1]) {
        sock::con_printf("%s: %s\n", label, *variable ? "on" : "off");
        return 1;
    }
    int value = boolean_word(argv[1]);
    if (value < 0) {
        print_valid_options();
        return 1;
    }
    *variable = static_cast<T>(value);
    return 0;
}

bool has_value(int argc, char** argv) { return argc >= 2 && argv && argv[1]; }

} // namespace

int setting_bool(std::uint16_t* variable, const char* label, int argc, char** argv) {
    return bool_setting(variable, label, argc, argv);
}

int setting_bool(int* variable, const char* label, int argc, char** argv) {
    return bool_setting(variable, label, argc, argv);
}

int setting_long(std::int32_t* variable, const char* label, int argc, char** argv) {
    if (!has_value(argc, argv)) {
        sock::con_printf("%s: %ld\n", label, static_cast<long>(*variable));
        return 1;
    }
    *variable = static_cast<std::int32_t>(decimal_value(argv[1]));
    return 0;
}

// Keeps the low 16 bits of the number: 70000 is stored as 4464 and -1 as 65535.
int setting_uint(std::uint16_t* variable, const char* label, int argc, char** argv) {
    if (!has_value(argc, argv)) {
        sock::con_printf("%s: %u\n", label, static_cast<unsigned>(*variable));
        return 1;
    }
    *variable = static_cast<std::uint16_t>(low16(decimal_value(argv[1])));
    return 0;
}

int setting_int(std::int16_t* variable, const char* label, int argc, char** argv) {
    if (!has_value(argc, argv)) {
        sock::con_printf("%s: %i\n", label, static_cast<int>(*variable));
        return 1;
    }
    *variable = static_cast<std::int16_t>(low16(decimal_value(argv[1])));
    return 0;
}

// Unlike the other setting helpers it returns 0 after showing the value; 1 is kept for a refused
// one.
int setting_int_range(std::int16_t* variable, const char* label, int argc, char** argv, int minimum, int maximum) {
    if (!has_value(argc, argv)) {
        sock::con_printf("%s: %u\n", label, low16(*variable));
        return 0;
    }
    // With a minimum of 0, "-5" becomes 65531 here, is read as -5 again by the signed test and is
    // refused. A word starting with a letter would convert to 0, which may lie in the range, so it
    // is refused by its first character.
    unsigned value = low16(decimal_value(argv[1]));
    // Below the minimum as a signed value, above the maximum as an unsigned one.
    if (is_letter(argv[1][0]) || static_cast<std::int16_t>(value) < minimum || value > low16(maximum)) {
        sock::con_printf("%s must be %i..%i\n", label, minimum, maximum);
        return 1;
    }
    *variable = static_cast<std::int16_t>(value);
    return 0;
}

// argc picks the action: up to 1 lists the interfaces that have a mask bit set, 2 shows the flag
// of one interface, and more sets or clears it from word. Other flag bits are left alone.
int setting_iface_flag(int argc, const char* iface_name, std::uint32_t mask, const char* word) {
    if (argc <= 1) {
        if (setting_hooks.iface_each) {
            // The callback captures nothing, so its state travels through the void pointer. After
            // a failed write, failed makes the remaining calls do nothing.
            struct Walk {
                std::uint32_t mask;
                bool failed;
            } walk{mask, false};
            setting_hooks.iface_each(
                [](const char* name, std::uint32_t flags, void* arg) {
                    auto* w = static_cast<Walk*>(arg);
                    if (!w->failed && (flags & w->mask) && name)
                        w->failed = put_text("", name, "\n") < 0;
                },
                &walk);
        }
        return 0;
    }
    // A missing name, a missing hook and a name the hook does not know all end as null and get the
    // same message.
    std::uint32_t* flags = iface_name && setting_hooks.iface_flags ? setting_hooks.iface_flags(iface_name) : nullptr;
    if (!flags) {
        put_text("Interface \"", iface_name ? iface_name : "", "\" unknown\n");
        return 1;
    }
    if (argc == 2) {
        sock::con_puts(*flags & mask ? "On\n" : "Off\n");
        return 0;
    }
    switch (boolean_word(word)) {
    case 1: *flags |= mask; return 0;
    case 0: *flags &= ~mask; return 0;
    default: return print_valid_options() ? 0 : 1;
    }
}

// Returns the next option letter, '?' after printing an error, or -1 at the end. With options
// "ab:" and the words cmd -ab 5, the calls return a, then b with option_argument "5" and
// option_index 3, then -1.
int option_scan(int argc, char** argv, const char* options) {
    // The letter position belongs to one argument; a caller that moves
    // option_index (a new scan starts at 1) starts at that argument's first letter.
    static int letter = 1;
    static int letter_index = -1;
    static char** letter_argv = nullptr;
    if (letter_index != option_index || letter_argv != argv) letter = 1;

    auto error = [argv](const char* text, char c) {
        std::fputs(argv[0] ? argv[0] : "", stderr);
        std::fputs(text, stderr);
        std::fputc(c, stderr);
        std::fputc('\n', stderr);
    };
    auto next_argument = [&] {
        ++option_index;
        letter = 1;
    };
    // Needed after each step: if the saved index or array did not match, the next call would go
    // back to the first letter and report it again.
    auto remember = [&] {
        letter_index = option_index;
        letter_argv = argv;
    };

    if (!argv || !options || option_index < 1 || option_index >= argc || !argv[option_index]) return -1;
    const char* arg = argv[option_index];
    // The words may have changed since the last call; a position at or past the end of this one
    // starts over rather than reading beyond it.
    if (letter > 1 && std::strlen(arg) <= static_cast<std::size_t>(letter)) letter = 1;
    if (letter == 1) {
        // A plain word or a lone "-" ends the scan with option_index still on it, so the caller
        // finds its operands there. A "--" is stepped over first.
        if (arg[0] != '-' || arg[1] == '\0') return -1;
        if (std::strcmp(arg, "--") == 0) {
            next_argument();
            remember();
            return -1;
        }
    }
    char c = arg[letter];
    // A colon is a marker in options, not a letter, so it is refused. c cannot be the terminator
    // here, which strchr would have found at the end of options.
    const char* spec = c == ':' ? nullptr : std::strchr(options, c);
    if (!spec) {
        error(": illegal option -- ", c);
        if (arg[++letter] == '\0') next_argument();
        remember();
        return '?';
    }
    if (spec[1] == ':') {
        // The rest of the same word is the argument if there is any, as in -n5; otherwise the next
        // word is used and both are passed.
        if (arg[letter + 1] != '\0') {
            option_argument = const_cast<char*>(arg + letter + 1);
            next_argument();
        } else if (option_index + 1 >= argc || !argv[option_index + 1]) {
            error(": option requires an argument -- ", c);
            next_argument();
            remember();
            return '?';
        } else {
            option_argument = argv[option_index + 1];
            option_index += 2;
            letter = 1;
        }
    } else {
        option_argument = nullptr;
        if (arg[++letter] == '\0') next_argument();
    }
    remember();
    return c;
}

// Text starting with a digit is taken as the code itself, without a look at the table. An empty
// name matches the first row and gives 0.
int param_code(const char* name) {
    if (!name) return -1;
    if (*name >= '0' && *name <= '9') return static_cast<int>(decimal_value(name));
    std::size_t n = std::strlen(name);
    for (const ParamName* p = param_names; p->code != -1; ++p)
        if (prefix_equal(p->name, name, n)) return p->code;
    return -1;
}

const char* param_name(int code) {
    // The loop ends at code -1, so asking for -1 or an unlisted code gives null; callers must
    // check before printing.
    for (const ParamName* p = param_names; p->code != -1; ++p)
        if (p->code == code) return p->name;
    return nullptr;
}

} // namespace quoll::console
