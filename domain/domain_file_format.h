// The text of the domain file: one resource record per line, in a
// master-file-like form, read into ResourceRecords and written back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/dns_message.h"

namespace quoll::domain {

// Characters of one line, its line end not counted.
constexpr std::size_t FILE_LINE_MAX = 511;
// A record continued over several lines with "(" ... ")".
constexpr std::size_t FILE_RECORD_MAX = 512;
// The owner "@" when no origin is known.
constexpr std::string_view DEFAULT_DOMAIN = "localdomain.";

struct DomainFileOptions {
    std::string suffix; // the domain suffix, "" = none; used as the origin when none is set
    std::string default_domain = std::string(DEFAULT_DOMAIN);
};

enum class FileReadStatus : std::uint8_t {
    record, // a record was read
    end,    // no more records
    broken, // an unclosed "(" or an over-long continued record: reading ends here
};

struct FileRead {
    FileReadStatus status = FileReadStatus::end;
    ResourceRecord record;
    std::size_t next = 0;       // where the next read starts
    std::size_t long_lines = 0; // lines over FILE_LINE_MAX skipped on the way
};

// Reads the next record of the text from a position: skips blank and comment
// lines, cuts comments, joins a "(" ... ")" record. A line longer than
// FILE_LINE_MAX is skipped whole, so its tail never reads as a record of its own.
FileRead read_domain_record(std::string_view text, std::size_t position, const ResourceRecord* previous,
                            const DomainFileOptions& options);

// One logical line, comments cut and continuation joined; none when the
// line holds no token.
std::optional<ResourceRecord> parse_domain_line(std::string_view line, const ResourceRecord* previous,
                                                const DomainFileOptions& options);

struct DomainFileContents {
    std::vector<ResourceRecord> records;
    bool broken = false;        // reading ended at a broken record
    std::size_t broken_at = 0;  // its position in the text
    std::size_t long_lines = 0; // lines over FILE_LINE_MAX skipped
};

DomainFileContents parse_domain_file(std::string_view text, const DomainFileOptions& options);

// The record's line, "\n" included; the same form serves listings and traces.
std::string format_record(const ResourceRecord& record);
std::string format_domain_file(std::span<const ResourceRecord> records);

// Whether the record's line reads back as the same record: it fits
// FILE_LINE_MAX, and its name and strings are non-empty single tokens that
// start no directive and hold no blank, line end, comment or parenthesis.
bool record_fits_file(const ResourceRecord& record);

// TTL ageing: a positive TTL loses the seconds, floored at 0; a TTL of 0,
// a negative one and TTL_NONE stay as they are.
std::int32_t age_ttl(std::int32_t ttl, std::uint32_t seconds);
void age_record(ResourceRecord& record, std::uint32_t seconds);
// |a - b| in seconds, for the age between two calendar times.
std::uint32_t seconds_between(std::int64_t a, std::int64_t b);

// Whether a rewrite of the file copies a record of the old file: "$origin"
// lines always; other records when they have a type and data, unless clean
// is on and their TTL has run out.
bool file_rewrite_keeps(const ResourceRecord& record, bool clean);

} // namespace quoll::domain
