// The emulated packet drivers, through the unix: backend (frames written and
// read by the test) and, as root, a tap in a namespace the test makes.
#include "platform/packet_driver.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "platform/detail/packet_driver_poll.h"
#include "platform/net_offload.h"
#include "tests/support/offload_frames.h"

namespace quoll::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Mac = std::array<std::uint8_t, 6>;

// The vector the fixtures load their driver on. Tests also count on VEC + 1 being free, either to
// get an error from a vector without a driver or to load a second one there.
constexpr int VEC = 0x60;
const Mac BROADCAST = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const Mac PEER = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};
const Mac OTHER = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x99};
// The lowest bit of the first byte marks a group address: it is set in 0x01 and 0x33 and clear in
// the 0x02 of PEER and OTHER. The two groups differ in that the mode test puts just this one on
// the multicast list.
const Mac LISTED_GROUP = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
const Mac OTHER_GROUP = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
const std::uint8_t IP_TYPE[2] = {0x08, 0x00};
const std::uint8_t ARP_TYPE[2] = {0x08, 0x06};

// Builds an Ethernet frame whose byte i, from 14 on, is fill + i. Tests recognise a frame by this:
// byte 20 is fill + 20, so a frame made with fill 3 has 23 there. The length must be at least 14,
// because the header is written without a check.
Bytes frame(const Mac& dest, const Mac& src, std::uint16_t type, std::size_t length, std::uint8_t fill = 0) {
    Bytes f(length, fill);
    std::copy(dest.begin(), dest.end(), f.begin());
    std::copy(src.begin(), src.end(), f.begin() + 6);
    f[12] = static_cast<std::uint8_t>(type >> 8);
    f[13] = static_cast<std::uint8_t>(type);
    for (std::size_t i = 14; i < length; ++i) f[i] = static_cast<std::uint8_t>(fill + i);
    return f;
}

// A receiver with a small pool of fixed-size buffers, as the interrupt pool is.
struct FakePool {
    std::size_t buffer_size = 2048;
    // The upcall takes buffers and does not give them back; a test refills the pool by assigning a
    // new number here. The same number decides whether the gate is open.
    int free_buffers = 1000;
    int refusals = 0;
    // Keeps the buffers that were handed out alive. When the outer vector grows, the inner ones
    // are moved and keep their memory, so pending stays valid.
    std::vector<Bytes> storage;
    std::vector<std::uint16_t> handles;
    std::vector<Bytes> frames;
    // Runs parallel to handles and frames: entry i of the three belongs to the same frame. A test
    // that clears frames alone can no longer match them by index.
    std::vector<std::uint8_t> checksums; // what the driver said of each frame's sum
    // The buffer handed out in the first phase and not yet returned by the second. It is null
    // between frames, which is how the upcall notices phases that come out of order.
    std::uint8_t* pending = nullptr;

    // The receiver given to access_type, with the pool as its argument. A frame takes two calls:
    // the first asks for a buffer of the given length, the second says that the bytes are in it.
    // Returning null in the first refuses the frame, and then no second call is expected, as
    // pending stays null.
    static std::uint8_t* upcall(void* arg, std::uint16_t handle, std::uint16_t phase, std::uint8_t* buffer,
                                std::uint16_t length) {
        auto* p = static_cast<FakePool*>(arg);
        if (phase == PD_RECEIVE_GET_BUFFER) {
            EXPECT_EQ(buffer, nullptr);
            EXPECT_EQ(p->pending, nullptr) << "first phase twice without the second";
            if (p->free_buffers == 0 || length > p->buffer_size) {
                ++p->refusals;
                return nullptr;
            }
            --p->free_buffers;
            // The buffer is filled with 0xEE so that bytes the driver failed to copy do not pass
            // for zeros of the frame.
            p->storage.emplace_back(p->buffer_size, 0xEE);
            p->pending = p->storage.back().data();
            return p->pending;
        }
        EXPECT_EQ(phase, PD_RECEIVE_COPIED);
        EXPECT_EQ(buffer, p->pending) << "second phase names another buffer";
        p->pending = nullptr;
        p->handles.push_back(handle);
        p->frames.emplace_back(buffer, buffer + length);
        // The driver's word on the checksum is not an argument of the upcall, so it is asked for
        // here, while the second phase of this very frame is running.
        p->checksums.push_back(received_frame_checksum());
        return nullptr;
    }
    // The receive gate is open while a buffer is left. It knows nothing of sizes, so a frame
    // longer than buffer_size still gets as far as the upcall and is refused there.
    static bool gate(void* arg) { return static_cast<FakePool*>(arg)->free_buffers > 0; }
};

// The process id separates test runs that go on side by side, the counter the sockets within one
// run. The name is kept short because sun_path holds 108 bytes on Linux.
std::string temp_socket_path() {
    static int counter = 0;
    return "/tmp/quoll-pdt-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".sock";
}

class UnixDriverTest : public ::testing::Test {
protected:
    // Virtual so that a derived fixture can run the same SetUp with another backend.
    virtual const char* backend() const { return "unix"; }
    void SetUp() override {
        path = temp_socket_path();
        // A SOCK_SEQPACKET socket keeps message boundaries, so one send is one frame. A stream
        // would let frames run together.
        listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        std::strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
        ::unlink(path.c_str());
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        std::string error;
        // The driver is the side that connects. It can do so before accept4 is called, since the
        // listening socket queues the connection; without the listen above, the load would fail.
        ASSERT_TRUE(packet_driver_load({VEC, backend(), path, ""}, error)) << error;
        peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer, 0);
        // Asks for a send buffer of 4 MiB, since a test queues up to 200 frames before the driver
        // reads the first one, and put does not wait for room.
        int big = 4 << 20;
        ::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        std::uint16_t length = 0;
        // Opens the IP type for each test of this fixture. The handle is also what the address and
        // the statistics are read through, so a test that releases it must open it again before it
        // calls stats.
        ASSERT_EQ(access_type(VEC, 1, PD_TYPE_ANY, 0, IP_TYPE, FakePool::upcall, &pool, ip_handle), 0);
        ASSERT_EQ(get_address(VEC, ip_handle, own, length), 0);
    }
    void TearDown() override {
        // The gate and its argument are kept outside the fixture, and the argument points to this
        // pool, so it is taken out before the pool goes away.
        packet_driver_set_receive_gate(nullptr, nullptr);
        packet_drivers_unload();
        // TearDown also runs when SetUp stopped half way or the test closed the peer itself; -1
        // stands for a descriptor that is not to be closed.
        if (peer >= 0) ::close(peer);
        if (listener >= 0) ::close(listener);
        ::unlink(path.c_str());
    }
    void open_arp() {
        ASSERT_EQ(access_type(VEC, 1, PD_TYPE_ANY, 0, ARP_TYPE, FakePool::upcall, &pool, arp_handle), 0);
    }
    void put(const Bytes& f) {
        // MSG_DONTWAIT turns a full queue into a failure. Waiting would hang, because the driver
        // that empties the queue runs on this same thread.
        ASSERT_EQ(::send(peer, f.data(), f.size(), MSG_DONTWAIT), static_cast<ssize_t>(f.size()));
    }
    // The next frame the driver sent, or empty when none arrives in time.
    Bytes take(int timeout_ms = 1000) {
        pollfd p{peer, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return {};
        // Larger than a 64 KiB frame with its 10-byte vnet header, because a SOCK_SEQPACKET read
        // drops what does not fit.
        Bytes buf(70000);
        ssize_t n = ::recv(peer, buf.data(), buf.size(), 0);
        // A failed read, a closed socket and an empty message come back as an empty vector, the
        // same as a timeout.
        buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return buf;
    }
    PacketStatistics stats() {
        PacketStatistics s;
        // The counters belong to the driver and not to the handle: read through the IP handle,
        // they include frames that went to the ARP handle or to none.
        EXPECT_EQ(get_statistics(VEC, ip_handle, s), 0);
        return s;
    }
    Mac own_mac() const {
        Mac m{};
        std::copy(own.begin(), own.end(), m.begin());
        return m;
    }

    std::string path;
    int listener = -1;
    int peer = -1;
    FakePool pool;
    std::uint16_t ip_handle = 0;
    std::uint16_t arp_handle = 0;
    std::array<std::uint8_t, 6> own{};
};

TEST_F(UnixDriverTest, VectorCarriesSignatureOnlyWhenLoaded) {
    // The signature stands three bytes into the entry, where a program that looks for a packet
    // driver compares it.
    EXPECT_EQ(std::memcmp(interrupt_vector_entry(VEC) + 3, "PKT DRVR", 8), 0);
    EXPECT_NE(std::memcmp(interrupt_vector_entry(VEC + 1) + 3, "PKT DRVR", 8), 0);
    // An index outside the table must still give memory that can be read, since eleven bytes from
    // its start are looked at here.
    EXPECT_NE(std::memcmp(interrupt_vector_entry(-1) + 3, "PKT DRVR", 8), 0);
    EXPECT_NE(std::memcmp(interrupt_vector_entry(4096) + 3, "PKT DRVR", 8), 0);
    packet_drivers_unload();
    EXPECT_NE(std::memcmp(interrupt_vector_entry(VEC) + 3, "PKT DRVR", 8), 0);
}

