// The interface table, the network process's dispatch, Ethernet and the ARP
// cache, on a fake Ethernet interface whose frames are kept by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "console/command.h"
#include "kernel/heap.h"
#include "kernel/timer.h"
#include "link/arp.h"
#include "link/ethernet.h"
#include "link/interface.h"
#include "link/network.h"
#include "tests/support/kernel_fixture.h"

namespace quoll::link {
namespace {

using Bytes = std::vector<std::uint8_t>;

// In both addresses the first byte is 0x02: the group bit is clear, so they are unicast, and the
// locally administered bit is set.
const EtherAddress CARD = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const EtherAddress PEER = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr ip::IpAddress OWN = 0xC0000202;  // 192.0.2.2
constexpr ip::IpAddress PEER_IP = 0xC0000201; // 192.0.2.1

// Whole frames, header included, in the order they were sent. SetUp empties this, and tests clear
// it again when they want to look at later traffic only.
std::vector<Bytes> sent_frames;

// Plays the part of the driver's transmit routine. The length has to be read first, because
// chain_to_data consumes the packet.
int capture_frame(Interface*, kernel::PacketBuffer* packet) {
    Bytes f(kernel::chain_length(packet));
    // Takes the packet.
    kernel::chain_to_data(packet, f.data(), static_cast<std::uint16_t>(f.size()));
    sent_frames.push_back(f);
    return 0;
}

// Packets that reached IP, each with the interface it was delivered on, which is null for input
// queued without one.
std::vector<std::pair<Interface*, Bytes>> ip_delivered;
void capture_ip(Interface* iface, kernel::PacketBuffer* packet, int) {
    Bytes d(kernel::chain_length(packet));
    kernel::chain_to_data(packet, d.data(), static_cast<std::uint16_t>(d.size()));
    ip_delivered.emplace_back(iface, d);
}

// Packets handed to IP routing through the ip_route_local hook. ARP releases its held packets this
// way once an address is resolved.
std::vector<Bytes> routed;
void capture_route(kernel::PacketBuffer* d) {
    Bytes b(kernel::chain_length(d));
    kernel::chain_to_data(d, b.data(), static_cast<std::uint16_t>(b.size()));
    routed.push_back(b);
}
int quenches = 0;
// Counts the call and leaves the packet alone, so it does not take ownership as the capture
// functions do.
void count_quench(kernel::PacketBuffer*) { ++quenches; }

// One call to a route hook: '-' for a drop and '+' for an add, with the prefix length in bits.
// Keeping both kinds in one list lets tests check their order.
struct RouteCall {
    char op;
    ip::IpAddress target;
    int bits;
};
std::vector<RouteCall> route_calls;

// Builds an interface on the kernel heap, with its name and hardware address in blocks of their
// own. It is filled in before it is linked, so nothing that walks the list meets a half-built one.
Interface* make_interface(const char* name, ip::IpAddress address, const EtherAddress& mac) {
    auto* i = new (kernel::heap_alloc_zeroed(1, sizeof(Interface))) Interface{};
    i->name = kernel::string_copy(name);
    i->address = address;
    i->mtu = 1500;
    i->hardware_address = static_cast<std::uint8_t*>(kernel::heap_alloc(6));
    std::memcpy(i->hardware_address, mac.data(), 6);
    set_encapsulation(i, "eth");
    i->transmit_frame = capture_frame;
    // Pushed on the front, so the newest interface comes first and the loopback, there since
    // interfaces_init, stays last.
    i->next = interface_list;
    interface_list = i;
    return i;
}

// The length is cast to 16 bits, so test data must stay below 65536 bytes.
kernel::PacketBuffer* packet_of(const Bytes& b) {
    return kernel::buffer_from_data(b.data(), static_cast<std::uint16_t>(b.size()));
}

// Builds a 28-byte packet with no padding. The target hardware address defaults to zeros, as in an
// ordinary request, where it is the thing being asked for.
Bytes arp_body(std::uint16_t op, const EtherAddress& sender_mac, ip::IpAddress sender, ip::IpAddress target,
               const EtherAddress& target_mac = {}) {
    ArpPacket p;
    p.opcode = op;
    p.sender_hardware = sender_mac;
    p.sender_protocol = sender;
    p.target_hardware = target_mac;
    p.target_protocol = target;
    Bytes b(ARP_LENGTH);
    emit_arp(p, b);
    return b;
}

// Puts the header in front of the payload without padding to 60, so a 4-byte payload gives an
// 18-byte frame.
Bytes frame(const EtherAddress& dest, const EtherAddress& src, std::uint16_t type, const Bytes& payload) {
    Bytes f(ETHER_HEADER_LENGTH);
    emit_ether_header({dest, src, type}, f);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

class LinkTest : public testing::KernelTest {
protected:
    // The base fixture goes first because make_interface allocates from the kernel heap. The
    // recorders and counters are globals that outlive a test, so they are reset here, and
    // interfaces_init must precede make_interface, which links onto the list it sets up.
    void SetUp() override {
        KernelTest::SetUp();
        kernel::timers_reset_for_test();
        sent_frames.clear();
        ip_delivered.clear();
        routed.clear();
        route_calls.clear();
        quenches = 0;
        arp_stats = {};
        arp_max_queue = 5;
        arp_sort = 1;
        ether_stats = {};
        ip_input_hook = capture_ip;
        link_hooks.ip_route_local = capture_route;
        link_hooks.source_quench = count_quench;
        link_hooks.route_drop = [](ip::IpAddress t, int bits, Interface*) {
            route_calls.push_back({'-', t, bits});
            return 0;
        };
        link_hooks.route_add = [](ip::IpAddress t, int bits, Interface*, int) { route_calls.push_back({'+', t, bits}); };
        interfaces_init();
        eth = make_interface("eth0", OWN, CARD);
    }
    // Undoes SetUp roughly backwards. Interfaces are detached while the hooks are still in place,
    // then the ARP table and the input queue are emptied, and the base fixture is torn down last.
    void TearDown() override {
        detach_all_interfaces();
        arp_reset();
        kernel::queue_free(&network_input_queue);
        kernel::interrupt_pool_release();
        link_hooks = {};
        ip_input_hook = nullptr;
        kernel::timers_reset_for_test();
        KernelTest::TearDown();
    }
    // Runs a command line through the main interpreter's rules.
    std::string run(const char* line, int (*handler)(int, char**, void*)) {
        // A table of one command named "x" lets the same interpreter drive whichever handler is
        // given: run("flush", arp_command) parses "x flush".
        const console::CommandEntry table[] = {{"x", handler, 0, 0, nullptr}, {nullptr, nullptr, 0, 0, nullptr}};
        std::string text = std::string("x ") + line;
        // The parser takes a writable, terminated string, hence the copy with its own zero byte.
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        testing::OutputCapture out;
        // Kept because some failures print nothing and show only in the result.
        last_result = console::command_parse(table, buf.data(), nullptr);
        return out.take();
    }
    void arp_in(const Bytes& body) { arp_input(eth, packet_of(body)); }
    // Counts entries over all buckets, whatever their interface or state, so pending ones are
    // included.
    int entries() const {
        int n = 0;
        for (auto* b : arp_table)
            for (ArpEntry* e = b; e; e = e->next) ++n;
        return n;
    }
    Interface* eth = nullptr;
    int last_result = 0;
};

// ---- Interface table -----------------------------------------------------------

TEST_F(LinkTest, LoopbackListedLastAndFoundIgnoringCase) {
    // Case is ignored but the whole name must match: "eth" does not find eth0.
    EXPECT_EQ(find_interface("LO"), &loopback_interface);
    EXPECT_EQ(find_interface("ETH0"), eth);
    EXPECT_EQ(find_interface("eth"), nullptr);
    EXPECT_EQ(find_interface_by_address(0x7F000001), &loopback_interface);
    std::string text = run("", ifconfig_command);
    // A missing eth0 line would make find return npos, the largest value, and fail the comparison
    // too.
    EXPECT_LT(text.find("eth0     IP addr 192.0.2.2 MTU 1500 Link encap Ethernet\n"), text.find("lo       IP addr"));
    EXPECT_NE(text.find("         Link addr 02:00:00:00:00:02\n"), std::string::npos);
    EXPECT_NE(text.find("lo       IP addr 127.0.0.1 MTU 65535 Link encap None\n"
                        "         flags 0x0 trace 0x0 netmask 0xff000000 broadcast 0.0.0.0\n"),
              std::string::npos);
}

TEST_F(LinkTest, IfconfigSubcommands) {
    struct Case {
        const char* line;
        const char* output;
    };
    // The rows run in order on the same interfaces, and the state they leave is checked after the
    // loop. Refused rows must change nothing. Forwarding eth0 to itself leaves forward null, and
    // the bare "description" comes before one is set.
    const Case cases[] = {
        {"nosuch", "Interface \"nosuch\" unknown\n"},
        {"lo ipaddress 10.0.0.1", "Cannot change IP address !\n"},
        {"eth0 linkaddress 02:00:00:00:00:09", "Can't set link address\n"},
        {"eth0 encapsulation token", "Encapsulation mode 'token' unknown\n"},
        {"eth0 encapsulation eth", ""},
        {"eth0 ip 192.0.2.3", ""},
        {"eth0 mtu 576", ""},
        {"eth0 forward eth0", ""},
        {"eth0 description", ""},
        {"eth0 description \"the test wire\"", ""},
        {"lo description ignored", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.line, ifconfig_command), c.output) << c.line;
    EXPECT_EQ(loopback_interface.address, 0x7F000001u);
    EXPECT_EQ(eth->address, 0xC0000203u);
    EXPECT_EQ(eth->mtu, 576);
    EXPECT_EQ(eth->forward, nullptr);
    // The stored text ends in a newline that was not in the command.
    EXPECT_STREQ(eth->description, "the test wire\n");
    EXPECT_EQ(loopback_interface.description, nullptr);
    EXPECT_EQ(std::memcmp(eth->hardware_address, CARD.data(), 6), 0);
    std::string shown = run("eth0", ifconfig_command);
    EXPECT_NE(shown.find("         descr: the test wire\n"), std::string::npos) << shown;
}

TEST_F(LinkTest, NetmaskAndBroadcastMoveTheirRoutes) {
    eth->netmask = 0xFFFF0000;
    run("eth0 netmask 0xffffff00", ifconfig_command);
    EXPECT_EQ(eth->netmask, 0xFFFFFF00u);
    ASSERT_EQ(route_calls.size(), 2u);
    EXPECT_EQ(route_calls[0].op, '-');
    EXPECT_EQ(route_calls[0].target, 0xC0000000u);
    EXPECT_EQ(route_calls[0].bits, 16);
    EXPECT_EQ(route_calls[1].op, '+');
    EXPECT_EQ(route_calls[1].bits, 24);
    // A dotted mask is read as hexadecimal: 0x255, prefix length 0.
    run("eth0 netmask 255.255.255.0", ifconfig_command);
    EXPECT_EQ(eth->netmask, 0x255u);
    EXPECT_EQ(route_calls.back().bits, 0);
    route_calls.clear();
    run("eth0 broadcast 192.0.2.255", ifconfig_command);
    EXPECT_EQ(eth->broadcast, 0xC00002FFu);
    // Again a drop followed by an add. The broadcast address is routed as a single host, hence 32
    // bits.
    ASSERT_EQ(route_calls.size(), 2u);
    EXPECT_EQ(route_calls[1].target, 0xC00002FFu);
    EXPECT_EQ(route_calls[1].bits, 32);
}

TEST_F(LinkTest, MaskPrefixLength) {
    // Counts the one bits from the top down to the first zero. 0xFF00FF00 therefore gives 8, not
    // 16, and 0x7FFFFFFF gives 0.
    const std::pair<std::uint32_t, int> cases[] = {
        {0, 0}, {0xFF000000, 8}, {0xFFFFFF00, 24}, {0xFFFFFFFF, 32}, {0xFF00FF00, 8}, {0x7FFFFFFF, 0}};
    for (auto [mask, bits] : cases) EXPECT_EQ(mask_prefix_length(mask), bits) << std::hex << mask;
}

TEST_F(LinkTest, DetachAndParam) {
    EXPECT_EQ(run("lo", detach_command), "Can't detach loopback or encap interface\n");
    EXPECT_EQ(run("nosuch", detach_command), "Interface \"nosuch\" unknown\n");
    EXPECT_EQ(run("lo", param_command), "Not supported\n");
    EXPECT_EQ(run("nosuch", param_command), "Interface \"nosuch\" unknown\n");
}

TEST_F(LinkTest, DetachPurgesOnlyItsQueuedInputAndItsArpEntries) {
    Interface* other = make_interface("eth1", 0xC6336402, PEER);
    // A pointer to the interface about to go; detaching must clear it or it would dangle.
    other->forward = eth;
    for (int i = 0; i < 6; ++i) {
        Bytes b = {static_cast<std::uint8_t>(i)};
        // Odd numbers go to eth and even ones to the other interface, so 0, 2 and 4 must remain,
        // in that order.
        queue_input(i % 2 ? eth : other, CLASS_ETHERNET, packet_of(b));
    }
    // The same address is entered on both interfaces, which makes two entries, since the interface
    // is part of the key. Only the one on eth may go.
    arp_add_entry(PEER_IP, 1, PEER.data(), 0, eth);
    arp_add_entry(PEER_IP, 1, PEER.data(), 0, other);
    EXPECT_EQ(eth->arp_entries, 1u);
    EXPECT_EQ(detach_interface(eth), 0);
    // The interface is gone, so the fixture's pointer must not be used again. TearDown works from
    // the interface list and does not need it.
    eth = nullptr;
    EXPECT_EQ(other->forward, nullptr);
    EXPECT_EQ(entries(), 1);
    ASSERT_EQ(kernel::queue_count(network_input_queue), 3);
    std::vector<int> order;
    for (kernel::PacketBuffer* p = network_input_queue; p; p = p->queue_next) {
        InputHeader h;
        // Copied out instead of cast, as the data may not be aligned for an InputHeader.
        std::memcpy(&h, p->data, sizeof h);
        EXPECT_EQ(h.iface, other);
        // No room in front of these: the header came in a buffer of its own.
        ASSERT_NE(p->next, nullptr);
        order.push_back(p->next->data[0]);
    }
    EXPECT_EQ(order, (std::vector<int>{0, 2, 4}));
}

// ---- The network process and Ethernet --------------------------------------------

TEST_F(LinkTest, NetworkStepDispatchesByClassAndCounts) {
    const Bytes ip_payload = {0x45, 0, 0, 20};
    // Three inputs: an Ethernet frame, a bare IP packet with no interface, and class 9, which has
    // no handler. The first two reach IP, the frame without its header.
    queue_input(eth, CLASS_ETHERNET, packet_of(frame(CARD, PEER, ETHER_TYPE_IP, ip_payload)));
    queue_input(nullptr, CLASS_IP, packet_of(ip_payload));
    queue_input(eth, 9, packet_of(ip_payload));
    while (network_step()) {
    }
    ASSERT_EQ(ip_delivered.size(), 2u);
    EXPECT_EQ(ip_delivered[0].first, eth);
    EXPECT_EQ(ip_delivered[0].second, ip_payload);
    EXPECT_EQ(ip_delivered[1].first, nullptr);
    // The frame and the class 9 packet both count for eth, even though the latter is thrown away.
    // The packet without an interface counts for none.
    EXPECT_EQ(eth->frames_received, 2u);
}

// The network process: the processes that its input woke run before the
// idle hook (so that an answer they send at once carries the gathered
// acknowledgements), but a process that stays ready holds the hook back only
// a few turns.
std::vector<std::string> turn_order;
// Only the address matters: it is the event that responder waits for and woken_by_input signals.
// The value is not used.
int responder_wake;
void record_idle() { turn_order.push_back("idle"); }
void woken_by_input(Interface* iface, kernel::PacketBuffer* packet, int broadcast) {
    capture_ip(iface, packet, broadcast);
    kernel::event_signal(&responder_wake, 0);
}
void responder(int, void*, void*) {
    for (;;) {
        kernel::event_wait(&responder_wake);
        // The answer is made after a turn of its own, as a server's is.
        kernel::event_wait(nullptr);
        turn_order.push_back("answer");
    }
}
// Stays ready for ever: waiting on a null event only gives up the turn. It counts its turns
// through the pointer passed as its argument.
void busy(int, void*, void* rounds) {
    for (;;) {
        ++*static_cast<int*>(rounds);
        kernel::event_wait(nullptr);
    }
}

TEST_F(LinkTest, NetworkProcessLetsWokenProcessesRunBeforeItsIdleHook) {
    turn_order.clear();
    link_hooks.input_idle = record_idle;
    ip_input_hook = woken_by_input;
    kernel::Process* net = kernel::process_create("network", 2048, network_process, 0, nullptr, nullptr, 0);
    kernel::Process* answer = kernel::process_create("answer", 1024, responder, 0, nullptr, nullptr, 0);
    // Lets both processes run up to their first wait. Whatever they record on the way is cleared
    // afterwards, so that only the turns after the queued packet count.
    quoll::testing::run_others();
    turn_order.clear();
    queue_input(nullptr, CLASS_IP, packet_of({0x45, 0, 0, 20}));
    // The network process sleeps on the address of its queue, and queueing is followed by an
    // explicit signal to wake it.
    kernel::event_signal(&network_input_queue, 0);
    quoll::testing::run_others();
    EXPECT_EQ(turn_order, (std::vector<std::string>{"answer", "idle"}));

    // A process that never waits: the hook still runs, after a few turns.
    int rounds = 0;
    kernel::Process* spinner = kernel::process_create("busy", 1024, busy, 0, nullptr, &rounds, 0);
    turn_order.clear();
    queue_input(nullptr, CLASS_IP, packet_of({0x45, 0, 0, 20}));
    kernel::event_signal(&network_input_queue, 0);
    // Bounded at 50 turns, so a hook that never runs fails the test instead of hanging it.
    for (int i = 0; i < 50 && std::count(turn_order.begin(), turn_order.end(), "idle") == 0; ++i)
        kernel::event_wait(nullptr);
    EXPECT_EQ(turn_order, (std::vector<std::string>{"answer", "idle"}));
    // The hook must come after a few turns of the busy process, not merely before the loop gives
    // up.
    EXPECT_LE(rounds, 10);
    // The spinner writes to rounds, a local of this test, so it must be stopped before the test
    // returns.
    kernel::process_kill(spinner);
    kernel::process_kill(answer);
    kernel::process_kill(net);
    quoll::testing::run_others();
}

TEST_F(LinkTest, EtherInputDropsWhatIsNotOurs) {
    const Bytes payload(46, 0);
    const EtherAddress other = {0x02, 9, 9, 9, 9, 9};
    const EtherAddress multicast = {0x01, 0x00, 0x5e, 0, 0, 1};
    // Ten bytes cannot hold the 14-byte header, so this counts as a runt before any address is
    // looked at.
    ether_input(eth, packet_of(Bytes(10, 0xFF)));
    ether_input(eth, packet_of(frame(other, PEER, ETHER_TYPE_IP, payload)));
    ether_input(eth, packet_of(frame(multicast, PEER, ETHER_TYPE_IP, payload)));
    ether_input(eth, packet_of(frame(CARD, PEER, 0x88B5, payload)));
    EXPECT_TRUE(ip_delivered.empty());
    // The foreign unicast and the multicast frame make up the two not_ours. The frame with type
    // 0x88B5 is addressed to the card, so it passes that check and fails on its type.
    EXPECT_EQ(ether_stats.runts, 1u);
    EXPECT_EQ(ether_stats.not_ours, 2u);
    EXPECT_EQ(ether_stats.unknown_type, 1u);
    ether_input(eth, packet_of(frame(ETHER_BROADCAST, PEER, ETHER_TYPE_IP, payload)));
    EXPECT_EQ(ip_delivered.size(), 1u);
}

TEST_F(LinkTest, EtherSendToBroadcastNeedsNoArp) {
    eth->broadcast = 0xC00002FF;
    EXPECT_EQ(ether_send(packet_of(Bytes(20, 1)), eth, 0xC00002FF, 0, 0, 0, 0), 0);
    ASSERT_EQ(sent_frames.size(), 1u);
    EXPECT_TRUE(std::equal(ETHER_BROADCAST.begin(), ETHER_BROADCAST.end(), sent_frames[0].begin()));
    // The configured broadcast address maps straight to the Ethernet broadcast, so no request goes
    // out.
    EXPECT_EQ(arp_stats.requests_out, 0);
    // 255.255.255.0 is not the configured broadcast: resolved like any next hop.
    EXPECT_EQ(ether_send(packet_of(Bytes(20, 1)), eth, 0xFFFFFFFF, 0, 0, 0, 0), 0);
    EXPECT_EQ(arp_stats.requests_out, 1);
}

// ---- ARP -------------------------------------------------------------------------

TEST_F(LinkTest, RequestForUsIsAnsweredAndTheSenderLearned) {
    arp_in(arp_body(ARP_REQUEST, PEER, PEER_IP, OWN));
    ASSERT_EQ(sent_frames.size(), 1u);
    auto header = parse_ether_header(sent_frames[0]);
    EXPECT_EQ(header->destination, PEER);
    EXPECT_EQ(header->source, CARD);
    EXPECT_EQ(header->type, ETHER_TYPE_ARP);
    auto reply = parse_arp(std::span<const std::uint8_t>(sent_frames[0]).subspan(ETHER_HEADER_LENGTH));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->opcode, ARP_REPLY);
    EXPECT_EQ(reply->sender_hardware, CARD);
    EXPECT_EQ(reply->sender_protocol, OWN);
    EXPECT_EQ(reply->target_hardware, PEER);
    EXPECT_EQ(reply->target_protocol, PEER_IP);
    // Answering also teaches: the sender's pair becomes a valid entry without a request of our
    // own.
    ArpEntry* e = arp_lookup(1, PEER_IP, eth);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->state, ARP_VALID);
    EXPECT_EQ(arp_stats.requests_in, 1);
}

TEST_F(LinkTest, BadPacketsCountedAndNeverLearned) {
    // Takes the bytes by value, so the good packet stays intact for the next row. Calls nest when
    // two bytes must change, as for protocol 0x86dd.
    auto with = [](Bytes b, std::size_t at, std::uint8_t v) {
        b[at] = v;
        return b;
    };
    const Bytes good = arp_body(ARP_REQUEST, PEER, PEER_IP, OWN);
    struct Case {
        const char* name;
        Bytes body;
        // A pointer to member, so that each row can name the counter it expects to move.
        std::uint16_t ArpStats::*counter;
    };
    const Case cases[] = {
        {"hardware type 6", with(good, 1, 6), &ArpStats::bad_type},
        {"protocol 0x86dd", with(with(good, 2, 0x86), 3, 0xdd), &ArpStats::bad_type},
        {"hardware length 8", with(good, 4, 8), &ArpStats::bad_type},
        {"protocol length 6", with(good, 5, 6), &ArpStats::bad_type},
        {"truncated", Bytes(good.begin(), good.begin() + 27), &ArpStats::bad_type},
        {"broadcast sender", arp_body(ARP_REQUEST, ETHER_BROADCAST, PEER_IP, OWN), &ArpStats::bogus_address},
        {"sender 0", arp_body(ARP_REQUEST, PEER, 0, OWN), &ArpStats::bogus_address},
        {"target 0", arp_body(ARP_REQUEST, PEER, PEER_IP, 0), &ArpStats::bogus_address},
    };
    for (const Case& c : cases) {
        // Counters are compared with a copy taken before each row, since they add up over the
        // loop. The received count rises for refused packets as well.
        ArpStats before = arp_stats;
        arp_in(c.body);
        EXPECT_EQ(arp_stats.*c.counter, (before.*c.counter) + 1) << c.name;
        EXPECT_EQ(arp_stats.received, before.received + 1) << c.name;
        EXPECT_TRUE(sent_frames.empty()) << c.name;
        EXPECT_EQ(entries(), 0) << c.name;
    }
}

TEST_F(LinkTest, PermanentEntryKeepsItsAddressAndSurvivesFlush) {
    EXPECT_EQ(run("add 192.0.2.1 ether 02:11:22:33:44:55 eth0", arp_command), "");
    EXPECT_EQ(run("add 192.0.2.1 ether 02:11:22:33:44:55 eth0", arp_command), ""); // replaces
    // PEER claims the address in a request and in a reply, with 0x00 as its second byte. The
    // permanent entry must keep 0x11 there.
    arp_in(arp_body(ARP_REQUEST, PEER, PEER_IP, OWN));
    arp_in(arp_body(ARP_REPLY, PEER, PEER_IP, OWN, CARD));
    ArpEntry* e = arp_lookup(1, PEER_IP, eth);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->hardware_address[1], 0x11);
    EXPECT_TRUE(arp_is_permanent(e));
    // An ordinary entry beside the permanent one, so that flush has something to remove: 2 entries
    // become 1.
    arp_add_entry(0xC0000203, 1, PEER.data(), 0, eth);
    EXPECT_EQ(entries(), 2);
    run("flush", arp_command);
    EXPECT_EQ(entries(), 1);
    EXPECT_NE(arp_lookup(1, PEER_IP, eth), nullptr);
    EXPECT_EQ(run("drop 192.0.2.1 ether eth0", arp_command), "");
    EXPECT_EQ(entries(), 0);
    EXPECT_EQ(run("drop 192.0.2.1 ether eth0", arp_command), "");
    // Dropping an entry that does not exist prints nothing; the result alone tells.
    EXPECT_EQ(last_result, -1);
}

