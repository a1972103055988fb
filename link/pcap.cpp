// The libpcap file format.
#include "link/pcap.h"

#include "link/interface.h"

namespace quoll::link {

namespace {

// Builds the bytes by shifts, so the file comes out low byte first on a host of either byte order:
// 0x0102 is stored as 02 01.
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, static_cast<std::uint16_t>(v));
    put16(p + 2, static_cast<std::uint16_t>(v >> 16));
}

std::uint32_t get32(const std::uint8_t* p) {
    return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

} // namespace

std::uint32_t pcap_link_type(std::uint16_t link_class) {
    switch (link_class) {
    case CLASS_ETHERNET: return PCAP_LINKTYPE_ETHERNET;
    case CLASS_IP:
    case CLASS_SLIP: return PCAP_LINKTYPE_RAW;
    default: return 0;
    }
}

std::size_t emit_pcap_file_header(std::uint32_t link_type, std::span<std::uint8_t> out) {
    if (out.size() < PCAP_FILE_HEADER_LENGTH) return 0;
    std::uint8_t* p = out.data();
    put32(p, PCAP_MAGIC);
    put16(p + 4, PCAP_VERSION_MAJOR);
    put16(p + 6, PCAP_VERSION_MINOR);
    put32(p + 8, 0);  // stamps are UTC
    put32(p + 12, 0); // their accuracy
    put32(p + 16, PCAP_SNAPLEN);
    put32(p + 20, link_type);
    return PCAP_FILE_HEADER_LENGTH;
}

bool pcap_file_accepts(std::span<const std::uint8_t> header, std::uint32_t link_type) {
    if (header.size() < PCAP_FILE_HEADER_LENGTH) return false;
    const std::uint8_t* p = header.data();
    // A big-endian file starts A1 B2 C3 D4, which get32 reads as 0xD4C3B2A1, so it fails on the
    // magic. The snapshot length need only reach 65535, not equal PCAP_SNAPLEN, and the fields at
    // offsets 8 and 12 are not compared.
    return get32(p) == PCAP_MAGIC && get16(p + 4) == PCAP_VERSION_MAJOR && get16(p + 6) == PCAP_VERSION_MINOR &&
           get32(p + 16) >= 65535 && get32(p + 20) == link_type;
}

std::size_t emit_pcap_record_header(std::int64_t microseconds, std::uint32_t length, std::span<std::uint8_t> out) {
    if (out.size() < PCAP_RECORD_HEADER_LENGTH) return 0;
    // A negative remainder would become a huge microsecond field in the cast, so times before 1970
    // are stamped 0. For comparison, 1500000 gives 1 second and 500000 microseconds.
    if (microseconds < 0) microseconds = 0;
    std::uint8_t* p = out.data();
    put32(p, static_cast<std::uint32_t>(microseconds / 1000000));
    put32(p + 4, static_cast<std::uint32_t>(microseconds % 1000000));
    // The bytes stored, then the bytes the frame had: equal, because frames are written uncut.
    put32(p + 8, length);
    put32(p + 12, length);
    return PCAP_RECORD_HEADER_LENGTH;
}

} // namespace quoll::link
