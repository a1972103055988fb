// Packet buffer chains, queues and the interrupt pool.
#include "kernel/packet_buffer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <vector>

#include "kernel/heap.h"
#include "kernel/process.h"
#include "tests/support/kernel_fixture.h"

namespace quoll::kernel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Interrupt-level code runs with interrupt-level code disabled.
struct InterruptLevel {
    // Interrupts go off as the object is constructed, and the returned state is kept because the
    // destructor has to hand exactly that back.
    int state = interrupts_disable();
    // Runs on every exit from the scope, also when a failing ASSERT returns from the test body
    // halfway, so the teardown check still finds interrupts enabled.
    ~InterruptLevel() { interrupts_restore(state); }
};

// A buffer holding count bytes after headroom spare bytes in front.
PacketBuffer* make_buffer(std::uint16_t count, std::uint16_t headroom, std::uint8_t first) {
    // Spare bytes and payload come from one allocation, so size ends up as count + headroom. The
    // sum is narrowed to 16 bits and has to stay below 65536.
    PacketBuffer* b = buffer_alloc_wait(static_cast<std::uint16_t>(count + headroom));
    // A zero-byte allocation has a null data pointer, which must stay null.
    if (b->data != nullptr) b->data += headroom;
    // Values wrap at 256: first 250 with count 10 gives 250 to 255 and then 0 to 3.
    for (std::uint16_t i = 0; i < count; ++i) b->data[i] = static_cast<std::uint8_t>(first + i);
    b->count = count;
    return b;
}

// A chain of buffers with the given counts holding bytes 0, 1, 2, ...
PacketBuffer* make_chain(const std::vector<std::uint16_t>& counts, std::uint16_t headroom = 0) {
    PacketBuffer* head = nullptr;
    // link is the address of the pointer to fill next: head at the start, later the next field of
    // the last buffer. The first buffer therefore needs no special case, and an empty list of
    // counts returns null.
    PacketBuffer** link = &head;
    unsigned byte = 0;
    for (auto count : counts) {
        *link = make_buffer(count, headroom, static_cast<std::uint8_t>(byte));
        // Values run on across buffers, so {3, 3} holds 0, 1, 2 and 3, 4, 5. An untouched chain
        // then equals sequence(0, total), and a lost or repeated byte shows up in the comparison.
        byte += count;
        link = &(*link)->next;
    }
    return head;
}

// Gives the expected bytes for a stretch of a make_chain chain starting at offset from. The cast
// wraps just as in make_buffer, so offsets past 255 still match.
Bytes sequence(unsigned from, unsigned n) {
    Bytes v(n);
    for (unsigned i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(from + i);
    return v;
}

// Follows next but not queue_next, so it gathers one packet even if others are queued behind it.
// Buffers with count 0 add nothing.
Bytes chain_bytes(const PacketBuffer* b) {
    Bytes v;
    for (; b != nullptr; b = b->next) v.insert(v.end(), b->data, b->data + b->count);
    return v;
}

// Counts empty buffers too, which a comparison of the bytes alone would not reveal.
unsigned buffer_count(const PacketBuffer* b) {
    unsigned n = 0;
    for (; b != nullptr; b = b->next) ++n;
    return n;
}

// Runs as a process of the real kernel; the base teardown checks that no heap
// block, buffer or socket is left behind.
class PacketBufferTest : public testing::KernelTest {
protected:
    // Pool settings and statistics are globals that outlive a test, so each test sets them to the
    // same start values. The live count is read after the base set-up, so buffers already present
    // by then are not charged to the test. memory_threshold is only saved, as tests overwrite it.
    void SetUp() override {
        KernelTest::SetUp();
        saved_threshold_ = memory_threshold;
        live_at_start_ = buffers_live();
        Ibufsize = 2048;
        interrupt_pool_target = 5;
        Imaxrq = 0;
        interrupt_pool_stats_reset();
    }
    // The order matters. The pool is released before buffers are counted, because pooled and
    // deferred buffers are live ones and would look like leaks. The base teardown runs last, since
    // its own check for leftovers needs the pool gone.
    void TearDown() override {
        EXPECT_EQ(interrupts_enabled(), 1);
        interrupt_pool_release();
        EXPECT_EQ(interrupt_pool, nullptr);
        EXPECT_EQ(deferred_free_list, nullptr);
        EXPECT_EQ(Intqlen, 0u);
        EXPECT_EQ(buffers_live(), live_at_start_) << "packet buffers left allocated";
        memory_threshold = saved_threshold_;
        Ibufsize = 2048;
        interrupt_pool_target = 5;
        Imaxrq = 0;
        interrupt_pool_stats_reset();
        KernelTest::TearDown();
    }

    // Fills the pool to target buffers of Ibufsize.
    void fill_pool(std::int16_t target) {
        // The refill reads both globals, so they are set before the call. A threshold of 0 keeps
        // the memory limit from holding the refill back; the teardown restores the old value.
        interrupt_pool_target = target;
        memory_threshold = 0;
        interrupt_pool_refill();
        // A failing ASSERT leaves only this helper, not the test that called it; the test is
        // marked failed but runs on.
        ASSERT_EQ(Intqlen, static_cast<std::uint16_t>(target));
    }

    // Buffers in the interrupt pool and on the deferred list count as live as well, so the number
    // falls only when a buffer really goes back to the heap.
    std::uint32_t live() const { return buffers_live() - live_at_start_; }

private:
    std::uint32_t saved_threshold_ = 0;
    std::uint32_t live_at_start_ = 0;
};

// A new buffer has one holder, no links and a count of 0: size tells the room available, count the
// bytes in use, and the caller sets count after filling the buffer.
TEST_F(PacketBufferTest, ProcessAllocationSetsUpHeader) {
    PacketBuffer* b = buffer_alloc(100);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->size, 100u);
    EXPECT_EQ(b->ref_count, 1);
    EXPECT_EQ(b->data, b->area());
    EXPECT_EQ(b->count, 0u);
    EXPECT_EQ(b->next, nullptr);
    EXPECT_EQ(b->queue_next, nullptr);
    EXPECT_EQ(b->dup, nullptr);
    EXPECT_EQ(live(), 1u);

    // A request for zero bytes still yields a header, so a non-null result does not mean that data
    // may be dereferenced.
    PacketBuffer* empty = buffer_alloc(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->data, nullptr);
    EXPECT_EQ(empty->size, 0u);

    // buffer_free releases a single buffer and returns its next, which lets a caller walk a chain
    // while freeing it.
    b->next = empty;
    EXPECT_EQ(buffer_free(b), empty);
    EXPECT_EQ(buffer_free(empty), nullptr);
    EXPECT_EQ(buffer_free(nullptr), nullptr);
}

