// The host layer: everything QUOLL needs from Linux goes through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct stat;

namespace quoll::platform {

__extension__ typedef unsigned __int128 uint128;

// ---- Process contexts ------------------------------------------------------
// Each process runs on its own host stack with a guard page below it.
// A specified size of N 16-bit words becomes N x 32 bytes (at least 16 KiB).

struct Context {
    void* fctx = nullptr;            // saved machine state (stack position, resume point)
    unsigned char* map_base = nullptr; // mapping incl. guard page; null for the main stack
    std::size_t map_size = 0;
    unsigned char* stack_bottom = nullptr; // lowest usable address
    std::size_t stack_size = 0;      // usable bytes
    unsigned char* host_bottom = nullptr; // whole host stack, for the sanitizer
    std::size_t host_size = 0;
    void* asan_fake_stack = nullptr;
    void (*entry)(void*) = nullptr;
    void* entry_arg = nullptr;
};

constexpr std::uint16_t STACK_MARKER = 0x55AA;

std::size_t stack_bytes_for_words(unsigned words);
// Allocates the stack, fills it with the stack marker and prepares the first
// switch to enter entry(arg). Returns false when no stack can be had.
bool context_create(Context& c, unsigned stack_words, void (*entry)(void*), void* arg);
// Adopts the running program's stack: a window below the current position is
// filled with the stack marker and reported as the stack.
void context_adopt_main(Context& c, std::size_t window_bytes);
// Saves the running context in from and resumes to.
void context_switch(Context& from, Context& to);
// Frees the stack of a context that is not running.
void context_destroy(Context& c);
// Highest use in bytes, from the marker words left at the bottom.
std::size_t context_stack_used(const Context& c);
// The stack position saved at the last switch (0 for none).
std::uintptr_t context_saved_sp(const Context& c);
// The part of a waiting context's host stack in use: from where it stopped
// to the top (0 bytes when nothing is saved).
void context_stack_in_use(const Context& c, unsigned char*& from, std::size_t& bytes);

// ---- Clock -------------------------------------------------------------------
// One tick is 65536 x 11 / 13125 ms (about 54.925 ms), from CLOCK_MONOTONIC.
constexpr std::uint32_t TICKS_PER_DAY = 1573040;
std::uint64_t monotonic_ns();
// Whole ticks since start-up, from the same clock.
std::uint64_t monotonic_ticks();
// The emulated BIOS tick counter: ticks since the emulated midnight, wrapping
// at TICKS_PER_DAY.
std::uint32_t bios_tick_count();
// Position within the current tick as the PC's interval timer reads it
// (counting down from 65536; 65536 - elapsed fraction, low 16 bits).
std::uint16_t interval_timer_position();
// Nanoseconds until the next tick boundary.
std::uint64_t ns_to_next_tick();
// Calendar time: host time plus QUOLL's own offset (0 at start).
std::int64_t calendar_time();
// The same in microseconds.
std::int64_t calendar_time_us();
void calendar_offset_adjust(std::int64_t seconds);

// ---- Interrupt sources and the idle wait --------------------------------------
using PollHandler = void (*)(void* arg);
// Registers a host descriptor whose readiness runs handler at a poll point.
bool poll_add_fd(int fd, PollHandler handler, void* arg);
void poll_enable_fd(int fd, bool enabled);
void poll_remove_fd(int fd);
// Runs a registered descriptor's handler at the next poll point as if it
// were ready (once), and makes that poll point not block.
void poll_wake_fd(int fd);
// Called after the handlers of a poll that read input which may have come
// after the wait returned (one at a time): for a source whose news must
// come before that input. Returns the handler it replaces.
struct PollAfter {
    PollHandler handler = nullptr;
    void* arg = nullptr;
};
PollAfter poll_after_input(PollHandler handler, void* arg);
// Said by a handler that read more than what made its descriptor ready (a
// second frame of a drain, say): that input may have come after the wait.
void poll_input_came_late();
// Waits at most timeout_ns (0: do not block) for a registered descriptor and
// runs the handlers of those that are ready. Returns the number run.
int poll_run(std::uint64_t timeout_ns);
// True once a tick has passed since the last clear (the clock is read; the
// watchdog's interval-timer signal sets it too); cheap to test at switches.
bool tick_signalled();
void tick_signal_clear();
// For tests: marks a tick as signalled, so the next switch polls.
void tick_signal_for_test();

// ---- Signals, restart, shutdown ------------------------------------------------
void signals_install(int argc, char** argv);
// True once SIGTERM, SIGINT or SIGHUP asked for the orderly shutdown.
bool shutdown_requested();
// Watchdog countdown kept by the interval-timer signal handler.
void watchdog_configure(bool enabled, std::uint16_t reload);
void watchdog_reload();
// Counts one tick down as the signal handler does (tests drive it); returns
// true when the watchdog would restart.
bool watchdog_tick_for_test();
void watchdog_set_restart_action_for_test(void (*action)());
// Re-executes the program with its original arguments (async-signal-safe).
[[noreturn]] void restart_program();

// ---- Console ---------------------------------------------------------------------
enum class ConsoleMode { plain, tty };
ConsoleMode console_mode();
// Puts the terminal into raw mode in tty mode; restore undoes it.
void console_setup();
void console_restore();
// Reads up to max key bytes without blocking: the count, 0 when none is
// waiting, -1 at the end of input. Extended keys arrive as 0 and a scan code.
// ready: the poll has just found the input ready, so it need not be asked.
int console_read_keys(std::uint8_t* buf, int max, bool ready = false);
// True when console input may be read now without blocking; plain input from a
// regular file is always ready.
bool console_input_always_ready();
bool console_input_ended();
int console_input_fd();
void console_write(const void* data, std::size_t n);
void console_flush();
// Writes outside any session: onto the screen in tty mode, to standard
// error in plain mode.
void console_error_write(const char* text, std::size_t n);
// The console handed to a child program and taken back: while it runs the
// terminal has its own modes and its main screen, nothing is drawn (the
// screen's buffer still fills) and plain output is held; taken back, the
// terminal is raw again and the screen drawn anew.
void console_hand_over();
void console_take_back();
bool console_handed_over();
int console_rows();
int console_columns();

// ---- Child programs ------------------------------------------------------------------
// Starts argv[0], found on PATH (no shell), with argv as its arguments, in
// the host folder given, on the console's standard input, output and error,
// with every signal at its default. When the console is the terminal that
// QUOLL runs in the foreground of, the child gets a process group of its own
// that the terminal's keys and signals go to until child_ended has seen it
// end. Returns its process id, or -1 with errno.
int child_start(const std::vector<std::string>& argv, const std::string& folder);
// True once the child has ended, with status its exit code (128 + the
// signal that ended it); block waits for it. A child stopped by a key or a
// signal is continued: there is no job control to take it over.
bool child_ended(int pid, bool block, int& status);
// A descriptor that becomes readable when the child ends, -1 when the host
// has none (then child_ended is asked from time to time); closed by the
// child_ended that sees the end.
int child_exit_descriptor(int pid);
// At shutdown: a child that still has the terminal is hung up and the
// terminal taken back.
void child_hang_up();

// ---- Host memory for the heap ----------------------------------------------------
bool heap_region_init(std::size_t bytes);
unsigned char* heap_region_base();
std::size_t heap_region_size();
std::size_t heap_region_used();
// Grows the used part at its end; returns the start of the new memory or null.
void* heap_region_grow(std::size_t n);
// Gives n bytes back from the end.
void heap_region_shrink(std::size_t n);
// Bytes the host can still give ("coreleft").
std::size_t heap_region_left();

// ---- Environment ------------------------------------------------------------------
struct PacketDriverSpec {
    int vector = 0;
    std::string backend; // "tap" or "unix"
    std::string name;    // tap name or socket path
    std::string mac;     // optional "xx:xx:xx:xx:xx:xx"
    bool offload = false; // a tap asks the host for offload (VEXOFFLOAD)
};
struct Environment {
    std::vector<PacketDriverSpec> packet_drivers;
    std::size_t heap_kib = 16384;
    std::string drives[26];
    ConsoleMode console = ConsoleMode::plain;
    std::size_t ems_kib = 2048; // expanded memory; 0: no EMS driver
    std::size_t xms_kib = 4096; // extended memory; 0: no XMS driver
    bool offload = true;
};
// Reads VEXPKTDRV, VEXHEAP, VEXDRIVES, VEXCONSOLE, VEXEMS, VEXXMS and
// VEXOFFLOAD; on a bad value writes one line to error and returns false.
bool environment_read(Environment& env, std::string& error);
const Environment& environment();

// ---- Files --------------------------------------------------------------------------
// Maps a DOS path ("C:\dir/file", "/dir\file") onto a host path.
std::string host_path(const std::string& dos_path);
// Opens a host file close-on-exec; refuses anything but a regular file or a
// directory (errno EINVAL). status, when given, gets the opened file's status.
std::FILE* file_open(const std::string& host, const char* mode, struct stat* status = nullptr);
// The same as a host descriptor (-1 and errno on failure); status, when
// given, gets the opened file's status.
int file_open_descriptor(const std::string& host, const char* mode, struct stat* status = nullptr);
// A stream over a descriptor opened with mode, buffered as file_open's are;
// the descriptor is closed when this fails.
std::FILE* file_stream(int fd, const char* mode);
// A small regular file of the size given, read whole in one call; null
// when it cannot be read or has grown. The descriptor stays open.
std::shared_ptr<const std::string> file_read_small(int fd, std::size_t size);
// A temporary file for reading and writing in $TMP (else /tmp), made with
// mkstemp and unlinked at once, so it has no name and goes with its close.
std::FILE* temp_file_create();
// A stream that reads the bytes given (fileno() of it is -1).
std::FILE* memory_stream(std::shared_ptr<const std::string> bytes);

// Appends to a file opened for appending (device and inode tell it), kept
// for a moment and written together with the others: logs take a line or
// two for each request. They are written when the program is about to wait
// (at most once a millisecond: it then waits no longer than that), once
// 32 KiB wait or the oldest waited 10 ms, before console output, before a
// file is opened here, and by file_appends_flush(). A write that fails
// later loses its lines, as a failed append would.
void file_append_later(int fd, std::uint64_t device, std::uint64_t inode, std::string_view text);
// Writes every waiting append now (before a file is closed or renamed, at exit).
void file_appends_flush();
// Appends n bytes of whole records (ends: the offset after each, ascending)
// to a file opened for appending, in one write where the host allows. A
// write cut short (a full disk) is cut back to the last record that got
// there whole, so no record is left in part. Returns the bytes that stay.
std::size_t file_append_records(std::FILE* file, const std::uint8_t* data, std::size_t n,
                                std::span<const std::size_t> ends);
// Writes the waiting appends when they are due (see above); returns how long
// a program about to wait may wait before they are, 0 when it need not care.
std::uint64_t file_appends_due(bool waiting);

// ---- Drives ----------------------------------------------------------------------------
// The drive (1 = A ... 26 = Z) whose VEXDRIVES folder holds a host path
// most closely (among equals C, then the lowest letter); 0 for none.
int drive_holding(const std::string& host);
// The host's current drive: the one that holds the working directory.
int current_drive();
// The current directory of a drive: for the current drive the working
// directory below its folder, for any other its root; '/' separators and
// no leading '/' ("" for the root).
bool drive_directory(int drive, std::string& out);
// How many names the working directory lies below the root of its drive:
// how far a relative name may lead up with "..".
std::size_t working_directory_depth();
// True when a DOS path names a file or a folder on the host.
bool path_exists(const std::string& dos_path);
// True when the folder of a drive named by VEXDRIVES is not there.
bool drive_folder_missing(int drive);

// ---- Critical errors ------------------------------------------------------------------
// A disk error the host raises: a code of the DOS table (0 write protect,
// 2 not ready, 10 write fault, 11 read fault) and the drive (1 = A); the
// console installs the handler that reports it.
using CriticalErrorHandler = void (*)(int code, int drive);
void critical_error_install(CriticalErrorHandler handler);
// The code an errno raised by a file call on a host path stands for, or -1
// when it is no critical error (a full disk is none).
int critical_error_code(int error, const std::string& host, bool writing);
// After a failing file call: raises the critical error that errno stands
// for, if any, once; errno is left as it was. The descriptor form finds the
// file's path from the descriptor.
void critical_error_check(const std::string& host, bool writing);
void critical_error_check(int fd, bool writing);
// Opens a host file as open(2) does, raising the critical error of a failure.
int host_open(const std::string& host, int flags, unsigned mode = 0644);

// ---- Local file operations (the console's) -------------------------------------------
// Each returns 0, or -1 with errno.
int file_delete(const std::string& dos_path);
int directory_make(const std::string& dos_path);
int directory_remove(const std::string& dos_path);
// Renames a file or folder, never over an existing name (EEXIST).
int file_rename_new(const std::string& from_dos, const std::string& to_dos);

// One entry of the host's table of open files: a regular file open in a
// process, the handles of that process at one place in it counted together.
struct OpenFile {
    int pid = 0;
    std::string name;      // host path
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    long long length = 0;
    long long position = 0;
    int access = 0;        // 0 read, 1 write, 2 both
    int handles = 0;
    bool network = false;  // on NFS, CIFS or FUSE
    std::string program;   // the owner's program name; empty when not known
    bool shell = false;    // the owner is the shell that began this session
};
// Reads the table from the process file system at proc, in process order;
// false when it cannot be read.
bool open_files(std::vector<OpenFile>& out, const std::string& proc = "/proc");

// ---- Randomness and file status ------------------------------------------------------
// Fills the buffer from the host's random source; false when it cannot.
bool random_fill(void* buffer, std::size_t n);
// Modification time (calendar seconds) of an open file; -1 when it cannot be read.
std::int64_t file_modified_time(std::FILE* file);
// Renames a file over another in one step (DOS paths); 0 or -1 with errno.
int file_replace(const std::string& from_dos, const std::string& to_dos);

// What tells one state of a regular file from another: which file it is,
// its size, and its last change and modification (nanoseconds, host clock).
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = -1;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileStamp&) const = default;
};
// Of an open file, or of a file by its DOS path; false unless it is a
// regular file whose status can be read.
bool file_stamp(std::FILE* file, FileStamp& out);
bool file_stamp(const std::string& dos_path, FileStamp& out);
// Whether the file has been left alone for the milliseconds given (host
// clock), or two seconds when its times are whole seconds: file times tick
// coarsely, so a file changed more recently may change again without its
// stamp changing.
bool file_stamp_settled(const FileStamp& stamp, std::uint32_t ms);
// The modification time of a stamp in calendar seconds, as file_modified_time.
std::int64_t file_stamp_time(const FileStamp& stamp);

