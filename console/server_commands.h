// The console's "start", "stop" and "hostname" commands.
#pragma once

#include <string_view>

namespace quoll::console {

// "start" server [arguments]: runs with the console's input and output.
int start_command(int argc, char** argv, void* context);
// "stop" server [arguments].
int stop_command(int argc, char** argv, void* context);
// A name fit to be the host's: labels of letters, digits and inner
// hyphens, 1 to 63 characters each, at most 253 in all.
bool valid_host_name(std::string_view name);
// "hostname" [name | interface].
int hostname_command(int argc, char** argv, void* context);

} // namespace quoll::console
