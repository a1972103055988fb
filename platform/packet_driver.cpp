// Emulated packet drivers over a TAP device or a SOCK_SEQPACKET Unix socket.
//
// Receiving: the backend's kernel queue plays the card's receive ring. A TAP
// device tells no frame length before the read, so each frame is read whole
// into the driver's own frame buffer, filtered by the receive mode, matched to
// a handle by its link type, and then handed up through the two upcall
// phases, copied once into the buffer the receiver gave.
//
// The draining rule at a poll point, per driver:
//  - before each read, the receive gate is asked whether the receivers can take
//    a frame; while it says no, nothing is read and the frames stay queued in
//    the backend. A poll point that finds the gate closed before it has taken
//    anything takes the descriptor out of the poll until
//    packet_driver_gate_opened, so the idle loop is woken at most once by
//    frames that cannot be taken; a gate that closes in the middle of a batch
//    leaves it watched (saving two epoll calls per batch);
//  - a frame the receiver refuses is dropped (as the upcall contract says) and
//    counted in packets lost; the batch goes on only if the gate still says
//    yes, so a frame too large for any receive buffer is read, refused and
//    counted, and never blocks the frames behind it. Without a gate, a
//    refusal ends the batch, leaving the rest queued for the next poll point;
//  - at most PD_POLL_BATCH frames per driver per poll point.
//
// Offload: a driver whose frames carry the virtio-net header (a tap that the
// host granted checksum and TCPv4 segmentation offload, or a vnet: socket)
// takes the host's large TCP segments whole and cuts them here into the
// segments the host would have put on a wire, one upcall each, as if they
// had come one by one. A cut stopped by a closed gate goes on at the next
// poll point the gate allows, before anything new is read.
#include "platform/packet_driver.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/detail/packet_driver_poll.h"
#include "platform/net_offload.h"

