// Reassembly of datagrams addressed to this host.
#include <gtest/gtest.h>

#include "ip/icmp.h"
#include "kernel/timer.h"
#include "tests/support/ip_net.h"

namespace quoll::ip {
namespace {

using testing::addr;

// Builds an ICMP echo request, cuts it into IP fragments and feeds them to the receive path, then
// judges reassembly by the echo reply that comes back and by the table count, byte total and MIB
// counters. The fixture's send() delivers one slice at a time, and replies() pumps the stack and
// joins the outgoing fragments into whole messages again. Pieces sharing an identification belong
// to one datagram, so a test wanting several reassemblies at once must vary it. The checksum goes
// in last because it covers the finished message with its own field still zero.
std::vector<std::uint8_t> message(std::size_t n) {
    // An echo request of n bytes in all, so a completed datagram is answered.
    std::vector<std::uint8_t> m(n);
    m[0] = ICMP_ECHO;
    for (std::size_t i = 8; i < n; ++i) m[i] = static_cast<std::uint8_t>(i * 11);
    kernel::write_be16(&m[4], 0x77);
    kernel::write_be16(&m[2], internet_checksum_bytes(m));
    return m;
}

// Offset and length are byte counts into the message, not the 8-byte units of the wire format;
// more is the more-fragments flag.
struct Piece {
    std::uint16_t offset;
    std::uint16_t length;
    bool more;
};

struct ReassemblyCase {
    const char* name;
    std::vector<Piece> pieces;
    bool completes;
};

class Reassembly : public testing::IpNetTest, public ::testing::WithParamInterface<ReassemblyCase> {
protected:
    // Splits into 400 + 400 + 8, so every offset used in the table is a multiple of 8, as fragment
    // offsets must be.
    static constexpr std::size_t SIZE = 808;

    // The slice must lie within m, since offset and length are used unchecked as iterator bounds.
    // The default id puts successive calls into the same reassembly.
    void send(const std::vector<std::uint8_t>& m, Piece p, std::uint16_t id = 0x99) {
        IpHeader h;
        h.source = addr("10.0.0.9");
        h.destination = addr("10.0.0.1");
        h.protocol = IP_PROTO_ICMP;
        h.ttl = 30;
        h.identification = id;
        h.offset = p.offset;
        h.more_fragments = p.more;
        std::vector<std::uint8_t> part(m.begin() + p.offset, m.begin() + p.offset + p.length);
        receive(&eth0, testing::build_datagram(h, part));
    }