// counts is the layout of the chain and n the bytes asked for. taken is the smaller of n and the
// chain's total, and buffers_left includes empty buffers that stay behind.
struct PullCase {
    const char* name;
    std::vector<std::uint16_t> counts;
    std::uint16_t n;
    std::uint16_t taken;
    unsigned buffers_left;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const PullCase& c, std::ostream* os) { *os << c.name; }

class ChainPullTest : public PacketBufferTest, public ::testing::WithParamInterface<PullCase> {};

TEST_P(ChainPullTest, TakesFromFrontAndFreesEmptiedBuffers) {
    const PullCase& c = GetParam();
    PacketBuffer* head = make_chain(c.counts);
    unsigned total = 0;
    for (auto n : c.counts) total += n;
    // Eight guard bytes follow the n requested, so got[c.taken] exists even when all n bytes are
    // taken, and must still hold 0xee afterwards.
    Bytes got(c.n + 8, 0xee);
    EXPECT_EQ(chain_pull(&head, got.data(), c.n), c.taken);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + c.taken), sequence(0, c.taken));
    EXPECT_EQ(got[c.taken], 0xee) << "wrote past the bytes taken";
    EXPECT_EQ(buffer_count(head), c.buffers_left);
    // Matching the live count against the chain shows that emptied buffers were freed and not
    // merely unlinked.
    EXPECT_EQ(live(), c.buffers_left);
    EXPECT_EQ(chain_bytes(head), sequence(c.taken, total - c.taken));
    chain_free(head);
}

