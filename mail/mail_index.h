// Mailbox indexes: name.ind beside name.txt, one fixed-layout record per
// message, kept by delivery and rebuilt from the mailbox when they disagree.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quoll::mail {

constexpr std::uint16_t INDEX_VERSION = 1;
constexpr std::size_t INDEX_HEADER_SIZE = 6;
// The most bytes of a record after its length word.
constexpr std::size_t INDEX_RECORD_MAX = 8192;
constexpr std::uint8_t INDEX_READ = 2;
constexpr std::uint8_t INDEX_HELD = 8;
// Forwarding marks keep this many characters.
constexpr std::size_t INDEX_MARK_MAX = 9;

struct IndexHeader {
    std::uint16_t version = INDEX_VERSION;
    std::uint16_t count = 0;
    std::uint16_t new_count = 0; // neither read nor held
};

struct IndexRecord {
    std::uint32_t number = 0; // the "AA" number of the message's own Received line
    char type = 'P';
    std::uint8_t flags = 0;
    std::uint32_t size = 0;   // bytes in the mailbox, separator line included
    std::string recipient;
    std::string sender;
    std::string subject;
    std::string reply;
    std::string message_id;
    std::uint32_t arrival = 0;
    std::uint32_t date = 0;
    // In the order they appeared; the file holds them newest first.
    std::vector<std::string> cc;
    std::vector<std::string> forwarded;

    bool operator==(const IndexRecord&) const = default;
};

// ---- The file format (pure) -------------------------------------------------------

bool parse_index_header(std::span<const std::uint8_t> bytes, IndexHeader& out);
void emit_index_header(const IndexHeader& header, std::span<std::uint8_t, INDEX_HEADER_SIZE> out);
// The record with its length word; strings and lists are cut so that it
// fits INDEX_RECORD_MAX. out needs INDEX_RECORD_MAX + 2 bytes; returns the
// bytes written.
std::size_t emit_index_record(const IndexRecord& record, std::span<std::uint8_t> out);
// One record from the start of bytes: the bytes it took (length word
// included), or 0 when it is damaged (the record is then cleared).
std::size_t parse_index_record(std::span<const std::uint8_t> bytes, IndexRecord& out);
// Adds a record to a header: one more message, and one more new one unless
// it is read or held. Counts stop at 65,535.
void index_header_count(IndexHeader& header, const IndexRecord& record);

// ---- Building a record from header lines (pure) --------------------------------------

void index_begin(IndexRecord& record);
// Takes one header line (its line end cut) of the kind the classifier gave.
void index_take_line(std::string_view line, IndexRecord& record, int kind);

// ---- Index files ---------------------------------------------------------------------
// A mailbox is named by its path without ".txt" (a DOS path).

// Appends a record (creating the index with a fresh header); 0 or -1.
int index_store(const std::string& mailbox, const IndexRecord& record);
// Rebuilds the index from the mailbox: 0, -2 mailbox not readable, -3 index
// not creatable, -10 write or read error. The caller holds the mailbox lock.
int index_rebuild(const std::string& mailbox);
// Removes an index without its mailbox; rebuilds one that is missing or
// older than its mailbox.
void index_make_consistent(const std::string& mailbox);
// Every mailbox below folder (null: the mailbox folder), each under its
// lock; force rebuilds even the ones that look current. Symlinked folders
// are not followed.
void index_update_all(const char* folder, bool force);
// Start-up: all indexes checked, or all rebuilt with force.
void index_startup(bool force);
// Start-up of the mail store: the route queue's folder made; with
// clear_locks the locks a killed run left are undone and removed first (so
// that the check sees every mailbox), then with check the indexes are
// checked (rebuild: all of them built anew).
void mail_store_startup(bool clear_locks, bool check, bool rebuild);

int index_command(int argc, char** argv, void* context);

} // namespace quoll::mail