TEST_F(UnixDriverTest, DriverInfoReportsExtendedEthernet) {
    DriverInfo info;
    ASSERT_EQ(driver_info(VEC, PD_NO_HANDLE, info), 0);
    EXPECT_EQ(info.if_class, PD_CLASS_ETHERNET);
    // Tests the bit of value 2 alone, so that other bits may be set beside it.
    EXPECT_EQ(info.functionality & 2, 2);
    ASSERT_EQ(driver_info(VEC, ip_handle, info), 0);
    EXPECT_EQ(driver_info(VEC, static_cast<std::uint16_t>(ip_handle + 1), info), PD_BAD_HANDLE);
    // A vector without a driver answers PD_BAD_COMMAND, whereas a wrong handle on a loaded one
    // answers PD_BAD_HANDLE.
    EXPECT_EQ(driver_info(VEC + 1, PD_NO_HANDLE, info), PD_BAD_COMMAND);
}

TEST_F(UnixDriverTest, DerivedAddressIsLocallyAdministeredUnicastAndStable) {
    // In 0x02 the bit for local administration is set and the group bit is clear.
    EXPECT_EQ(own[0], 0x02);
    // Unloading ends the connection and the handles with it. The second load therefore needs a
    // fresh accept on the same listener and a new handle before the address can be read.
    packet_drivers_unload();
    ::close(peer);
    std::string error;
    ASSERT_TRUE(packet_driver_load({VEC, "unix", path, ""}, error)) << error;
    peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::uint16_t h = 0, length = 0;
    std::array<std::uint8_t, 6> again{};
    ASSERT_EQ(access_type(VEC, 1, PD_TYPE_ANY, 0, IP_TYPE, FakePool::upcall, &pool, h), 0);
    ASSERT_EQ(get_address(VEC, h, again, length), 0);
    EXPECT_EQ(again, own);

    packet_drivers_unload();
    ::close(peer);
    ASSERT_TRUE(packet_driver_load({VEC, "unix", path, "02:11:22:33:44:5a"}, error)) << error;
    peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_EQ(access_type(VEC, 1, PD_TYPE_ANY, 0, IP_TYPE, FakePool::upcall, &pool, h), 0);
    ASSERT_EQ(get_address(VEC, h, again, length), 0);
    EXPECT_EQ(again, (std::array<std::uint8_t, 6>{0x02, 0x11, 0x22, 0x33, 0x44, 0x5a}));
    // Six bytes do not fit into five: the call must fail and not hand out a shortened address.
    std::array<std::uint8_t, 5> small{};
    EXPECT_EQ(get_address(VEC, h, small, length), PD_NO_SPACE);
}

struct AccessCase {
    const char* what;
    std::uint16_t if_class, if_type, if_number;
    Bytes type;
    bool null_receiver;
    std::uint16_t error;
};

TEST_F(UnixDriverTest, AccessTypeRefusesWhatTheDriverCannotServe) {
    // Each row spoils one thing in a request that would otherwise do. The type 0x0806 is free at
    // this point, so the rows that use it fail for the reason they name; 0x0800 in the last row is
    // held by the handle from SetUp.
    const AccessCase cases[] = {
        {"wrong class", 6, PD_TYPE_ANY, 0, {0x08, 0x06}, false, PD_NO_CLASS},
        {"wrong type", 1, 7, 0, {0x08, 0x06}, false, PD_NO_TYPE},
        {"wrong number", 1, PD_TYPE_ANY, 3, {0x08, 0x06}, false, PD_NO_NUMBER},
        {"type too long", 1, PD_TYPE_ANY, 0, Bytes(9, 1), false, PD_BAD_TYPE},
        {"no receiver", 1, PD_TYPE_ANY, 0, {0x08, 0x06}, true, PD_BAD_TYPE},
        {"type in use", 1, PD_TYPE_ANY, 0, {0x08, 0x00}, false, PD_TYPE_INUSE},
    };
    for (const auto& c : cases) {
        std::uint16_t h = 0;
        EXPECT_EQ(access_type(VEC, c.if_class, c.if_type, c.if_number, c.type,
                              c.null_receiver ? nullptr : FakePool::upcall, &pool, h),
                  c.error)
            << c.what;
    }
    std::uint16_t h = 0;
    EXPECT_EQ(access_type(VEC + 1, 1, PD_TYPE_ANY, 0, IP_TYPE, FakePool::upcall, &pool, h), PD_BAD_COMMAND);
    // The table of handles is finite.
    int opened = 1;
    // The count starts at one for the handle from SetUp, and the second type byte makes the types
    // distinct, so the loop fills the table without meeting PD_TYPE_INUSE.
    for (std::uint8_t t = 1; opened < PD_MAX_HANDLES; ++t, ++opened) {
        const std::uint8_t type[2] = {0x90, t};
        ASSERT_EQ(access_type(VEC, 1, PD_TYPE_EMULATED, 0, type, FakePool::upcall, &pool, h), 0);
    }
    const std::uint8_t one_more[2] = {0x91, 0};
    EXPECT_EQ(access_type(VEC, 1, PD_TYPE_ANY, 0, one_more, FakePool::upcall, &pool, h), PD_NO_SPACE);
    // The refused call above must have left h naming an open handle, or this release would fail.
    // It frees a slot, the second release of the same handle is refused, and the slot can then be
    // taken by the type that found no room.
    EXPECT_EQ(release_type(VEC, h), 0);
    EXPECT_EQ(release_type(VEC, h), PD_BAD_HANDLE);
    EXPECT_EQ(access_type(VEC, 1, PD_TYPE_ANY, 0, one_more, FakePool::upcall, &pool, h), 0);
}

