// The FTP client: an FTP session to another host, run in a console session
// of its own, with active data connections, restarts, the resume commands
// and multiple-file transfers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "console/drive_directories.h"

namespace quoll::console { struct Session; }

namespace quoll::ftp {

constexpr int SESSION_FTP = 2;
constexpr unsigned FTP_CLIENT_STACK_WORDS = 2048;

// Transfer states, which `abort` tests.
enum : std::uint8_t { TRANSFER_NONE = 0, TRANSFER_SENDING = 1, TRANSFER_RECEIVING = 2 };

struct FtpClient {
    // The control and data sockets come first: the session's reset and kick
    // find the data socket as the record's second field.
    std::int16_t control = -1;
    std::int16_t data = -1;
    std::uint8_t state = TRANSFER_NONE;
    std::uint16_t verbose = 4;
    std::uint16_t batch = 0;
    std::uint16_t abort = 0;
    std::uint8_t type = 0;      // 0 ASCII, 1 image, 2 logical byte size
    std::uint8_t sent_type = 0; // the type last announced to the server
    std::uint16_t byte_size = 8;
    std::int32_t restart = 0;   // -1: the local file's length (reget)
    std::FILE* file = nullptr;  // the local file of a running transfer
    std::string reply_text;     // the last 215 or 331 line
    console::Session* session = nullptr;
    std::string password;       // to send at the next 331; wiped once sent
    bool has_password = false;
    console::DriveDirectories* directories = nullptr;

    // The control connection's peer: data connections from anywhere else
    // are refused.
    std::uint32_t peer = 0;
    bool data_listening = false; // data is still the listening socket
    std::FILE* script = nullptr;
    bool ending = false;         // `bye`: nothing more goes to the server
};

// The type new sessions start with (`ftype`).
extern std::uint8_t ftp_initial_type;
extern std::uint16_t ftp_initial_byte_size;

// Console commands: `ftp <address> [script]`, `ftype [A|I|B|L n]`, `abort [session]`.
int ftp_client_command(int argc, char** argv, void* context);
int ftype_command(int argc, char** argv, void* context);
int abort_command(int argc, char** argv, void* context);

} // namespace quoll::ftp
