// Feeds a datagram to the name server's answer: whatever comes in, the reply
// is either nothing or a message that decodes, carries the query's ID and
// fits the reply buffer. Answers come from a small domain file and the cache.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "console/config.h"
#include "domain/dns_message.h"
#include "domain/name_server.h"
#include "domain/resolver.h"
#include "kernel/process.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "tests/support/fuzz_check.h"

using namespace quoll;

using quoll::testing::check;

namespace {

void setup() {
    platform::heap_region_init(4u << 20);
    sock::socket_layer_init();
    kernel::process_adopt_main("fuzz");
    static std::string dir;
    char pattern[] = "/tmp/quoll_fuzz_dns_XXXXXX";
    if (mkdtemp(pattern)) dir = pattern;
    std::string file = dir + "/domain.txt";
    std::ofstream(file) << "$origin example.\n"
                           "host 3600 IN A 192.0.2.10\n"
                           "@ IN MX 10 mail\n"
                           "www IN CNAME host\n"
                           "@ IN NS ns.example.\n"
                           "10.2.0.192.IN-ADDR.ARPA. IN PTR host.example.\n"
                           "host IN HINFO PC DOS\n"
                           "box IN MB host.example.\n";
    console::config_set("Dfile", file.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = false;
    if (!ready) {
        setup();
        ready = true;
    }
    std::span<const std::uint8_t> bytes(data, size);
    domain::DnsParseResult parsed = domain::parse_dns_message(bytes);
    const bool query = !parsed.message.qr && !parsed.message.questions.empty() && parsed.message.qdcount > 0;
    const std::uint16_t id = parsed.message.id;
    std::vector<std::uint8_t> reply = domain::dns_answer(std::move(parsed.message));
    check(reply.empty() || query);
    if (!reply.empty()) {
        check(reply.size() <= domain::REPLY_BUFFER_SIZE);
        domain::DnsParseResult back = domain::parse_dns_message(reply);
        check(back.ok());
        check(back.message.qr && back.message.id == id);
    }
    return 0;
}
