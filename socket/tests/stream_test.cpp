// Stream I/O: end-of-line conversion both ways, buffering and flushing,
// formatted output, lines, file transfer and recv_file's idle time-out.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "console/config.h"
#include "console/event_log.h"
#include "platform/platform.h"
#include "socket/tests/socket_test_support.h"

namespace quoll::sock::test {
namespace {

using testing::run_others;

// A local stream pipe that converts as a TCP socket does.
int text_pipe() {
    int s = sock_create(AF_LOCAL, 0, 0);
    // Set by hand, since a local socket has no end-of-line sequence until it is given one.
    sock_set_eol(s, "\r\n");
    sock_set_mode(s, 1);
    return s;
}

// The file is rewound so that reading starts at its first byte. It has no name to clean up and
// disappears when the caller closes it.
std::FILE* temp_file(const std::string& content) {
    std::FILE* f = std::tmpfile();
    std::fwrite(content.data(), 1, content.size(), f);
    std::rewind(f);
    return f;
}

TEST_F(SocketTcpTest, TextLinesGoOutConvertedInOneSegment) {
    int s = accept_from(46000);
    sock_set_mode(s, 1);
    EXPECT_EQ(sock_puts(s, "a\nb\n"), 0);
    // Two line ends give one segment: the flush comes after the whole string, not at each line
    // feed inside it.
    ASSERT_EQ(peer.sent_count(), 1u);
    testing::SentSegment first = peer.take();
    EXPECT_EQ(first.data, "a\r\nb\r\n");
    // The text had four characters, but six bytes went out after conversion, and the
    // acknowledgement must cover all six.
    deliver("A", PEER_ISS + 1, first.header.sequence + 6);
    sock_set_mode(s, 0);
    // Mode 0 leaves the line ends alone, even though the CR LF sequence is still set.
    EXPECT_EQ(sock_puts(s, "a\nb\n"), 0);
    ASSERT_EQ(peer.sent_count(), 1u);
    EXPECT_EQ(peer.take().data, "a\nb\n");
    sock_close(s);
}

// Gathered text and a file's last block wait for a close that follows at
// once, and go out with its FIN; without the close they go at the next send.
TEST_F(SocketTcpTest, LastOutputGoesWithTheFin) {
    int s = accept_from(46002);
    sock_set_mode(s, 1);
    // Without this the line feed would flush the text at once and the FIN would need a segment of
    // its own.
    sock_set_flush_char(s, -1);
    sock_puts(s, "404\n");
    EXPECT_EQ(peer.sent_count(), 0u);
    sock_close(s);
    ASSERT_EQ(peer.sent_count(), 1u);
    testing::SentSegment only = peer.take();
    EXPECT_EQ(only.data, "404\r\n");
    // Data and FIN share one segment.
    EXPECT_EQ(only.flags(), "AFP");

    s = accept_from(46003);
    // Tells send_file that a close comes next, so it keeps its last block back instead of sending
    // it.
    socket_lookup(s)->close_follows = true;
    sock_set_mode(s, 1);
    sock_set_flush_char(s, -1);
    sock_puts(s, "HDR\n");
    std::FILE* f = temp_file("body");
    // The result counts the file's four bytes and not the header text gathered before them. It is
    // returned although nothing has been sent yet.
    EXPECT_EQ(send_file(f, s, 1, 0), 4);
    std::fclose(f);
    EXPECT_EQ(peer.sent_count(), 0u) << "held for the close";
    sock_close(s);
    ASSERT_EQ(peer.sent_count(), 1u);
    only = peer.take();
    EXPECT_EQ(only.data, "HDR\r\nbody");
    EXPECT_EQ(only.flags(), "AFP");

    s = accept_from(46004);
    socket_lookup(s)->close_follows = true;
    f = temp_file("first");
    EXPECT_EQ(send_file(f, s, 1, 0), 5);
    std::fclose(f);
    // There is no close this time. The held block must go out ahead of the new bytes, or the
    // stream would be out of order.
    EXPECT_EQ(sock_write(s, "more", 4), 0);
    sock_flush(s);
    EXPECT_EQ(sent_data(), "firstmore") << "a later send takes the held block along";
    sock_close(s);
}

TEST_F(SocketTcpTest, LongFormattedOutputIsSentWhole) {
    int s = accept_from(46001);
    sock_set_mode(s, 1);
    std::string url(700, 'u');
    // The fixed text adds 15 characters to the 700: five before the address and ten after it, with
    // the line end counted once. The result is the formatted length, before the CR is added.
    EXPECT_EQ(sock_printf(s, "GET /%s HTTP/1.0\n", url.c_str()), static_cast<int>(url.size()) + 15);
    sock_flush(s);
    EXPECT_EQ(sent_data(), "GET /" + url + " HTTP/1.0\r\n");
    sock_close(s);
}

// Writers that must never wait: the whole text goes, after what the stream
// held, or nothing does.
TEST_F(SocketTest, NoWaitWriteTakesAllOrNothing) {
    int s = text_pipe();
    sock_set_flush_char(s, -1);
    sock_puts(s, "held\n");
    EXPECT_EQ(sock_queued(s, 0), 0);
    EXPECT_EQ(sock_write_nowait(s, "now\n", 4), 0);
    EXPECT_EQ(sock_queued(s, 0), 11);
    // Below the pipe's limit a long text is still taken whole.
    std::string big(3000, 'b');
    EXPECT_EQ(sock_write_nowait(s, big.data(), big.size()), 0) << errno;
    EXPECT_EQ(sock_queued(s, 0), 3011);
    errno = 0;
    EXPECT_EQ(sock_write_nowait(s, "more\n", 5), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(sock_queued(s, 0), 3011);
    EXPECT_EQ(sock_write_nowait(12345, "x", 1), -1);
    sock_close(s);
}

TEST_F(SocketTcpTest, NoWaitWriteRefusedWhileTheWindowIsFull) {
    int s = accept_from(46003);
    std::string big(70000, 'w');
    EXPECT_EQ(sock_write_nowait(s, big.data(), big.size()), 0) << errno;
    EXPECT_EQ(sock_write_nowait(s, "x", 1), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    sock_shutdown(s, 2);
    sock_close(s);
}

// A size of 5 leaves room for four characters and the closing NUL. The rest of the line stays for
// the next call, where CR LF has become a single character and efg with its line end just fits.
TEST_F(SocketTest, GetLineOfSizeFiveStopsAfterFourAndGoesOn) {
    int s = text_pipe();
    feed(s, "abcdefg\r\n");
    char line[5];
    EXPECT_EQ(sock_get_line(s, line, sizeof line), 4);
    EXPECT_STREQ(line, "abcd");
    EXPECT_EQ(sock_get_line(s, line, sizeof line), 4);
    EXPECT_STREQ(line, "efg\n");
    sock_close(s);
}

// Lines read whole are the bytes sock_get_char gives, cut at each line end
// and at the buffer's size, however the input comes in pieces (what the end
// of the input cuts short is not given).
TEST_F(SocketTest, GetLineTakesWhatGetCharGivesInAnyPieces) {
    struct Case {
        std::vector<std::string> pieces;
        bool text;
        int size;
    };
    // The cases split a CR LF pair between pieces, put a NUL or another CR after a CR, overrun a
    // small buffer, and read in binary mode, where a CR is an ordinary byte.
    const Case cases[] = {
        {{"GET / HTTP/1.0\r\nHost: x\r\n\r\n"}, true, 256},
        {{"GET / HT", "TP/1.0\r", "\nHost: x\r\n", "\r\n"}, true, 256},
        {{"a\rb\r", std::string("\0c\n\nd", 5), "\r\r\ne"}, true, 256},
        {{"abcdefghij\r\nklm", "nop\r\n"}, true, 5},
        {{"one\r\ntwo\nthree\rfour"}, false, 256},
        {{"xy", "z\n", "\n", "long line here"}, false, 4},
    };
    for (const Case& c : cases) {
        // Reads the same input twice, by whole lines or character by character, from a fresh
        // socket each time. The second way is the model that the first is compared with.
        auto lines = [&](bool whole) {
            int s = sock_create(AF_LOCAL, 0, 0);
            if (c.text) {
                sock_set_eol(s, "\r\n");
                sock_set_mode(s, 1);
            }
            for (const std::string& piece : c.pieces) feed(s, piece);
            // Ends the input, so that the readers get an end of data after the last piece instead
            // of waiting for more.
            sock_shutdown(s, 1);
            std::vector<std::string> got;
            std::vector<char> line(static_cast<std::size_t>(c.size));
            for (;;) {
                if (whole) {
                    int n = sock_get_line(s, line.data(), c.size);
                    if (n <= 0) break;
                    got.emplace_back(line.data(), static_cast<std::size_t>(n));
                } else {
                    std::string one;
                    int ch = 0;
                    // Stops at size - 1 characters, as sock_get_line does to leave room for its
                    // NUL. The length is tested first, so no character is read that would then be
                    // lost.
                    while (static_cast<int>(one.size()) < c.size - 1 && (ch = sock_get_char(s)) >= 0) {
                        one += static_cast<char>(ch);
                        if (ch == '\n') break;
                    }
                    // A line the end of the input cut short is no line.
                    if (ch < 0) break;
                    got.push_back(one);
                }
            }
            sock_close(s);
            return got;
        };
        EXPECT_EQ(lines(true), lines(false)) << c.pieces[0];
    }
}

// Text input after a CR: only the pair's second byte or a NUL is dropped.
TEST_F(SocketTest, ByteAfterACrIsDroppedOnlyWhenItEndsThePair) {
    struct Case {
        std::string in, out;
    };
    // In x CR CR LF y, the first CR gives a line end. The second CR does not complete the pair, so
    // it gives a line end of its own and its LF is the byte dropped: two line ends in all. A plain
    // LF followed by a CR also gives two.
    for (const Case& c : {Case{"x\ry", "x\ny"}, Case{"x\r\ny", "x\ny"}, Case{std::string("x\r\0y", 4), "x\ny"},
                          Case{"x\r\r\ny", "x\n\ny"}, Case{"x\n\ry", "x\n\ny"}, Case{"x\r\n\r\n", "x\n\n"}}) {
        int s = text_pipe();
        feed(s, c.in);
        sock_shutdown(s, 1);
        std::string got;
        for (int ch; (ch = sock_get_char(s)) >= 0;) got += static_cast<char>(ch);
        EXPECT_EQ(got, c.out) << c.in;
        // Reading to the end after a shutdown may already have released the socket, so its number
        // is looked up before the close.
        if (socket_lookup(s)) sock_close(s);
    }
}

TEST_F(SocketTest, CrAtTheEndOfWhatArrivedDoesNotWaitForItsLf) {
    int s = text_pipe();
    feed(s, "x\r");
    std::string got;
    Task reader{[&] {
        got += static_cast<char>(sock_get_char(s));
        got += static_cast<char>(sock_get_char(s));
    }};
    start(reader);
    run_others();
    EXPECT_TRUE(reader.done) << "a line ended by a CR is delivered at once";
    EXPECT_EQ(got, "x\n");
    // The LF comes later, in front of more data: dropped, also for a reader
    // of whole chains.
    feed(s, "\nrest");
    kernel::PacketBuffer* b = nullptr;
    // Five bytes were fed and four are returned: the LF belonging to the earlier CR is cut from
    // the front of the chain, and neither the length nor the data shows it.
    EXPECT_EQ(sock_recv_chain(s, &b, 0, nullptr, nullptr), 4);
    EXPECT_EQ(b->count, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b->data), 4), "rest");
    kernel::chain_free(b);
    // A LF alone in its own chain: nothing is left, the reader waits for more.
    feed(s, "y\r");
    // Reading the CR as a line end leaves the socket expecting a possible LF, which is what the
    // next feed supplies.
    EXPECT_EQ(sock_get_char(s), 'y');
    EXPECT_EQ(sock_get_char(s), '\n');
    feed(s, "\n");
    int count = -2;
    Task chains{[&] { count = sock_recv_chain(s, nullptr, 0, nullptr, nullptr); }};
    start(chains);
    run_others();
    EXPECT_FALSE(chains.done) << "the dropped LF is no data and no end of data";
    // Real data ends the wait, and the count covers this byte alone.
    feed(s, "z");
    run_others();
    EXPECT_EQ(count, 1);
    sock_close(s);
}

TEST_F(SocketTest, FormattedOutputOf255And300CharactersIsSentWhole) {
    char pattern[] = "/tmp/quoll_stream_XXXXXX";
    // mkdtemp writes the name it made into pattern, which then serves as the log directory. The
    // directory is new, so what is found there comes from this test.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    console::config_set("LogsDir", pattern);
    console::disk_logging = 1;
    // 255 and 256 lie on either side of the length above which formatted output is logged. The
    // longer ones show that nothing is cut off.
    for (int n : {255, 256, 300, 1200}) {
        testing::OutputCapture capture;
        // One character fewer than n, because the line end in the format is the last one.
        std::string text(static_cast<std::size_t>(n - 1), 'p');
        EXPECT_EQ(con_printf("%s\n", text.c_str()), n);
        EXPECT_EQ(capture.take(), text + "\n") << n;
    }
    // The long ones were logged, the 255 one was not.
    platform::file_appends_flush();
    std::string log;
    for (const auto& e : std::filesystem::directory_iterator(pattern)) {
        std::ifstream in(e.path());
        log.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // One log line each for 256, 300 and 1200.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
    EXPECT_NE(log.find("usvprintf() formatted 300 characters"), std::string::npos) << log;
    std::filesystem::remove_all(pattern);
    console::config_reset_defaults();
}

TEST_F(SocketTest, ProcessKilledInALongFormattedSendLeavesNoHeap) {
    int s = sock_create(AF_LOCAL, 0, 0);
    // Logging is switched off for this test, since 5000 characters are well above the length that
    // gets logged. It is switched on again at the end.
    console::disk_logging = 0;
    std::string text(5000, 'k');
    Task writer{[&] { sock_printf(s, "%s", text.c_str()); }};
    start(writer);
    run_others();
    ASSERT_FALSE(writer.done) << "5000 bytes wait at the pipe's 2048";
    // The process dies in the middle of the send, while its formatted text is still in use. That
    // memory must be given back by the kill, as the process never reaches its own clean-up.
    kernel::process_kill(writer.process);
    take_queued(s);
    sock_close(s);
    console::disk_logging = 1;
}

// However lines fall against the buffer's end, no CR LF pair is split
// between two sends.
TEST_F(SocketTest, OutputBufferNeverSplitsAnEndOfLinePair) {
    // Moves the line end across the end of the 512-byte buffer. With 510 characters the pair just
    // fits, 510 + 2 = 512. With 511 one byte is left, so the buffer must go out first and the pair
    // starts the next one.
    for (int prefix = 500; prefix <= 512; ++prefix) {
        for (bool by_char : {false, true}) {
            // A datagram keeps the limits of each send, which a stream would hide. The longest
            // text makes 520 bytes, so it never comes near the five datagrams at which the writer
            // would wait.
            int s = sock_create(AF_LOCAL, 1, 0); // one datagram per send
            sock_set_eol(s, "\r\n");
            sock_set_mode(s, 1);
            sock_set_flush_char(s, -1);
            std::string text = std::string(static_cast<std::size_t>(prefix), 'q') + "\n" + "tail\n";
            if (by_char) {
                for (char c : text) sock_putc(s, c);
            } else {
                sock_puts(s, text.c_str());
            }
            sock_flush(s);
            std::string all;
            while (sock_queued(s, 0) > 0) {
                kernel::PacketBuffer* b = nullptr;
                int n = sock_recv_chain(s, &b, 0, nullptr, nullptr);
                std::string piece;
                for (kernel::PacketBuffer* p = b; p; p = p->next) piece.append(reinterpret_cast<char*>(p->data), p->count);
                kernel::chain_free(b);
                EXPECT_LE(n, 512);
                // A piece ending in CR, or one starting with LF, would mean that a pair was cut in
                // two.
                EXPECT_NE(piece.back(), '\r') << prefix << (by_char ? " putc" : " puts");
                EXPECT_NE(piece.front(), '\n') << prefix << (by_char ? " putc" : " puts");
                all += piece;
            }
            EXPECT_EQ(all, std::string(static_cast<std::size_t>(prefix), 'q') + "\r\ntail\r\n");
            sock_close(s);
        }
    }
}

TEST_F(SocketTest, SendFileInTextModeShowsProgressAndConverts) {
    std::string content;
    // Every fortieth character is a line feed, which makes 62 of them in 2500 characters.
    for (int i = 0; content.size() < 2500; ++i) content += (i % 40 == 39) ? '\n' : 'c';
    content.resize(2500);
    std::FILE* f = temp_file(content);
    int s = sock_create(AF_LOCAL, 0, 0);
    sock_set_eol(s, "\r\n");
    testing::OutputCapture capture;
    long n = -2;
    std::string received;
    // The mode here runs opposite to sock_set_mode: 0 sends text and 1 sends binary. The socket's
    // own mode was not set, so send_file has to choose conversion itself.
    Task sender{[&] { n = send_file(f, s, 0, 3); }};
    start(sender);
    // With 62 CRs added, 2562 bytes go through a pipe that blocks at 2048, so the test must read
    // while the sender runs. The fixed number of rounds ends the loop if the sender hangs.
    for (int i = 0; i < 20 && !sender.done; ++i) {
        run_others();
        received += take_queued(s);
    }
    received += take_queued(s);
    EXPECT_TRUE(sender.done);
    // The result counts bytes read from the file, not the 2562 that were sent.
    EXPECT_EQ(n, 2500);
    std::string expected;
    for (char c : content) expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(received, expected);
    EXPECT_EQ(capture.take(), "##\n");
    EXPECT_EQ(socket_lookup(s)->flush_char, 10) << "the flush char is restored";
    std::fclose(f);
    sock_close(s);
}

TEST_F(SocketTest, SendFileInBinaryModeSendsBytesAsTheyAre) {
    std::string content = "bin\r\n\n\x80\xff";
    std::FILE* f = temp_file(content);
    // The pipe starts in text mode on purpose: send_file must switch it to binary, or the line
    // feeds would gain a CR. The check of mode below shows that it stays binary afterwards.
    int s = text_pipe();
    EXPECT_EQ(send_file(f, s, 1, 0), static_cast<long>(content.size()));
    EXPECT_EQ(take_queued(s), content);
    EXPECT_EQ(socket_lookup(s)->mode, 0);
    std::fclose(f);
    sock_close(s);
}

// Text gathered before a binary file (a reply's headers) goes out first and
// whole, with the first block, for an empty, a small and a many-block file.
TEST_F(SocketTest, SendFileSendsGatheredTextFirst) {
    // The empty file has no block to carry the gathered text, which must go out all the same. The
    // 40000 bytes need many turns of filling and draining the pipe.
    for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{40000}}) {
        std::string content(size, 'b');
        // A running alphabet, so that a block lost, repeated or out of place changes the result.
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
        std::FILE* f = temp_file(content);
        int s = text_pipe();
        sock_set_flush_char(s, -1);
        sock_puts(s, "HDR\n");
        long n = -2;
        std::string received;
        Task sender{[&] { n = send_file(f, s, 1, 0); }};
        start(sender);
        for (int i = 0; i < 50 && !sender.done; ++i) {
            run_others();
            received += take_queued(s);
        }
        received += take_queued(s);
        EXPECT_TRUE(sender.done);
        EXPECT_EQ(n, static_cast<long>(size));
        // The header's line end is converted because the text was gathered in text mode, while the
        // file behind it goes out unchanged.
        EXPECT_EQ(received, "HDR\r\n" + content) << size;
        EXPECT_EQ(socket_lookup(s)->output, nullptr);
        std::fclose(f);
        sock_close(s);
    }
}

TEST_F(SocketTest, FileHelpers) {
    std::FILE* f = temp_file("AB\x80");
    EXPECT_EQ(file_checksum(f, 0), 0u);
    // Each call adds up bytes from the start of the file, so the calls do not depend on where the
    // one before stopped.
    EXPECT_EQ(file_checksum(f, 2), 65u + 66u);
    // A count beyond the end stops at the last byte. The byte 0x80 adds 128, so bytes are taken as
    // unsigned.
    EXPECT_EQ(file_checksum(f, 99), 65u + 66u + 128u);
    EXPECT_EQ(file_length(f), 3);
    EXPECT_EQ(file_looks_binary(f), 1);
    // The check for binary content leaves the file at its start, ready to be sent.
    EXPECT_EQ(std::ftell(f), 0);
    std::fclose(f);
    f = temp_file("");
    EXPECT_EQ(file_looks_binary(f), 0);
    EXPECT_EQ(file_checksum(f, 10), 0u);
    std::fclose(f);
}

// recv_file: an idle peer ends the transfer with the alarm's code, and the
// alarm is gone afterwards.
TEST_F(SocketTest, RecvFileIdleTimeOutReturnsTheAlarmCodeAndLeavesNoAlarm) {
    // As in send_file, 1 is binary and 0 is text.
    for (int mode : {1, 0}) {
        int s = sock_create(AF_LOCAL, 0, 0);
        sock_set_eol(s, "\r\n");
        std::FILE* f = std::tmpfile();
        long result = -2;
        int error = 0, later = -2;
        Task receiver{[&] {
            result = recv_file(f, s, mode, 0, 1000);
            error = errno;
            // Waits on its own with no alarm: nothing may interrupt this.
            later = kernel::event_wait(&later);
        }};
        start(receiver);
        feed(s, "some data\r\n");
        run_others();
        // 900 ms is within the time-out of 1000 and the transfer goes on. Another 300 make 1200,
        // which is past it.
        advance_ms(900);
        ASSERT_FALSE(receiver.done);
        advance_ms(300);
        EXPECT_EQ(result, -1) << mode;
        EXPECT_EQ(error, kernel::ERR_ALARM) << mode;
        EXPECT_NE(receiver.process->alarm.state, kernel::TIMER_RUNNING);
        advance_ms(5000);
        // The process is now in its second wait. Five more seconds would let a leftover alarm
        // expire and put its error into later.
        EXPECT_EQ(later, -2) << "a stray alarm woke the process";
        // Ends the wait properly. The 0 given to the signal is what event_wait returns.
        kernel::event_signal(&later, 0);
        run_others();
        EXPECT_EQ(later, 0);
        // The data received before the time-out is kept: 11 bytes in binary mode, 10 in text mode,
        // where CR LF became one character.
        EXPECT_EQ(std::ftell(f), mode ? 11 : 10);
        std::fclose(f);
        sock_close(s);
    }
}

// The time-out is idle time: a slow but steady sender is never cut off,
// also in text mode where fewer than 250 characters come per time-out.
TEST_F(SocketTest, RecvFileKeepsGoingWhileDataKeepsComing) {
    for (int mode : {1, 0}) {
        int s = sock_create(AF_LOCAL, 0, 0);
        std::FILE* f = std::tmpfile();
        long result = -2;
        Task receiver{[&] { result = recv_file(f, s, mode, 0, 1000); }};
        start(receiver);
        // Ten gaps of 700 ms make seven seconds, far more than the time-out, but no single gap
        // reaches 1000. In text mode just ten characters come in each gap.
        for (int i = 0; i < 10; ++i) {
            feed(s, "0123456789");
            advance_ms(700);
        }
        EXPECT_FALSE(receiver.done) << mode;
        // The end of the input finishes the transfer normally, with the count of 10 times 10 bytes
        // as its result.
        sock_shutdown(s, 1);
        run_others();
        EXPECT_TRUE(receiver.done);
        EXPECT_EQ(result, 100) << mode;
        std::fclose(f);
        if (socket_lookup(s)) sock_close(s);
    }
}

// A binary file is gathered and written in blocks: pieces that straddle
// the blocks arrive whole and in order, the short last block too, and a
// file that cannot be written fails the transfer.
TEST_F(SocketTest, RecvFileWritesWhatCameInOrderAcrossItsBlocks) {
    // Two blocks and a short one, fed 16000 bytes at a time.
    std::string sent(2 * SEND_BLOCK + 4003, ' ');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    for (const char* mode : {"w+b", "rb"}) {
        const bool writable = mode[0] == 'w';
        int s = sock_create(AF_LOCAL, 0, 0);
        std::FILE* f = std::tmpfile();
        if (!writable) f = std::freopen(nullptr, mode, f);
        ASSERT_NE(f, nullptr);
        long result = -2;
        Task receiver{[&] { result = recv_file(f, s, 1, 0, 1000); }};
        start(receiver);
        // A receiver that failed reads no more: nothing more is fed to it.
        for (std::size_t at = 0; at < sent.size() && !receiver.done; at += 16000) {
            feed(s, sent.substr(at, 16000));
            run_others();
        }
        sock_shutdown(s, 1);
        run_others();
        ASSERT_TRUE(receiver.done) << mode;
        if (writable) {
            EXPECT_EQ(result, static_cast<long>(sent.size()));
            std::string got(sent.size() + 1, '\0');
            std::rewind(f);
            EXPECT_EQ(std::fread(got.data(), 1, got.size(), f), sent.size());
            got.resize(sent.size());
            EXPECT_TRUE(got == sent) << "the bytes differ";
        } else {
            EXPECT_EQ(result, -1) << "a file that takes no writes";
        }
        std::fclose(f);
        if (socket_lookup(s)) sock_close(s);
    }
}

TEST_F(SocketTest, RecvFileWithoutAFileWritesToTheOutput) {
    int s = sock_create(AF_LOCAL, 0, 0);
    feed(s, "shown\n");
    sock_shutdown(s, 1);
    testing::OutputCapture capture;
    // With no file the bytes go to the process's output, and the result counts them as it would
    // for a file.
    EXPECT_EQ(recv_file(nullptr, s, 1, 0, 1000), 6);
    EXPECT_EQ(capture.take(), "shown\n");
    if (socket_lookup(s)) sock_close(s);
}

// A file that fails under a transfer (the start of a process's memory,
// which nothing maps, fails every read and write with EIO) raises one read
// or write fault for the transfer, and the transfer fails.
std::vector<std::pair<int, int>> raised;
void record_critical(int code, int drive) { raised.emplace_back(code, drive); }

TEST_F(SocketTest, FileFaultsUnderATransferAreCriticalErrorsOnce) {
    const int drive = platform::drive_holding("/proc/self/mem") ? platform::drive_holding("/proc/self/mem") : 3;
    platform::critical_error_install(record_critical);
    struct Case {
        const char* what;
        bool receiving;
        int mode;
    };
    const Case cases[] = {{"send, text", false, 0}, {"send, binary", false, 1},
                          {"receive, text", true, 0}, {"receive, binary", true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        raised.clear();
        std::FILE* f = std::fopen("/proc/self/mem", c.receiving ? "r+b" : "rb");
        ASSERT_NE(f, nullptr);
        std::setvbuf(f, nullptr, _IONBF, 0);
        int s = sock_create(AF_LOCAL, 0, 0);
        long result = -2;
        if (c.receiving) {
            Task receiver{[&] { result = recv_file(f, s, c.mode, 0, 1000); }};
            start(receiver);
            // A receiver that failed reads no more: nothing more is fed to it.
            for (std::size_t fed = 0; fed < 3 * SEND_BLOCK && !receiver.done; fed += 16000) {
                feed(s, std::string(16000, 'r'));
                run_others();
            }
            sock_shutdown(s, 1);
            run_others();
            ASSERT_TRUE(receiver.done);
        } else {
            result = send_file(f, s, c.mode, 0);
            EXPECT_EQ(take_queued(s), "");
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(raised, (std::vector<std::pair<int, int>>{{c.receiving ? 10 : 11, drive}}));
        std::fclose(f);
        if (socket_lookup(s)) sock_close(s);
    }
    // The chain a block is read into: empty, and raised once.
    raised.clear();
    std::FILE* f = std::fopen("/proc/self/mem", "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(file_read_chain(f, 3 * 16384), nullptr);
    EXPECT_EQ(raised, (std::vector<std::pair<int, int>>{{11, drive}}));
    std::fclose(f);
    // A short read at the end of a file is none.
    raised.clear();
    std::FILE* g = temp_file("short");
    kernel::chain_free(file_read_chain(g, 100));
    EXPECT_TRUE(raised.empty());
    std::fclose(g);
    platform::critical_error_install(nullptr);
}

} // namespace
} // namespace quoll::sock::test
