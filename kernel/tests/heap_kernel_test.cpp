// The heap among processes: waiters woken by frees, and the memory command.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "kernel/detail/heap_arena.h"
#include "kernel/heap.h"
#include "kernel/packet_buffer.h"
#include "kernel/process.h"
#include "tests/support/kernel_fixture.h"

namespace quoll::kernel {
namespace {

using quoll::testing::KernelTest;
using quoll::testing::OutputCapture;
using quoll::testing::run_others;

// Runs the system heap against real processes: one fixture fills the heap, starts processes that
// block in heap_alloc_wait, then frees single blocks and checks who got them. Processes switch
// only when one waits, so a freed block reaches a waiter only after the test yields through
// run_others, and memory_waiters is read on both sides of that yield. The second half calls the
// memory command with a built argument list and compares its captured text with patterns and with
// the variables behind it. Both halves work on the one global heap and its settings, so what a
// test takes or changes it has to put back.
constexpr std::size_t LARGEST = 32744; // the largest block one host request gives

class HeapWaitTest : public KernelTest {
protected:
    void SetUp() override {
        // The base fixture comes first, because the process calls below need its kernel. The
        // killer is looked up by name so that a second one is not started when it already exists,
        // and run_others gives it a turn before the test body begins.
        KernelTest::SetUp();
        if (!process_find("killer")) process_create("killer", 1024, killer_process, 0, nullptr, nullptr, 0);
        run_others();
    }
    void TearDown() override {
        for (void* p : filler) heap_free(p);
        filler.clear();
        // Freeing the fillers leaves free space at the top of the heap. The loop gives it back to
        // the region until collect_top finds nothing more, and it has to finish before the base
        // fixture is torn down.
        while (detail::system_heap.collect_top()) {
        }
        KernelTest::TearDown();
    }
    // Takes the heap until a request of the largest size cannot be met.
    void use_up_heap() {
        // The count only bounds the loop: 200000 blocks of 32752 bytes are about 6.5 GB. FAIL
        // returns from this helper alone, so the calling test would still go on.
        for (int i = 0; i < 200000; ++i) {
            void* p = heap_alloc(LARGEST);
            if (!p) return;
            filler.push_back(p);
        }
        FAIL() << "the heap did not fill up";
    }
    std::vector<void*> filler;
};

// Lives on the test's stack while another process writes to it, so the test must see done set
// before it returns. done tells a call that has come back from one still waiting, which a null
// block alone could not.
struct Waiter {
    void* block = nullptr;
    bool done = false;
};

void alloc_waiter(int, void* arg, void*) {
    auto* w = static_cast<Waiter*>(arg);
    w->block = heap_alloc_wait(LARGEST);
    w->done = true;
}

TEST_F(HeapWaitTest, WaiterContinuesAfterAFree) {
    use_up_heap();
    ASSERT_EQ(heap_alloc(LARGEST), nullptr);
    Waiter w;
    process_create("waiter", 512, alloc_waiter, 0, &w, nullptr, 0);
    run_others();
    EXPECT_FALSE(w.done);
    EXPECT_EQ(memory_waiters, 1u);

    // The free by itself does not run the waiter: done can change only once run_others lets the
    // other process continue and retry its request.
    heap_free(filler.back());
    filler.pop_back();
    run_others();
    EXPECT_TRUE(w.done);
    EXPECT_NE(w.block, nullptr);
    EXPECT_EQ(memory_waiters, 0u);
    heap_free(w.block);
}

TEST_F(HeapWaitTest, WaitersCompeteInWakeUpOrder) {
    use_up_heap();
    Waiter first, second;
    process_create("first", 512, alloc_waiter, 0, &first, nullptr, 0);
    process_create("second", 512, alloc_waiter, 0, &second, nullptr, 0);
    run_others();
    EXPECT_EQ(memory_waiters, 2u);

    // One block's worth: both wake, the first takes it, the second waits on.
    heap_free(filler[filler.size() / 2]);
    // The entry has to leave the list, because the block now belongs to a waiter and TearDown
    // would otherwise free the same address again. The fillers on either side stay live, so the
    // gap holds exactly one request and cannot serve both.
    filler.erase(filler.begin() + static_cast<long>(filler.size() / 2));
    run_others();
    EXPECT_TRUE(first.done);
    EXPECT_FALSE(second.done);
    EXPECT_EQ(memory_waiters, 1u);

    heap_free(filler.back());
    filler.pop_back();
    run_others();
    EXPECT_TRUE(second.done);
    EXPECT_EQ(memory_waiters, 0u);
    heap_free(first.block);
    heap_free(second.block);
}

TEST_F(HeapWaitTest, ExhaustedHeapFailsCleanly) {
    const auto fails = detail::system_heap.counters.alloc_fails;
    use_up_heap();
    // A largest request costs its 32744 bytes plus an 8-byte header, 32752 in all, so the region
    // must be left with less than that. use_up_heap stops at its first null, which is why exactly
    // one failure is added.
    EXPECT_LT(platform::heap_region_left(), LARGEST + 8);
    EXPECT_EQ(detail::system_heap.counters.alloc_fails, fails + 1);
    std::string fault;
    EXPECT_TRUE(detail::system_heap.verify(&fault)) << fault;
}

// ---- The memory command -------------------------------------------------------------

std::string run_memory(std::vector<std::string> words) {
    // The pointers refer to the by-value strings in words, which stay alive and unmoved until the
    // command returns. The command may therefore write into its arguments.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    OutputCapture out;
    memory_command(static_cast<int>(argv.size()), argv.data(), nullptr);
    return out.take();
}

class MemoryCommandTest : public KernelTest {};

TEST_F(MemoryCommandTest, StatusLines) {
    // regex_match has to cover the whole text, so an extra or missing line fails too. Counters may
    // be any number, but threshold, minheap and minalloc are literal: tests that change them must
    // restore them.
    const std::regex status("heap size \\d+, avail \\d+ \\(\\d+%\\), morecores \\d+, coreleft \\d+\n"
                            "allocs \\d+, frees \\d+ \\(diff \\d+\\), reallocs \\d+, alloc fails \\d+\n"
                            "invalid frees \\d+, overused 0\n"
                            "threshold 16384, minheap 16384, minalloc 0\n"
                            "garbage collections yellow \\d+, red \\d+\n"
                            "interrupts-off calls to malloc \\d+, free \\d+\n"
                            "Intqlen \\d+ Ibufsize \\d+ Iminfree \\d+ Ibuffail \\d+ Imaxrq \\d+\n");
    for (auto words : {std::vector<std::string>{"memory"}, std::vector<std::string>{"memory", "status"},
                       std::vector<std::string>{"memory", "st"}}) {
        const std::string text = run_memory(words);
        EXPECT_TRUE(std::regex_match(text, status)) << text;
    }
}

TEST_F(MemoryCommandTest, SizesAndFreelist) {
    EXPECT_TRUE(std::regex_match(run_memory({"memory", "sizes"}),
                                 std::regex("(N>= *\\d+: *\\d+\\| N>= *\\d+: *\\d+\\| N>= *\\d+: *\\d+\\| "
                                            "N>= *\\d+: *\\d+\n){4}")));
    // Two free blocks kept apart by live ones.
    void* a = heap_alloc(100);
    void* b = heap_alloc(100);
    void* c = heap_alloc(100);
    void* d = heap_alloc(100);
    heap_free(a);
    heap_free(c);
    const std::string list = run_memory({"memory", "freelist"});
    EXPECT_TRUE(std::regex_match(list, std::regex("([0-9a-f]{4} [ 0-9]{5}\\d( \\| |\n))+"))) << list;
    // A request of 100 bytes takes 13 units of data and one of header, 14 units or 112 bytes.
    // Printed six wide after a separating space, that gives four blanks before the 112.
    EXPECT_NE(list.find("    112"), std::string::npos) << list;
    heap_free(b);
    heap_free(d);
}

// Each setting: shown, changed, shown again, and put back.
struct Setting {
    const char* word;
    const char* label;
    const char* value;
    const char* shown; // after the change
    // Reads the variable behind the setting, so the test sees that the command changed the heap's
    // state and not just its own text.
    std::function<long()> read;
};

TEST_F(MemoryCommandTest, Settings) {
    auto& heap = detail::system_heap;
    const Setting settings[] = {
        {"debug", "\"Mem stat\" to log after failures", "on", "on", [&] { return long{heap.debug}; }},
        {"ibufsize", "Interrupt buffer size", "1024", "1024", [] { return long{Ibufsize}; }},
        {"minalloc", "Minimum allocation size (bytes)", "64", "64", [&] { return long{heap.minalloc}; }},
        {"minheap", "Minimum free heap when shelled out", "20000", "20000", [] { return long{memory_minheap}; }},
        {"nibufs", "Interrupt pool buffers", "7", "7", [] { return long{interrupt_pool_target}; }},
        {"thresh", "Free memory threshold (bytes)", "100000", "100000", [] { return long{memory_threshold}; }},
    };
    for (const Setting& s : settings) {
        const long before = s.read();
        const std::string old_text = run_memory({"memory", s.word});
        ASSERT_EQ(old_text.rfind(std::string(s.label) + ": ", 0), 0u) << old_text;
        // Cuts the label and the two characters of ": " from the front, and pop_back drops the
        // line feed. What is left is passed back to the command below, so the printed form of a
        // value must also be accepted as input.
        std::string old_value = old_text.substr(std::strlen(s.label) + 2);
        old_value.pop_back();
        run_memory({"memory", s.word, s.value});
        EXPECT_EQ(run_memory({"memory", s.word}), std::string(s.label) + ": " + s.shown + "\n");
        // The values in the table have to differ from the current settings, or this check fails
        // even when the command works.
        EXPECT_NE(s.read(), before) << s.word;
        run_memory({"memory", s.word, old_value});
        EXPECT_EQ(s.read(), before) << s.word;
    }
}

TEST_F(MemoryCommandTest, MinallocAppliesToRequests) {
    run_memory({"memory", "minalloc", "64"});
    void* p = heap_alloc(1);
    // The header lies directly before the data, hence index -1. With a minimum of 64 bytes the
    // block has 8 data units and a header, 9, made even as 10. Without it one byte needs 2 units.
    EXPECT_EQ(static_cast<detail::BlockHeader*>(p)[-1].size, 10u);
    heap_free(p);
    run_memory({"memory", "minalloc", "0"});
    p = heap_alloc(1);
    EXPECT_EQ(static_cast<detail::BlockHeader*>(p)[-1].size, 2u);
    heap_free(p);
}

TEST_F(MemoryCommandTest, NibufsResetsThePoolStatistics) {
    const std::int16_t target = interrupt_pool_target;
    // A value other than -1 is planted first, so the check below can only pass if the command
    // itself reset it.
    Iminfree = 3;
    run_memory({"memory", "nibufs", "6"});
    EXPECT_EQ(Iminfree, -1);
    run_memory({"memory", "nibufs", std::to_string(target)});
}

TEST_F(MemoryCommandTest, UnknownSubcommandListsTheValidOnes) {
    const std::string text = run_memory({"memory", "bogus"});
    EXPECT_EQ(text.rfind("valid subcommands:\n", 0), 0u) << text;
    for (const char* word : {"debug", "freelist", "ibufsize", "minalloc", "minheap", "nibufs", "sizes", "status", "thresh"})
        EXPECT_NE(text.find(word), std::string::npos) << word;
}

} // namespace
} // namespace quoll::kernel