TEST_F(UnixDriverTest, FramesReachTheHandleOfTheirTypeInOrderAndAreCounted) {
    open_arp();
    const Bytes frames[] = {
        frame(own_mac(), PEER, 0x0800, 60, 1),
        frame(BROADCAST, PEER, 0x0806, 42, 2),
        frame(own_mac(), PEER, 0x0800, 1514, 3),
        frame(own_mac(), PEER, 0x0806, 60, 4),
    };
    for (const auto& f : frames) put(f);
    // The return value is the number of frames delivered to a receiver, not the number read.
    EXPECT_EQ(packet_driver_poll_all(), 4);
    ASSERT_EQ(pool.frames.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(pool.frames[i], frames[i]) << i;
    // Frames of the two types alternate in one queue. Their handles alternate in the same way,
    // which shows that the driver does not sort them by handle.
    EXPECT_EQ(pool.handles, (std::vector<std::uint16_t>{ip_handle, arp_handle, ip_handle, arp_handle}));
    PacketStatistics s = stats();
    EXPECT_EQ(s.packets_in, 4u);
    // The sizes are counted as they came, 1676 bytes in total; the 42-byte frame is not rounded up
    // to the Ethernet minimum.
    EXPECT_EQ(s.bytes_in, 60u + 42 + 1514 + 60);
    EXPECT_EQ(s.errors_in, 0u);
    EXPECT_EQ(s.packets_lost, 0u);
    EXPECT_EQ(packet_driver_poll_all(), 0);
}

TEST_F(UnixDriverTest, FrameOfATypeWithoutHandleIsLost) {
    put(frame(own_mac(), PEER, 0x86DD, 80));
    put(frame(own_mac(), PEER, 0x0806, 60)); // ARP not opened
    put(frame(own_mac(), PEER, 0x0800, 60));
    EXPECT_EQ(packet_driver_poll_all(), 1);
    // A lost frame is counted twice over: in packets_in, as it arrived, and in packets_lost, as
    // nobody took it. So there are three in, two lost and one delivered.
    EXPECT_EQ(stats().packets_lost, 2u);
    EXPECT_EQ(stats().packets_in, 3u);
}

TEST_F(UnixDriverTest, HandleWithoutTypeTakesWhatNoOtherTakes) {
    std::uint16_t all = 0;
    // An empty type asks for the frames no other handle has named. The IP frame below still goes
    // to ip_handle, and to that one alone.
    ASSERT_EQ(access_type(VEC, 1, PD_TYPE_ANY, 0, {}, FakePool::upcall, &pool, all), 0);
    put(frame(own_mac(), PEER, 0x86DD, 80));
    put(frame(own_mac(), PEER, 0x0800, 60));
    EXPECT_EQ(packet_driver_poll_all(), 2);
    EXPECT_EQ(pool.handles, (std::vector<std::uint16_t>{all, ip_handle}));
}

struct ModeCase {
    std::uint16_t mode;
    // own, broadcast, listed multicast, other multicast, other station
    std::array<bool, 5> taken;
};

TEST_F(UnixDriverTest, ReceiveModesFilterByDestination) {
    // The list is set before the loop and holds through the mode changes; it starts to matter at
    // PD_MODE_MULTICAST_LIST.
    ASSERT_EQ(set_multicast_list(VEC, LISTED_GROUP), 0);
    const ModeCase cases[] = {
        {PD_MODE_OFF, {false, false, false, false, false}},
        {PD_MODE_OWN, {true, false, false, false, false}},
        {PD_MODE_BROADCAST, {true, true, false, false, false}},
        {PD_MODE_MULTICAST_LIST, {true, true, true, false, false}},
        {PD_MODE_MULTICAST_ALL, {true, true, true, true, false}},
        {PD_MODE_PROMISCUOUS, {true, true, true, true, true}},
    };
    std::uint16_t mode = 0;
    ASSERT_EQ(get_rcv_mode(VEC, ip_handle, mode), 0);
    EXPECT_EQ(mode, PD_MODE_BROADCAST);
    for (const auto& c : cases) {
        ASSERT_EQ(set_rcv_mode(VEC, ip_handle, c.mode), 0);
        ASSERT_EQ(get_rcv_mode(VEC, ip_handle, mode), 0);
        EXPECT_EQ(mode, c.mode);
        const Mac dests[5] = {own_mac(), BROADCAST, LISTED_GROUP, OTHER_GROUP, OTHER};
        pool.frames.clear();
        // The counters add up over the rounds, so each round compares differences.
        PacketStatistics before = stats();
        // The index serves as destination and as fill. The frame to OTHER_GROUP is number 3, has
        // 23 in byte 20 and so sets taken[3] below.
        for (std::uint8_t i = 0; i < 5; ++i) put(frame(dests[i], PEER, 0x0800, 60, i));
        packet_driver_poll_all();
        std::array<bool, 5> taken{};
        for (const auto& f : pool.frames) taken[f[20] - 20] = true; // fill byte identifies the frame
        EXPECT_EQ(taken, c.taken) << "mode " << c.mode;
        // A frame for another address is no loss: it is left out of packets_in too, unlike a frame
        // whose type has no handle.
        EXPECT_EQ(stats().packets_in - before.packets_in, pool.frames.size()) << "filtered frames are not counted";
    }
    ASSERT_EQ(set_rcv_mode(VEC, ip_handle, PD_MODE_BROADCAST), 0);
    put(frame(own_mac(), PEER, 0x0800, 60));
    EXPECT_EQ(packet_driver_poll_all(), 1);
}

TEST_F(UnixDriverTest, ModeChangesOnlyWithOneHandleAndValidMode) {
    // The values 0 and 7 lie on either side of the modes, and 6 is used as a valid one.
    EXPECT_EQ(set_rcv_mode(VEC, ip_handle, 0), PD_BAD_MODE);
    EXPECT_EQ(set_rcv_mode(VEC, ip_handle, 7), PD_BAD_MODE);
    EXPECT_EQ(set_rcv_mode(VEC, static_cast<std::uint16_t>(ip_handle + 5), 6), PD_BAD_HANDLE);
    open_arp();
    // The mode is shared by the handles of a driver, so it cannot be changed while a second handle
    // is open; that would alter what the other one receives.
    EXPECT_EQ(set_rcv_mode(VEC, ip_handle, PD_MODE_PROMISCUOUS), PD_CANT_SET);
    ASSERT_EQ(release_type(VEC, arp_handle), 0);
    EXPECT_EQ(set_rcv_mode(VEC, ip_handle, PD_MODE_PROMISCUOUS), 0);
    open_arp();
    std::uint16_t mode = 0;
    ASSERT_EQ(get_rcv_mode(VEC, arp_handle, mode), 0);
    // The handle opened last never set a mode, yet it reads the one set through the first: opening
    // another handle does not reset it.
    EXPECT_EQ(mode, PD_MODE_PROMISCUOUS);
}

TEST_F(UnixDriverTest, ClosingTheLastHandleRestoresTheDefaultMode) {
    ASSERT_EQ(set_rcv_mode(VEC, ip_handle, PD_MODE_PROMISCUOUS), 0);
    // This is the one open handle. Without the reset, the next program to open the driver would
    // inherit promiscuous reception, and the frame for another station below would be delivered.
    ASSERT_EQ(release_type(VEC, ip_handle), 0);
    ASSERT_EQ(access_type(VEC, 1, PD_TYPE_ANY, 0, IP_TYPE, FakePool::upcall, &pool, ip_handle), 0);
    std::uint16_t mode = 0;
    ASSERT_EQ(get_rcv_mode(VEC, ip_handle, mode), 0);
    EXPECT_EQ(mode, PD_MODE_BROADCAST);
    put(frame(OTHER, PEER, 0x0800, 60));
    EXPECT_EQ(packet_driver_poll_all(), 0);
}

TEST_F(UnixDriverTest, MulticastListTakesOnlyGroupAddresses) {
    EXPECT_EQ(set_multicast_list(VEC, own), PD_BAD_ADDRESS);
    // Seven bytes start with a group address but are not a whole number of six-byte addresses.
    EXPECT_EQ(set_multicast_list(VEC, Bytes(7, 0x01)), PD_BAD_ADDRESS);
    Bytes many;
    // The loop runs to PD_MAX_MULTICAST inclusive and so makes one address too many. The entries
    // are equal, so the limit goes by length and not by distinct addresses.
    for (std::size_t i = 0; i <= PD_MAX_MULTICAST; ++i) many.insert(many.end(), LISTED_GROUP.begin(), LISTED_GROUP.end());
    EXPECT_EQ(set_multicast_list(VEC, many), PD_NO_SPACE);
    EXPECT_EQ(set_multicast_list(VEC, {}), 0);
}

TEST_F(UnixDriverTest, SentFramesLeaveWholeAndAreCounted) {
    const Bytes a = frame(PEER, own_mac(), 0x0806, 60, 7);
    const Bytes b = frame(PEER, own_mac(), 0x0800, 1514, 8);
    ASSERT_EQ(send_pkt(VEC, a), 0);
    ASSERT_EQ(send_pkt(VEC, b), 0);
    EXPECT_EQ(take(), a);
    EXPECT_EQ(take(), b);
    PacketStatistics s = stats();
    EXPECT_EQ(s.packets_out, 2u);
    EXPECT_EQ(s.bytes_out, 60u + 1514);
    EXPECT_EQ(s.errors_out, 0u);
}

TEST_F(UnixDriverTest, FramesTheDriverCannotSendAreRefusedAndCounted) {
    // No bytes, one byte less than the 14 of an Ethernet header, and one byte more than the
    // largest frame.
    const Bytes bad[] = {Bytes{}, Bytes(13, 0), Bytes(PD_MAX_FRAME + 1, 0)};
    for (const auto& f : bad) EXPECT_EQ(send_pkt(VEC, f), PD_CANT_SEND) << f.size();
    EXPECT_EQ(send_pkt(VEC + 1, Bytes(60, 0)), PD_BAD_COMMAND);
    // Three errors, not four: the call on VEC + 1 found no driver and counts nowhere.
    EXPECT_EQ(stats().errors_out, 3u);
    EXPECT_EQ(stats().packets_out, 0u);
    EXPECT_TRUE(take(50).empty());
}

TEST_F(UnixDriverTest, RuntAndOversizedFramesAreCountedAndDoNotBlockTheQueue) {
    put(Bytes{});
    put(Bytes(1, 0xAA));
    put(Bytes(13, 0xAA));
    put(Bytes(PD_MAX_FRAME + 100, 0xAA)); // longer than any driver frame
    // Fourteen bytes, a header without data, is the shortest frame that counts as good; the 13
    // bytes above are a runt.
    const Bytes good = frame(own_mac(), PEER, 0x0800, 14);
    put(good);
    // The four bad messages do not end the batch. The good frame behind them comes in on the same
    // poll and is the one counted in the result.
    EXPECT_EQ(packet_driver_poll_all(), 1);
    ASSERT_EQ(pool.frames.size(), 1u);
    EXPECT_EQ(pool.frames[0], good);
    PacketStatistics s = stats();
    EXPECT_EQ(s.errors_in, 4u);
    EXPECT_EQ(s.packets_in, 1u);
}

TEST_F(UnixDriverTest, FrameLargerThanThePoolBuffersIsRefusedAndTheRestStillComesIn) {
    // The buffers hold 1600 bytes, so the 9000-byte frame is refused although the gate is open.
    // With a gate set, the driver can tell that a refusal concerns this one frame, so it drops it
    // and goes on to the third.
    pool.buffer_size = 1600;
    packet_driver_set_receive_gate(FakePool::gate, &pool);
    put(frame(own_mac(), PEER, 0x0800, 60, 1));
    put(frame(own_mac(), PEER, 0x0800, 9000, 2));
    put(frame(own_mac(), PEER, 0x0800, 60, 3));
    EXPECT_EQ(packet_driver_poll_all(), 2);
    EXPECT_EQ(pool.refusals, 1);
    ASSERT_EQ(pool.frames.size(), 2u);
    EXPECT_EQ(pool.frames[1][20], 3 + 20);
    PacketStatistics s = stats();
    EXPECT_EQ(s.packets_in, 3u);
    EXPECT_EQ(s.packets_lost, 1u);
    EXPECT_EQ(s.errors_in, 0u);
}

TEST_F(UnixDriverTest, WithoutGateARefusalEndsTheBatchAndLeavesTheRestQueued) {
    pool.free_buffers = 2;
    for (std::uint8_t i = 0; i < 5; ++i) put(frame(own_mac(), PEER, 0x0800, 60, i));
    // Two frames are delivered, the third is refused and lost, and the batch ends. Without a gate
    // the driver has no other sign that the receiver is out of buffers, and each further try would
    // cost one more frame.
    EXPECT_EQ(packet_driver_poll_all(), 2);
    EXPECT_EQ(pool.refusals, 1);
    EXPECT_EQ(stats().packets_lost, 1u);
    pool.free_buffers = 10;
    EXPECT_EQ(packet_driver_poll_all(), 2);
    ASSERT_EQ(pool.frames.size(), 4u);
    // The frame with fill 2 is gone, so 3 and 4 are the next to come from the socket.
    EXPECT_EQ(pool.frames[2][20], 3 + 20);
    EXPECT_EQ(pool.frames[3][20], 4 + 20);
}

TEST_F(UnixDriverTest, ClosedGateLeavesABurstQueuedAndNothingIsLost) {
    // A burst against a pool of 5 buffers, refilled between poll points.
    constexpr int BURST = 200;
    pool.free_buffers = 5;
    packet_driver_set_receive_gate(FakePool::gate, &pool);
    for (int i = 0; i < BURST; ++i) put(frame(own_mac(), PEER, 0x0800, 60, static_cast<std::uint8_t>(i)));
    int polls = 0;
    // With five buffers per round, 40 polls are enough for 200 frames; the limit of 1000 keeps a
    // driver that is stuck from hanging the test.
    while (pool.frames.size() < BURST && polls < 1000) {
        int n = packet_driver_poll_all();
        EXPECT_LE(n, 5);
        // The refill comes before the notice, because the gate looks at free_buffers and has to be
        // open when the driver is told so.
        pool.free_buffers = 5;
        packet_driver_gate_opened();
        ++polls;
    }
    ASSERT_EQ(pool.frames.size(), static_cast<std::size_t>(BURST));
    for (int i = 0; i < BURST; ++i) EXPECT_EQ(pool.frames[i][20], static_cast<std::uint8_t>(i + 20));
    // The gate is asked before a frame is read, so the upcall is never called with an empty pool
    // and what does not fit stays in the socket.
    EXPECT_EQ(pool.refusals, 0);
    EXPECT_EQ(stats().packets_lost, 0u);
    EXPECT_EQ(stats().packets_in, static_cast<std::uint32_t>(BURST));
}

TEST_F(UnixDriverTest, ReleasedTypeNoLongerReceives) {
    open_arp();
    ASSERT_EQ(release_type(VEC, arp_handle), 0);
    put(frame(own_mac(), PEER, 0x0806, 60));
    EXPECT_EQ(packet_driver_poll_all(), 0);
    EXPECT_EQ(stats().packets_lost, 1u);
    PacketStatistics s;
    EXPECT_EQ(get_statistics(VEC, arp_handle, s), PD_BAD_HANDLE);
}

TEST_F(UnixDriverTest, PeerCloseTakesTheDriverDownWithoutSpinning) {
    put(frame(own_mac(), PEER, 0x0800, 60));
    ::close(peer);
    peer = -1;
    EXPECT_EQ(packet_driver_poll_all(), 1); // what was queued before the close still comes in
    EXPECT_EQ(packet_driver_poll_all(), 0);
    // The driver stays loaded after the peer has gone: sending fails with an error that is
    // counted, and the statistics can still be read.
    EXPECT_EQ(send_pkt(VEC, Bytes(60, 0)), PD_CANT_SEND);
    EXPECT_EQ(stats().errors_out, 1u);
}

TEST_F(UnixDriverTest, EmptyMessageIsARuntNotAHangUp) {
    // On a SOCK_SEQPACKET socket, an empty message and a closed peer both make a read return 0. If
    // the driver took the first for the second, it would stop here and the frame behind would
    // never come in.
    put(Bytes{});
    put(frame(own_mac(), PEER, 0x0800, 60));
    EXPECT_EQ(packet_driver_poll_all(), 1);
    EXPECT_EQ(stats().errors_in, 1u);
    put(frame(own_mac(), PEER, 0x0800, 60));
    EXPECT_EQ(packet_driver_poll_all(), 1);
}

TEST_F(UnixDriverTest, ReceiverThatUnloadsTheDriverInsideTheUpcallIsSurvived) {
    // Static, so that the buffer is there whatever the unloading inside the upcall takes away.
    static std::uint8_t buffer[2048];
    auto unloading = [](void*, std::uint16_t, std::uint16_t phase, std::uint8_t*, std::uint16_t) -> std::uint8_t* {
        // Unloads in the first phase and still returns a buffer. The driver must notice that it is
        // gone before it copies or makes the second call, and must leave the second queued frame
        // alone, hence a result of 0.
        if (phase == PD_RECEIVE_GET_BUFFER) packet_drivers_unload();
        return buffer;
    };
    std::uint16_t h = 0;
    ASSERT_EQ(access_type(VEC, 1, PD_TYPE_ANY, 0, ARP_TYPE, unloading, nullptr, h), 0);
    put(frame(own_mac(), PEER, 0x0806, 60));
    put(frame(own_mac(), PEER, 0x0806, 60));
    EXPECT_EQ(packet_driver_poll_all(), 0);
    EXPECT_FALSE(packet_driver_loaded(VEC));
    EXPECT_EQ(packet_driver_poll_all(), 0);
}

// Records what the drivers ask of the platform poll.
struct FakePoll {
    // Static members, because the hooks are plain function pointers without an argument of their
    // own. They keep their contents between tests, so a test clears the list before it installs
    // the hooks.
    static inline std::vector<std::string> calls;
    static inline PollHandler handler = nullptr;
    static inline void* handler_arg = nullptr;
    static bool add(int fd, PollHandler h, void* arg) {
        calls.push_back("add " + std::to_string(fd));
        handler = h;
        handler_arg = arg;
        return true;
    }
    static void remove(int fd) { calls.push_back("remove " + std::to_string(fd)); }
};

TEST_F(UnixDriverTest, DescriptorIsWatchedExceptWhileTheGateIsClosed) {
    FakePoll::calls.clear();
    // The driver was loaded in SetUp, before there were hooks. Installing them must register
    // drivers already there, so handler is set as soon as this returns.
    ASSERT_TRUE(detail::packet_driver_install_poll_hooks({FakePoll::add, FakePoll::remove}));
    const std::string fd = std::to_string(packet_driver_fd(VEC));
    ASSERT_NE(FakePoll::handler, nullptr);
    pool.free_buffers = 1;
    packet_driver_set_receive_gate(FakePool::gate, &pool);
    put(frame(own_mac(), PEER, 0x0800, 60));
    put(frame(own_mac(), PEER, 0x0800, 60));
    // The first of the two frames uses up the buffer and the gate closes. The driver has done work
    // at this poll point and keeps its descriptor registered; it is removed at the next one, where
    // nothing can be taken.
    FakePoll::handler(FakePoll::handler_arg); // the poll point's handler
    EXPECT_EQ(pool.frames.size(), 1u);
    // Closed in the middle of a batch: still watched.
    EXPECT_EQ(FakePoll::calls, (std::vector<std::string>{"add " + fd}));
    // A poll point that finds it closed from the start takes it out.
    FakePoll::handler(FakePoll::handler_arg);
    EXPECT_EQ(pool.frames.size(), 1u);
    pool.free_buffers = 1;
    // Opening the gate registers the descriptor again, which gives the second add in the list
    // below.
    packet_driver_gate_opened();
    FakePoll::handler(FakePoll::handler_arg);
    EXPECT_EQ(pool.frames.size(), 2u);
    packet_drivers_unload();
    EXPECT_EQ(FakePoll::calls, (std::vector<std::string>{"add " + fd, "remove " + fd, "add " + fd, "remove " + fd}));
    // The hooks outlast the fixture. Empty ones are put back so that later drivers do not report
    // to FakePoll.
    detail::packet_driver_install_poll_hooks({});
}

TEST_F(UnixDriverTest, PlatformPollRunsTheDriverAndStopsWatchingWhenItCannotTake) {
    ASSERT_TRUE(packet_drivers_register_poll());
    put(frame(own_mac(), PEER, 0x0800, 60));
    // The result counts handlers that ran and not frames: further down, a call that takes two
    // frames or none still returns 1.
    EXPECT_EQ(poll_run(200'000'000), 1);
    EXPECT_EQ(pool.frames.size(), 1u);
    EXPECT_EQ(poll_run(0), 0) << "nothing left, nothing run";

    pool.free_buffers = 1;
    packet_driver_set_receive_gate(FakePool::gate, &pool);
    put(frame(own_mac(), PEER, 0x0800, 60));
    put(frame(own_mac(), PEER, 0x0800, 60));
    EXPECT_EQ(poll_run(200'000'000), 1);
    EXPECT_EQ(pool.frames.size(), 2u);
    // The frame stays in the socket, so the descriptor remains ready. The handler runs once, finds
    // the gate closed and stops watching; otherwise the idle loop would wake again and again for a
    // frame it cannot take.
    EXPECT_EQ(poll_run(0), 1) << "the pool is empty: the waiting frame wakes the idle loop once";
    EXPECT_EQ(poll_run(0), 0) << "and no more";
    pool.free_buffers = 1;
    packet_driver_gate_opened();
    EXPECT_EQ(poll_run(200'000'000), 1);
    EXPECT_EQ(pool.frames.size(), 3u);

    // A peer that goes away, even while the pool is empty, leaves no
    // descriptor that is always ready.
    pool.free_buffers = 0;
    put(frame(own_mac(), PEER, 0x0800, 60));
    ::close(peer);
    peer = -1;
    EXPECT_LE(poll_run(0), 1);
    EXPECT_EQ(poll_run(0), 0);
    pool.free_buffers = 10;
    packet_driver_gate_opened();
    EXPECT_EQ(poll_run(200'000'000), 1);
    EXPECT_EQ(pool.frames.size(), 4u) << "what the peer sent before it went comes in";
    EXPECT_EQ(poll_run(0), 0);
    packet_drivers_unload();
    detail::packet_driver_install_poll_hooks({});
}

// News that must come before input (the host's change notices) is taken
// again after a drain that read a frame which may have come after the wait.
TEST_F(UnixDriverTest, AfterInputRunsWhenADrainReadMoreThanTheFrameThatWokeIt) {
    ASSERT_TRUE(packet_drivers_register_poll());
    // A lambda without captures is needed to get a plain function pointer, so the counter is
    // static. It is set to zero separately because a repeated run would find the old value.
    static int after = 0;
    after = 0;
    // The handler that was there before is kept and put back at the end, as it is shared by the
    // whole process.
    const PollAfter before = poll_after_input([](void*) { ++after; }, nullptr);
    put(frame(own_mac(), PEER, 0x0800, 60));
    EXPECT_EQ(poll_run(200'000'000), 1);
    // A frame that was waiting when the poll woke cannot be newer than the news read before it.
    // Only a second frame read in the same drain can be, which is why two frames bring one call
    // and a single one brings none.
    EXPECT_EQ(after, 0) << "the one frame was there at the wait";
    put(frame(own_mac(), PEER, 0x0800, 60));
    put(frame(own_mac(), PEER, 0x0800, 60));
    EXPECT_EQ(poll_run(200'000'000), 1);
    EXPECT_EQ(pool.frames.size(), 3u);
    EXPECT_EQ(after, 1) << "the second frame may have come after it";
    EXPECT_EQ(poll_run(0), 0);
    EXPECT_EQ(after, 1);
    poll_after_input(before.handler, before.arg);
    packet_drivers_unload();
    detail::packet_driver_install_poll_hooks({});
}

// ---- vnet: every frame led by the virtio-net header, offload granted -------------

class VnetDriverTest : public UnixDriverTest {
protected:
    const char* backend() const override { return "vnet"; }
    // Hands the peer's socket one message made of header and frame; a plain put would have the
    // first bytes of the frame read as its header.
    void put_vnet(const VnetHeader& h, const Bytes& f) { put(testing::with_vnet(h, f)); }
    // A large segment from the peer to the card: count segments of gso bytes.
    Bytes large_frame(std::size_t payload) {
        testing::SegmentSpec spec;
        // Addressed to the card, because the default receive mode would drop a frame for another
        // station before it is cut.
        spec.destination = own_mac();
        spec.source = PEER;
        spec.flags = 0x18; // ACK PSH
        spec.payload = testing::pattern(payload);
        return testing::partial_frame(spec);
    }
    // A frame of eight 1000-byte segments, cut as far as a pool of three
    // buffers behind the receive gate takes it.
    void start_cut_with_room_for_three() {
        // Uses the real platform poll, so a test that calls this helper has to unload the driver
        // and clear the hooks when it is done.
        ASSERT_TRUE(packet_drivers_register_poll());
        pool.free_buffers = 3;
        packet_driver_set_receive_gate(FakePool::gate, &pool);
        const Bytes big = large_frame(8 * 1000);
        put_vnet(testing::large_header(big, 1000), big);
        // One handler run takes three of the eight pieces. The large frame has by then left the
        // socket, and the five that remain are held by the driver.
        EXPECT_EQ(poll_run(100'000'000), 1);
    }
    OffloadState offload() {
        OffloadState st;
        EXPECT_EQ(get_offload(VEC, st), 0);
        return st;
    }
};

TEST_F(VnetDriverTest, LargeFrameComesUpAsItsSegmentsInOrderCountedByThem) {
    // 14500 bytes of payload: nine segments of 1460 and a last one of 1360.
    const Bytes big = large_frame(10 * 1460 - 100);
    put_vnet(testing::large_header(big, 1460), big);
    Bytes small = frame(own_mac(), PEER, 0x0800, 60);
    put_vnet(VnetHeader{}, small);
    EXPECT_EQ(packet_driver_poll(VEC), 11);
    ASSERT_EQ(pool.frames.size(), 11u);
    std::size_t bytes = 0;
    for (int i = 0; i < 10; ++i) {
        const Bytes& f = pool.frames[static_cast<std::size_t>(i)];
        EXPECT_EQ(testing::transport_payload(f), testing::pattern(i < 9 ? 1460 : 1360, static_cast<std::size_t>(i) * 1460));
        EXPECT_TRUE(testing::partial_sum_ok(f)) << i;
        // The host left the sum of the large segment open, so each piece goes up marked partial as
        // well, and the receiver must not take its checksum field for a finished sum.
        EXPECT_EQ(pool.checksums[static_cast<std::size_t>(i)], FRAME_CHECKSUM_PARTIAL) << i;
        bytes += f.size();
    }
    EXPECT_EQ(pool.frames[10], small) << "the frame behind the large one comes after all its segments";
    EXPECT_EQ(pool.checksums[10], FRAME_CHECKSUM_UNCHECKED);
    PacketStatistics st = stats();
    EXPECT_EQ(st.packets_in, 11u);
    // Counted as if the segments had come one by one: ten times 54 header bytes and 14500 of data
    // make 15040, and 60 more for the small frame. The vnet headers are left out.
    EXPECT_EQ(st.bytes_in, bytes + small.size());
    EXPECT_EQ(st.errors_in, 0u);
    OffloadState off = offload();
    EXPECT_TRUE(off.asked);
    EXPECT_TRUE(off.granted);
    EXPECT_EQ(off.large_in, 1u);
}

TEST_F(VnetDriverTest, CutStoppedByTheGateGoesOnFirstAtTheNextPollPoint) {
    start_cut_with_room_for_three();
    EXPECT_EQ(pool.frames.size(), 3u);
    // Held pieces are not reported while the gate is closed, since a loop that saw input pending
    // would not go to sleep although it could do nothing.
    EXPECT_FALSE(packet_driver_input_pending()) << "pending while the pool is empty";
    // The pool is refilled: the rest comes at the next poll point although
    // nothing more waits in the socket.
    for (int round = 0; round < 4 && pool.frames.size() < 8; ++round) {
        pool.free_buffers = 3;
        packet_driver_gate_opened();
        // The socket is empty now, so its descriptor will not wake the poll. This is the sign that
        // work is left, and it must hold until the last piece is out: six frames after the first
        // round, eight after the second.
        EXPECT_TRUE(packet_driver_input_pending());
        EXPECT_EQ(poll_run(0), 1) << "round " << round;
    }
    ASSERT_EQ(pool.frames.size(), 8u);
    EXPECT_FALSE(packet_driver_input_pending());
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(testing::transport_payload(pool.frames[i]), testing::pattern(1000, i * 1000)) << i;
    EXPECT_EQ(pool.refusals, 0);
    EXPECT_EQ(stats().packets_lost, 0u);
    packet_drivers_unload();
    detail::packet_driver_install_poll_hooks({});
}

// A handle released while its frame is being cut (an interface detached
// during a bulk receive) takes the rest of the cut with it.
TEST_F(VnetDriverTest, ReleasingTheHandleMidCutDropsTheRestOfTheFrame) {
    start_cut_with_room_for_three();
    ASSERT_EQ(pool.frames.size(), 3u);
    // The pieces still to come were meant for this handle. If they were kept, they would go to a
    // receiver that has been closed, or to a later one that got the same slot.
    ASSERT_EQ(release_type(VEC, ip_handle), 0);
    pool.free_buffers = 10;
    packet_driver_gate_opened();
    EXPECT_FALSE(packet_driver_input_pending());
    poll_run(0);
    // A new handle in the same slot gets what comes next, not the old frame.
    ASSERT_EQ(access_type(VEC, 1, PD_TYPE_ANY, 0, IP_TYPE, FakePool::upcall, &pool, ip_handle), 0);
    // Three of eight pieces were delivered, so five are lost. The counters are read after the type
    // is opened again, because stats needs a valid handle.
    EXPECT_EQ(stats().packets_lost, 5u);
    const Bytes small = frame(own_mac(), PEER, 0x0800, 60);
    put_vnet(VnetHeader{}, small);
    EXPECT_EQ(poll_run(100'000'000), 1);
    ASSERT_EQ(pool.frames.size(), 4u);
    EXPECT_EQ(pool.frames[3], small);
    packet_drivers_unload();
    detail::packet_driver_install_poll_hooks({});
}

TEST_F(VnetDriverTest, BadHeadersAreDroppedAndCountedAndWhatFollowsComesIn) {
    const Bytes big = large_frame(3000);
    VnetHeader zero_size = testing::large_header(big, 1460);
    zero_size.gso_size = 0;
    // The frame has 3054 bytes and the sum is said to start at 3154. This header asks for no
    // cutting, so the range has to be checked for ordinary frames too.
    VnetHeader outside{VNET_F_NEEDS_CSUM, VNET_GSO_NONE, 0, 0, static_cast<std::uint16_t>(big.size() + 100), 16};
    VnetHeader not_tcp = testing::large_header(big, 1460);
    not_tcp.gso_type = 3;
    for (const VnetHeader& h : {zero_size, outside, not_tcp}) put_vnet(h, big);
    put(Bytes(5, 0)); // shorter than its header
    Bytes small = frame(own_mac(), PEER, 0x0800, 60);
    put_vnet(VnetHeader{}, small);
    EXPECT_EQ(packet_driver_poll(VEC), 1);
    ASSERT_EQ(pool.frames.size(), 1u);
    EXPECT_EQ(pool.frames[0], small);
    // Three frames with bad headers and the five-byte message, which is shorter than the 10-byte
    // header. None of them ends the batch or counts as a large frame.
    EXPECT_EQ(stats().errors_in, 4u);
    EXPECT_EQ(offload().large_in, 0u);
}

TEST_F(VnetDriverTest, FramesGoWithAnEmptyHeaderAndLargeSegmentsWithTheirs) {
    Bytes small = frame(PEER, own_mac(), 0x0806, 60);
    ASSERT_EQ(send_pkt(VEC, small), 0);
    Bytes got = take();
    ASSERT_EQ(got.size(), VNET_HEADER_SIZE + small.size());
    // An ordinary frame gets ten zero bytes: no sum left open and nothing to cut.
    EXPECT_EQ(Bytes(got.begin(), got.begin() + VNET_HEADER_SIZE), Bytes(VNET_HEADER_SIZE, 0));
    EXPECT_EQ(Bytes(got.begin() + VNET_HEADER_SIZE, got.end()), small);

    testing::SegmentSpec spec;
    spec.destination = PEER;
    spec.source = own_mac();
    spec.payload = testing::pattern(4 * 1460 + 7);
    const Bytes big = testing::partial_frame(spec);
    // In three parts, split inside the headers and inside the data.
    const std::span<const std::uint8_t> all(big);
    // The parts hold the Ethernet header, then the IP and TCP headers with 960 bytes of data, then
    // the rest. The driver must gather enough of them to read the headers and still send a single
    // message.
    const std::span<const std::uint8_t> parts[3] = {all.first(14), all.subspan(14, 1000), all.subspan(1014)};
    ASSERT_EQ(send_pkt_parts(VEC, parts, 1460), 0);
    got = take();
    ASSERT_EQ(got.size(), VNET_HEADER_SIZE + big.size());
    VnetHeader h = parse_vnet_header(got.data());
    EXPECT_EQ(h.flags, VNET_F_NEEDS_CSUM);
    EXPECT_EQ(h.gso_type, VNET_GSO_TCPV4);
    EXPECT_EQ(h.gso_size, 1460);
    EXPECT_EQ(h.csum_start, 34);
    EXPECT_EQ(h.csum_offset, 16);
    EXPECT_EQ(h.hdr_len, 54);
    EXPECT_EQ(Bytes(got.begin() + VNET_HEADER_SIZE, got.end()), big);
    PacketStatistics st = stats();
    // The payload of 5847 bytes is four segments of 1460 and one of 7, so the large segment counts
    // as five packets, and the small frame makes six.
    EXPECT_EQ(st.packets_out, 1u + 5u);
    // Bytes are counted as they go on the wire, with four more copies of the 54 header bytes: 60 +
    // 5901 + 216 is 6177.
    EXPECT_EQ(st.bytes_out, small.size() + big.size() + 4 * 54);
    EXPECT_EQ(offload().large_out, 1u);
    // What cannot be a large segment is refused, not sent.
    Bytes arp = frame(PEER, own_mac(), 0x0806, 2000);
    const std::span<const std::uint8_t> one[1] = {arp};
    // An ARP frame has no TCP data to cut, so a segment size given with it makes the call fail and
    // count as an error.
    EXPECT_EQ(send_pkt_parts(VEC, one, 1460), PD_CANT_SEND);
    EXPECT_EQ(stats().errors_out, 1u);
    EXPECT_TRUE(take(50).empty());
}

TEST_F(UnixDriverTest, PlainSocketNeitherOffloadsNorSendsLargeSegments) {
    OffloadState st;
    ASSERT_EQ(get_offload(VEC, st), 0);
    EXPECT_FALSE(st.asked);
    EXPECT_FALSE(st.granted);
    testing::SegmentSpec spec;
    spec.payload = testing::pattern(3000);
    const Bytes big = testing::partial_frame(spec);
    const std::span<const std::uint8_t> one[1] = {big};
    // The receiver of a plain frame has no header that tells it to cut the segment, so the driver
    // refuses it and leaves it to the caller to send whole frames.
    EXPECT_EQ(send_pkt_parts(VEC, one, 1460), PD_CANT_SEND);
    // Frames come as they are, with nothing said of their sums.
    Bytes f = frame(own_mac(), PEER, 0x0800, 60);
    put(f);
    EXPECT_EQ(packet_driver_poll(VEC), 1);
    EXPECT_EQ(pool.checksums.at(0), FRAME_CHECKSUM_UNCHECKED);
}

TEST(PacketDriverLoad, BadSpecsAreRefusedWithOneClearLine) {
    struct Case {
        PacketDriverSpec spec;
        const char* says;
    };
    // The rows need neither a listening peer nor root. The 200-character path does not fit
    // sun_path, the first address has five bytes, the second ends in letters that are not
    // hexadecimal, and a Linux interface name has at most 15 characters.
    const Case cases[] = {
        {{0x60, "serial", "x", ""}, "unknown backend"},
        {{0x160, "unix", "/tmp/x", ""}, "vector"},
        {{0x60, "unix", "/nonexistent/quoll.sock", ""}, "cannot connect"},
        {{0x60, "unix", std::string(200, 'a'), ""}, "socket path"},
        {{0x60, "unix", "/tmp/x", "02:11:22:33:44"}, "bad card address"},
        {{0x60, "unix", "/tmp/x", "02:11:22:33:44:zz"}, "bad card address"},
        {{0x60, "tap", "a-name-too-long-for-linux", ""}, "tap name"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(packet_driver_load(c.spec, error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        // The message is meant to be printed as one line, so a line break in it counts as a
        // failure.
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_FALSE(packet_driver_loaded(c.spec.vector));
    }
}

TEST(PacketDriverLoad, AListLoadsWholeOrNotAtAll) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    std::string path = temp_socket_path();
    int listener = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
    // Nobody accepts in this test. The queue has to hold the connections of both attempts, or a
    // later connect would not succeed.
    ASSERT_EQ(::listen(listener, 4), 0);
    std::string error;
    // The first entry is good and the second asks for the same vector. The failure must also take
    // out the first, as the next check shows, so the caller has nothing to clean up.
    EXPECT_FALSE(packet_drivers_load({{0x60, "unix", path, ""}, {0x60, "unix", path, ""}}, error));
    EXPECT_NE(error.find("already loaded"), std::string::npos) << error;
    EXPECT_FALSE(packet_driver_loaded(0x60));
    EXPECT_TRUE(packet_drivers_load({{0x60, "unix", path, ""}, {0x61, "unix", path, ""}}, error)) << error;
    EXPECT_TRUE(packet_driver_loaded(0x60));
    EXPECT_TRUE(packet_driver_loaded(0x61));
    packet_drivers_unload();
    EXPECT_FALSE(packet_driver_loaded(0x61));
    ::close(listener);
    ::close(fds[0]);
    ::close(fds[1]);
    ::unlink(path.c_str());
}

// ---- A real tap, kernel side 192.0.2.1/24 inside a namespace of the test ----

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Runs the enclosed code inside the namespace: taps made there belong to it.
class InNamespace {
public:
    explicit InNamespace(const std::string& ns) {
        // The way back is opened first: once the thread has changed its namespace,
        // /proc/self/ns/net names the new one.
        self_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        // A constructor cannot return failure, so the result is kept in entered_ and the caller
        // has to check it; otherwise the enclosed code would run in the host's own namespace.
        entered_ = self_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
    }
    ~InNamespace() {
        if (entered_) {
            // A failed return is reported, because the thread would stay in the test's namespace
            // and later tests would run there.
            EXPECT_EQ(::setns(self_, CLONE_NEWNET), 0);
        }
        if (self_ >= 0) ::close(self_);
    }
    bool entered() const { return entered_; }

private:
    int self_ = -1;
    bool entered_ = false;
};

std::string mac_text(const std::uint8_t* m) {
    // Six pairs of digits, five colons and the closing null make 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return text;
}

class TapDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "tap test needs root (network namespace and tap device)";
        ns = "quoll-pdt-" + std::to_string(::getpid());
        // A Linux interface name has at most 15 characters. This one has at most nine, which
        // leaves room for the letter some tests add for a second tap.
        tap = "qpdt" + std::to_string(::getpid() % 100000);
        ASSERT_EQ(run("ip netns add " + ns), 0);
        // Set once the namespace is really made, so that TearDown does not delete one that this
        // test did not create.
        made_ns = true;
        {
            // The tap belongs to the namespace in which the driver opens it. The descriptor works
            // from outside afterwards, so the scope ends as soon as the driver is loaded.
            InNamespace inside(ns);
            ASSERT_TRUE(inside.entered());
            std::string error;
            ASSERT_TRUE(packet_driver_load({VEC, "tap", tap, ""}, error)) << error;
        }
        // The address can be given only now, since the interface comes into being when the driver
        // opens it.
        ASSERT_EQ(run("ip -n " + ns + " addr add 192.0.2.1/24 dev " + tap), 0);
        ASSERT_EQ(run("ip -n " + ns + " link set " + tap + " up"), 0);
        ASSERT_EQ(access_type(VEC, 1, PD_TYPE_ANY, 0, ARP_TYPE, FakePool::upcall, &pool, arp_handle), 0);
        std::uint16_t length = 0;
        ASSERT_EQ(get_address(VEC, arp_handle, own, length), 0);
    }
    void TearDown() override {
        packet_drivers_unload();
        if (made_ns) run("ip netns del " + ns);
    }
    // A raw socket on the tap's kernel side, made inside the namespace.
    int kernel_side_socket() {
        // A socket belongs to the namespace it is made in, so it can be used after this object has
        // returned to the old one.
        InNamespace inside(ns);
        if (!inside.entered()) return -1;
        int s = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (s < 0) return -1;
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_ALL);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, tap.c_str(), IFNAMSIZ - 1);
        if (::ioctl(s, SIOCGIFINDEX, &ifr) == 0) sll.sll_ifindex = ifr.ifr_ifindex;
        // Index 0 would bind the socket to all interfaces. It is what remains when the name was
        // not found, so it is treated as a failure.
        if (sll.sll_ifindex == 0 || ::bind(s, reinterpret_cast<sockaddr*>(&sll), sizeof sll) < 0) {
            ::close(s);
            return -1;
        }
        return s;
    }

    std::string ns, tap;
    bool made_ns = false;
    FakePool pool;
    std::uint16_t arp_handle = 0;
    std::array<std::uint8_t, 6> own{};
};

