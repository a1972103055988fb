// The event log: one text file a day under LogsDir.
#pragma once

#include <cstdint>
#include <cstddef>
#include <ctime>
#include <string>

namespace quoll::console {

extern std::uint16_t disk_logging;

int log_event(int socket, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The day's file name for a local time.
void log_file_name(char* out, int size, const std::tm& local);
// "%s/%2.2s%3.3s%2.2s": the folder, the day (a blank before one digit), the
// month and the year's last two digits; the access log's files are named so too.
std::string log_day_file(const char* folder, const std::tm& local);
// The 24-character time text: "Wed Jun  5 14:03:07 1996".
void time_text(char* out, std::size_t size, const std::tm& t);
// For tests: the clock the log reads (null: the system's calendar time).
void log_clock_for_test(std::int64_t (*clock)());

int log_command(int argc, char** argv, void* context);
int tail_command(int argc, char** argv, void* context);
int taillog_command(int argc, char** argv, void* context);
int file_tail(const char* name);

} // namespace quoll::console
