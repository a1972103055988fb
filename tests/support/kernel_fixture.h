// A fixture for tests that run processes: the test body runs as the first
// process, the others are created by the test and run whenever it waits.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/heap.h"
#include "kernel/packet_buffer.h"
#include "kernel/process.h"
#include "socket/socket.h"

namespace quoll::testing {

// Adopts the test program as the first process (once) and starts a killer.
void kernel_start();
// Lets every ready process run until all of them wait (bounded).
void run_others(int rounds = 200);
// Kills every process but the test's own.
void kill_all_others();

// Captures what the current process writes to its output socket.
class OutputCapture {
public:
    OutputCapture();
    ~OutputCapture();
    std::string take();

private:
    int socket_ = -1;
    int saved_ = -1;
};

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    std::uint32_t heap_before_ = 0;
    std::uint32_t buffers_before_ = 0;
    int sockets_before_ = 0;
};

} // namespace quoll::testing