TEST_F(TapDriverTest, KernelAnswersAnArpRequestSentThroughTheDriver) {
    Bytes req = frame(BROADCAST, Mac{own[0], own[1], own[2], own[3], own[4], own[5]}, 0x0806, 42);
    const std::uint8_t body[28] = {0, 1, 8, 0, 6, 4, 0, 1, own[0], own[1], own[2], own[3], own[4], own[5],
                                   192, 0, 2, 2, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1};
    std::copy(std::begin(body), std::end(body), req.begin() + 14);
    // The 14 header bytes and 28 of ARP make 42; zeros bring the frame to the Ethernet minimum of
    // 60 without checksum.
    req.resize(60, 0);
    ASSERT_EQ(send_pkt(VEC, req), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (pool.frames.empty() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{packet_driver_fd(VEC), POLLIN, 0};
        ::poll(&p, 1, 100);
        packet_driver_poll_all();
    }
    ASSERT_FALSE(pool.frames.empty()) << "no ARP reply from the kernel";
    const Bytes& reply = pool.frames[0];
    ASSERT_GE(reply.size(), 42u);
    EXPECT_TRUE(std::equal(own.begin(), own.end(), reply.begin())) << "reply not addressed to the card";
    EXPECT_NE(std::memcmp(reply.data() + 6, own.data(), 6), 0) << "kernel side uses the card's address";
    // The low byte of the operation is byte 7 of the ARP body, 14 + 7 in the frame, and 2 means
    // reply. The sender's IP address is at 14 + 14 and the target's at 14 + 24.
    EXPECT_EQ(reply[21], 2) << "not a reply";
    EXPECT_EQ(Bytes(reply.begin() + 28, reply.begin() + 32), (Bytes{192, 0, 2, 1}));
    EXPECT_EQ(Bytes(reply.begin() + 38, reply.begin() + 42), (Bytes{192, 0, 2, 2}));
    PacketStatistics s;
    ASSERT_EQ(get_statistics(VEC, arp_handle, s), 0);
    EXPECT_EQ(s.packets_out, 1u);
    EXPECT_GE(s.packets_in, 1u);
}

TEST_F(TapDriverTest, BurstFromTheKernelWaitsInTheTapWhileThePoolIsEmpty) {
    // 200 frames back to back against a pool of 5 buffers that is refilled
    // only between poll points: the tap's queue holds the rest.
    constexpr int BURST = 200;
    int s = kernel_side_socket();
    ASSERT_GE(s, 0) << "no raw socket in the namespace";
    const Mac card{own[0], own[1], own[2], own[3], own[4], own[5]};
    for (int i = 0; i < BURST; ++i) {
        // The sender address begins with 02 and ends in 01. Together with the length of 60 it
        // picks the burst out of other ARP frames further down; the fill gives the position in the
        // burst.
        Bytes f = frame(card, Mac{0x02, 0, 0, 0, 0, 1}, 0x0806, 60, static_cast<std::uint8_t>(i));
        ASSERT_EQ(::send(s, f.data(), f.size(), 0), 60) << i;
    }
    ::close(s);
    pool.free_buffers = 5;
    packet_driver_set_receive_gate(FakePool::gate, &pool);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (pool.frames.size() < BURST && std::chrono::steady_clock::now() < deadline) {
        pollfd p{packet_driver_fd(VEC), POLLIN, 0};
        ::poll(&p, 1, 10);
        EXPECT_LE(packet_driver_poll_all(), 5);
        pool.free_buffers = 5;
        packet_driver_gate_opened();
    }
    // The gate holds a pointer to this test's pool, which does not outlive the test.
    packet_driver_set_receive_gate(nullptr, nullptr);
    // The kernel may add frames of its own; those for the card are the burst.
    std::vector<int> seen;
    for (const auto& f : pool.frames)
        if (f.size() == 60 && f[6] == 0x02 && f[11] == 0x01) seen.push_back(f[20] - 20);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(BURST));
    for (int i = 0; i < BURST; ++i) EXPECT_EQ(seen[i], static_cast<std::uint8_t>(i)) << "out of order at " << i;
    EXPECT_EQ(pool.refusals, 0);
    PacketStatistics st;
    ASSERT_EQ(get_statistics(VEC, arp_handle, st), 0);
    EXPECT_EQ(st.packets_lost, 0u);
}

