/*
 * Runs a test body as a process of the kernel and checks that it leaves nothing behind. SetUp
 * starts the kernel on first use, kills leftover processes and notes the live counts; TearDown
 * kills again and compares. In between, run_others lets ready processes run, and OutputCapture
 * points the current process's output at a local socket whose text take() returns.
 */
#include "tests/support/kernel_fixture.h"

#include "platform/platform.h"
#include "socket/stream.h"

namespace quoll::testing {

namespace {
bool started = false;
} // namespace

void kernel_start() {
    if (started) return;
    started = true;
    platform::Environment env;
    std::string error;
    platform::environment_read(env, error);
    platform::heap_region_init(env.heap_kib * 1024);
    sock::socket_layer_init();
    kernel::process_adopt_main("test");
}

void run_others(int rounds) {
    // The round limit matters when a process stays ready all the time: the queue would never be
    // empty.
    for (int i = 0; i < rounds && kernel::detail::ready_queue; ++i) kernel::event_wait(nullptr);
}

void kill_all_others() {
    // Collected first and killed afterwards, so that no process is killed while process_for_each
    // is still walking them.
    std::vector<kernel::Process*> others;
    kernel::process_for_each([&](kernel::Process* p) {
        if (p != kernel::current_process) others.push_back(p);
    });
    for (kernel::Process* p : others) kernel::process_kill(p);
    // Frees the killed processes' memory now, so it does not show up in the counts SetUp and
    // TearDown take.
    kernel::queue_free(&kernel::reap_queue);
}

OutputCapture::OutputCapture() {
    socket_ = sock::sock_create(sock::AF_LOCAL, 0, 0);
    sock::sock_set_flush_char(socket_, -1);
    saved_ = kernel::current_process->output;
    kernel::current_process->output = static_cast<std::int16_t>(socket_);
}

OutputCapture::~OutputCapture() {
    // The old output goes back before the socket closes, so the process never writes to a closed
    // one. Create and destroy a capture in the same process, as both ends act on current_process.
    kernel::current_process->output = static_cast<std::int16_t>(saved_);
    sock::sock_close(socket_);
}

std::string OutputCapture::take() {
    sock::sock_flush(socket_);
    std::string text;
    // Receives only while something is queued, so with no output the result is an empty string.
    while (sock::sock_queued(socket_, 0) > 0) {
        kernel::PacketBuffer* b = nullptr;
        if (sock::sock_recv_chain(socket_, &b, 0, nullptr, nullptr) <= 0) break;
        for (kernel::PacketBuffer* p = b; p; p = p->next) text.append(reinterpret_cast<char*>(p->data), p->count);
        kernel::chain_free(b);
    }
    return text;
}

void KernelTest::SetUp() {
    kernel_start();
    // What an earlier test left (processes, the reaped ones' memory) goes
    // now, not inside this test's counts.
    kill_all_others();
    heap_before_ = kernel::heap_live_blocks();
    buffers_before_ = kernel::buffers_live();
    sockets_before_ = sock::sockets_open();
}

void KernelTest::TearDown() {
    kill_all_others();
    // No test leaves log lines waiting for the next one's files.
    platform::file_appends_flush();
    EXPECT_EQ(sock::sockets_open(), sockets_before_) << "a socket was left open";
    EXPECT_EQ(kernel::buffers_live(), buffers_before_) << "a packet buffer was left allocated";
    EXPECT_EQ(kernel::heap_live_blocks(), heap_before_) << "a heap block was left allocated";
}

} // namespace quoll::testing