// AcrossBoundary takes 4 from {3, 3, 3}: the first buffer is emptied and freed, the second gives
// one byte, and two buffers with 5 bytes remain. EmptyBuffersSkipped takes 3 from {0, 2, 0, 2}:
// the first three buffers go and the last keeps one byte. ExactBuffer shows that a buffer is freed
// as soon as it runs empty, not at the next pull.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChainPullTest,
    ::testing::Values(PullCase{"MoreThanChain", {4}, 10, 4, 0},
                      PullCase{"ExactlyChain", {3, 3}, 6, 6, 0},
                      PullCase{"SingleByte", {3}, 1, 1, 1},
                      PullCase{"AcrossBoundary", {3, 3, 3}, 4, 4, 2},
                      PullCase{"ExactBuffer", {3, 3}, 3, 3, 1},
                      PullCase{"EmptyBuffersSkipped", {0, 2, 0, 2}, 3, 3, 1},
                      PullCase{"NothingAsked", {5}, 0, 0, 1}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A null destination drops the bytes but consumes them all the same: 2 from the first buffer and 2
// from the second leave 4, 5, 6.
TEST_F(PacketBufferTest, PullDiscardsWithoutDestination) {
    PacketBuffer* head = make_chain({2, 5});
    EXPECT_EQ(chain_pull(&head, nullptr, 4), 4u);
    EXPECT_EQ(chain_bytes(head), sequence(4, 3));
    chain_free(head);
}

// The 8 and 16 bit pulls can report a short chain as -1, outside their value range. The 32 bit
// pull returns 0, which is also a valid value, so a caller who must tell them apart has to check
// chain_length first. A failed pull still consumes the bytes that were there.
TEST_F(PacketBufferTest, FixedWidthPullsOnShortChains) {
    PacketBuffer* head = make_chain({1});
    EXPECT_EQ(chain_pull16(&head), -1);
    EXPECT_EQ(head, nullptr) << "the byte stays taken";

    head = make_chain({3});
    EXPECT_EQ(chain_pull32(&head), 0u);
    EXPECT_EQ(head, nullptr);

    EXPECT_EQ(chain_pull8(&head), -1);
    EXPECT_EQ(chain_pull16(&head), -1);
    EXPECT_EQ(chain_pull32(&head), 0u);
    EXPECT_EQ(chain_pull8(nullptr), -1);
}

// The buffers hold 1, 1, 2 and 3 bytes, so both wide values straddle a boundary: 0x1234 joins the
// second buffer with the first byte of the third, and 0xdeadbeef starts in the last byte of the
// third. The leading 0xff must come back as 255 and not as the -1 that marks an empty chain.
TEST_F(PacketBufferTest, FixedWidthPullsAreBigEndianAcrossBuffers) {
    const std::uint8_t bytes[] = {0xff, 0x12, 0x34, 0xde, 0xad, 0xbe, 0xef};
    PacketBuffer* head = buffer_from_data(bytes, 1);
    head->next = buffer_from_data(bytes + 1, 1);
    head->next->next = buffer_from_data(bytes + 2, 2);
    head->next->next->next = buffer_from_data(bytes + 4, 3);
    EXPECT_EQ(chain_pull8(&head), 0xff);
    EXPECT_EQ(chain_pull16(&head), 0x1234);
    EXPECT_EQ(chain_pull32(&head), 0xdeadbeefu);
    EXPECT_EQ(head, nullptr);
}

// length and buffers are what must remain after trimming the chain to n bytes.
struct TrimCase {
    const char* name;
    std::vector<std::uint16_t> counts;
    std::uint16_t n;
    unsigned length;
    unsigned buffers;
};
void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

class ChainTrimTest : public PacketBufferTest, public ::testing::WithParamInterface<TrimCase> {};

TEST_P(ChainTrimTest, KeepsExactlyNBytes) {
    const TrimCase& c = GetParam();
    PacketBuffer* head = make_chain(c.counts);
    chain_trim(&head, c.n);
    EXPECT_EQ(chain_length(head), c.length);
    EXPECT_EQ(buffer_count(head), c.buffers);
    EXPECT_EQ(live(), c.buffers);
    EXPECT_EQ(chain_bytes(head), sequence(0, c.length));
    chain_free(head);
}

// InsideBuffer trims {4, 4, 4} to 6: the first buffer stays whole, the second is cut to 2 bytes
// and the third is freed. EmptyBuffersAfterBoundary shows that buffers behind the last kept byte
// go even when they hold nothing. A limit above the length never extends the chain.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChainTrimTest,
    ::testing::Values(TrimCase{"ToZeroFreesChain", {4, 4}, 0, 0, 0},
                      TrimCase{"BeyondLengthUnchanged", {4, 4}, 9, 8, 2},
                      TrimCase{"ToLength", {4, 4}, 8, 8, 2},
                      TrimCase{"AtBoundaryFreesFollowing", {4, 4, 4}, 8, 8, 2},
                      TrimCase{"InsideBuffer", {4, 4, 4}, 6, 6, 2},
                      TrimCase{"InsideFirst", {4, 4, 4}, 1, 1, 1},
                      TrimCase{"EmptyBuffersAfterBoundary", {4, 0, 0}, 4, 4, 1}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(PacketBufferTest, TrimOfNullChain) {
    PacketBuffer* head = nullptr;
    chain_trim(&head, 0);
    chain_trim(&head, 5);
    chain_trim(nullptr, 5);
    EXPECT_EQ(head, nullptr);
}

// The pull moves data 20 bytes into the area and leaves a count of 40. Those 20 bytes are now room
// in front, so the push only moves data back and count returns to 60. The next push finds data at
// the start of the area and has to allocate.
TEST_F(PacketBufferTest, PushHeaderReusesRoomOfUnsharedBuffer) {
    PacketBuffer* head = make_chain({60});
    std::uint8_t header[20];
    ASSERT_EQ(chain_pull(&head, header, 20), 20u);
    PacketBuffer* same = head;
    head = chain_push_header(head, 20);
    EXPECT_EQ(head, same);
    EXPECT_EQ(head->data, head->area());
    EXPECT_EQ(head->count, 60u);
    EXPECT_EQ(live(), 1u);

    // No room left in front: a new buffer carries the header.
    head = chain_push_header(head, 4);
    EXPECT_NE(head, same);
    EXPECT_EQ(head->count, 4u);
    EXPECT_EQ(head->next, same);
    EXPECT_EQ(chain_length(head), 64u);
    chain_free(head);
}

// The headroom of 20 would be enough for 8 bytes, so sharing alone forces the new buffer here.
TEST_F(PacketBufferTest, PushHeaderOnSharedBufferAllocates) {
    PacketBuffer* head = make_chain({40}, 20);
    PacketBuffer* copy = nullptr;
    ASSERT_EQ(chain_dup(&copy, head, 0, 40), 40u);
    ASSERT_EQ(head->ref_count, 2);

    // The source is shared: its room in front belongs to no single holder.
    PacketBuffer* pushed = chain_push_header(head, 8);
    EXPECT_NE(pushed, head);
    EXPECT_EQ(pushed->next, head);
    EXPECT_EQ(head->count, 40u);

    // The duplicate refers to other data: never pushed into.
    PacketBuffer* pushed_copy = chain_push_header(copy, 8);
    EXPECT_NE(pushed_copy, copy);
    EXPECT_EQ(pushed_copy->next, copy);

    // This frees the new header buffer and the duplicate behind it, which gives up its reference
    // and takes the source from 2 holders to 1.
    chain_free(pushed_copy);
    EXPECT_EQ(head->ref_count, 1);
    // head hangs behind pushed, so this one call frees both.
    chain_free(pushed);
}

// Without a chain the header buffer becomes the whole packet, so callers can build one from
// nothing.
TEST_F(PacketBufferTest, PushHeaderOnNullChain) {
    PacketBuffer* b = chain_push_header(nullptr, 14);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->count, 14u);
    EXPECT_EQ(b->next, nullptr);
    chain_free(b);
}

// The buffers cover bytes 0 to 79, 80 to 159 and 160 to 239. Bytes 100 to 199 therefore start 20
// into b1, take its last 60 bytes and 40 more from b2, while b0 is not referenced. Each duplicate
// is a header of size 0 whose data points into the source buffer.
TEST_F(PacketBufferTest, DupOfMiddleBytesSharesAndReleasesSources) {
    PacketBuffer* packet = make_chain({80, 80, 80});
    PacketBuffer* b0 = packet;
    PacketBuffer* b1 = b0->next;
    PacketBuffer* b2 = b1->next;
    PacketBuffer* copy = nullptr;
    ASSERT_EQ(chain_dup(&copy, packet, 100, 100), 100u);
    EXPECT_EQ(chain_bytes(copy), sequence(100, 100));
    ASSERT_EQ(buffer_count(copy), 2u);
    EXPECT_EQ(copy->dup, b1);
    EXPECT_EQ(copy->data, b1->data + 20);
    EXPECT_EQ(copy->count, 60u);
    EXPECT_EQ(copy->next->dup, b2);
    EXPECT_EQ(copy->next->count, 40u);
    EXPECT_EQ(copy->size, 0u);
    EXPECT_EQ(b0->ref_count, 1);
    EXPECT_EQ(b1->ref_count, 2);
    EXPECT_EQ(b2->ref_count, 2);

    chain_free(copy);
    EXPECT_EQ(b1->ref_count, 1);
    EXPECT_EQ(b2->ref_count, 1);
    EXPECT_EQ(live(), 3u);
    chain_free(packet);
}

// Bytes 30 to 69 take 20 from each buffer. After the source is freed, four buffers are live: two
// with data, each held by its duplicate, and the two duplicates. Freeing the copy must release
// both kinds.
TEST_F(PacketBufferTest, DupOutlivesItsSource) {
    PacketBuffer* packet = make_chain({50, 50});
    PacketBuffer* copy = nullptr;
    ASSERT_EQ(chain_dup(&copy, packet, 30, 40), 40u);
    chain_free(packet);
    EXPECT_EQ(live(), 4u) << "the shared buffers stay while referenced";
    EXPECT_EQ(chain_bytes(copy), sequence(30, 40));
    chain_free(copy);
    EXPECT_EQ(live(), 0u);
}

// The offsets add up: 5 into a duplicate that starts at 10 gives byte 15. The reference is taken
// on the buffer that owns the data and not on the first duplicate, so its count is 3 and the first
// duplicate can be freed while the second is in use.
TEST_F(PacketBufferTest, DupOfDupRefersToTheDataBuffer) {
    PacketBuffer* packet = make_chain({50});
    PacketBuffer* first = nullptr;
    ASSERT_EQ(chain_dup(&first, packet, 10, 30), 30u);
    PacketBuffer* second = nullptr;
    ASSERT_EQ(chain_dup(&second, first, 5, 10), 10u);
    EXPECT_EQ(second->dup, packet);
    EXPECT_EQ(packet->ref_count, 3);
    EXPECT_EQ(first->ref_count, 1);
    EXPECT_EQ(chain_bytes(second), sequence(15, 10));
    chain_free(first);
    chain_free(packet);
    EXPECT_EQ(chain_bytes(second), sequence(15, 10));
    chain_free(second);
}

// referenced is the number of bytes the duplicate must cover, also the return value of chain_dup.
struct DupCase {
    const char* name;
    std::uint16_t offset;
    std::uint16_t n;
    std::uint16_t referenced;
};
void PrintTo(const DupCase& c, std::ostream* os) { *os << c.name; }

class ChainDupBoundsTest : public PacketBufferTest, public ::testing::WithParamInterface<DupCase> {};

TEST_P(ChainDupBoundsTest, ReferencesOnlyBytesOfTheChain) {
    const DupCase& c = GetParam();
    PacketBuffer* packet = make_chain({10, 0, 10});
    // Serves only as a non-null start value. When no bytes are referenced chain_dup has to store
    // null, or the caller would go on to use and free whatever the pointer held before.
    PacketBuffer stale;
    PacketBuffer* copy = &stale; // must be overwritten
    EXPECT_EQ(chain_dup(&copy, packet, c.offset, c.n), c.referenced);
    EXPECT_EQ(chain_length(copy), c.referenced);
    if (c.referenced == 0) {
        EXPECT_EQ(copy, nullptr);
    }
    EXPECT_EQ(chain_bytes(copy), sequence(c.offset, c.referenced));
    chain_free(copy);
    // Freeing the duplicate must bring the source counts back to 1; otherwise freeing the packet
    // would leave its buffers live.
    EXPECT_EQ(packet->ref_count, 1);
    EXPECT_EQ(packet->next->next->ref_count, 1);
    chain_free(packet);
}

// The chain is 20 bytes long with an empty buffer in the middle. PastEnd starts at 15 and asks for
// 100, so 5 are left to reference. An offset equal to the length already gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChainDupBoundsTest,
    ::testing::Values(DupCase{"Whole", 0, 20, 20}, DupCase{"PastEnd", 15, 100, 5},
                      DupCase{"OffsetAtLength", 20, 5, 0}, DupCase{"OffsetBeyond", 25, 5, 0},
                      DupCase{"ZeroBytes", 3, 0, 0}, DupCase{"AtBoundary", 10, 10, 10},
                      DupCase{"EndsAtBoundary", 5, 5, 5}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(PacketBufferTest, DupOfNullChain) {
    PacketBuffer* copy = nullptr;
    EXPECT_EQ(chain_dup(&copy, nullptr, 0, 10), 0u);
    EXPECT_EQ(copy, nullptr);
    PacketBuffer* packet = make_chain({10});
    // With nowhere to store the duplicate no reference may be taken, since nobody could release it
    // later.
    EXPECT_EQ(chain_dup(nullptr, packet, 0, 10), 0u);
    EXPECT_EQ(packet->ref_count, 1);
    chain_free(packet);
}

// The count must not go beyond INT16_MAX. chain_dup stops in front of a buffer at that limit and
// returns the bytes covered so far, here 10 of 20, so callers have to compare the result with what
// they asked for.
TEST_F(PacketBufferTest, DupStopsAtReferenceCountLimit) {
    PacketBuffer* packet = make_chain({10, 10});
    packet->next->ref_count = INT16_MAX;
    PacketBuffer* copy = nullptr;
    EXPECT_EQ(chain_dup(&copy, packet, 0, 20), 10u);
    EXPECT_EQ(buffer_count(copy), 1u);
    EXPECT_EQ(packet->next->ref_count, INT16_MAX);
    chain_free(copy);

    packet->ref_count = INT16_MAX;
    EXPECT_EQ(chain_dup(&copy, packet, 0, 20), 0u);
    EXPECT_EQ(copy, nullptr);
    // These counts were set by hand and have no real holders behind them. Without the reset
    // chain_free would only drop one reference from each and leave both buffers live.
    packet->ref_count = 1;
    packet->next->ref_count = 1;
    chain_free(packet);
}

// The first 10 bytes are 7 from the first buffer and 3 from the last, joined in one new buffer.
// Asking for 100 gives the 16 present, so count and not the request tells how much is valid. Null
// is returned for zero bytes or no chain.
TEST_F(PacketBufferTest, CopyTakesFirstBytesWithoutConsuming) {
    PacketBuffer* packet = make_chain({7, 0, 9});
    PacketBuffer* copy = chain_copy(packet, 10);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->next, nullptr);
    EXPECT_EQ(chain_bytes(copy), sequence(0, 10));
    chain_free(copy);

    copy = chain_copy(packet, 100);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->count, 16u) << "count is what the chain held";
    EXPECT_EQ(chain_bytes(copy), sequence(0, 16));
    chain_free(copy);

    EXPECT_EQ(chain_copy(packet, 0), nullptr);
    EXPECT_EQ(chain_copy(nullptr, 10), nullptr);
    EXPECT_EQ(chain_length(packet), 16u);
    chain_free(packet);
}