TEST_F(TapDriverTest, DeletedTapTakesTheDriverDownWithoutWakingThePollForEver) {
    ASSERT_TRUE(packet_drivers_register_poll());
    ASSERT_EQ(run("ip -n " + ns + " link del " + tap), 0);
    // A few runs are allowed for the driver to see that the tap is gone. After that the
    // descriptor, which stays ready with an error, must no longer be watched.
    for (int i = 0; i < 3 && poll_run(100'000'000) > 0; ++i) {
    }
    EXPECT_EQ(poll_run(0), 0);
    EXPECT_EQ(send_pkt(VEC, Bytes(60, 0)), PD_CANT_SEND);
    packet_drivers_unload();
    detail::packet_driver_install_poll_hooks({});
}

TEST_F(TapDriverTest, CardNeverAnswersWithTheKernelSidesAddress) {
    // A second, persistent tap whose kernel side has taken the address the
    // card would derive from the tap's name.
    const std::string other = tap + "k";
    // Made by the ip command and not by the driver, so the tap survives an unload. The address
    // given to its kernel side below is therefore still there at the second load.
    ASSERT_EQ(run("ip -n " + ns + " tuntap add " + other + " mode tap"), 0);
    std::array<std::uint8_t, 6> derived{};
    std::uint16_t h = 0, length = 0;
    const int V2 = VEC + 1;
    // Stays in the namespace to the end of the test, which is why the ip command that sets the
    // address needs no -n.
    InNamespace inside(ns);
    ASSERT_TRUE(inside.entered());
    std::string error;
    ASSERT_TRUE(packet_driver_load({V2, "tap", other, ""}, error)) << error;
    ASSERT_EQ(access_type(V2, 1, PD_TYPE_ANY, 0, IP_TYPE, FakePool::upcall, &pool, h), 0);
    ASSERT_EQ(get_address(V2, h, derived, length), 0);
    EXPECT_EQ(derived[0], 0x02);
    EXPECT_NE(derived, own) << "two tap names gave one address";
    ASSERT_EQ(release_type(V2, h), 0);
    // Makes the clash: the kernel side now has the address the driver picked. If both ends used
    // it, the kernel could not tell the card's frames from its own.
    ASSERT_EQ(run("ip link set " + other + " address " + mac_text(derived.data())), 0);

    std::array<std::uint8_t, 6> again{};
    // Unloads both drivers, the fixture's included, so the second load must find the kernel side's
    // address by asking for it and not from anything kept.
    packet_drivers_unload();
    ASSERT_TRUE(packet_driver_load({V2, "tap", other, ""}, error)) << error;
    ASSERT_EQ(access_type(V2, 1, PD_TYPE_ANY, 0, IP_TYPE, FakePool::upcall, &pool, h), 0);
    ASSERT_EQ(get_address(V2, h, again, length), 0);
    EXPECT_NE(again, derived) << "the card took the kernel side's address";
    EXPECT_EQ(again[0], 0x02);
    packet_drivers_unload();
    // An address that is derived can give way to another, but one that was asked for is not
    // changed silently: the load fails and names the kernel side.
    EXPECT_FALSE(packet_driver_load({V2, "tap", other, mac_text(derived.data())}, error));
    EXPECT_NE(error.find("kernel side"), std::string::npos) << error;
}

