// Where mail goes and how it is stored: address rewriting, classification
// and aliases, local mailboxes, queue and route jobs, notices, and the
// "mailmsg" and "rewrite" commands.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "ip/address.h"

namespace quoll::mail {

enum RecipientType : std::uint8_t { RECIPIENT_HANDLED = 0, RECIPIENT_LOCAL = 1, RECIPIENT_REMOTE = 2 };

// A node of a recipient list. Lists grow at the front, so they hold their
// recipients in the reverse order of addition. Nodes and texts are heap blocks.
struct RecipientEntry {
    RecipientEntry* next;
    char* address;
    char* given; // the address before rewriting, or null
    std::uint8_t type;
};

// 0, or -1 when memory is short.
int add_recipient(RecipientEntry** list, const char* address, int type, const char* given);
void free_recipients(RecipientEntry** list);
int recipient_count(const RecipientEntry* list);

// ---- Addresses -------------------------------------------------------------------------

// This host's primary address: "ip address" if set, else the first
// interface's, else loopback.
ip::IpAddress primary_address();
// Whether an address is one of this host's own.
bool own_address(ip::IpAddress address);
// The address of the host mail for host_name goes to; 0 when none is known.
// An empty name, or one that is this host, gives the primary address.
ip::IpAddress mail_route(const char* host_name);
// The same, telling also why there is no route: the MX look-up had no
// answer for now (with "smtp usemx" on), or the domain takes no mail (a
// null MX).
struct MailRoute {
    ip::IpAddress address = 0;
    bool temporary = false;
    bool null_mx = false;
};
MailRoute mail_route_lookup(const char* host_name);

// What a rule of the rewrite file makes of an address: none, "refuse" or a
// new address.
std::optional<std::string> rewrite_address(const char* address);

enum AddressClass : int { ADDRESS_UNKNOWN = 0, ADDRESS_LOCAL = 1, ADDRESS_REMOTE = 2 };
// Local (the local part of a local domain is left in address), remote, or
// not deliverable; for_now, when given, tells that it is not deliverable
// only for now (the MX look-up got no answer).
int classify_address(std::string& address, bool* for_now = nullptr);

// Where the members of an expansion came from.
enum class AliasSource { file, dns, name };
// Adds the members of the local name's alias (from the alias file, else the
// DNS mailbox records), or the name itself.
AliasSource expand_aliases(RecipientEntry** list, const char* name, const char* given);

// ---- Delivery -----------------------------------------------------------------------------

// Stores the message (a file from its start) for every recipient: remote
// ones in queue jobs, local ones in their mailboxes, each synced before
// this returns. quiet: a busy mailbox is delivered later through a job for
// this host instead of failing. Once any of the message is stored, a local
// recipient that fails goes with the local ones after it into one job for
// this host. 0 when all of it is stored, 1 otherwise.
int deliver_message(std::FILE* message, const char* sender, RecipientEntry* list, int quiet);
// A job for the host from the file's current position; 0 or 1. Written
// under temporary names and renamed in, control file last.
int queue_job(std::FILE* message, const char* host, const RecipientEntry* list, const char* sender);
int route_queue_job(std::FILE* message, const char* sender, const RecipientEntry* list);

// A failed-mail notice (with its transcript) or a return receipt to to,
// which must not be empty; 0, or -1 when there is no one to send it to or
// it could not be stored. for_now (when given) tells a failure that a later
// try may mend (storage, memory, a name look-up that failed for now) from
// one that stays (no such address).
int send_notice(std::FILE* message, const char* to, const char* const* transcript, int lines, bool failed,
                bool* for_now = nullptr);
// Mails a file to one address: 0 or 1 (for_now as for send_notice).
int mail_file(std::FILE* message, const char* sender, const char* address, bool* for_now = nullptr);

int mailmsg_command(int argc, char** argv, void* context);
int rewrite_command(int argc, char** argv, void* context);

} // namespace quoll::mail