// The 35 bytes move to a new buffer of exactly that size, dropping the 3 spare bytes in front of
// each source. The queue link has to move along as well, or the packets queued behind this one
// would be lost.
TEST_F(PacketBufferTest, CompactCopiesChainIntoOneBuffer) {
    PacketBuffer* packet = make_chain({10, 20, 5}, 3);
    PacketBuffer* other = make_chain({1});
    packet->queue_next = other;
    chain_compact(&packet);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->next, nullptr);
    EXPECT_EQ(packet->size, 35u);
    EXPECT_EQ(packet->count, 35u);
    EXPECT_EQ(packet->queue_next, other);
    EXPECT_EQ(chain_bytes(packet), sequence(0, 35));
    EXPECT_EQ(live(), 2u);
    packet->queue_next = nullptr;
    chain_free(packet);
    chain_free(other);
}

// chain_compact may replace the first buffer, so it takes the address of the caller's pointer, and
// other pointers to the old chain are stale afterwards. The first case has size 16 for 10 bytes
// and shrinks to 10.
TEST_F(PacketBufferTest, CompactLeavesSharedOrFullChains) {
    // A single buffer with room to spare is compacted to its exact size.
    PacketBuffer* roomy = make_chain({10}, 6);
    PacketBuffer* before = roomy;
    chain_compact(&roomy);
    EXPECT_NE(roomy, before);
    EXPECT_EQ(roomy->size, 10u);

    // Exactly full: nothing to gain.
    before = roomy;
    chain_compact(&roomy);
    EXPECT_EQ(roomy, before);

    // Shared first buffer: other holders see the same data.
    PacketBuffer* shared = make_chain({10, 10});
    PacketBuffer* copy = nullptr;
    ASSERT_EQ(chain_dup(&copy, shared, 0, 5), 5u);
    before = shared;
    chain_compact(&shared);
    EXPECT_EQ(shared, before);

    // The duplicate itself refers to other data.
    PacketBuffer* copy_before = copy;
    chain_compact(&copy);
    EXPECT_EQ(copy, copy_before);

    PacketBuffer* none = nullptr;
    chain_compact(&none);
    chain_compact(nullptr);
    EXPECT_EQ(none, nullptr);

    chain_free(copy);
    chain_free(shared);
    chain_free(roomy);
}

