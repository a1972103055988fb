// The libpcap file format (the classic one, microsecond stamps) that trace
// files named ".pcap" are written in, for tcpdump, tshark and the like.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quoll::link {

constexpr std::uint32_t PCAP_MAGIC = 0xA1B2C3D4;
constexpr std::uint16_t PCAP_VERSION_MAJOR = 2;
constexpr std::uint16_t PCAP_VERSION_MINOR = 4;
constexpr std::uint32_t PCAP_SNAPLEN = 262144;
constexpr std::size_t PCAP_FILE_HEADER_LENGTH = 24;
constexpr std::size_t PCAP_RECORD_HEADER_LENGTH = 16;

constexpr std::uint32_t PCAP_LINKTYPE_ETHERNET = 1;
constexpr std::uint32_t PCAP_LINKTYPE_RAW = 101; // bare IPv4 datagrams

// The file's link type for an interface's link class; 0 for a class that
// has none (nothing of it is written).
std::uint32_t pcap_link_type(std::uint16_t link_class);

// The file header, little-endian as QUOLL writes it; returns its length, 0
// when out is too small.
std::size_t emit_pcap_file_header(std::uint32_t link_type, std::span<std::uint8_t> out);
// Whether records may be appended to a file that begins so: a little-endian
// microsecond file of version 2.4, of the link type, whose snapshot length
// takes whole frames.
bool pcap_file_accepts(std::span<const std::uint8_t> header, std::uint32_t link_type);
// A record header for a whole frame of length bytes taken at a calendar time
// in microseconds; returns its length, 0 when out is too small.
std::size_t emit_pcap_record_header(std::int64_t microseconds, std::uint32_t length, std::span<std::uint8_t> out);

} // namespace quoll::link
