// The domain file on disk: the search, and the "domain update" process that
// merges what the resolver learned into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "domain/dns_message.h"
#include "kernel/process.h"

namespace quoll::domain {

// Calendar time at which the file is to be merged; 0 = none pending.
extern std::int64_t dfile_update_time;
extern kernel::Process* dfile_updater;
// The interlock: active searches, and the updater replacing the file. Each
// is also the event the other side waits on.
extern std::uint16_t dfile_readers;
extern std::uint16_t dfile_writer;

// Searches keep the file's records in memory, by name, while the file stays
// unchanged; a file larger than this is read afresh for every search.
constexpr std::size_t DFILE_INDEX_MAX = 1u << 20;
// How long the file must have been left alone before its records are kept
// (at least two seconds where file times are whole seconds): file times tick
// coarsely, and a change within one tick would leave the stamp as it was.
extern std::uint32_t dfile_settle_ms;
// Whether the next search may answer from the records kept in memory.
bool dfile_records_kept();

// The domain file's name, and the temporary one used while rewriting it.
std::string dfile_name();
std::string dfile_temp_name(const std::string& name);

std::vector<ResourceRecord> dfile_search(std::span<const ResourceRecord> questions);
// The same search from the records kept in memory, when they can be used
// without waiting (no update replacing the file, the file unchanged); false
// when the file is to be read.
bool dfile_search_at_once(std::span<const ResourceRecord> questions, std::vector<ResourceRecord>& out);
// Whether the file holds a live record (with data, its TTL not run out) of
// the name or of a name below it.
bool dfile_name_exists(const std::string& name);
void domain_file_schedule();
void dfile_update(int, void*, void*);
// Shutdown: an updater still sleeping writes at once.
void dfile_shutdown();

} // namespace quoll::domain