TEST_F(LinkTest, ArpCommandMessages) {
    struct Case {
        const char* line;
        const char* output;
    };
    // Order matters for the eaves rows: the flag reads off, is switched on, and then the bare
    // command lists eth0. With netrom the interface argument is left out and the type's own name
    // is looked up as the interface.
    const Case cases[] = {
        {"add 192.0.2.7 ax25 01:02 eth0", "Attach device first\n"},
        {"add 192.0.2.7 arcnet 01 eth0", "Attach device first\n"},
        {"add 192.0.2.7 token 01 eth0", "Usage: arp add <hostid> ether|ax25|netrom|arcnet|mac <hardware addr> <iface>\n"},
        {"publish 192.0.2.7 ether 01:02:03:04:05:06",
         "Usage: arp publish <hostid> ether|ax25|netrom|arcnet|mac <hardware addr> <iface>\n"},
        {"add 192.0.2.7 netrom 01", "No such interface netrom\n"},
        {"add 192.0.2.7 ether 01:02:03:04:05:06 eth9", "No such interface eth9\n"},
        {"add somewhere ether 01:02:03:04:05:06 eth0", "Unknown host somewhere\n"},
        {"drop 192.0.2.7 ether", "Usage: arp drop <hostid> ether|ax25|netrom|arcnet|mac <iface>\n"},
        {"maxq", "Max queue: 5\n"},
        {"sort", "ARP Sort flag: on\n"},
        {"eaves eth0", "Off\n"},
        {"eaves eth0 on", ""},
        {"eaves", "eth0\n"},
        {"poll eth9", "Interface \"eth9\" unknown\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.line, arp_command), c.output) << c.line;
    // Compared as a whole, so no other flag may have been set along the way.
    EXPECT_EQ(eth->flags, IF_ARP_EAVESDROP);
    EXPECT_EQ(entries(), 0);
}

TEST_F(LinkTest, ListingSortsByKeyThenText) {
    run("add 10.0.0.10 ether 02:00:00:00:00:0a eth0", arp_command);
    run("add 10.0.0.2 ether 02:00:00:00:00:02 eth0", arp_command);
    run("publish 192.0.2.9 ether 02:00:00:00:00:09 eth0", arp_command);
    arp_resolve(eth, 1, 0xC0000205, packet_of(Bytes(20, 0)));
    std::string text = run("", arp_command);
    EXPECT_EQ(text,
              "received 0 badtype 0 bogus addr 0 reqst in 0 replies 0 reqst out 1\n"
              "IP addr         Type           Time Q Address           Interface\n"
              "10.0.0.10       10 Mb Ethernet    0   02:00:00:00:00:0a eth0   \n"
              "10.0.0.2        10 Mb Ethernet    0   02:00:00:00:00:02 eth0   \n"
              "192.0.2.5       10 Mb Ethernet    1 1 [unknown]         eth0   \n"
              "192.0.2.9       10 Mb Ethernet    0   02:00:00:00:00:09 eth0   (published)\n");
}

TEST_F(LinkTest, PublishedAndReverseRequestsAnswered) {
    const EtherAddress published = {0x02, 0, 0, 0, 0, 0x09};
    run("publish 192.0.2.9 ether 02:00:00:00:00:09 eth0", arp_command);
    run("add 192.0.2.10 ether 02:00:00:00:00:0a eth0", arp_command);
    arp_in(arp_body(ARP_REQUEST, PEER, PEER_IP, 0xC0000209));
    arp_in(arp_body(ARP_REQUEST, PEER, PEER_IP, 0xC000020A));
    // Two requests but one answer: an entry made by add is known, yet only a published one is
    // answered for.
    ASSERT_EQ(sent_frames.size(), 1u);
    auto reply = parse_arp(std::span<const std::uint8_t>(sent_frames[0]).subspan(ETHER_HEADER_LENGTH));
    // The answer carries the published hardware address, not the card's own.
    EXPECT_EQ(reply->sender_hardware, published);
    EXPECT_EQ(reply->sender_protocol, 0xC0000209u);
    EXPECT_EQ(reply->target_protocol, PEER_IP);
    // Reverse: who is 02:00:00:00:00:09?
    sent_frames.clear();
    arp_in(arp_body(RARP_REQUEST, PEER, PEER_IP, PEER_IP, published));
    ASSERT_EQ(sent_frames.size(), 1u);
    EXPECT_EQ(parse_ether_header(sent_frames[0])->type, ETHER_TYPE_RARP);
    reply = parse_arp(std::span<const std::uint8_t>(sent_frames[0]).subspan(ETHER_HEADER_LENGTH));
    EXPECT_EQ(reply->opcode, RARP_REPLY);
    // In a reverse reply the address asked for is in the target fields, while the sender is the
    // card itself.
    EXPECT_EQ(reply->target_protocol, 0xC0000209u);
    EXPECT_EQ(reply->sender_hardware, CARD);
    // The two ARP requests are counted here; the reverse one is not.
    EXPECT_EQ(arp_stats.requests_in, 2);
}

TEST_F(LinkTest, PendingEntryHoldsMaxQueuePlusOneThenQuenches) {
    // With a maximum of 5, packet 0 creates the entry and 1 to 5 join it, which makes 6 held.
    // Packet 6 finds the queue over its limit and is quenched. One request serves them all.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(arp_resolve(eth, 1, PEER_IP, packet_of(Bytes{static_cast<std::uint8_t>(i)})), nullptr);
    EXPECT_EQ(quenches, 1);
    EXPECT_EQ(arp_stats.requests_out, 1);
    ArpEntry* e = arp_lookup(1, PEER_IP, eth);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(kernel::queue_count(e->pending), 6);
    // The reply releases them in order to IP routing.
    arp_in(arp_body(ARP_REPLY, PEER, PEER_IP, OWN, CARD));
    ASSERT_EQ(routed.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(routed[i][0], i);
    // Once resolved, the call returns a pointer to the address inside the entry, so no packet is
    // needed to hold.
    EXPECT_EQ(arp_resolve(eth, 1, PEER_IP, nullptr), e->hardware_address);
    EXPECT_EQ(arp_stats.replies_in, 1);
}

TEST_F(LinkTest, EntriesExpire) {
    kernel::clock_ticks = 1000;
    arp_resolve(eth, 1, PEER_IP, packet_of(Bytes(20, 0)));
    arp_add_entry(0xC0000203, 1, PEER.data(), 0, eth);
    // One second is the life of an unanswered entry; the learned one, added at the same time, must
    // outlast it.
    kernel::clock_ticks += kernel::ms_to_ticks(1000);
    kernel::timers_expire();
    EXPECT_EQ(arp_lookup(1, PEER_IP, eth), nullptr); // pending, unanswered
    ASSERT_NE(arp_lookup(1, 0xC0000203, eth), nullptr);
    // With the poll flag a learned entry is asked for once before it goes.
    eth->flags |= IF_ARP_POLL;
    sent_frames.clear();
    // Runs out the learned entry's life. The poll flag turns expiry into one request sent to the
    // known address, and the entry stays for another second to await the answer.
    kernel::clock_ticks += kernel::ms_to_ticks(ARP_VALID_MS);
    kernel::timers_expire();
    ASSERT_NE(arp_lookup(1, 0xC0000203, eth), nullptr);
    ASSERT_EQ(sent_frames.size(), 1u);
    EXPECT_EQ(parse_ether_header(sent_frames[0])->destination, PEER); // unicast
    kernel::clock_ticks += kernel::ms_to_ticks(1000);
    kernel::timers_expire();
    EXPECT_EQ(arp_lookup(1, 0xC0000203, eth), nullptr);
}

TEST_F(LinkTest, LearnedEntriesCappedPerInterface) {
    eth->flags |= IF_ARP_EAVESDROP;
    // Offers 50 more senders than the table takes. Each has its own protocol address, and i is
    // spread over the last three bytes of its hardware address.
    for (std::uint32_t i = 0; i < ARP_MAX_ENTRIES + 50; ++i) {
        EtherAddress mac = {0x02, 0x10, 0, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                            static_cast<std::uint8_t>(i)};
        arp_in(arp_body(ARP_REPLY, mac, 0x0A000000 + i, OWN, CARD));
    }
    EXPECT_EQ(eth->arp_entries, ARP_MAX_ENTRIES);
    EXPECT_EQ(entries(), static_cast<int>(ARP_MAX_ENTRIES));
    // Full: resolutions are refused, requests for us still answered, the operator may add.
    EXPECT_EQ(arp_resolve(eth, 1, PEER_IP, packet_of(Bytes(20, 0))), nullptr);
    EXPECT_EQ(arp_lookup(1, PEER_IP, eth), nullptr);
    sent_frames.clear();
    arp_in(arp_body(ARP_REQUEST, PEER, PEER_IP, OWN));
    // The answer is built from the request itself and does not depend on learning the sender.
    EXPECT_EQ(sent_frames.size(), 1u);
    EXPECT_EQ(run("add 192.0.2.1 ether 02:00:00:00:00:01 eth0", arp_command), "");
    // The operator's entry is counted too but is not held to the cap, so the count may go above
    // it.
    EXPECT_EQ(eth->arp_entries, ARP_MAX_ENTRIES + 1);
    // Entries already known are still refreshed.
    ArpEntry* first = arp_lookup(1, 0x0A000000, eth);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->hardware_address[5], 0);
}

} // namespace
} // namespace quoll::link