// Packets are linked by queue_next and the buffers of one packet by next, so the two-buffer packet
// a counts once. A packet taken out has its queue link cleared and can be queued again.
TEST_F(PacketBufferTest, QueueIsFifoAndCountsChains) {
    PacketQueue queue = nullptr;
    PacketBuffer* a = make_chain({3, 3});
    PacketBuffer* b = make_chain({1});
    PacketBuffer* c = make_chain({2});
    queue_append(&queue, a);
    queue_append(&queue, b);
    queue_append(&queue, c);
    EXPECT_EQ(queue_count(queue), 3u);
    EXPECT_EQ(queue_take(&queue), a);
    EXPECT_EQ(a->queue_next, nullptr);
    EXPECT_EQ(queue_take(&queue), b);
    EXPECT_EQ(queue_count(queue), 1u);
    EXPECT_EQ(queue_take(&queue), c);
    EXPECT_EQ(queue_take(&queue), nullptr);
    EXPECT_EQ(queue_take(nullptr), nullptr);
    // Appending null, or appending to a null queue, changes nothing. In the second call the caller
    // keeps a, which is why it can be appended again below.
    queue_append(&queue, nullptr);
    queue_append(nullptr, a);
    EXPECT_EQ(queue, nullptr);

    queue_append(&queue, a);
    queue_append(&queue, b);
    queue_append(&queue, c);
    queue_free(&queue);
    EXPECT_EQ(queue, nullptr);
    EXPECT_EQ(live(), 0u);
    queue_free(nullptr);
}

// One packet is freed, and the packet queued behind it is handed back instead of being freed or
// dropped. The caller owns it from then on.
TEST_F(PacketBufferTest, ChainFreeReturnsQueuedChain) {
    PacketBuffer* a = make_chain({3, 3});
    PacketBuffer* b = make_chain({1});
    a->queue_next = b;
    EXPECT_EQ(chain_free(a), b);
    EXPECT_EQ(live(), 1u);
    EXPECT_EQ(chain_free(b), nullptr);
    EXPECT_EQ(chain_free(nullptr), nullptr);
}

TEST_F(PacketBufferTest, ChainAppendLinksAtEnd) {
    PacketBuffer* head = nullptr;
    chain_append(&head, make_chain({2, 2}));
    ASSERT_NE(head, nullptr);
    // The first byte is 4 because the chain already holds 0 to 3, so the joined chain reads as one
    // sequence.
    PacketBuffer* tail = make_buffer(3, 0, 4);
    chain_append(&head, tail);
    EXPECT_EQ(chain_bytes(head), sequence(0, 7));
    EXPECT_EQ(head->next->next, tail);
    chain_append(&head, nullptr);
    // With a null head address nothing is linked or freed; tail remains part of the chain it was
    // in.
    chain_append(nullptr, tail);
    EXPECT_EQ(chain_length(head), 7u);
    chain_free(head);
}

// The queue variable is also the address of the first packet's head, so chain_pull can work on a
// packet in place. When its first buffer is emptied and freed, the queue link has to be carried to
// the buffer that follows.
TEST_F(PacketBufferTest, PullEmptyingFirstBufferKeepsQueueLink) {
    PacketQueue queue = nullptr;
    queue_append(&queue, make_chain({4, 4}));
    PacketBuffer* second = make_chain({2});
    queue_append(&queue, second);
    EXPECT_EQ(chain_pull(&queue, nullptr, 4), 4u);
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(queue->queue_next, second) << "the next packet stays queued";
    EXPECT_EQ(queue_count(queue), 2u);

    // Pulling past the end of one packet goes on with the next queued one.
    std::uint8_t bytes[6] = {};
    // Four bytes, 4 to 7, come from the first packet and 0, 1 from the next. A caller who wants to
    // stay inside one packet must limit n by chain_length.
    EXPECT_EQ(chain_pull(&queue, bytes, 6), 6u);
    EXPECT_EQ(Bytes(bytes, bytes + 6), (Bytes{4, 5, 6, 7, 0, 1}));
    EXPECT_EQ(queue, nullptr);
}

// With a destination the whole chain is freed, even though only 5 of its 7 bytes are copied, and
// the pointer must not be used again. Without one the result is 0 and the caller still owns the
// chain.
TEST_F(PacketBufferTest, ChainToDataCopiesThenFrees) {
    PacketBuffer* packet = make_chain({3, 4});
    std::uint8_t bytes[5] = {};
    EXPECT_EQ(chain_to_data(packet, nullptr, 5), 0u);
    EXPECT_EQ(live(), 2u) << "nothing freed without a destination";
    EXPECT_EQ(chain_to_data(packet, bytes, 5), 5u);
    EXPECT_EQ(Bytes(bytes, bytes + 5), sequence(0, 5));
    EXPECT_EQ(live(), 0u);
    EXPECT_EQ(chain_to_data(nullptr, bytes, 5), 0u);
}

TEST_F(PacketBufferTest, BufferFromData) {
    const char text[] = "hello";
    PacketBuffer* b = buffer_from_data(text, 5);
    EXPECT_EQ(b->count, 5u);
    EXPECT_EQ(std::memcmp(b->data, text, 5), 0);
    chain_free(b);
}

TEST_F(PacketBufferTest, WriteFileWritesEveryBuffer) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    PacketBuffer* packet = make_chain({3, 0, 4});
    EXPECT_EQ(chain_write_file(file, packet), 0);
    EXPECT_EQ(live(), 3u) << "the chain is not freed";
    std::rewind(file);
    std::uint8_t bytes[16] = {};
    // The read asks for 16 bytes, more than the 7 expected, so surplus output would be noticed
    // too.
    EXPECT_EQ(std::fread(bytes, 1, sizeof bytes, file), 7u);
    EXPECT_EQ(Bytes(bytes, bytes + 7), sequence(0, 7));
    std::fclose(file);

    // A stream that cannot take the bytes reports the short write.
    std::FILE* full = std::fopen("/dev/full", "w");
    if (full != nullptr) {
        // Without buffering the write itself fails. A buffered stream would accept these few bytes
        // and report the error only when flushed or closed. Where the device does not exist this
        // part is skipped.
        std::setvbuf(full, nullptr, _IONBF, 0);
        EXPECT_EQ(chain_write_file(full, packet), -1);
        std::fclose(full);
    }
    chain_free(packet);
}

