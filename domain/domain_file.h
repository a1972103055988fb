// The domain file on disk: the search, and the "domain update" process that
// merges what the resolver learned into it.
#pragma once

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

// The domain file's name, and the temporary one used while rewriting it.
std::string dfile_name();
std::string dfile_temp_name(const std::string& name);

std::vector<ResourceRecord> dfile_search(std::span<const ResourceRecord> questions);
void domain_file_schedule();
void dfile_update(int, void*, void*);
// Shutdown: an updater still sleeping writes at once.
void dfile_shutdown();

} // namespace quoll::domain
