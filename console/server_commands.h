// The console's "start", "stop" and "hostname" commands.
#pragma once

namespace quoll::console {

// "start" server [arguments]: runs with the console's input and output.
int start_command(int argc, char** argv, void* context);
// "stop" server [arguments].
int stop_command(int argc, char** argv, void* context);
// "hostname" [name | interface].
int hostname_command(int argc, char** argv, void* context);

} // namespace quoll::console