TEST_F(PacketBufferTest, InterruptLevelAllocatesOnlyFromPool) {
    fill_pool(2);
    EXPECT_EQ(Iminfree, 2);
    // Pooled buffers are already in this number, so handing them out leaves it unchanged, whereas
    // a heap allocation would raise it.
    std::uint32_t heap_buffers = live();
    PacketBuffer* a = nullptr;
    PacketBuffer* b = nullptr;
    PacketBuffer* c = nullptr;
    {
        InterruptLevel level;
        EXPECT_EQ(buffer_alloc(3000), nullptr) << "larger than Ibufsize";
        EXPECT_EQ(Ibuffail, 1u);
        EXPECT_EQ(Imaxrq, 3000u);
        a = buffer_alloc(100);
        ASSERT_NE(a, nullptr);
        // A pool buffer keeps its full size whatever was asked for, so at interrupt level size
        // says nothing about the request.
        EXPECT_EQ(a->size, 2048u);
        EXPECT_EQ(a->next, nullptr);
        EXPECT_EQ(a->count, 0u);
        EXPECT_EQ(a->data, a->area());
        EXPECT_EQ(Intqlen, 1u);
        // A request of exactly Ibufsize still fits; only larger ones are refused.
        b = buffer_alloc(2048);
        ASSERT_NE(b, nullptr);
        c = buffer_alloc(60);
        EXPECT_EQ(c, nullptr) << "pool empty";
        EXPECT_EQ(Ibuffail, 2u);
        EXPECT_EQ(Imaxrq, 3000u) << "the largest request stays";
        EXPECT_EQ(Iminfree, 0);
    }
    EXPECT_EQ(live(), heap_buffers) << "interrupt level never used the heap";
    chain_free(a);
    chain_free(b);
    interrupt_pool_stats_reset();
    EXPECT_EQ(Ibuffail, 0u);
    // After a reset -1 stands for no low mark yet, so the next observed pool length becomes the
    // new minimum.
    EXPECT_EQ(Iminfree, -1);
}

// Taking both buffers leaves the pool two short of its target. small and extra are allocated with
// interrupts enabled, so they come from the heap.
TEST_F(PacketBufferTest, InterruptLevelFreeRecyclesOrDefers) {
    fill_pool(2);
    PacketBuffer* a = nullptr;
    PacketBuffer* b = nullptr;
    {
        InterruptLevel level;
        a = buffer_alloc(100);
        b = buffer_alloc(100);
        ASSERT_NE(b, nullptr);
    }
    PacketBuffer* small = buffer_alloc(64);
    PacketBuffer* extra = buffer_alloc(2048);
    // These fields are dirtied so that the checks below can see the recycled buffer being reset.
    // The queued chain is remembered separately, because recycling clears the only link to it.
    a->count = 50;
    a->queue_next = make_chain({1});
    PacketBuffer* queued = a->queue_next;
    std::uint32_t buffers = live();
    {
        InterruptLevel level;
        buffer_free(a); // pool short: back into it, reset
        EXPECT_EQ(Intqlen, 1u);
        EXPECT_EQ(interrupt_pool, a);
        EXPECT_EQ(a->count, 0u);
        EXPECT_EQ(a->queue_next, nullptr);
        EXPECT_EQ(a->ref_count, 1);
        // The pool holds one buffer of two at this point. small has 64 bytes and not 2048, so it
        // is deferred; b fills the pool; extra has the right size but finds no place and goes in
        // front of small on the deferred list.
        buffer_free(small); // not of Ibufsize
        buffer_free(b);     // back into the pool, now full
        buffer_free(extra); // pool full
        EXPECT_EQ(Intqlen, 2u);
        EXPECT_EQ(deferred_free_list, extra);
        EXPECT_EQ(extra->next, small);
        EXPECT_EQ(extra->ref_count, 1);
    }
    EXPECT_EQ(live(), buffers) << "nothing went back to the heap at interrupt level";
    // Back at process level the refill first returns the two deferred buffers to the heap. The
    // pool is already at its target, so nothing is added and the live count falls by exactly 2.
    interrupt_pool_refill();
    EXPECT_EQ(deferred_free_list, nullptr);
    EXPECT_EQ(live(), buffers - 2);
    EXPECT_EQ(Intqlen, 2u);
    chain_free(queued);
}

TEST_F(PacketBufferTest, InterruptLevelFreeOfDupReleasesSharedBuffer) {
    // With a target of 0 neither the free nor the refill puts a buffer in the pool, so the counts
    // below concern the deferred list alone.
    interrupt_pool_target = 0;
    PacketBuffer* packet = make_chain({10});
    PacketBuffer* copy = nullptr;
    ASSERT_EQ(chain_dup(&copy, packet, 0, 10), 10u);
    // The duplicate now holds the last reference to the data buffer.
    chain_free(packet);
    {
        InterruptLevel level;
        // Freeing the duplicate drops that last reference, so both the header and the data buffer
        // need releasing, and neither may touch the heap here.
        chain_free(copy);
    }
    EXPECT_EQ(live(), 2u) << "both wait on the deferred list";
    EXPECT_EQ(queue_count(nullptr), 0u);
    unsigned deferred = 0;
    for (PacketBuffer* p = deferred_free_list; p != nullptr; p = p->next) ++deferred;
    EXPECT_EQ(deferred, 2u);
    interrupt_pool_refill();
    EXPECT_EQ(live(), 0u);
}

// Holds every heap block there is while it lives.
class HeapHog {
public:
    HeapHog() { take_all(); }
    ~HeapHog() {
        for (void* p : blocks_) heap_free(p);
    }
    // Sizes go from large to small, so each pass fills the gaps that the one before could not use.
    // When even one byte is refused the heap is full. The loop bound only limits how many blocks
    // one size may take.
    void take_all() {
        for (std::size_t size : {32000u, 4000u, 500u, 60u, 1u}) {
            for (int i = 0; i < 100000; ++i) {
                void* p = heap_alloc(size);
                if (p == nullptr) break;
                blocks_.push_back(p);
            }
        }
    }
    // Leaves room for exactly one block of n bytes.
    bool leave_room_for(std::size_t n) {
        // Blocks are given back from the newest until n bytes fit somewhere. The slot stays
        // allocated while take_all claims the rest of what was released; freed before that, it
        // would be swallowed too.
        void* slot = nullptr;
        while (slot == nullptr && !blocks_.empty()) {
            heap_free(blocks_.back());
            blocks_.pop_back();
            slot = heap_alloc(n);
        }
        if (slot == nullptr) return false;
        take_all();
        heap_free(slot);
        return true;
    }

private:
    std::vector<void*> blocks_;
};