    // The echo replies sent, as their ICMP message bytes (reassembled by offset).
    std::vector<std::vector<std::uint8_t>> replies() {
        pump();
        std::vector<std::vector<std::uint8_t>> out;
        std::vector<std::uint8_t> current;
        for (auto& d : testing::sent_datagrams) {
            IpHeader h = testing::sent_header(d);
            auto data = testing::sent_payload(d);
            // Grows the buffer before copying, so a fragment may land past the current end. The
            // message is closed at the fragment without the more flag, which relies on a reply's
            // fragments being sent in order.
            if (current.size() < h.offset + data.size()) current.resize(h.offset + data.size());
            std::copy(data.begin(), data.end(), current.begin() + h.offset);
            if (!h.more_fragments) {
                out.push_back(current);
                current.clear();
            }
        }
        return out;
    }
};

TEST_P(Reassembly, Sequences) {
    auto m = message(SIZE);
    for (const Piece& p : GetParam().pieces) send(m, p);
    auto got = replies();
    // An incomplete set gives no reply but must stay in the table, waiting for the rest.
    if (!GetParam().completes) {
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(ip_reassembly_count(), 1);
        return;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][0], ICMP_ECHO_REPLY);
    // Comparison starts at byte 8 because the reply's type and checksum differ from the request's;
    // the data must be identical.
    EXPECT_TRUE(std::equal(m.begin() + 8, m.end(), got[0].begin() + 8));
    EXPECT_EQ(ip_reassembly_count(), 0);
    EXPECT_EQ(ip_reassembly_bytes(), 0u);
    EXPECT_EQ(ip_mib[IP_REASM_OKS], 1u);
    // Every fragment counts as a request, duplicates included, while the datagram counts once as
    // reassembled.
    EXPECT_EQ(ip_mib[IP_REASM_REQDS], GetParam().pieces.size());
}

// In overlapBothSides the last piece covers 200 to 800, overlapping 0-408 by 208 bytes and 600-808
// by 200. In coversSeveral the piece 0-800 swallows three earlier islands. In gap only bytes
// 400-407 are missing.
INSTANTIATE_TEST_SUITE_P(
    Table, Reassembly,
    ::testing::Values(
        ReassemblyCase{"inOrder", {{0, 400, true}, {400, 400, true}, {800, 8, false}}, true},
        ReassemblyCase{"reverse", {{800, 8, false}, {400, 400, true}, {0, 400, true}}, true},
        ReassemblyCase{"middleJoinsBoth", {{0, 400, true}, {800, 8, false}, {400, 400, true}}, true},
        ReassemblyCase{"duplicates", {{0, 400, true}, {0, 400, true}, {0, 200, true}, {400, 408, false}}, true},
        ReassemblyCase{"overlapBothSides", {{0, 408, true}, {600, 208, false}, {200, 600, true}}, true},
        ReassemblyCase{"coversSeveral", {{16, 8, true}, {40, 8, true}, {96, 16, true}, {0, 800, true}, {800, 8, false}}, true},
        ReassemblyCase{"insidePrevious", {{0, 400, true}, {8, 16, true}, {400, 408, false}}, true},
        ReassemblyCase{"lastMissing", {{0, 400, true}, {400, 400, true}}, false},
        ReassemblyCase{"firstMissing", {{400, 408, false}}, false},
        ReassemblyCase{"gap", {{0, 400, true}, {408, 400, false}}, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Reassembly, NeverCompletedIsDroppedAfterTheTimeout) {
    auto m = message(SIZE);
    send(m, {0, 400, true});
    kernel::clock_ticks += kernel::ms_to_ticks(29000);
    kernel::timers_expire();
    send(m, {400, 8, true}); // restarts the timer
    kernel::clock_ticks += kernel::ms_to_ticks(29000);
    kernel::timers_expire();
    // 58 seconds after the first piece but 29 after the second, so it survives only because the
    // timer was restarted. Two seconds later it is 31 since the last piece and is dropped.
    EXPECT_EQ(ip_reassembly_count(), 1);
    kernel::clock_ticks += kernel::ms_to_ticks(2000);
    kernel::timers_expire();
    EXPECT_EQ(ip_reassembly_count(), 0);
    EXPECT_EQ(ip_reassembly_bytes(), 0u);
    EXPECT_EQ(ip_mib[IP_REASM_FAILS], 1u);
}

TEST_F(Reassembly, AWholeDatagramEndsAReassemblyForItsKey) {
    auto m = message(SIZE);
    send(m, {0, 400, true});
    // Offset 0 without the more flag is no fragment, yet it shares the pending identification, so
    // it replaces the partial data and is answered once.
    send(m, {0, SIZE, false});
    EXPECT_EQ(ip_reassembly_count(), 0);
    EXPECT_EQ(ip_mib[IP_REASM_OKS], 1u);
    EXPECT_EQ(replies().size(), 1u);
}

TEST_F(Reassembly, PiecesMakingTheDatagramLongerThan65535AreDropped) {
    // Contents don't matter here, as neither datagram completes; the buffer only has to be long
    // enough for the slices.
    std::vector<std::uint8_t> big(65535);
    send(big, {65504, 16, false});  // ends at 65520: with its header 65540
    EXPECT_EQ(ip_reassembly_count(), 0);
    EXPECT_EQ(ip_mib[IP_REASM_FAILS], 1u);
    send(big, {65496, 16, false});  // ends at 65512: 65532 in all
    EXPECT_EQ(ip_reassembly_count(), 1);
}

TEST_F(Reassembly, RedMemoryDropsEverythingInProgress) {
    auto m = message(SIZE);
    for (std::uint16_t id = 1; id <= 5; ++id) send(m, {0, 400, true}, id);
    EXPECT_EQ(ip_reassembly_count(), 5);
    ip_memory_pressure(0);
    EXPECT_EQ(ip_reassembly_count(), 5);
    ip_memory_pressure(1);
    EXPECT_EQ(ip_reassembly_count(), 0);
    EXPECT_EQ(ip_reassembly_bytes(), 0u);
}

TEST_F(Reassembly, BoundsInDatagramsAndBytes) {
    auto m = message(SIZE);
    // The counter is wider than the 16-bit id, so the loop bound can't wrap. Ten datagrams over
    // the limit cost exactly ten failures.
    for (unsigned id = 1; id <= IP_REASM_MAX_DATAGRAMS + 10; ++id) send(m, {0, 8, true}, static_cast<std::uint16_t>(id));
    EXPECT_EQ(ip_reassembly_count(), IP_REASM_MAX_DATAGRAMS);
    EXPECT_EQ(ip_mib[IP_REASM_FAILS], 10u);
    // Empties the table so the byte bound is tested from nothing.
    ip_reassembly_flush();
    // One datagram of many tiny pieces with gaps, far beyond the byte bound:
    // it is given up when it would pass the bound, and later pieces start over.
    std::vector<std::uint8_t> big(65000);
    std::uint32_t pieces = 0;
    // Pieces of 8 bytes every 16 leave 8-byte holes, so none can be joined to its neighbour. The
    // buffer's length ends the loop after 4063 pieces, the last at offset 64992.
    for (std::uint32_t offset = 0; offset + 8 <= big.size() && pieces < 20000; offset += 16, ++pieces)
        send(big, {static_cast<std::uint16_t>(offset), 8, true});
    EXPECT_LE(ip_reassembly_bytes(), IP_REASM_MAX_BYTES);
    EXPECT_GE(ip_mib[IP_REASM_FAILS], 10u + 1u);
}

} // namespace
} // namespace quoll::ip
