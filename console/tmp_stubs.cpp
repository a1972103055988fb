// TEMPORARY stand-ins until the real pieces are merged. Deleted on merge.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "console/command.h"
#include "console/console.h"
#include "console/config.h"
#include "console/event_log.h"
#include "kernel/heap.h"
#include "kernel/packet_buffer.h"
#include "kernel/process.h"
#include "kernel/timer.h"
#include "platform/platform.h"
#include "socket/stream.h"

namespace quoll::kernel {
// Gives small in-memory versions of heap, packet buffer, option, command and settings functions.
// Memory comes from the C library, so blocks made here can be released with free. Packets are
// chains linked by next, and queues link whole packets by queue_next; the append functions signal
// the address of the head they changed. command_parse splits a line into words, finds a table row
// by prefix and calls its handler. Several functions do nothing or return a fixed value.
std::uint32_t memory_threshold = 16384;
std::uint16_t memory_waiters = 0;
// Zero bytes give null here, while heap_alloc_wait asks for one byte instead, so a request for
// nothing still yields a block.
void* heap_alloc(std::size_t n) { return n ? std::calloc(1, n) : nullptr; }
void* heap_alloc_wait(std::size_t n) { return std::calloc(1, n ? n : 1); }
void* heap_alloc_zeroed(std::size_t c, std::size_t s) { return std::calloc(c, s); }
void* heap_alloc_zeroed_wait(std::size_t c, std::size_t s) { return std::calloc(c, s); }
void heap_free(void* p) { std::free(p); }
char* string_copy(const char* s) { return strdup(s); }
std::uint32_t heap_available() { return 1000000; }
std::uint32_t heap_free_bytes() { return 1000000; }
void memory_pressure_hook_add(MemoryPressureHook) {}
// Does not return; it sleeps between rounds instead of spinning.
void gcollect_process(int, void*, void*) { for (;;) process_sleep(1000); }
int memory_command(int, char**, void*) { return 0; }

std::uint16_t Ibufsize = 2048;
// Header and data area share one allocation, so a single free releases both. A buffer of size 0
// has a null data pointer.
PacketBuffer* buffer_alloc(std::uint16_t size) {
    auto* b = static_cast<PacketBuffer*>(std::calloc(1, sizeof(PacketBuffer) + size));
    new (b) PacketBuffer();
    b->size = size;
    b->data = size ? b->area() : nullptr;
    return b;
}
PacketBuffer* buffer_alloc_wait(std::uint16_t size) { return buffer_alloc(size); }
// Returns the next buffer of the same packet, so a chain can be freed while it is walked. A caller
// that also needs queue_next must read it beforehand.
PacketBuffer* buffer_free(PacketBuffer* b) {
    if (!b) return nullptr;
    PacketBuffer* n = b->next;
    std::free(b);
    return n;
}
PacketBuffer* chain_free(PacketBuffer* b) {
    if (!b) return nullptr;
    // Read before the first buffer is freed, since the link to the next packet is kept there.
    PacketBuffer* q = b->queue_next;
    while (b) b = buffer_free(b);
    return q;
}
void queue_free(PacketQueue* q) { while (*q) *q = chain_free(*q); }
// Walks by the address of each link, so an empty chain and a filled one are extended by the same
// assignment.
void chain_append(PacketBuffer** head, PacketBuffer* b) {
    if (!head || !b) return;
    PacketBuffer** l = head;
    while (*l) l = &(*l)->next;
    *l = b;
    // Signalled after the link is made, so a woken waiter finds the new buffer.
    event_signal(head, 1);
}
// Adds b as a packet of its own through queue_next, where chain_append would make the last packet
// longer.
void queue_append(PacketQueue* q, PacketBuffer* b) {
    if (!q || !b) return;
    PacketBuffer** l = q;
    while (*l) l = &(*l)->queue_next;
    *l = b;
    event_signal(q, 1);
}
PacketBuffer* queue_take(PacketQueue* q) {
    PacketBuffer* b = *q;
    if (b) {
        *q = b->queue_next;
        // Cut off so that the packet handed out no longer leads into the rest of the queue.
        b->queue_next = nullptr;
    }
    return b;
}
// Takes one byte from the front, or returns -1 when nothing is left. Empty buffers at the head are
// freed on the way, and a buffer is freed as soon as its last byte is taken, so callers must not
// keep a pointer to the old head.
int chain_pull8(PacketBuffer** head) {
    while (*head && (*head)->count == 0) {
        PacketBuffer* qn = (*head)->queue_next;
        PacketBuffer* n = buffer_free(*head);
        *head = n ? n : qn;
    }
    if (!*head) return -1;
    int c = *(*head)->data++;
    if (--(*head)->count == 0) {
        PacketBuffer* qn = (*head)->queue_next;
        PacketBuffer* n = buffer_free(*head);
        *head = n ? n : qn;
    }
    return c;
}
std::uint16_t chain_length(const PacketBuffer* b) {
    unsigned n = 0;
    for (; b; b = b->next) n += b->count;
    return static_cast<std::uint16_t>(n);
}
std::uint16_t queue_count(const PacketBuffer* b) {
    unsigned n = 0;
    for (; b; b = b->queue_next) ++n;
    return static_cast<std::uint16_t>(n);
}
void chain_compact(PacketBuffer**) {}
PacketBuffer* buffer_from_data(const void* bytes, std::uint16_t n) {
    PacketBuffer* b = buffer_alloc(n);
    std::memcpy(b->data, bytes, n);
    b->count = n;
    return b;
}
// Stops at the first short write with -1, leaving earlier buffers in the file. The chain stays
// with the caller.
int chain_write_file(std::FILE* f, PacketBuffer* b) {
    for (; b; b = b->next)
        if (std::fwrite(b->data, 1, b->count, f) != b->count) return -1;
    return 0;
}
void interrupt_pool_refill() {}

} // namespace quoll::kernel