TEST_F(PacketBufferTest, FullHeapGivesNullOrPartialResults) {
    PacketBuffer* packet = make_chain({10, 10, 10});
    PacketBuffer* copy = nullptr;
    {
        HeapHog hog;
        // Confirms that the heap really is exhausted, without which the failures expected below
        // would prove nothing.
        ASSERT_EQ(heap_alloc(1), nullptr);
        EXPECT_EQ(buffer_alloc(10), nullptr);
        EXPECT_EQ(buffer_alloc(0), nullptr);
        EXPECT_EQ(chain_copy(packet, 5), nullptr);
        EXPECT_EQ(chain_dup(&copy, packet, 0, 30), 0u);
        EXPECT_EQ(copy, nullptr);
        PacketBuffer* before = packet;
        chain_compact(&packet);
        EXPECT_EQ(packet, before) << "a failed copy changes nothing";
        EXPECT_EQ(chain_bytes(packet), sequence(0, 30));
        // With the threshold at 0 only the full heap can keep the refill from adding buffers.
        memory_threshold = 0;
        interrupt_pool_refill();
        EXPECT_EQ(Intqlen, 0u);

        // Room for one header only: the duplicate stops after the first buffer.
        ASSERT_TRUE(hog.leave_room_for(sizeof(PacketBuffer)));
        // From offset 5 the first buffer supplies 5 of the 20 bytes; the second duplicate finds no
        // room for its header. The partial result is kept, and the second source must not be left
        // with an extra reference.
        EXPECT_EQ(chain_dup(&copy, packet, 5, 20), 5u);
        EXPECT_EQ(buffer_count(copy), 1u);
        EXPECT_EQ(chain_bytes(copy), sequence(5, 5));
        EXPECT_EQ(packet->ref_count, 2);
        EXPECT_EQ(packet->next->ref_count, 1);
    }
    chain_free(copy);
    chain_free(packet);
}

TEST_F(PacketBufferTest, StatisticsLine) {
    testing::OutputCapture out;
    interrupt_pool_print(current_process->output);
    // The unset low mark of -1 is printed as an unsigned 16 bit number, hence 65535.
    EXPECT_EQ(out.take(), "Intqlen 0 Ibufsize 2048 Iminfree 65535 Ibuffail 0 Imaxrq 0\n");

    fill_pool(2);
    PacketBuffer* b = nullptr;
    {
        InterruptLevel level;
        EXPECT_EQ(buffer_alloc(3000), nullptr);
        b = buffer_alloc(1500);
    }
    interrupt_pool_print(current_process->output);
    // The refused request for 3000 raises Ibuffail and Imaxrq. The one for 1500 takes a buffer
    // from the pool of two, so both the length and the low mark become 1.
    EXPECT_EQ(out.take(), "Intqlen 1 Ibufsize 2048 Iminfree 1 Ibuffail 1 Imaxrq 3000\n");
    chain_free(b);
}

// No amount of free memory exceeds the largest threshold, so the first refill adds nothing and
// records a low mark of 0. After the reset the mark starts from the length the refill ends with,
// which is 3. A second refill must not go beyond the target.
TEST_F(PacketBufferTest, RefillKeepsThresholdAndTarget) {
    interrupt_pool_target = 3;
    memory_threshold = 0xffffffffu;
    interrupt_pool_refill();
    EXPECT_EQ(Intqlen, 0u) << "no refill at or below the threshold";
    EXPECT_EQ(Iminfree, 0);

    interrupt_pool_stats_reset();
    memory_threshold = 0;
    interrupt_pool_refill();
    EXPECT_EQ(Intqlen, 3u);
    EXPECT_EQ(Iminfree, 3);
    interrupt_pool_refill();
    EXPECT_EQ(Intqlen, 3u);
    for (PacketBuffer* p = interrupt_pool; p != nullptr; p = p->next) EXPECT_EQ(p->size, 2048u);

    // Refill is process work; with interrupt-level code off it does nothing.
    interrupt_pool_target = 5;
    {
        InterruptLevel level;
        interrupt_pool_refill();
    }
    EXPECT_EQ(Intqlen, 3u);
}

// The pool holds three buffers of 512. The request for 100 takes one. The request for 1000 finds
// the other two too small, so they leave the pool and the request fails. The buffer freed
// afterwards no longer matches Ibufsize and is deferred, and the refill exchanges all three for
// buffers of 2048.
TEST_F(PacketBufferTest, RaisedIbufsizeNeverHandsOutSmallerBuffers) {
    Ibufsize = 512;
    fill_pool(3);
    Ibufsize = 2048;
    {
        InterruptLevel level;
        PacketBuffer* fits = buffer_alloc(100);
        ASSERT_NE(fits, nullptr) << "an older buffer that fits is still fine";
        EXPECT_EQ(fits->size, 512u);
        EXPECT_EQ(buffer_alloc(1000), nullptr);
        EXPECT_EQ(Ibuffail, 1u);
        EXPECT_EQ(Intqlen, 0u) << "the small buffers left the pool";
        buffer_free(fits);
        EXPECT_EQ(interrupt_pool, nullptr) << "of the old size: deferred";
    }
    interrupt_pool_refill();
    EXPECT_EQ(deferred_free_list, nullptr);
    EXPECT_EQ(Intqlen, 3u);
    for (PacketBuffer* p = interrupt_pool; p != nullptr; p = p->next) EXPECT_EQ(p->size, 2048u);
    EXPECT_EQ(live(), 3u);
}

// The pool already has its target number, so counting alone would leave it as it is. The refill
// must look at sizes too, and the live count of 2 shows that the old buffers went back to the
// heap.
TEST_F(PacketBufferTest, RefillReplacesBuffersSmallerThanIbufsize) {
    Ibufsize = 256;
    fill_pool(2);
    Ibufsize = 1024;
    interrupt_pool_refill();
    EXPECT_EQ(Intqlen, 2u);
    for (PacketBuffer* p = interrupt_pool; p != nullptr; p = p->next) EXPECT_EQ(p->size, 1024u);
    EXPECT_EQ(live(), 2u);
}

TEST_F(PacketBufferTest, NullChainsAreHarmless) {
    PacketBuffer* none = nullptr;
    EXPECT_EQ(chain_pull(&none, nullptr, 10), 0u);
    EXPECT_EQ(chain_pull(nullptr, nullptr, 10), 0u);
    EXPECT_EQ(chain_length(nullptr), 0u);
    EXPECT_EQ(queue_count(nullptr), 0u);
    // With nothing to write there is nothing that could fail, so the result is success.
    EXPECT_EQ(chain_write_file(stdout, nullptr), 0);
    chain_compact(&none);
    chain_trim(&none, 3);
    chain_append(&none, nullptr);
    EXPECT_EQ(none, nullptr);
}

// The writers return the address just past the bytes written, so calls can be strung together to
// build a header. The value with 0xff on top checks that bytes are joined as unsigned numbers,
// without sign extension.
TEST_F(PacketBufferTest, BigEndianHelpers) {
    std::uint8_t bytes[6] = {};
    EXPECT_EQ(write_be16(bytes, 0xbeef), bytes + 2);
    EXPECT_EQ(write_be32(bytes + 2, 0x01020304), bytes + 6);
    EXPECT_EQ(Bytes(bytes, bytes + 6), (Bytes{0xbe, 0xef, 1, 2, 3, 4}));
    EXPECT_EQ(read_be16(bytes), 0xbeefu);
    EXPECT_EQ(read_be32(bytes + 2), 0x01020304u);
    const std::uint8_t high[4] = {0xff, 0xfe, 0xfd, 0xfc};
    EXPECT_EQ(read_be32(high), 0xfffefdfcu);
}

