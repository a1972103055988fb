// Stream I/O on sockets: buffered output with end-of-line conversion,
// character and line input, formatted output and whole-file transfer.
#include "socket/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "console/event_log.h"
#include "kernel/heap.h"
#include "kernel/packet_buffer.h"
#include "kernel/process.h"
#include "kernel/timer.h"
#include "platform/platform.h"
#include "socket/socket.h"

namespace quoll::sock {

using kernel::PacketBuffer;

namespace {

// FLUSH_LEVEL comes to 503. sock_putc sends the buffer once that many bytes are in it, so a long
// run without the flush character still goes out in pieces below OUTPUT_SIZE.
constexpr std::uint16_t OUTPUT_SIZE = 512;
constexpr std::uint16_t FLUSH_LEVEL = OUTPUT_SIZE - 9;

int fail(int code) {
    errno = code;
    return -1;
}

// The buffer is made on first use, and the allocation may wait. Its count is set to 0 because the
// writers append at data + count and treat count as the bytes filled so far.
PacketBuffer* output_buffer(Socket* sock) {
    if (!sock->output) {
        sock->output = kernel::buffer_alloc_wait(OUTPUT_SIZE);
        sock->output->count = 0;
    }
    return sock->output;
}

// Both give -1 outside a process, where there is no console socket to name.
int current_output() { return kernel::current_process ? kernel::current_process->output : -1; }
int current_input() { return kernel::current_process ? kernel::current_process->input : -1; }

// Formatted output beyond the 256-byte area lives on the heap while it is
// sent, which may wait; if its process is killed meanwhile the area is freed
// with the process's sockets.
struct FormatArea {
    // Links all areas in use, so that one can be found by its owner when usvprintf does not get to
    // release it.
    FormatArea* next;
    kernel::Process* owner;
    char text[1];
};
FormatArea* format_areas = nullptr;

// The area is linked only after the allocation has returned, as that may wait. The current process
// is recorded as owner, which is what format_areas_free matches on.
FormatArea* format_area_take(std::size_t n) {
    auto* a = static_cast<FormatArea*>(kernel::heap_alloc_wait(sizeof(FormatArea) + n));
    a->next = format_areas;
    a->owner = kernel::current_process;
    format_areas = a;
    return a;
}

// Unlinks the area before freeing it, so the list does not point into freed memory. An area that
// is not in the list is left alone.
void format_area_release(FormatArea* area) {
    for (FormatArea** link = &format_areas; *link; link = &(*link)->next) {
        if (*link == area) {
            *link = area->next;
            kernel::heap_free(area);
            return;
        }
    }
}

// A file block is read into buffers of at most this size: one buffer beyond
// what the heap grows by at once (32767 bytes) only comes from merged free
// memory, and waiting for that may never end.
constexpr std::uint16_t FILE_PIECE = 16384;

} // namespace

PacketBuffer* file_read_chain(std::FILE* file, std::uint32_t n) {
    PacketBuffer* head = nullptr;
    PacketBuffer** link = &head;
    for (std::uint32_t got = 0; got < n;) {
        const auto want = static_cast<std::uint16_t>(std::min<std::uint32_t>(n - got, FILE_PIECE));
        PacketBuffer* b = kernel::buffer_alloc_wait(want);
        std::size_t r = std::fread(b->data, 1, want, file);
        if (r < want) platform::critical_error_check(file, false);
        if (r == 0) {
            kernel::buffer_free(b);
            break;
        }
        b->count = static_cast<std::uint16_t>(r);
        *link = b;
        link = &b->next;
        got += static_cast<std::uint32_t>(r);
        if (r < want) break;
    }
    return head;
}

namespace {

// Progress counts in steps of 1000 bytes. Going from 900 to 3100 with progress 3 prints three
// marks, for 1000, 2000 and 3000. With progress 4 the line is rewritten in place only when the
// thousands change; the carriage return takes the next text back to its start.
void show_progress(int s, int progress, long total, long before, bool sending) {
    if (progress == 3) {
        for (long k = before / 1000 + 1; k <= total / 1000; ++k) sock_putc(s, '#');
    } else if (progress == 4 && total / 1000 != before / 1000) {
        sock_printf(s, sending ? "Bytes sent : %ld\r" : "Bytes recv : %ld\r", total);
    }
}

} // namespace

int sock_flush(int s) {
    Socket* sock = socket_lookup(s);
    if (!sock) return fail(ERR_BAD_SOCKET);
    if (!sock->output || sock->output->count == 0) return 0;
    PacketBuffer* b = sock->output;
    // The buffer is detached before the send, which may wait. Output written meanwhile starts a
    // new buffer instead of changing the one being sent.
    sock->output = nullptr;
    return sock_send_chain(s, b, 0, nullptr, 0);
}

// Returns the byte as 0 to 255, so a byte of 0xFF is not mistaken for the -1 of a failure.
int sock_putc(int s, int c) {
    Socket* sock = socket_lookup(s);
    if (!sock) return fail(ERR_BAD_SOCKET);
    // A flush may wait, and by then the number may belong to a new socket. The serial tells the
    // two apart.
    const std::uint32_t serial = sock->serial;
    c &= 0xFF;
    // Text mode without an eol sequence leaves "\n" as it is.
    bool eol = c == '\n' && sock->mode == 1 && sock->eol[0];
    std::uint16_t n = eol ? static_cast<std::uint16_t>(std::strlen(sock->eol)) : 1;
    // An end-of-line pair must fit whole: with 511 bytes held it would end at 513, past the 512 of
    // the buffer, so what is held goes out first.
    if (sock->output && sock->output->count + n > OUTPUT_SIZE) {
        if (sock_flush(s) < 0) return -1;
        if (!(sock = socket_same(s, serial))) return fail(ERR_BAD_SOCKET);
    }
    PacketBuffer* b = output_buffer(sock);
    if (eol) {
        std::memcpy(b->data + b->count, sock->eol, n);
    } else {
        b->data[b->count] = static_cast<std::uint8_t>(c);
    }
    b->count = static_cast<std::uint16_t>(b->count + n);
    // The comparison uses the byte as given, before conversion. A flush character of 10 therefore
    // still works when "\n" has been stored as a pair, and the pair is already in the buffer when
    // it is sent.
    if ((sock->flush_char != -1 && c == sock->flush_char) || b->count >= FLUSH_LEVEL) {
        if (sock_flush(s) < 0) return -1;
    }
    return c;
}

// Returns 0 on success, not a count. Bytes are copied in runs up to the next newline or the end of
// the room, and a flush character causes one flush at the end of the call, not one for each line.
int sock_write(int s, const void* data, std::size_t n) {
    Socket* sock = socket_lookup(s);
    if (!sock) return fail(ERR_BAD_SOCKET);
    const std::uint32_t serial = sock->serial;
    const auto* p = static_cast<const std::uint8_t*>(data);
    const bool text = sock->mode == 1 && sock->eol[0];
    const std::uint16_t eol_length = text ? static_cast<std::uint16_t>(std::strlen(sock->eol)) : 0;
    // In text mode room for one end-of-line sequence is kept free. With a two-byte sequence the
    // limit is 510: after 510 plain bytes a newline still fits and ends exactly at 512.
    const std::uint16_t limit = text ? static_cast<std::uint16_t>(OUTPUT_SIZE - eol_length) : OUTPUT_SIZE;
    bool saw_flush = false;
    while (n > 0) {
        if (!(sock = socket_same(s, serial))) return fail(ERR_BAD_SOCKET);
        PacketBuffer* b = output_buffer(sock);
        // A buffer already filled past the limit gives no room rather than a negative difference
        // turned into a huge size. Nothing is copied then, the flush below empties it, and the
        // next round goes on with a new buffer.
        std::size_t room = b->count < limit ? limit - b->count : 0;
        std::size_t piece = 0;
        while (piece < n && piece < room && !(text && p[piece] == '\n')) {
            if (sock->flush_char != -1 && p[piece] == sock->flush_char) saw_flush = true;
            ++piece;
        }
        std::memcpy(b->data + b->count, p, piece);
        b->count = static_cast<std::uint16_t>(b->count + piece);
        p += piece;
        n -= piece;
        if (n > 0 && text && *p == '\n' && b->count <= limit) {
            // The whole end-of-line pair goes in one buffer, never split.
            std::memcpy(b->data + b->count, sock->eol, eol_length);
            b->count = static_cast<std::uint16_t>(b->count + eol_length);
            // The copying loop stops before a newline in text mode, so a flush character of "\n"
            // has to be noticed here.
            if (sock->flush_char == '\n') saw_flush = true;
            ++p;
            --n;
        }
        if (b->count >= limit) {
            if (sock_flush(s) < 0) return -1;
        }
    }
    if (saw_flush && sock_flush(s) < 0) return -1;
    return 0;
}

int sock_puts(int s, const char* string) { return sock_write(s, string, std::strlen(string)); }

int sock_write_nowait(int s, const void* data, std::size_t n) {
    Socket* sock = socket_lookup(s);
    if (!sock) return fail(ERR_BAD_SOCKET);
    const auto* p = static_cast<const std::uint8_t*>(data);
    const bool text = sock->mode == 1 && sock->eol[0];
    const std::size_t eol_length = text ? std::strlen(sock->eol) : 1;
    // Pieces of at most this size, each taken from the heap without waiting.
    constexpr std::size_t PIECE = 16384;
    std::size_t left = n;
    if (text) left += static_cast<std::size_t>(std::count(p, p + n, '\n')) * (eol_length - 1);
    PacketBuffer* head = nullptr;
    PacketBuffer** link = &head;
    std::size_t i = 0;
    while (i < n) {
        PacketBuffer* b = kernel::buffer_alloc(static_cast<std::uint16_t>(std::min(left, PIECE)));
        if (!b) {
            kernel::chain_free(head);
            return fail(ERR_NO_MEMORY);
        }
        std::size_t used = 0;
        for (; i < n; ++i) {
            const bool eol = text && p[i] == '\n';
            if (used + (eol ? eol_length : 1) > b->size) break;
            if (eol) {
                std::memcpy(b->data + used, sock->eol, eol_length);
                used += eol_length;
            } else {
                b->data[used++] = p[i];
            }
        }
        b->count = static_cast<std::uint16_t>(used);
        left -= used;
        *link = b;
        link = &b->next;
    }
    if (!head) return 0;
    return sock_send_nowait(s, head) < 0 ? -1 : 0;
}

// Returns the number of characters formatted, before any end-of-line conversion, or -1. A format
// without a percent sign is sent as it stands and needs no area.
int usvprintf(int s, const char* format, va_list args) {
    if (!socket_lookup(s)) return fail(ERR_BAD_SOCKET);
    if (!std::strchr(format, '%')) {
        if (sock_puts(s, format) < 0) return -1;
        return static_cast<int>(std::strlen(format));
    }
    char area[256];
    va_list copy;
    // The first formatting uses up args, so a second pass for long output needs its own copy. Each
    // way out after this ends the copy.
    va_copy(copy, args);
    int n = std::vsnprintf(area, sizeof area, format, args);
    if (n < 0) {
        va_end(copy);
        return -1;
    }
    // vsnprintf reports the full length even when it cuts the text short. 255 characters fit with
    // their terminating NUL; 256 do not.
    if (n < static_cast<int>(sizeof area)) {
        va_end(copy);
        return sock_puts(s, area) < 0 ? -1 : n;
    }
    // Longer output is formatted whole and sent, and the event is logged;
    // it never stops the system.
    FormatArea* big = format_area_take(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(big->text, static_cast<std::size_t>(n) + 1, format, copy);
    va_end(copy);
    console::log_event(s, "usvprintf() formatted %d characters, more than its %d-byte area", n,
                       static_cast<int>(sizeof area));
    int r = sock_puts(s, big->text);
    format_area_release(big);
    return r < 0 ? -1 : n;
}

int sock_printf(int s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = usvprintf(s, format, args);
    va_end(args);
    return r;
}

// Buffered output is sent before the mode changes, and the socket is looked up again because that
// may wait. A mode other than 0 or 1 changes nothing, so such a call just flushes and reports the
// current mode.
int sock_set_mode(int s, int mode) {
    Socket* sock = socket_lookup(s);
    if (!sock) return fail(ERR_BAD_SOCKET);
    sock_flush(s);
    if (!(sock = socket_lookup(s))) return fail(ERR_BAD_SOCKET);
    int previous = sock->mode;
    if (mode == 0 || mode == 1) sock->mode = static_cast<std::uint16_t>(mode);
    return previous;
}

int sock_set_eol(int s, const char* sequence) {
    Socket* sock = socket_lookup(s);
    if (!sock) return fail(ERR_BAD_SOCKET);
    // Clearing all three bytes keeps a NUL after the two that may be copied, which the strlen
    // calls of the writers rely on. A null sequence leaves it empty, and text mode then converts
    // nothing.
    std::memset(sock->eol, 0, sizeof sock->eol);
    if (sequence) std::strncpy(sock->eol, sequence, 2);
    return 0;
}

// A value of -1 turns flushing by character off. The previous setting is returned so that a caller
// such as send_file can put it back.
int sock_set_flush_char(int s, int c) {
    Socket* sock = socket_lookup(s);
    if (!sock) return fail(ERR_BAD_SOCKET);
    int previous = sock->flush_char;
    sock->flush_char = static_cast<std::int16_t>(c);
    return previous;
}

int sock_get_byte(int s) {
    Socket* sock = socket_lookup(s);
    if (!sock) return fail(ERR_BAD_SOCKET);
    const std::uint32_t serial = sock->serial;
    for (;;) {
        if (sock->input) {
            // Empty buffers are released as they are passed.
            int c = kernel::chain_pull8(&sock->input);
            if (c >= 0) return c;
        }
        PacketBuffer* got = nullptr;
        int r = sock_recv_chain(s, &got, 0, nullptr, nullptr);
        if (r <= 0) {
            kernel::chain_free(got);
            // The end of the data, told from a failure: a wait on the way
            // may have left any host code in errno.
            if (r == 0) errno = 0;
            return -1;
        }
        if (!(sock = socket_same(s, serial))) {
            kernel::chain_free(got);
            return fail(ERR_BAD_SOCKET);
        }
        kernel::chain_free(sock->input);
        sock->input = got;
    }
}

// Turns the end-of-line pair into one "\n" in text mode. With CR LF as the pair, "a", CR, LF, "b"
// reads as "a", "\n", "b", while CR followed by "x" reads as "\n", "x".
int sock_get_char(int s) {
    int c = sock_get_byte(s);
    Socket* sock = socket_lookup(s);
    if (c < 0 || !sock || sock->mode != 1 || !sock->eol[0]) return c;
    if (c != static_cast<unsigned char>(sock->eol[0])) return c;
    // Only the second byte of the pair, or a NUL, is dropped after a CR;
    // any other byte is data. A byte not yet received is not waited for:
    // it is checked when it comes.
    if (sock->eol[1] && eol_rest_drop(sock, &sock->input) < 0) sock->after_cr = true;
    return '\n';
}

// Returns the characters stored, newline included, or -1 if the input ends first; what came before
// is still in the buffer, terminated. With size 5 and "abcdef\n" the first call stores "abcd" and
// returns 4, and the next stores "ef\n" and returns 3. A null buffer reads and drops the line but
// still counts it.
int sock_get_line(int s, char* buffer, int size) {
    int stored = 0;
    int result = 0;
    for (;;) {
        if (buffer && stored >= size - 1) break;
        // The plain bytes at the front of what has come are taken together;
        // a line end (or the first byte of the text end-of-line pair) and
        // anything still to come go the way of sock_get_char.
        if (Socket* sock = buffer ? socket_lookup(s) : nullptr;
            sock && sock->input && sock->input->count > 0 && !sock->after_cr) {
            // The run has to stop at the first byte of the pair as well as at "\n", since only
            // sock_get_char converts the pair.
            const bool text = sock->mode == 1 && sock->eol[0];
            const char pair_start = text ? sock->eol[0] : '\n';
            const auto* at = sock->input->data;
            // One byte is kept for the terminating NUL. The difference is above zero here because
            // the check at the top of the loop has already ended a full line.
            const std::size_t limit = std::min<std::size_t>(sock->input->count, static_cast<std::size_t>(size - 1 - stored));
            std::size_t run = 0;
            while (run < limit && at[run] != '\n' && at[run] != static_cast<unsigned char>(pair_start)) ++run;
            if (run > 0) {
                kernel::chain_pull(&sock->input, buffer + stored, static_cast<std::uint16_t>(run));
                stored += static_cast<int>(run);
                continue;
            }
        }
        int c = sock_get_char(s);
        if (c < 0) {
            result = -1;
            break;
        }
        if (buffer) buffer[stored] = static_cast<char>(c);
        ++stored;
        if (c == '\n') break;
    }
    if (buffer && size > 0) buffer[stored < size ? stored : size - 1] = 0;
    return result < 0 ? -1 : stored;
}

int wait_for_key(const char* prompt, int discard) {
    int in = current_input();
    int out = current_output();
    // Input that came before the prompt is dropped: the partly read chain if there is one,
    // otherwise one received chain. The receive is tried only when something is queued.
    if (discard && sock_queued(in, 0) > 0) {
        Socket* sock = socket_lookup(in);
        if (sock && sock->input) {
            kernel::chain_free(sock->input);
            sock->input = nullptr;
            sock->after_cr = false;
        } else {
            PacketBuffer* junk = nullptr;
            sock_recv_chain(in, &junk, 0, nullptr, nullptr);
            kernel::chain_free(junk);
        }
    }
    if (!prompt) prompt = "Hit enter to continue";
    sock_puts(out, prompt);
    // The default prompt has no newline to flush it, so it must be sent before the wait for a key.
    sock_flush(out);
    int c = sock_get_char(in);
    std::size_t n = std::strlen(prompt);
    // A backspace only moves the cursor. The prompt is wiped by going back over it, writing
    // blanks, and going back again.
    for (std::size_t i = 0; i < n; ++i) sock_putc(out, '\b');
    for (std::size_t i = 0; i < n; ++i) sock_putc(out, ' ');
    for (std::size_t i = 0; i < n; ++i) sock_putc(out, '\b');
    sock_flush(out);
    return c;
}

int con_putc(int c) { return sock_putc(current_output(), c); }
int con_puts(const char* string) { return sock_puts(current_output(), string); }
int con_flush() { return sock_flush(current_output()); }

int con_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = usvprintf(current_output(), format, args);
    va_end(args);
    return r;
}

long send_file(std::FILE* file, int s, int mode, int progress) {
    long total = 0;
    int out = current_output();
    if (mode != 0) {
        // Without progress output nothing shows the block size: larger
        // blocks mean fewer reads and fewer wake-ups of the sender, and
        // larger segments where the interface cuts them.
        const std::uint32_t block = progress ? 4096 : SEND_BLOCK;
        for (bool first = true;; first = false) {
            PacketBuffer* b = file_read_chain(file, block);
            std::size_t n = chain_bytes(b);
            PacketBuffer* chain = b;
            if (first) {
                // Text written before (a reply's headers) goes out with the
                // first block, so that a small file takes one segment, not
                // two. Taken only now: nothing waits from here to the send.
                PacketBuffer* pending = nullptr;
                if (Socket* sock = socket_lookup(s); sock && sock->output && sock->output->count > 0) {
                    pending = sock->output;
                    sock->output = nullptr;
                }
                sock_set_mode(s, 0);
                if (pending) {
                    pending->next = b;
                    chain = pending;
                }
            }
            if (!chain) break;
            // A read that failed ends it as the end does: read again, it
            // would only fail (and be reported) once more.
            const bool last = n < block && (std::feof(file) || std::ferror(file));
            if (Socket* sock = socket_lookup(s); sock && last && sock->close_follows) sock->hold_next = true;
            if (sock_send_chain(s, chain, 0, nullptr, 0) < 0) return -1;
            long before = total;
            total += static_cast<long>(n);
            show_progress(out, progress, total, before, true);
            // A short block at the end of the file needs no read to find the end.
            if (last) break;
        }
    } else {
        int flush = sock_set_flush_char(s, -1);
        sock_set_mode(s, 1);
        int c;
        while ((c = std::fgetc(file)) != EOF) {
            if (sock_putc(s, c) < 0) {
                sock_set_flush_char(s, flush);
                return -1;
            }
            long before = total++;
            show_progress(out, progress, total, before, true);
        }
        platform::critical_error_check(file, false);
        sock_flush(s);
        sock_set_flush_char(s, flush);
    }
    if (progress) sock_putc(out, '\n');
    // A file that could not be read to its end was not sent.
    return std::ferror(file) ? -1 : total;
}

long recv_file(std::FILE* file, int s, int mode, int progress, std::uint32_t timeout_ms) {
    long total = 0;
    long result = 0;
    int out = current_output();
    if (mode != 0) {
        sock_set_mode(s, 0);
        // What comes a segment at a time is gathered and written a block a
        // call: the stream's own buffer would take a host call per 4 KiB.
        std::unique_ptr<char[]> block(file ? new char[SEND_BLOCK] : nullptr);
        std::size_t held = 0;
        auto write_held = [&] {
            const bool written = held == 0 || std::fwrite(block.get(), 1, held, file) == held;
            if (!written) platform::critical_error_check(file, true);
            held = 0;
            return written;
        };
        for (;;) {
            kernel::alarm_set(timeout_ms);
            PacketBuffer* b = nullptr;
            int r = sock_recv_chain(s, &b, 0, nullptr, nullptr);
            if (r == 0) break;
            if (r < 0) {
                result = -1;
                break;
            }
            long before = total;
            total += r;
            show_progress(out, progress, total, before, false);
            if (file) {
                bool written = true;
                for (const PacketBuffer* p = b; p && written; p = p->next) {
                    for (std::size_t at = 0; at < p->count && written;) {
                        const std::size_t n = std::min<std::size_t>(p->count - at, SEND_BLOCK - held);
                        std::memcpy(block.get() + held, p->data + at, n);
                        held += n;
                        at += n;
                        if (held == SEND_BLOCK) written = write_held();
                    }
                }
                kernel::chain_free(b);
                if (!written) {
                    result = -1;
                    break;
                }
            } else {
                sock_send_chain(current_output(), b, 0, nullptr, 0);
            }
        }
        // What came before an error or time-out is kept, as a stream's
        // buffer would have kept it.
        const int failed_with = errno;
        if (!write_held()) result = -1;
        else errno = failed_with;
    } else {
        sock_set_mode(s, 1);
        kernel::alarm_set(timeout_ms);
        for (;;) {
            // The time-out counts idle time: it starts again whenever the
            // next character has to be received, not only every 250.
            Socket* sock = socket_lookup(s);
            if (sock && !sock->input && total % 250 != 0) kernel::alarm_set(timeout_ms);
            errno = 0;
            int c = sock_get_char(s);
            if (c < 0) {
                if (errno != 0) result = -1;
                break;
            }
            if (file) {
                if (std::fputc(c, file) == EOF) {
                    platform::critical_error_check(file, true);
                    result = -1;
                    break;
                }
            } else {
                con_putc(c);
            }
            long before = total++;
            if (total % 250 == 0) kernel::alarm_set(timeout_ms);
            show_progress(out, progress, total, before, false);
        }
        if (result == 0 && sock_queued(s, 0) < 0) result = -1;
    }
    int saved = errno;
    kernel::alarm_set(0);
    errno = saved;
    if (progress) sock_putc(out, '\n');
    return result < 0 ? -1 : total;
}

// Removes each area the process owns. After a removal link stays where it is, because it already
// leads to the next area.
void format_areas_free(kernel::Process* p) {
    for (FormatArea** link = &format_areas; *link;) {
        FormatArea* a = *link;
        if (a->owner == p) {
            *link = a->next;
            kernel::heap_free(a);
        } else {
            link = &a->next;
        }
    }
}

// Looks at the first 512 bytes only, and one byte of 0x80 or more is enough. Text with accented
// letters in UTF-8 thus counts as binary, while an empty file does not. The file is left at its
// start.
int file_looks_binary(std::FILE* file) {
    unsigned char buf[512];
    std::rewind(file);
    std::size_t n = std::fread(buf, 1, sizeof buf, file);
    std::rewind(file);
    for (std::size_t i = 0; i < n; ++i)
        if (buf[i] & 0x80) return 1;
    return 0;
}

// Leaves the file positioned at its end, so a caller that goes on to read it must rewind first.
long file_length(std::FILE* file) {
    std::fseek(file, 0, SEEK_END);
    return std::ftell(file);
}

// Adds up to n bytes from the start of the file, modulo 2 to the 32nd. "AB" gives 65 + 66 = 131,
// and so does "BA", as order plays no part. A count of zero or less gives 0.
std::uint32_t file_checksum(std::FILE* file, long n) {
    std::rewind(file);
    std::uint32_t sum = 0;
    int c;
    while (n-- > 0 && (c = std::fgetc(file)) != EOF) sum += static_cast<std::uint32_t>(c);
    return sum;
}

} // namespace quoll::sock
