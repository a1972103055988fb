// The HTTP server: up to five listeners, one process per connection.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "http/http_request.h"

namespace quoll::http {

struct HttpPort {
    std::uint16_t port = 0; // 0: entry free
    char drive = 0;
    char* root = nullptr;   // without drive prefix; a heap copy
};
extern HttpPort http_ports[HTTP_PORTS];

// Settings of the "http" command.
extern std::uint16_t http_absinclude;
extern std::uint16_t http_always;
extern std::int16_t http_maxcli;
extern std::uint16_t http_multihomed;
extern std::int16_t http_simult;
extern std::int16_t http_tdisc;
extern char* http_dontlog; // patterns separated by '|', or null
// Open connections; its address is the event on which waiting ones sleep.
extern int http_connections;
// Replies ended because their peer took no data for tdisc seconds.
extern unsigned long http_stalled_replies;

constexpr const char* HTTP_PROCESS_NAME = "HTTP Server";
constexpr unsigned HTTP_STACK_WORDS = 1560;

// `start http [port [drive [root]]]` and `stop http [port]`: argv[0] is the
// word "http", the arguments follow.
int http_start(int argc, char** argv);
int http_stop(int argc, char** argv);
// The "http" command family.
int http_command(int argc, char** argv, void* context);

// The server task for tcp_server_start: the connection's socket is the
// integer argument; the port entry is the one of its local port.
void http_server_task(int socket, void*, void*);
// Serves one connection on socket as one that came in on local_port (the
// port entry is looked up by it; none: refused), then closes the socket.
void http_serve(int socket, std::uint16_t local_port);

// ---- Used by the include processor and the built-in functions -------------------

// Records status; with full reply sends the status line and the common headers.
void http_header_block(int s, int status, HttpRequest& request);
// Header block, the headers of an error page, an empty line and the body
// with the argument (HTML-escaped) in place of its "%s".
void http_error_response(int s, int status, int body, const char* argument, HttpRequest& request);
// True when the access file lets the request's credentials see subject (a
// path below the port's root, as rule_subject gives it); no file: false.
bool http_access_allows(std::string_view subject, const HttpRequest& request);
// The directory listing page of request.path (ending in '/'); 0 when sent.
int http_listing(int s, HttpRequest& request);
// The counter file name in HttpStatsDir: reads it, adds one and rewrites it,
// sends it; returns the count. A missing file without create counts 0.
unsigned long http_hit_counter(int s, const char* name, bool show, bool increment, bool create);
// The current calendar time (tests may set the clock).
std::int64_t http_now();
void http_clock_for_test(std::int64_t (*clock)());

// Work that the server-side includes and built-in functions take on; until
// they are installed, HTML is sent as it is and every query gets the reply
// for an unknown function.
struct HttpHooks {
    void (*include_process)(std::FILE* file, int s, char* buffer, int size, HttpRequest& request) = nullptr;
    void (*cgi_dispatch)(int s, HttpRequest& request) = nullptr;
    const char* const* cgi_names = nullptr; // null-terminated, for "http status"
};
extern HttpHooks http_hooks;

// Puts every port entry and setting back to its start-up value (tests).
void http_reset();

} // namespace quoll::http
