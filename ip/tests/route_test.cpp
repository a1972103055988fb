// The routing table and the route, ip and icmp commands.
#include <gtest/gtest.h>

#include <cstring>

#include "ip/access.h"
#include "ip/icmp.h"
#include "ip/route.h"
#include "kernel/timer.h"
#include "tests/support/ip_net.h"

namespace quoll::ip {
namespace {

using testing::addr;

class RouteTest : public testing::IpNetTest {
protected:
    // Runs a command line through a handler, as the interpreter would.
    std::string run(int (*handler)(int, char**, void*), std::string line, int* result = nullptr) {
        std::vector<std::string> words;
        std::size_t start = 0;
        while (start < line.size()) {
            std::size_t end = line.find(' ', start);
            if (end == std::string::npos) end = line.size();
            // Empty words are skipped, so repeated spaces don't produce empty arguments.
            if (end > start) words.push_back(line.substr(start, end - start));
            start = end + 1;
        }
        // Pointers are taken only after the word list is complete, because growing the vector
        // would move the strings and leave them dangling. The handler gets writable text and may
        // modify it.
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        // Must exist before the handler runs, or its output would not be captured.
        testing::OutputCapture capture;
        int r = handler(static_cast<int>(argv.size()), argv.data(), nullptr);
        if (result != nullptr) *result = r;
        return capture.take();
    }
};

TEST_F(RouteTest, LongestPrefixWins) {
    // Removes the fixture's routes too, so only those added below can match.
    route_flush_all_for_test();
    route_add(addr("10.0.0.0"), 8, 0, &eth0, 1, 0, 0);
    route_add(addr("10.1.0.0"), 16, 0, &eth1, 1, 0, 0);
    ASSERT_NE(route_lookup(addr("10.1.2.3")), nullptr);
    EXPECT_EQ(route_lookup(addr("10.1.2.3"))->iface, &eth1);
    EXPECT_EQ(route_lookup(addr("10.2.0.1"))->iface, &eth0);
    // With no default route, an address outside both prefixes has no route at all.
    EXPECT_EQ(route_lookup(addr("11.0.0.1")), nullptr);
    route_add(0, 0, addr("10.0.0.254"), &eth0, 1, 0, 0);
    EXPECT_EQ(route_lookup(addr("11.0.0.1")), &default_route);
    // The cache is cleared by every change.
    route_add(addr("10.1.2.3"), 32, 0, &eth0, 1, 0, 0);
    // The same address was looked up above and found the /16, so a stale cached answer would show
    // here, and again after the drop.
    EXPECT_EQ(route_lookup(addr("10.1.2.3"))->bits, 32);
    route_drop(addr("10.1.2.3"), 32);
    EXPECT_EQ(route_lookup(addr("10.1.2.3"))->bits, 16);
    // The MTU follows the route found: eth1 for the /16 gives 576, eth0 for the /8 gives 1500.
    EXPECT_EQ(route_mtu(addr("10.1.2.3")), 576);
    EXPECT_EQ(route_mtu(addr("10.2.0.1")), 1500);
}

TEST_F(RouteTest, LoopbackRouteMakesDestinationsUnreachableEvenWithADefault) {
    route_add(0, 0, addr("10.0.0.254"), &eth0, 1, 0, 0);
    route_add(addr("192.0.2.0"), 24, 0, &link::loopback_interface, 1, 0, 0);
    // The /24 through the loopback is the longest match, and the lookup ends there with null
    // instead of falling back to the default route.
    EXPECT_EQ(route_lookup(addr("192.0.2.9")), nullptr);
    EXPECT_EQ(route_lookup(addr("192.0.3.9")), &default_route);
    // And the default route through the loopback is no route.
    route_add(0, 0, 0, &link::loopback_interface, 1, 0, 0);
    EXPECT_EQ(route_lookup(addr("192.0.3.9")), nullptr);
}

TEST_F(RouteTest, AddRefusesOwnHostAddressAndUpdatesInPlace) {
    // A host route to one of this host's own addresses is refused, and so is a route without an
    // interface.
    EXPECT_EQ(route_add(addr("10.0.0.1"), 32, 0, &eth0, 1, 0, 0), nullptr);
    EXPECT_EQ(route_add(addr("10.9.0.0"), 16, 0, nullptr, 1, 0, 0), nullptr);
    Route* r = route_add(addr("10.9.7.7"), 16, 0, &eth0, 1, 0, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->target, addr("10.9.0.0"));
    r->uses = 5;
    // Target and length identify an entry. Adding the same pair again changes the existing one and
    // returns the same pointer, keeping its use count while taking the new metric.
    EXPECT_EQ(route_add(addr("10.9.0.0"), 16, addr("10.0.0.7"), &eth0, 9, 0, 0), r);
    EXPECT_EQ(r->uses, 5u);
    EXPECT_EQ(r->metric, 9u);
    // A prefix length above 32 is cut to 32, which makes this a separate host route beside the
    // /16.
    EXPECT_EQ(route_add(addr("10.9.0.0"), 40, 0, &eth0, 1, 0, 0)->bits, 32);
}

TEST_F(RouteTest, RoutesWithALifetimeExpire) {
    // The last two arguments are the lifetime in seconds and the private flag. The clock then
    // moves 61 seconds, just past the 60 given here.
    route_add(addr("172.16.0.0"), 12, 0, &eth0, 1, 60, 0);
    ASSERT_NE(route_find_exact(addr("172.16.0.0"), 12), nullptr);
    kernel::clock_ticks += kernel::ms_to_ticks(61000);
    kernel::timers_expire();
    EXPECT_EQ(route_find_exact(addr("172.16.0.0"), 12), nullptr);
}

TEST_F(RouteTest, DetachRemovesRoutesAccessRulesAndHeardEntries) {
    // Gives eth1 a default route, a rule and a heard entry, so that each kind of reference has to
    // be cleared by the detach. The eth0 entries must survive.
    route_add(0, 0, addr("10.1.0.254"), &eth1, 1, 0, 0);
    IpAccessRule rule;
    rule.iface = &eth1;
    ip_access_add(rule);
    heard_record(addr("10.1.0.9"), &eth1);
    heard_record(addr("10.0.0.9"), &eth0);
    ip_interface_detached(&eth1);
    // The default route is a fixed object, so its removal shows as a null interface and not as a
    // missing entry.
    EXPECT_EQ(default_route.iface, nullptr);
    EXPECT_EQ(route_find_exact(addr("10.1.0.0"), 16), nullptr);
    EXPECT_NE(route_find_exact(addr("10.0.0.0"), 24), nullptr);
    EXPECT_EQ(ip_access_group(&eth1), nullptr);
    ASSERT_NE(heard_list, nullptr);
    EXPECT_EQ(heard_list->iface, &eth0);
    EXPECT_EQ(heard_list->next, nullptr);
}

TEST_F(RouteTest, RouteAddCommandMetricsAndMessages) {
    run(route_command, "route add 192.168.1.0/24 eth0 direct");
    ASSERT_NE(route_find_exact(addr("192.168.1.0"), 24), nullptr);
    // Without a metric, this direct /24 gets 4, whereas the default route added further down gets
    // 1. The word direct fills the gateway's place so that a metric can follow it.
    EXPECT_EQ(route_find_exact(addr("192.168.1.0"), 24)->metric, 4u);
    run(route_command, "route add 192.168.1.0/24 eth0 direct 7");
    EXPECT_EQ(route_find_exact(addr("192.168.1.0"), 24)->metric, 7u);
    run(route_command, "route addp 192.168.2.0/24 eth0 10.0.0.254");
    Route* p = route_find_exact(addr("192.168.2.0"), 24);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->flags & ROUTE_PRIVATE, ROUTE_PRIVATE);
    EXPECT_EQ(p->gateway, addr("10.0.0.254"));
    // An address without a length is taken as /32, which makes this the host's own address and so
    // refused.
    EXPECT_EQ(run(route_command, "route add 10.0.0.1 eth0"), "Can't add route to 10.0.0.1/32 via eth0 \n");
    EXPECT_EQ(run(route_command, "route add 10.5.0.0/16 eth9"), "Interface \"eth9\" unknown\n");
    EXPECT_EQ(run(route_command, "route add default eth0 10.0.0.254"), "");
    EXPECT_EQ(default_route.gateway, addr("10.0.0.254"));
    EXPECT_EQ(run(route_command, "route add"), "Usage: route add <dest addr>[/<bits>] <if name> [<gateway> | direct [metric]]\n");
    int result = 0;
    EXPECT_EQ(run(route_command, "route lookup 172.20.0.1", &result),
              "Destination      Len Interface Gateway          Metric P Timer  Use\n"
              "default          0   eth0      10.0.0.254       1        man    0\n");
    run(route_command, "route drop default");
    EXPECT_EQ(run(route_command, "route lookup 172.20.0.1", &result), "Host 172.20.0.1 (172.20.0.1) unreachable\n");
    EXPECT_EQ(result, 1);
    run(route_command, "route drop 192.168.1.0/24", &result);
    EXPECT_EQ(result, 0);
    run(route_command, "route drop 192.168.1.0/24", &result);
    // Dropping a route that is already gone returns -1, where the first drop returned 0.
    EXPECT_EQ(result, -1);
}

TEST_F(RouteTest, ListingFormatSortedWithDefaultLast) {
    route_add(0, 0, addr("10.0.0.254"), &eth0, 1, 0, 0);
    // Lifetime and private flag appear as 120 and P. The clock doesn't move, so the full 120
    // seconds are still left; routes without a lifetime show man.
    route_add(addr("10.0.0.77"), 32, 0, &eth0, 3, 120, 1);
    std::string text = run(route_command, "route");
    // The sort key is the target's bytes as a string of at most four, right
    // aligned, so 10.1.0.0 ("  \n\1") sorts before 10.0.0.0 ("   \n").
    EXPECT_EQ(text,
              "Destination      Len Interface Gateway          Metric P Timer  Use\n"
              "10.1.0.0         16  eth1                       1        man    0\n"
              "10.0.0.0         24  eth0                       1        man    0\n"
              "10.0.0.77        32  eth0                       3      P 120    0\n"
              "default          0   eth0      10.0.0.254       1        man    0\n");
    EXPECT_EQ(run(route_command, "route lookup 10.0.0.77"),
              "Destination      Len Interface Gateway          Metric P Timer  Use\n"
              "10.0.0.77        32  eth0                       3      P 120    0\n");
    // The flush command removes the route with a lifetime but leaves the interface's permanent
    // one, unlike the test helper that clears everything.
    run(route_command, "route flush");
    EXPECT_EQ(route_find_exact(addr("10.0.0.77"), 32), nullptr);
    EXPECT_NE(route_find_exact(addr("10.0.0.0"), 24), nullptr);
}

TEST_F(RouteTest, IpStatusFormat) {
    ip_mib[IP_IN_RECEIVES] = 1234567;
    std::string text = run(ip_command, "ip status");
    // One full row is 74 characters with its newline, so 82 takes in the first row and the 8
    // characters that start the second.
    EXPECT_EQ(text.substr(0, 82),
              "( 1)ipForwarding                 1     ( 2)ipDefaultTTL               255\n"
              "( 3)ipIn");
    EXPECT_NE(text.find("( 3)ipInReceives           1234567     ( 4)ipInHdrErrors                0\n"),
              std::string::npos);
    // Item 19 is alone in its row, as the count is odd, and the padding between columns is still
    // printed after it.
    EXPECT_NE(text.find("(19)ipFragCreates                0     \n"), std::string::npos);
    // With no datagram being reassembled, the status has no section for them.
    EXPECT_EQ(text.find("Reassembly"), std::string::npos);
}

TEST_F(RouteTest, IpAccessCommands) {
    EXPECT_EQ(run(ip_command, "ip access permit"),
              " Format: ip access <permit|deny|delete> <proto> <src addr>[/<bits>] <dest addr>[/<bits>] <if name> "
              "[low [high]]\n");
    // A single port sets both ends of the range, so 53 is listed as 53 to 53.
    run(ip_command, "ip access deny udp 10.0.0.0/8 all eth1 53");
    // With all as the low port, the range becomes 0 to 0 and the 99 is ignored. An address without
    // a length counts as /32, while all has length 0.
    run(ip_command, "ip access permit tcp all 10.1.0.9 eth1 all 99");
    // For protocol 50 the given ports 7 and 8 are not kept; the rule is listed with 0 and 0.
    run(ip_command, "ip access permit 50 all all eth1 7 8");
    EXPECT_EQ(run(ip_command, "ip access"),
              "Source Address  Len Dest Address    Len Interface    Proto Low   High  State\n"
              "10.0.0.0         8  all              0  eth1         udp      53    53 deny  \n"
              "all              0  10.1.0.9        32  eth1         tcp       0     0 permit\n"
              "all              0  all              0  eth1         50        0     0 permit\n");
    // The word delete stands where permit or deny would, so a rule is found by its other fields.
    // The second try finds nothing, since the first removed the only match.
    EXPECT_EQ(run(ip_command, "ip access delete udp 10.0.0.0/8 all eth1 53"), "");
    EXPECT_EQ(run(ip_command, "ip access delete udp 10.0.0.0/8 all eth1 53"), "Not found.\n");
    EXPECT_EQ(run(ip_command, "ip access permit any all all eth7"), "Interface \"eth7\" unknown\n");
}

TEST_F(RouteTest, IpSettings) {
    // Each setting is printed when the command has no value and changed when it has one. The TTL
    // and the reassembly timeout are kept in the MIB array itself.
    EXPECT_EQ(run(ip_command, "ip ttl"), "IP Time-to-live: 255\n");
    run(ip_command, "ip ttl 64");
    EXPECT_EQ(ip_mib[IP_DEFAULT_TTL], 64u);
    run(ip_command, "ip rtimer 5");
    EXPECT_EQ(ip_mib[IP_REASM_TIMEOUT], 5u);
    EXPECT_EQ(run(ip_command, "ip address"), "0.0.0.0\n");
    run(ip_command, "ip address 10.0.0.1");
    EXPECT_EQ(ip_default_address, addr("10.0.0.1"));
    EXPECT_EQ(run(ip_command, "ip hsize"), "Max ip-heard: 16\n");
    heard_record(addr("10.0.0.9"), &eth0);
    EXPECT_NE(run(ip_command, "ip heard").find("10.0.0.9               eth0"), std::string::npos);
    // Changing the size empties the list, even though its single entry would fit within the new
    // limit of 4.
    run(ip_command, "ip hsize 4");
    EXPECT_EQ(heard_list, nullptr);
    EXPECT_EQ(heard_max, 4);
}

TEST_F(RouteTest, IcmpCommands) {
    EXPECT_EQ(run(icmp_command, "icmp trace"), "ICMP Tracing is 0\n");
    run(icmp_command, "icmp trace 20");
    EXPECT_EQ(icmp_trace_mode, 20);
    int result = 0;
    EXPECT_EQ(run(icmp_command, "icmp trace 3", &result), "Trace modes are: 0|1|2\n");
    // A refused mode returns -1 and leaves the earlier value of 20 in force.
    EXPECT_EQ(result, -1);
    EXPECT_EQ(icmp_trace_mode, 20);
    run(icmp_command, "icmp echo off");
    EXPECT_EQ(icmp_echo_accept, 0);
    icmp_mib[ICMP_OUT_MSGS] = 3;
    std::string status = run(icmp_command, "icmp status");
    EXPECT_EQ(status.substr(0, 74),
              "( 1)icmpInMsgs                   0     (14)icmpOutMsgs                  3\n");
    // Counters run down the columns here, so 1 is paired with 14 and the listing takes 13 rows; ip
    // status instead numbers across each row.
    EXPECT_EQ(std::count(status.begin(), status.end(), '\n'), 13);
}

} // namespace
} // namespace quoll::ip