namespace quoll::platform {
bool heap_region_init(std::size_t) { return true; }
std::string host_path(const std::string& p) { return p; }
} // namespace quoll::platform

namespace quoll::console {
int option_index = 1;
char* option_argument = nullptr;
// Returns one option letter per call, and pos remembers the place inside a group. With options
// "ab:" and the words "-ab x", the first call returns a, and the second returns b with
// option_argument at "x" and option_index past it. Whenever option_index moves on, pos goes back
// to 1.
int option_scan(int argc, char** argv, const char* opts) {
    static int pos = 1;
    if (option_index >= argc) return -1;
    char* a = argv[option_index];
    // A word without a dash, or a lone dash, ends the options. This is tested only at the start of
    // a word.
    if (pos == 1 && (a[0] != '-' || !a[1])) return -1;
    char c = a[pos];
    const char* o = std::strchr(opts, c);
    if (!o) { ++option_index; pos = 1; return '?'; }
    if (o[1] == ':') {
        if (a[pos + 1]) option_argument = a + pos + 1;
        else option_argument = argv[++option_index];
        ++option_index; pos = 1;
        return c;
    }
    if (!a[++pos]) { ++option_index; pos = 1; }
    return c;
}
long decimal_value(const char* t) { return std::strtol(t, nullptr, 10); }
// Returns 1 when it only shows the value and 0 when it sets it. Words other than exactly "on"
// switch the setting off.
int setting_bool(std::uint16_t* v, const char* label, int argc, char** argv) {
    if (argc < 2) { sock::con_printf("%s: %s\n", label, *v ? "on" : "off"); return 1; }
    *v = (std::strcmp(argv[1], "on") == 0);
    return 0;
}
// Cuts up the line in place, so it must be writable, and the handler's argv points into it.
int command_parse(const CommandEntry* table, char* line, void* ctx) {
    line[std::strcspn(line, "\r\n")] = 0;
    char* argv[20];
    int argc = 0;
    for (char* t = std::strtok(line, " \t"); t && argc < 20; t = std::strtok(nullptr, " \t")) argv[argc++] = t;
    if (argc && argv[0][0] == '#') return 0;
    static char empty[1] = "";
    // An empty line becomes a command of length zero, and comparing zero characters matches the
    // first row of the table.
    if (!argc) argv[argc++] = empty;
    // While the keyboard is locked, the line is compared with the password and is not run as a
    // command, even when it unlocks.
    if (keyboard_locked && caller_is_console()) {
        if (keyboard_password && std::strcmp(argv[0], keyboard_password) == 0) keyboard_locked = 0;
        else sock::con_puts("\nKeyboard remains locked\n");
        return 0;
    }
    // Only the typed length is compared, so abbreviations work and the first row that fits wins;
    // table order decides between names with a common start.
    std::size_t n = std::strlen(argv[0]);
    const CommandEntry* row = table;
    for (; row->name; ++row)
        if (strncasecmp(row->name, argv[0], n) == 0) break;
    // The end row has no name, and its usage text serves as the message for an unknown command.
    if (!row->name) { sock::con_printf("%s\n", row->usage); return -1; }
    if (argc < row->min_args) { sock::con_printf("Usage: %s\n", row->usage); return -1; }
    return row->handler(argc, argv, ctx);
}

static std::string paths[PATH_SETTING_COUNT];
std::string root_directory;
bool config_file_used = false;
void config_reset_defaults() {
    paths[STARTUP] = "/autoexec.vex"; paths[ONEXIT] = "/onexit.vex"; paths[LOGSDIR] = "/logs";
    paths[MAILSPOOL] = "/spool/mail";
}
const char* path_setting(PathSetting w) { return paths[w].c_str(); }
void config_read_file(const char*) {}
void config_set(const char*, const char*) {}
// Puts the root in front of the current values, so "/logs" under "/tmp/q" becomes "/tmp/q/logs". A
// second call without a reset in between would add to the prefixed paths.
void config_set_root(const char* d) { root_directory = d; for (auto& p : paths) if (!p.empty()) p = root_directory + p; }
std::FILE* file_open_guarded(const char* path, const char* mode) { return std::fopen(path, mode); }
void config_create_directories() { ::mkdir(paths[LOGSDIR].c_str(), 0777); }
std::uint16_t disk_logging = 1;
int log_event(int, const char*, ...) { return 0; }
int log_command(int, char**, void*) { return 0; }
int tail_command(int, char**, void*) { return 0; }
int taillog_command(int, char**, void*) { return 0; }
} // namespace quoll::console
namespace quoll::kernel {
std::uint32_t heap_live_blocks() { return 0; }
std::uint32_t buffers_live() { return 0; }
}