// A persistent tap of the test's own, with its kernel side 198.51.100.1/24
// and a static neighbour entry for the card, so the kernel sends to it at once.
class TapOffloadTest : public TapDriverTest {
protected:
    void SetUp() override {
        TapDriverTest::SetUp();
        // A skip or a failed assertion in the base SetUp returns from that function alone, so this
        // one has to look before it goes on without a namespace.
        if (IsSkipped() || HasFatalFailure()) return;
        other = tap + "o";
        ASSERT_EQ(run("ip -n " + ns + " tuntap add " + other + " mode tap"), 0);
        ASSERT_EQ(run("ip -n " + ns + " addr add 198.51.100.1/24 dev " + other), 0);
        ASSERT_EQ(run("ip -n " + ns + " link set " + other + " up"), 0);
    }
    void TearDown() override {
        // The refusal is a switch for the whole process and would reach the drivers of later
        // tests. It is reset even when the test failed.
        packet_driver_refuse_offload_for_test(false);
        TapDriverTest::TearDown();
    }
    // Loads the driver on the persistent tap (offload asked) and opens IP.
    void load(bool refused) {
        // Set before the load, because that is when the driver asks the host for offload.
        packet_driver_refuse_offload_for_test(refused);
        InNamespace inside(ns);
        ASSERT_TRUE(inside.entered());
        std::string error;
        PacketDriverSpec spec{V2, "tap", other, ""};
        spec.offload = true;
        ASSERT_TRUE(packet_driver_load(spec, error)) << error;
        std::uint16_t length = 0;
        ASSERT_EQ(access_type(V2, 1, PD_TYPE_ANY, 0, IP_TYPE, FakePool::upcall, &pool, ip_handle), 0);
        ASSERT_EQ(get_address(V2, ip_handle, card, length), 0);
        run("ip -n " + ns + " neigh replace 198.51.100.2 lladdr " + mac_text(card.data()) + " dev " + other);
    }
    // A UDP datagram from the kernel's side to the card, as the card takes it.
    Bytes udp_from_kernel() {
        int s = -1;
        {
            InNamespace inside(ns);
            // Made inside the namespace so that its datagram takes the route through the tap; it
            // is sent from outside.
            s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        }
        if (s < 0) return {};
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        to.sin_addr.s_addr = htonl(0xC6336402); // 198.51.100.2
        const char text[] = "a datagram the kernel sums or not";
        ::sendto(s, text, sizeof text, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::close(s);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{packet_driver_fd(V2), POLLIN, 0};
            ::poll(&p, 1, 100);
            packet_driver_poll(V2);
            for (std::size_t i = 0; i < pool.frames.size(); ++i) {
                const Bytes& f = pool.frames[i];
                // The kernel can send frames of its own through the interface. Byte 23 is the IP
                // protocol, 14 + 9, and 17 is UDP.
                if (f.size() > 34 && f[12] == 0x08 && f[13] == 0 && f[23] == 17) {
                    // The state is saved and the frame copied before the vectors are cleared, as f
                    // refers to an element of one of them. Clearing both keeps their indexes in
                    // step for the next call.
                    checksum = pool.checksums[i];
                    Bytes got = f;
                    pool.frames.clear();
                    pool.checksums.clear();
                    return got;
                }
            }
        }
        return {};
    }