// Random chains (with headroom, empty buffers and shared parts) against a
// byte-vector model.
TEST_F(PacketBufferTest, RandomOperationsMatchByteModel) {
    // The fixed seed makes a failing run repeatable with the same standard library.
    std::mt19937 random(12345);
    auto pick = [&](unsigned lo, unsigned hi) {
        return std::uniform_int_distribution<unsigned>(lo, hi)(random);
    };
    for (int round = 0; round < 300; ++round) {
        Bytes model;
        PacketBuffer* head = nullptr;
        PacketBuffer** link = &head;
        for (unsigned i = 0, n = pick(0, 6); i < n; ++i) {
            auto count = static_cast<std::uint16_t>(pick(0, 40));
            PacketBuffer* b = make_buffer(count, static_cast<std::uint16_t>(pick(0, 8)),
                                          static_cast<std::uint8_t>(pick(0, 255)));
            // The start value of each buffer is random, so the model copies the bytes from the
            // buffer itself. Every later step changes chain and model alike.
            model.insert(model.end(), b->data, b->data + b->count);
            *link = b;
            link = &b->next;
        }
        // Chains kept alive, with their bytes, while the chain they share with changes.
        std::vector<std::pair<PacketBuffer*, Bytes>> held;
        for (int step = 0; step < 25; ++step) {
            // Checked at the start of each step, so a mismatch points to the operation just
            // before. The last step is covered by the check after the loop.
            ASSERT_EQ(chain_bytes(head), model);
            ASSERT_EQ(chain_length(head), model.size());
            auto len = static_cast<unsigned>(model.size());
            switch (pick(0, 6)) {
            case 0: { // pull
                auto n = static_cast<std::uint16_t>(pick(0, len + 5));
                // One byte more than requested, so the guard at got[taken] exists even when all n
                // bytes are delivered.
                Bytes got(n + 1, 0xaa);
                std::uint16_t taken = chain_pull(&head, got.data(), n);
                ASSERT_EQ(taken, std::min<unsigned>(n, len));
                ASSERT_EQ(Bytes(got.begin(), got.begin() + taken),
                          Bytes(model.begin(), model.begin() + taken));
                ASSERT_EQ(got[taken], 0xaa);
                model.erase(model.begin(), model.begin() + taken);
                break;
            }
            case 1: { // trim
                auto n = static_cast<std::uint16_t>(pick(0, len + 5));
                chain_trim(&head, n);
                // The model only ever shrinks here; a limit at or above len leaves it as it is,
                // just like the chain.
                if (n == 0) model.clear();
                else if (n < len) model.resize(n);
                break;
            }
            case 2: { // dup, kept while the source changes
                // Reaches up to two past the end, so offsets at and beyond the length are tried as
                // well.
                auto offset = static_cast<std::uint16_t>(pick(0, len + 2));
                auto n = static_cast<std::uint16_t>(pick(0, len + 2));
                PacketBuffer* copy = nullptr;
                std::uint16_t got = chain_dup(&copy, head, offset, n);
                // With 25 bytes, offset 10 and n 20 this gives 15; an offset of 25 or more gives
                // 0.
                unsigned expect = offset < len && n != 0 ? std::min<unsigned>(n, len - offset) : 0;
                ASSERT_EQ(got, expect);
                // When nothing is expected the start falls back to 0, because offset may lie past
                // the end of the model and would form an invalid iterator.
                ASSERT_EQ(chain_bytes(copy), Bytes(model.begin() + (expect ? offset : 0),
                                                   model.begin() + (expect ? offset : 0) + expect));
                if (copy != nullptr && pick(0, 1) == 0) {
                    // Continue on the duplicate instead: the rest must follow it.
                    held.emplace_back(head, model);
                    head = copy;
                    model = Bytes(model.begin() + offset, model.begin() + offset + expect);
                } else {
                    // copy may be null here; its byte list is then empty, and the final loop
                    // accepts a null chain.
                    held.emplace_back(copy, chain_bytes(copy));
                }
                break;
            }
            case 3: { // copy
                auto n = static_cast<std::uint16_t>(pick(0, len + 5));
                PacketBuffer* copy = chain_copy(head, n);
                // The test is on head and not on len: a chain made only of empty buffers has
                // length 0 but still yields a non-null copy without bytes.
                if (n == 0 || head == nullptr) {
                    ASSERT_EQ(copy, nullptr);
                } else {
                    ASSERT_NE(copy, nullptr);
                    ASSERT_EQ(chain_bytes(copy),
                              Bytes(model.begin(), model.begin() + std::min<unsigned>(n, len)));
                }
                chain_free(copy);
                break;
            }
            case 4: // compact
                // The model stays as it is, since compacting may change the buffers but not the
                // bytes.
                chain_compact(&head);
                break;
            case 5: { // push a header and fill it in
                auto n = static_cast<std::uint16_t>(pick(0, 10));
                // The result may be a new buffer, so head must be replaced. The header is then
                // written directly through head->data; had the push reused room in shared data, a
                // held chain would differ at the end of the round.
                head = chain_push_header(head, n);
                for (std::uint16_t i = 0; i < n; ++i) head->data[i] = static_cast<std::uint8_t>(i * 7);
                Bytes front(n);
                for (std::uint16_t i = 0; i < n; ++i) front[i] = static_cast<std::uint8_t>(i * 7);
                model.insert(model.begin(), front.begin(), front.end());
                break;
            }
            default: { // fixed-width pulls
                long v = chain_pull16(&head);
                if (len >= 2) {
                    ASSERT_EQ(v, (model[0] << 8) | model[1]);
                } else {
                    ASSERT_EQ(v, -1);
                }
                // On a chain with a single byte the pull fails but still takes that byte, so the
                // model loses it too.
                model.erase(model.begin(), model.begin() + std::min(2u, len));
                break;
            }
            }
        }
        ASSERT_EQ(chain_bytes(head), model);
        chain_free(head);
        // Held chains are compared only now, after all changes and after head was freed, so damage
        // done at any step would show. Once they are freed as well, a live count of 0 proves that
        // every reference taken by a duplicate was given back.
        for (auto& [chain, bytes] : held) {
            ASSERT_EQ(chain_bytes(chain), bytes) << "shared data changed under another holder";
            chain_free(chain);
        }
        ASSERT_EQ(live(), 0u);
    }
}

} // namespace
} // namespace quoll::kernel
