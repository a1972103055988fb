// The event log: one text file a day under LogsDir.
#pragma once

#include <cstdint>
#include <ctime>

namespace quoll::console {

extern std::uint16_t disk_logging;

int log_event(int socket, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The day's file name for a local time.
void log_file_name(char* out, int size, const std::tm& local);
// For tests: the clock the log reads (null: the system's calendar time).
void log_clock_for_test(std::int64_t (*clock)());

int log_command(int argc, char** argv, void* context);
int tail_command(int argc, char** argv, void* context);
int taillog_command(int argc, char** argv, void* context);
int file_tail(const char* name);

} // namespace quoll::console