namespace quoll::ip {
namespace {

// The link layer reaches the routing table through these function pointers. The first is checked
// for null before use, because calling it unset would crash the whole test program.
TEST_F(RouteTest, LinkHooksAddAndDropInterfaceRoutes) {
    ASSERT_NE(link::link_hooks.route_add, nullptr);
    link::link_hooks.route_add(addr("10.0.0.255"), 32, &eth0, 1);
    Route* r = route_find_exact(addr("10.0.0.255"), 32);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->flags, ROUTE_PRIVATE);
    EXPECT_EQ(r->metric, 1u);
    // A route added through the hook has no lifetime, so its timer stays stopped and the route
    // lasts until it is dropped.
    EXPECT_EQ(r->timer.state, kernel::TIMER_STOPPED);
    // Only a route through the given interface is dropped.
    EXPECT_EQ(link::link_hooks.route_drop(addr("10.0.0.255"), 32, &eth1), -1);
    EXPECT_EQ(link::link_hooks.route_drop(addr("10.0.0.255"), 32, &eth0), 0);
    EXPECT_EQ(route_find_exact(addr("10.0.0.255"), 32), nullptr);
    // Drops whatever still goes through eth0, including the fixture's /24, and leaves the eth1
    // route alone.
    link::link_hooks.routes_drop_interface(&eth0);
    EXPECT_EQ(route_find_exact(addr("10.0.0.0"), 24), nullptr);
    EXPECT_NE(route_find_exact(addr("10.1.0.0"), 16), nullptr);
    ip_default_address = addr("10.9.9.9");
    // The hook returns the value just assigned, so a later change of the default address is
    // visible to the link layer.
    EXPECT_EQ(link::link_hooks.default_address(), addr("10.9.9.9"));
}

} // namespace
} // namespace quoll::ip