// ---- Change notices -----------------------------------------------------------------
// The host tells of changes to watched files: a count that moves with every
// notice lets what was read from a file be trusted, without asking the host
// again, while the count stays where it was when the file was read. Notices
// are taken whenever input is polled, so a change made before a client asked
// is counted before the question is served.
enum : unsigned {
    WATCH_CONTENT = 1, // writes to the file count too (not only a removal, a rename or a new name)
    WATCH_CLOSE = 2,   // a writer's close counts too (not a write through a descriptor kept open)
};
// Watches the file (or folder) named by a host path, and every folder on
// the way to it for names that come, go or move. To be called before the
// file is read; false when the host cannot watch it (nothing read may then
// be trusted past this moment).
bool file_watch(const std::string& host, unsigned what = 0);
// The number of notices so far, moved once a second as well: a change the
// host never tells of is taken within a second, as without notices.
std::uint64_t file_changes();
// A file looked at: what was read of it stands while the host watches it
// and has told of no change since the mark was taken.
struct FileMark {
    bool watched = false;
    std::uint64_t changes = 0;
    bool holds() const { return watched && changes == file_changes(); }
};
// Watches the file as file_watch does and marks the moment; to be taken
// before the file is looked at.
FileMark file_mark(const std::string& host, unsigned what = 0);
// For QUOLL's own removals and renames, which a process may follow with a
// use of what it kept before any poll: counted as a notice at once.
void file_change_made();

} // namespace quoll::platform
