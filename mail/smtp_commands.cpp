// The "smtp" command family: the settings of the mail subsystem.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console/command.h"
#include "ip/address.h"
#include "mail/mail_delivery.h"
#include "mail/smtp_client.h"
#include "mail/smtp_settings.h"
#include "socket/stream.h"

namespace quoll::mail {

SmtpSettings smtp_settings;
int smtp_servers_live = 0;
int mail_activity = 0;

namespace {

using console::CommandEntry;

std::uint32_t mask_of(int bits) { return bits <= 0 ? 0 : (bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1)); }

int prefix_of(std::uint32_t mask) {
    int n = 0;
    while (n < 32 && (mask & (0x80000000u >> n))) ++n;
    return n;
}

int batch_command(int argc, char** argv, void*) {
    return console::setting_bool(&smtp_settings.batch, "SMTP batching", argc, argv);
}

int dtimeout_command(int argc, char** argv, void*) {
    return console::setting_int(&smtp_settings.dtimeout, "Delivery timeout (hours)", argc, argv);
}

int maxclients_command(int argc, char** argv, void*) {
    return console::setting_uint(&smtp_settings.maxclients, "Max clients", argc, argv);
}

int t4_command(int argc, char** argv, void*) {
    return console::setting_int(&smtp_settings.t4, "SMTP T4", argc, argv);
}

int usemx_command(int argc, char** argv, void*) {
    return console::setting_bool(&smtp_settings.usemx, "MX records used", argc, argv);
}

int maxservers_command(int argc, char** argv, void*) {
    return console::setting_int(&smtp_settings.maxservers, "Max servers", argc, argv);
}

int maxsize_command(int argc, char** argv, void*) {
    return console::setting_long(&smtp_settings.maxsize, "Max message size", argc, argv);
}

int mode_command(int argc, char** argv, void*) {
    if (argc < 2) {
        sock::con_printf("smtp mode: %s\n", smtp_settings.mode == MailMode::queue ? "queue" : "route");
    } else if (argv[1][0] == 'q') {
        smtp_settings.mode = MailMode::queue;
    } else if (argv[1][0] == 'r') {
        smtp_settings.mode = MailMode::route;
    } else {
        sock::con_puts("Usage: smtp mode [queue | route]\n");
    }
    return 0;
}

// "host" (loopback and this host's own addresses), networks as
// address/bits, or "none".
int networks_command(int argc, char** argv, void*) {
    if (argc < 2) {
        std::string text;
        if (smtp_settings.trust_host) text = " host";
        for (const TrustedNetwork& n : smtp_settings.networks) {
            text += ' ';
            text += ip::format_ip_address(n.address);
            text += '/' + std::to_string(prefix_of(n.mask));
        }
        sock::con_printf("Trusted networks:%s\n", text.empty() ? " none" : text.c_str());
        return 0;
    }
    bool host = false;
    std::vector<TrustedNetwork> list;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "host") {
            host = true;
            continue;
        }
        if (word == "none" && argc == 2) break;
        int bits = 32;
        if (std::size_t slash = word.find('/'); slash != std::string::npos) {
            const std::string digits = word.substr(slash + 1);
            bits = digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 2
                       ? -1
                       : std::atoi(digits.c_str());
            word.resize(slash);
        }
        if (bits < 0 || bits > 32 || !ip::is_dotted_address(word)) {
            sock::con_puts("Usage: smtp networks [host] [<address>[/<bits>] ...] | none\n");
            return 1;
        }
        TrustedNetwork n;
        n.mask = mask_of(bits);
        n.address = ip::parse_ip_address(word) & n.mask;
        list.push_back(n);
    }
    smtp_settings.trust_host = host;
    smtp_settings.networks = std::move(list);
    return 0;
}

int quiet_command(int argc, char** argv, void*) {
    return console::setting_bool(&smtp_settings.quiet, "SMTP quiet", argc, argv);
}

int tdisc_command(int argc, char** argv, void*) {
    return console::setting_int(&smtp_settings.tdisc, "Server tdisc (sec)", argc, argv);
}

int trace_command(int argc, char** argv, void*) {
    return console::setting_uint(&smtp_settings.trace, "SMTP tracing", argc, argv);
}

// Rows in name order (a word takes the first row it begins).
const CommandEntry smtp_table[] = {
    {"batch", batch_command, 0, 0, nullptr},
    {"dtimeout", dtimeout_command, 0, 0, nullptr},
    {"gateway", smtp_gateway_command, 0, 0, nullptr},
    {"kick", smtp_kick_command, 0, 0, nullptr},
    {"kill", smtp_kill_command, 0, 2, "kill <jobnumber>"},
    {"list", smtp_list_command, 0, 0, nullptr},
    {"maxclients", maxclients_command, 0, 0, nullptr},
    {"maxservers", maxservers_command, 0, 0, nullptr},
    {"maxsize", maxsize_command, 0, 0, nullptr},
    {"mode", mode_command, 0, 0, nullptr},
    {"networks", networks_command, 0, 0, nullptr},
    {"quiet", quiet_command, 0, 0, nullptr},
    {"tdisc", tdisc_command, 0, 0, nullptr},
    {"timer", smtp_timer_command, 0, 0, nullptr},
    {"trace", trace_command, 0, 0, nullptr},
    {"t4", t4_command, 0, 0, nullptr},
    {"usemx", usemx_command, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

} // namespace

bool smtp_peer_trusted(ip::IpAddress peer) {
    if (smtp_settings.trust_host && own_address(peer)) return true;
    for (const TrustedNetwork& n : smtp_settings.networks)
        if ((peer & n.mask) == n.address) return true;
    return false;
}

void smtp_settings_reset() {
    smtp_settings = SmtpSettings{};
    smtp_servers_live = 0;
    mail_activity = 0;
}

int smtp_command(int argc, char** argv, void* context) {
    return console::subcommand_dispatch(smtp_table, argc, argv, context);
}

} // namespace quoll::mail