    // The base fixture has its own driver on VEC, which stays loaded beside this one.
    static constexpr int V2 = VEC + 2;
    std::string other;
    std::uint16_t ip_handle = 0;
    std::array<std::uint8_t, 6> card{};
    std::uint8_t checksum = 0xff;
};

TEST_F(TapOffloadTest, HostGrantsOffloadAndLeavesItsSumsToTheCard) {
    load(false);
    OffloadState st;
    ASSERT_EQ(get_offload(V2, st), 0);
    EXPECT_TRUE(st.asked);
    EXPECT_TRUE(st.granted) << st.refusal;
    Bytes f = udp_from_kernel();
    ASSERT_FALSE(f.empty()) << "no datagram from the kernel";
    // The kernel leaves the sum of its UDP datagram unfinished once offload is granted. The frame
    // must come up marked partial, or a receiver would take it for damaged.
    EXPECT_EQ(checksum, FRAME_CHECKSUM_PARTIAL);
    EXPECT_TRUE(testing::partial_sum_ok(f));
}

TEST_F(TapOffloadTest, RefusedOffloadFallsBackToWholeFramesWithTheirSums) {
    // Granted once: the persistent tap keeps its offloads; the refused
    // driver after it must still get whole, summed frames.
    load(false);
    packet_drivers_unload();
    // The second driver opens the same tap. It has to switch off what the first one left on;
    // otherwise the kernel would go on handing over frames with unfinished sums.
    load(true);
    OffloadState st;
    ASSERT_EQ(get_offload(V2, st), 0);
    EXPECT_TRUE(st.asked);
    EXPECT_FALSE(st.granted);
    // The refusal names the request that failed, so that the user can see why offload is off
    // although it was asked for.
    EXPECT_NE(st.refusal.find("TUNSETOFFLOAD"), std::string::npos) << st.refusal;
    Bytes f = udp_from_kernel();
    ASSERT_FALSE(f.empty()) << "no datagram from the kernel";
    // Nobody vouches for the frame now, so the receiver has to check the sum itself, and the next
    // line shows that the kernel has finished it.
    EXPECT_EQ(checksum, FRAME_CHECKSUM_UNCHECKED);
    EXPECT_TRUE(testing::transport_sum_ok(f));
    // Its own frames go without a header, as before.
    testing::SegmentSpec spec;
    spec.payload = testing::pattern(3000);
    const Bytes big = testing::partial_frame(spec);
    const std::span<const std::uint8_t> one[1] = {big};
    EXPECT_EQ(send_pkt_parts(V2, one, 1460), PD_CANT_SEND);
}

} // namespace
} // namespace quoll::platform
