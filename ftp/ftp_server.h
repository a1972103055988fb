// The FTP server: one process per control connection, files moved over a
// data connection, every path checked against the user file's rights.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "ip/address.h"

namespace quoll::ftp {

struct FtpSession {
    int control = -1;
    int data = -1;                 // the passive socket waiting for a connection, or -1
    std::uint8_t type = 0;         // 0 ASCII, 1 image, 2 logical byte size 8
    std::uint16_t bytesize = 0;
    std::FILE* file = nullptr;     // the file or listing of the transfer under way
    std::unique_ptr<char[]> file_buffer; // a received file's stream buffer, while it is open
    ip::SocketAddress port;        // where active data connections go
    bool has_user = false;
    std::string user;
    bool logged_in = false;        // perms and cwd are set
    std::string perms;
    std::string cwd;
    std::uint32_t challenge = 0;   // from the host's random source, new at each USER
    std::int64_t restart = 0;
    // The control connection's two ends, for the data connection checks.
    ip::IpAddress peer_address = 0;
    ip::IpAddress local_address = 0;
    bool counted = false;          // counted in ftp_connections
    int failed_logins = 0;         // refused passwords on this connection
};

// Settings of the "ftptdisc" and "ftpmaxservers" commands.
extern std::int32_t ftp_tdisc;      // seconds; 0: no idle limit on the control connection
extern std::int16_t ftp_maxservers; // 0: no limit
// Open control connections.
extern int ftp_connections;

constexpr const char* FTP_PROCESS_NAME = "FTP Server";
constexpr unsigned FTP_STACK_WORDS = 2048;
constexpr std::uint16_t FTP_PORT = 21;
// Waiting for a data connection and a stalled transfer end after ftp_tdisc
// seconds, or after this long when it is 0.
constexpr std::uint32_t FTP_DATA_LIMIT_MS = 120000;

// `start ftp [port]` and `stop ftp [port]`: argv[0] is the word "ftp".
int ftp_start(int argc, char** argv);
int ftp_stop(int argc, char** argv);
int ftptdisc_command(int argc, char** argv, void* context);
int ftpmaxservers_command(int argc, char** argv, void* context);

// The server task for tcp_server_start: the connection's socket is the
// integer argument.
void ftp_server_task(int socket, void*, void*);
// Serves one control connection until it ends, then closes it.
void ftp_serve(int socket);

// How data connections are made; TCP by default, tests put local pairs in.
struct FtpDataHooks {
    // A listening socket on a free local port; its port in *port. -1 on failure.
    int (*passive_open)(std::uint16_t* port);
    // Waits on the listening socket for one connection; its peer's address in
    // *peer. Returns the connection's socket (the listener stays), or -1.
    int (*passive_accept)(int listener, ip::IpAddress* peer);
    // Connects from local port 20 to the client's port; the socket or -1.
    int (*active_connect)(ip::SocketAddress to);
};
extern FtpDataHooks ftp_data_hooks;
void ftp_data_hooks_reset();

// The calendar time the server reads (tests fix it; null: the system's).
void ftp_clock_for_test(std::int64_t (*clock)());
// The login challenge tests see (null: the host's random source), and the
// pause before a refused password's reply (ftp_reset: one second).
void ftp_challenge_for_test(std::uint32_t (*challenge)());
void ftp_login_pause_for_test(std::uint32_t ms);
// Settings and the connection count back to their start values (tests).
void ftp_reset();

} // namespace quoll::ftp