namespace quoll::platform {

namespace {

enum class Backend { tap, unix_socket, vnet_socket };

struct Handle {
    bool open = false;
    std::array<std::uint8_t, PD_MAX_TYPE_LENGTH> type{};
    std::size_t type_length = 0;
    PacketReceiver receiver = nullptr;
    void* receiver_arg = nullptr;
};

struct Driver {
    bool loaded = false;
    int vector = 0;
    Backend backend = Backend::tap;
    std::string name; // tap name or socket path
    int fd = -1;
    bool down = false;    // backend gone (peer closed, device failed)
    bool watched = false; // added to the platform poll
    bool gated = false;   // not watched while the gate is closed
    std::array<std::uint8_t, PD_ADDRESS_LENGTH> address{};
    std::uint16_t mode = PD_MODE_BROADCAST;
    std::array<std::uint8_t, PD_ADDRESS_LENGTH * PD_MAX_MULTICAST> multicast{};
    std::size_t multicast_count = 0;
    std::array<Handle, PD_MAX_HANDLES> handles{};
    PacketStatistics stats;
    std::vector<std::uint8_t> frame; // the card's frame buffer (the header, then the frame)
    // Offload: asked for, granted (every frame read or written carries the
    // header), why not, and the large frames each way.
    bool offload_asked = false;
    bool vnet = false;
    std::string refusal;
    std::uint32_t large_in = 0;
    std::uint32_t large_out = 0;
    // A large frame being cut: it stays in the frame buffer until its last
    // segment is up.
    bool cutting = false;
    ReceivePlan cut;
    std::uint32_t cut_next = 0;
    std::size_t cut_length = 0;
    int cut_slot = -1;
};

constexpr std::size_t ENTRY_SIZE = 16;
// Room for the longest frame a tap can hold (MTU 65535, header and a VLAN tag),
// so that a read never fails for want of space; longer than PD_MAX_FRAME is
// oversized.
constexpr std::size_t FRAME_BUFFER_SIZE = 65536 + 64;

std::array<Driver, PD_MAX_DRIVERS> drivers;
std::array<std::array<std::uint8_t, ENTRY_SIZE>, 256> vector_entries{};
ReceiveGate receive_gate = nullptr;
void* receive_gate_arg = nullptr;
detail::PacketDriverPollHooks poll_hooks;
bool polling = false;
bool refuse_offload = false; // the test switch: the host refuses TUNSETOFFLOAD
// The checksum state of the frame being handed up (for the upcalls).
std::uint8_t upcall_checksum = FRAME_CHECKSUM_UNCHECKED;

const std::uint8_t BARE_RETURN[ENTRY_SIZE] = {0xCF}; // IRET

Driver* find_driver(int vector) {
    for (auto& d : drivers)
        if (d.loaded && d.vector == vector) return &d;
    return nullptr;
}

int driver_index(const Driver& d) { return static_cast<int>(&d - drivers.data()); }

// Handles are unique across drivers so that one driver's handle is never
// taken for another's.
std::uint16_t handle_value(const Driver& d, int slot) {
    return static_cast<std::uint16_t>(driver_index(d) * PD_MAX_HANDLES + slot + 1);
}

Handle* find_handle(Driver& d, std::uint16_t handle) {
    int slot = static_cast<int>(handle) - 1 - driver_index(d) * PD_MAX_HANDLES;
    if (slot < 0 || slot >= PD_MAX_HANDLES) return nullptr;
    Handle& h = d.handles[static_cast<std::size_t>(slot)];
    return h.open ? &h : nullptr;
}

int open_handles(const Driver& d) {
    return static_cast<int>(std::count_if(d.handles.begin(), d.handles.end(),
                                          [](const Handle& h) { return h.open; }));
}

std::string spec_text(const PacketDriverSpec& spec) {
    char vec[16];
    std::snprintf(vec, sizeof vec, "0x%x", static_cast<unsigned>(spec.vector));
    std::string text = std::string("VEXPKTDRV ") + vec + "=" + spec.backend + ":" + spec.name;
    if (!spec.mac.empty()) text += "/" + spec.mac;
    return text;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "xx:xx:xx:xx:xx:xx", exactly.
bool parse_mac(const std::string& text, std::array<std::uint8_t, PD_ADDRESS_LENGTH>& mac) {
    if (text.size() != 17) return false;
    for (std::size_t i = 0; i < PD_ADDRESS_LENGTH; ++i) {
        int hi = hex_digit(text[i * 3]);
        int lo = hex_digit(text[i * 3 + 1]);
        if (hi < 0 || lo < 0) return false;
        if (i < 5 && text[i * 3 + 2] != ':') return false;
        mac[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
}

// A fixed locally administered unicast address from the backend's name, so
// the card keeps its address from run to run.
std::array<std::uint8_t, PD_ADDRESS_LENGTH> derived_mac(const std::string& name) {
    std::uint64_t h = 14695981039346656037ull; // FNV-1a
    for (unsigned char c : name) {
        h ^= c;
        h *= 1099511628211ull;
    }
    std::array<std::uint8_t, PD_ADDRESS_LENGTH> mac{};
    mac[0] = 0x02;
    for (std::size_t i = 1; i < PD_ADDRESS_LENGTH; ++i) mac[i] = static_cast<std::uint8_t>(h >> (8 * (i - 1)));
    return mac;
}

bool kernel_side_mac(const std::string& ifname, std::array<std::uint8_t, PD_ADDRESS_LENGTH>& mac) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    bool ok = ::ioctl(s, SIOCGIFHWADDR, &ifr) == 0;
    ::close(s);
    if (ok) std::memcpy(mac.data(), ifr.ifr_hwaddr.sa_data, PD_ADDRESS_LENGTH);
    return ok;
}

// Attaches a descriptor of /dev/net/tun to the tap with the flags given.
int attach_tap(const std::string& name, short flags, std::string& why) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
        return -1;
    }
    ifreq ifr{};
    ifr.ifr_flags = flags;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        why = "cannot attach to tap device " + name + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// With the virtio-net header and the host's checksum and TCPv4 segmentation
// offload; -1 with the host's refusal in refusal when it grants less.
int open_tap_offloading(const std::string& name, std::string& refusal) {
    std::string why;
    int fd = attach_tap(name, IFF_TAP | IFF_NO_PI | IFF_VNET_HDR, why);
    if (fd < 0) {
        refusal = why;
        return -1;
    }
    int size = static_cast<int>(VNET_HEADER_SIZE);
    if (::ioctl(fd, TUNSETVNETHDRSZ, &size) < 0) {
        refusal = std::string("TUNSETVNETHDRSZ: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // One call: the host refuses TSO4 without CSUM.
    int r = refuse_offload ? -1 : ::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4));
    if (r < 0) {
        refusal = std::string("TUNSETOFFLOAD: ") + std::strerror(refuse_offload ? EINVAL : errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

int open_tap(const std::string& name, bool offload, bool& vnet, std::string& refusal, std::string& why) {
    vnet = false;
    if (name.empty() || name.size() >= IFNAMSIZ) {
        why = "tap name must have 1 to " + std::to_string(IFNAMSIZ - 1) + " characters";
        return -1;
    }
    if (offload) {
        int fd = open_tap_offloading(name, refusal);
        if (fd >= 0) {
            vnet = true;
            return fd;
        }
    }
    int fd = attach_tap(name, IFF_TAP | IFF_NO_PI, why);
    // A persistent tap keeps the offloads of its last user; without the
    // header the host must send nothing but whole frames.
    if (fd >= 0) ::ioctl(fd, TUNSETOFFLOAD, 0UL);
    return fd;
}

int open_unix(const std::string& path, std::string& why) {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof sun.sun_path) {
        why = "socket path must have 1 to " + std::to_string(sizeof sun.sun_path - 1) + " characters";
        return -1;
    }
    std::memcpy(sun.sun_path, path.c_str(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("cannot create socket: ") + std::strerror(errno);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sun), sizeof sun) < 0) {
        why = "cannot connect to " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        why = std::string("cannot make the socket non-blocking: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

void on_ready(void* arg) { packet_driver_poll(static_cast<int>(reinterpret_cast<std::intptr_t>(arg))); }

bool add_to_poll(Driver& d) {
    if (!poll_hooks.add || d.watched) return true;
    if (!poll_hooks.add(d.fd, on_ready, reinterpret_cast<void*>(static_cast<std::intptr_t>(d.vector))))
        return false;
    d.watched = true;
    return true;
}

// Taken out of the poll rather than merely disabled: a hang-up is reported
// even for a descriptor that asks for no events, and would wake the idle loop
// for ever.
void remove_from_poll(Driver& d) {
    if (d.watched && poll_hooks.remove) poll_hooks.remove(d.fd);
    d.watched = false;
}

void unload(Driver& d) {
    remove_from_poll(d);
    if (d.fd >= 0) ::close(d.fd);
    if (d.vector >= 0 && d.vector < 256) vector_entries[static_cast<std::size_t>(d.vector)] = {};
    d = Driver{};
}

// The backend has gone: stop reading it, or its descriptor would stay ready.
void mark_down(Driver& d) {
    d.down = true;
    d.cutting = false;
    remove_from_poll(d);
}

bool is_group(const std::uint8_t* a) { return (a[0] & 1) != 0; }

bool is_broadcast(const std::uint8_t* a) {
    return std::all_of(a, a + PD_ADDRESS_LENGTH, [](std::uint8_t b) { return b == 0xFF; });
}

bool in_multicast_list(const Driver& d, const std::uint8_t* a) {
    for (std::size_t i = 0; i < d.multicast_count; ++i)
        if (std::memcmp(&d.multicast[i * PD_ADDRESS_LENGTH], a, PD_ADDRESS_LENGTH) == 0) return true;
    return false;
}

// The card's receive filter.
bool mode_accepts(const Driver& d, const std::uint8_t* dest) {
    switch (d.mode) {
    case PD_MODE_OFF:
        return false;
    case PD_MODE_OWN:
        return std::memcmp(dest, d.address.data(), PD_ADDRESS_LENGTH) == 0;
    case PD_MODE_BROADCAST:
        return std::memcmp(dest, d.address.data(), PD_ADDRESS_LENGTH) == 0 || is_broadcast(dest);
    case PD_MODE_MULTICAST_LIST:
        return std::memcmp(dest, d.address.data(), PD_ADDRESS_LENGTH) == 0 || is_broadcast(dest) ||
               in_multicast_list(d, dest);
    case PD_MODE_MULTICAST_ALL:
        return std::memcmp(dest, d.address.data(), PD_ADDRESS_LENGTH) == 0 || is_group(dest);
    default:
        return true; // promiscuous
    }
}

// The handle whose link type is the longest prefix of the frame's bytes from
// offset 12; a handle with no link type takes what no other takes.
int match_handle(const Driver& d, const std::uint8_t* frame, std::size_t length) {
    int best = -1;
    std::size_t best_length = 0;
    for (int i = 0; i < PD_MAX_HANDLES; ++i) {
        const Handle& h = d.handles[static_cast<std::size_t>(i)];
        if (!h.open) continue;
        if (12 + h.type_length > length) continue;
        if (std::memcmp(frame + 12, h.type.data(), h.type_length) != 0) continue;
        if (best < 0 || h.type_length > best_length) {
            best = i;
            best_length = h.type_length;
        }
    }
    return best;
}

enum class ReadResult { frame, empty, error, gone };

// Errors after which the backend will not deliver again.
bool backend_gone(int error) {
    return error == EBADFD || error == ENODEV || error == ENXIO || error == EPIPE || error == ECONNRESET ||
           error == ENOTCONN;
}

// One non-blocking read of a whole frame into the frame buffer.
ReadResult read_frame(Driver& d, std::size_t& length, bool& truncated) {
    truncated = false;
    for (;;) {
        ssize_t n;
        if (d.backend == Backend::tap) {
            n = ::read(d.fd, d.frame.data(), d.frame.size());
        } else {
            iovec iov{d.frame.data(), d.frame.size()};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            n = ::recvmsg(d.fd, &msg, MSG_DONTWAIT);
            if (n >= 0 && (msg.msg_flags & MSG_TRUNC)) truncated = true;
            if (n == 0 && !truncated) {
                // An empty message and the peer's close both read as 0 bytes;
                // only a hang-up tells them apart.
                pollfd p{d.fd, POLLIN | POLLRDHUP, 0};
                if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP))) return ReadResult::gone;
            }
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::empty;
            return backend_gone(errno) ? ReadResult::gone : ReadResult::error;
        }
        length = static_cast<std::size_t>(n);
        if (d.vnet) {
            // A message too short for its header is a runt.
            length = length >= VNET_HEADER_SIZE ? length - VNET_HEADER_SIZE : 0;
        }
        if (length > PD_MAX_FRAME) truncated = true;
        return ReadResult::frame;
    }
}

bool gate_open() { return receive_gate == nullptr || receive_gate(receive_gate_arg); }

// The two upcall phases for one frame of length bytes, written into the
// receiver's buffer by fill. False when the receiver refused it.
template <typename Fill>
bool hand_up(Driver& d, int slot, std::size_t length, std::uint8_t checksum, Fill fill) {
    // Copies, as the receiver may release the handle from inside an upcall.
    PacketReceiver receiver = d.handles[static_cast<std::size_t>(slot)].receiver;
    void* arg = d.handles[static_cast<std::size_t>(slot)].receiver_arg;
    std::uint16_t handle = handle_value(d, slot);
    auto len16 = static_cast<std::uint16_t>(length);
    upcall_checksum = checksum;
    std::uint8_t* buffer = receiver(arg, handle, PD_RECEIVE_GET_BUFFER, nullptr, len16);
    if (!d.loaded) return false; // unloaded from inside the upcall: the frame went with it
    if (!buffer) {
        ++d.stats.packets_lost;
        return false;
    }
    fill(buffer);
    receiver(arg, handle, PD_RECEIVE_COPIED, buffer, len16);
    upcall_checksum = FRAME_CHECKSUM_UNCHECKED;
    return true;
}

// Hands up the next segment of the frame being cut; false when the
// receiver refused it (it is then lost, as a whole frame would be).
bool next_segment(Driver& d) {
    const std::uint32_t i = d.cut_next++;
    if (d.cut_next == d.cut.pieces) d.cutting = false;
    const std::size_t length = segment_length(d.cut, i);
    ++d.stats.packets_in;
    d.stats.bytes_in += static_cast<std::uint32_t>(length);
    std::span<const std::uint8_t> frame(d.frame.data() + VNET_HEADER_SIZE, d.cut_length);
    const ReceivePlan plan = d.cut; // the receiver may unload the driver
    return hand_up(d, d.cut_slot, length, FRAME_CHECKSUM_PARTIAL,
                   [&](std::uint8_t* out) { write_segment(frame, plan, i, out); });
}

void wake(Driver& d) {
    if (d.watched && poll_hooks.wake) poll_hooks.wake(d.fd);
}

int drain(Driver& d) {
    if (d.down) return 0;
    int delivered = 0;
    int read = 0;
    bool refused = false;
    for (int n = 0; n < PD_POLL_BATCH; ++n) {
        bool may_take = receive_gate ? receive_gate(receive_gate_arg) : !refused;
        if (!may_take) {
            // Closed after frames were taken: the receivers will have room
            // again before the next poll point, as a rule, so the descriptor
            // stays watched. Closed from the start: nothing can be taken
            // here, and a ready descriptor would keep waking the idle loop.
            if (receive_gate && n == 0 && !d.gated) {
                d.gated = true;
                remove_from_poll(d);
            }
            break;
        }
        if (d.gated) {
            d.gated = false;
            add_to_poll(d);
        }
        if (d.cutting) {
            if (next_segment(d))
                ++delivered;
            else
                refused = true;
            if (!d.loaded) break;
            continue;
        }
        std::size_t length = 0;
        bool truncated = false;
        ReadResult r = read_frame(d, length, truncated);
        if (r == ReadResult::empty) break;
        if (r == ReadResult::gone) {
            ++d.stats.errors_in;
            mark_down(d);
            break;
        }
        if (r == ReadResult::error) {
            ++d.stats.errors_in; // the frame is gone; try again at the next poll point
            break;
        }
        // The first frame made the descriptor ready; any other may have
        // come after the poll's wait.
        if (++read == 2) poll_input_came_late();
        if (truncated || length < PD_HEADER_LENGTH) {
            ++d.stats.errors_in;
            continue;
        }
        std::uint8_t* frame = d.frame.data() + (d.vnet ? VNET_HEADER_SIZE : 0);
        if (!mode_accepts(d, frame)) continue;
        std::uint8_t checksum = FRAME_CHECKSUM_UNCHECKED;
        if (d.vnet) {
            ReceivePlan plan = plan_received_frame(parse_vnet_header(d.frame.data()), {frame, length});
            if (plan.kind == ReceivePlan::Kind::bad) {
                ++d.stats.errors_in;
                continue;
            }
            if (plan.kind == ReceivePlan::Kind::segments) {
                ++d.large_in;
                int slot = match_handle(d, frame, length);
                if (slot < 0) {
                    d.stats.packets_in += plan.pieces;
                    d.stats.bytes_in += static_cast<std::uint32_t>(length + (plan.pieces - 1) * plan.headers());
                    d.stats.packets_lost += plan.pieces;
                    continue;
                }
                d.cutting = true;
                d.cut = plan;
                d.cut_next = 0;
                d.cut_length = length;
                d.cut_slot = slot;
                --n; // the segments count against the batch, not the frame
                continue;
            }
            checksum = plan.checksum;
        }
        ++d.stats.packets_in;
        d.stats.bytes_in += static_cast<std::uint32_t>(length);
        int slot = match_handle(d, frame, length);
        if (slot < 0) {
            ++d.stats.packets_lost;
            continue;
        }
        if (hand_up(d, slot, length, checksum, [&](std::uint8_t* out) { std::memcpy(out, frame, length); }))
            ++delivered;
        else
            refused = true;
        if (!d.loaded) break; // unloaded from inside the upcall
    }
    // Stopped by the batch's end in the middle of a cut: the rest goes at the
    // next poll point, whether or not the host sends more.
    if (d.loaded && d.cutting && !d.gated && gate_open()) wake(d);
    return delivered;
}

} // namespace

// ---- Loading -------------------------------------------------------------------

bool packet_driver_load(const PacketDriverSpec& spec, std::string& error) {
    const std::string what = spec_text(spec);
    if (spec.vector < 0 || spec.vector > 255) {
        error = what + ": vector must be 0x0 to 0xff";
        return false;
    }
    if (find_driver(spec.vector)) {
        error = what + ": a driver is already loaded at that vector";
        return false;
    }
    auto free_slot = std::find_if(drivers.begin(), drivers.end(), [](const Driver& d) { return !d.loaded; });
    if (free_slot == drivers.end()) {
        error = what + ": too many packet drivers (at most " + std::to_string(PD_MAX_DRIVERS) + ")";
        return false;
    }
    Backend backend;
    if (spec.backend == "tap") {
        backend = Backend::tap;
    } else if (spec.backend == "unix") {
        backend = Backend::unix_socket;
    } else if (spec.backend == "vnet") {
        backend = Backend::vnet_socket;
    } else {
        error = what + ": unknown backend (tap, unix or vnet)";
        return false;
    }
    std::array<std::uint8_t, PD_ADDRESS_LENGTH> mac{};
    bool mac_given = !spec.mac.empty();
    if (mac_given && !parse_mac(spec.mac, mac)) {
        error = what + ": bad card address (xx:xx:xx:xx:xx:xx)";
        return false;
    }
    if (!mac_given) mac = derived_mac(spec.name);

    std::string why;
    std::string refusal;
    bool vnet = backend == Backend::vnet_socket;
    int fd = backend == Backend::tap ? open_tap(spec.name, spec.offload, vnet, refusal, why) : open_unix(spec.name, why);
    if (fd < 0) {
        error = what + ": " + why;
        return false;
    }
    // The card must never answer with the kernel side's own address.
    std::array<std::uint8_t, PD_ADDRESS_LENGTH> kernel_mac{};
    if (backend == Backend::tap && kernel_side_mac(spec.name, kernel_mac) && kernel_mac == mac) {
        if (mac_given) {
            ::close(fd);
            error = what + ": the card address is the kernel side's own address";
            return false;
        }
        mac[5] ^= 1;
    }

    Driver& d = *free_slot;
    d = Driver{};
    d.loaded = true;
    d.vector = spec.vector;
    d.backend = backend;
    d.name = spec.name;
    d.fd = fd;
    d.address = mac;
    d.frame.assign(VNET_HEADER_SIZE + FRAME_BUFFER_SIZE, 0);
    d.offload_asked = vnet || (backend == Backend::tap && spec.offload);
    d.vnet = vnet;
    d.refusal = refusal;
    auto& entry = vector_entries[static_cast<std::size_t>(spec.vector)];
    entry = {};
    entry[0] = 0xEB; // jmp short past the signature
    entry[1] = 0x0A;
    entry[2] = 0x90;
    std::memcpy(&entry[3], "PKT DRVR", 8);
    if (!add_to_poll(d)) {
        unload(d);
        error = what + ": cannot watch the backend's descriptor";
        return false;
    }
    return true;
}

bool packet_drivers_load(const std::vector<PacketDriverSpec>& specs, std::string& error) {
    std::vector<int> loaded;
    for (const auto& spec : specs) {
        if (!packet_driver_load(spec, error)) {
            for (int v : loaded)
                if (Driver* d = find_driver(v)) unload(*d);
            return false;
        }
        loaded.push_back(spec.vector);
    }
    return true;
}

void packet_drivers_unload() {
    for (auto& d : drivers)
        if (d.loaded) unload(d);
}

const std::uint8_t* interrupt_vector_entry(int vector) {
    if (vector < 0 || vector > 255 || !find_driver(vector)) return BARE_RETURN;
    return vector_entries[static_cast<std::size_t>(vector)].data();
}

bool packet_driver_loaded(int vector) { return find_driver(vector) != nullptr; }

// ---- Driver calls --------------------------------------------------------------

std::uint16_t driver_info(int vector, std::uint16_t handle, DriverInfo& info) {
    Driver* d = find_driver(vector);
    if (!d) return PD_BAD_COMMAND;
    if (handle != PD_NO_HANDLE && !find_handle(*d, handle)) return PD_BAD_HANDLE;
    info.version = PD_VERSION;
    info.if_class = PD_CLASS_ETHERNET;
    info.if_type = PD_TYPE_EMULATED;
    info.if_number = 0;
    info.functionality = PD_FUNCTIONALITY;
    info.name = (d->backend == Backend::tap ? "tap " : d->backend == Backend::unix_socket ? "unix " : "vnet ") + d->name;
    return PD_NO_ERROR;
}

std::uint16_t access_type(int vector, std::uint16_t if_class, std::uint16_t if_type,
                          std::uint16_t if_number, std::span<const std::uint8_t> link_type,
                          PacketReceiver receiver, void* receiver_arg, std::uint16_t& handle) {
    Driver* d = find_driver(vector);
    if (!d) return PD_BAD_COMMAND;
    if (if_class != PD_CLASS_ETHERNET) return PD_NO_CLASS;
    if (if_type != PD_TYPE_ANY && if_type != PD_TYPE_EMULATED) return PD_NO_TYPE;
    if (if_number != PD_NUMBER_ANY) return PD_NO_NUMBER;
    // A receiver is required: the driver would have nowhere to deliver to.
    if (link_type.size() > PD_MAX_TYPE_LENGTH || receiver == nullptr) return PD_BAD_TYPE;
    for (const Handle& h : d->handles)
        if (h.open && h.type_length == link_type.size() &&
            std::equal(link_type.begin(), link_type.end(), h.type.begin()))
            return PD_TYPE_INUSE;
    for (int i = 0; i < PD_MAX_HANDLES; ++i) {
        Handle& h = d->handles[static_cast<std::size_t>(i)];
        if (h.open) continue;
        h = Handle{};
        h.open = true;
        std::copy(link_type.begin(), link_type.end(), h.type.begin());
        h.type_length = link_type.size();
        h.receiver = receiver;
        h.receiver_arg = receiver_arg;
        handle = handle_value(*d, i);
        return PD_NO_ERROR;
    }
    return PD_NO_SPACE;
}

std::uint16_t release_type(int vector, std::uint16_t handle) {
    Driver* d = find_driver(vector);
    if (!d) return PD_BAD_COMMAND;
    Handle* h = find_handle(*d, handle);
    if (!h) return PD_BAD_HANDLE;
    *h = Handle{};
    // With its last handle closed the card is back as it was loaded, so the
    // next program to open it does not inherit another's receive mode.
    if (open_handles(*d) == 0) d->mode = PD_MODE_BROADCAST;
    return PD_NO_ERROR;
}

std::uint16_t send_pkt(int vector, std::span<const std::uint8_t> frame) {
    const std::span<const std::uint8_t> parts[1] = {frame};
    return send_pkt_parts(vector, parts, 0);
}

std::uint16_t send_pkt_parts(int vector, std::span<const std::span<const std::uint8_t>> parts,
                             std::uint16_t segment_size) {
    Driver* d = find_driver(vector);
    if (!d) return PD_BAD_COMMAND;
    std::size_t length = 0;
    for (const auto& part : parts) length += part.size();
    if (d->down || length < PD_HEADER_LENGTH || length > PD_MAX_FRAME || parts.size() > PD_MAX_PARTS ||
        (segment_size != 0 && !d->vnet)) {
        ++d->stats.errors_out;
        return PD_CANT_SEND;
    }
    std::uint8_t header[VNET_HEADER_SIZE] = {};
    std::uint32_t segments = 1;
    auto wire_bytes = static_cast<std::uint32_t>(length);
    if (segment_size != 0) {
        // The headers, wherever the parts split them.
        std::uint8_t first[14 + 60 + 60];
        std::size_t have = 0;
        for (const auto& part : parts) {
            std::size_t n = std::min(part.size(), sizeof first - have);
            if (n) std::memcpy(first + have, part.data(), n);
            have += n;
            if (have == sizeof first) break;
        }
        VnetHeader vh;
        if (!plan_large_send({first, have}, length, segment_size, vh, segments, wire_bytes)) {
            ++d->stats.errors_out;
            return PD_CANT_SEND;
        }
        write_vnet_header(vh, header);
    }
    iovec iov[PD_MAX_PARTS + 1];
    int count = 0;
    if (d->vnet) iov[count++] = {header, sizeof header};
    for (const auto& part : parts)
        if (!part.empty()) iov[count++] = {const_cast<std::uint8_t*>(part.data()), part.size()};
    const std::size_t total = length + (d->vnet ? sizeof header : 0);
    ssize_t n;
    do {
        if (d->backend == Backend::tap) {
            n = ::writev(d->fd, iov, count);
        } else {
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = static_cast<std::size_t>(count);
            n = ::sendmsg(d->fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(total)) {
        ++d->stats.errors_out;
        return PD_CANT_SEND;
    }
    d->stats.packets_out += segments;
    d->stats.bytes_out += wire_bytes;
    if (segments > 1) ++d->large_out;
    return PD_NO_ERROR;
}

std::uint16_t get_address(int vector, std::uint16_t handle, std::span<std::uint8_t> buffer,
                          std::uint16_t& length) {
    Driver* d = find_driver(vector);
    if (!d) return PD_BAD_COMMAND;
    if (!find_handle(*d, handle)) return PD_BAD_HANDLE;
    if (buffer.size() < PD_ADDRESS_LENGTH) return PD_NO_SPACE;
    std::copy(d->address.begin(), d->address.end(), buffer.begin());
    length = PD_ADDRESS_LENGTH;
    return PD_NO_ERROR;
}

std::uint16_t set_rcv_mode(int vector, std::uint16_t handle, std::uint16_t mode) {
    Driver* d = find_driver(vector);
    if (!d) return PD_BAD_COMMAND;
    if (!find_handle(*d, handle)) return PD_BAD_HANDLE;
    if (mode < PD_MODE_OFF || mode > PD_MODE_PROMISCUOUS) return PD_BAD_MODE;
    if (open_handles(*d) > 1) return PD_CANT_SET;
    d->mode = mode;
    return PD_NO_ERROR;
}

std::uint16_t get_rcv_mode(int vector, std::uint16_t handle, std::uint16_t& mode) {
    Driver* d = find_driver(vector);
    if (!d) return PD_BAD_COMMAND;
    if (!find_handle(*d, handle)) return PD_BAD_HANDLE;
    mode = d->mode;
    return PD_NO_ERROR;
}

std::uint16_t set_multicast_list(int vector, std::span<const std::uint8_t> addresses) {
    Driver* d = find_driver(vector);
    if (!d) return PD_BAD_COMMAND;
    if (addresses.size() % PD_ADDRESS_LENGTH != 0) return PD_BAD_ADDRESS;
    std::size_t count = addresses.size() / PD_ADDRESS_LENGTH;
    if (count > PD_MAX_MULTICAST) return PD_NO_SPACE;
    for (std::size_t i = 0; i < count; ++i)
        if (!is_group(&addresses[i * PD_ADDRESS_LENGTH])) return PD_BAD_ADDRESS;
    std::copy(addresses.begin(), addresses.end(), d->multicast.begin());
    d->multicast_count = count;
    return PD_NO_ERROR;
}

std::uint16_t get_statistics(int vector, std::uint16_t handle, PacketStatistics& stats) {
    Driver* d = find_driver(vector);
    if (!d) return PD_BAD_COMMAND;
    if (!find_handle(*d, handle)) return PD_BAD_HANDLE;
    stats = d->stats;
    return PD_NO_ERROR;
}

// ---- Receiving -----------------------------------------------------------------

void packet_driver_set_receive_gate(ReceiveGate gate, void* arg) {
    receive_gate = gate;
    receive_gate_arg = arg;
}

void packet_driver_gate_opened() {
    if (!gate_open()) return;
    for (auto& d : drivers) {
        if (!d.loaded || d.down) continue;
        if (d.gated) {
            d.gated = false;
            add_to_poll(d);
        }
        // A cut the closed gate stopped goes on at the next poll point.
        if (d.cutting) wake(d);
    }
}

std::uint8_t received_frame_checksum() { return upcall_checksum; }

bool packet_driver_input_pending() {
    for (const auto& d : drivers)
        if (d.loaded && d.cutting && !d.down && !d.gated && gate_open()) return true;
    return false;
}

std::uint16_t get_offload(int vector, OffloadState& state) {
    Driver* d = find_driver(vector);
    if (!d) return PD_BAD_COMMAND;
    state.asked = d->offload_asked;
    state.granted = d->vnet;
    state.refusal = d->refusal;
    state.large_in = d->large_in;
    state.large_out = d->large_out;
    return PD_NO_ERROR;
}

void packet_driver_refuse_offload_for_test(bool refuse) { refuse_offload = refuse; }

int packet_driver_poll(int vector) {
    Driver* d = find_driver(vector);
    if (!d || polling) return 0;
    polling = true; // a receiver that polls from inside an upcall gets nothing
    int n = drain(*d);
    polling = false;
    return n;
}

int packet_driver_poll_all() {
    if (polling) return 0;
    polling = true;
    int n = 0;
    for (auto& d : drivers)
        if (d.loaded) n += drain(d);
    polling = false;
    return n;
}

int packet_driver_fd(int vector) {
    Driver* d = find_driver(vector);
    return d ? d->fd : -1;
}

namespace detail {

bool packet_driver_install_poll_hooks(const PacketDriverPollHooks& hooks) {
    for (auto& d : drivers)
        if (d.loaded) remove_from_poll(d);
    poll_hooks = hooks;
    bool ok = true;
    for (auto& d : drivers)
        if (d.loaded && !d.down && !d.gated && !add_to_poll(d)) ok = false;
    return ok;
}

} // namespace detail

} // namespace quoll::platform
