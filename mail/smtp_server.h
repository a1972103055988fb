// The SMTP server: one process per connection, the command dialogue, and
// messages received into a data file and handed to delivery.
#pragma once

#include <cstdint>
#include <cstdio>

#include "mail/mail_delivery.h"

namespace quoll::mail {

// One per connection, zeroed when made (a heap block).
struct SmtpServerConn {
    int socket;
    char* helo;   // the name given with HELO, or null
    char* sender; // from MAIL FROM; "" at creation
    RecipientEntry* recipients;
    std::FILE* data; // the message being received, or null
    int recipient_commands; // RCPTs taken for the message
    int failed;   // messages of this connection that could not be taken
    bool trusted; // the client may have mail relayed
};

constexpr const char* SMTP_PROCESS_NAME = "SMTP Server";
constexpr unsigned SMTP_STACK_WORDS = 2048;
constexpr std::uint16_t SMTP_PORT = 25;
// Longest command line, without its line end.
constexpr int SMTP_LINE_MAX = 255;
constexpr int SMTP_MAX_RECIPIENTS = 1000;
constexpr int SMTP_MAX_RECEIVED = 100;

// `start smtp [port]` and `stop smtp [port]`: argv[0] is the word "smtp".
int smtp_start(int argc, char** argv);
int smtp_stop(int argc, char** argv);

// The server task for tcp_server_start: the socket is the integer argument.
void smtp_server_task(int socket, void*, void*);
// Serves one connection until it ends, then closes it.
void smtp_serve(int socket);

} // namespace quoll::mail
