// The IP access list and the heard list.
#include "ip/access.h"

#include "ip/route.h"
#include "kernel/heap.h"
#include "kernel/timer.h"

namespace quoll::ip {

// Filters IP traffic by interface and remembers which addresses were heard lately. Rules sit in a
// two-level list: groups are chained through next_group, one group per interface, and the rules of
// a group through next. ip_access_group finds the group whose head is then handed to
// ip_access_check, where the first match decides. The heard list is separate, ordered most recent
// first, and heard_count has to follow each entry allocated or freed.
IpAccessRule* ip_access_groups = nullptr;
HeardEntry* heard_list = nullptr;
std::int16_t heard_max = 16;
std::uint16_t heard_count = 0;
IpAddress ip_default_address = 0;

namespace {

// Only the actual address is masked, so a stored address must already have its host bits clear for
// the rule to match.
bool address_matches(IpAddress stored, std::uint16_t bits, IpAddress actual) {
    return stored == (actual & prefix_mask(bits));
}

// The verdict is left out, so a rule can be deleted without knowing whether it permits or denies.
// The interface is not compared either; ip_access_delete has already narrowed the search to one
// group.
bool same_rule(const IpAccessRule& a, const IpAccessRule& b) {
    return a.protocol == b.protocol && a.source == b.source && a.source_bits == b.source_bits &&
           a.destination == b.destination && a.destination_bits == b.destination_bits &&
           a.low_port == b.low_port && a.high_port == b.high_port;
}

void free_group(IpAccessRule* rule) {
    while (rule != nullptr) {
        IpAccessRule* next = rule->next;
        kernel::heap_free(rule);
        rule = next;
    }
}

} // namespace

// A null list also gives -1, so a caller that wants a missing group to mean permit must test for
// that before calling.
int ip_access_check(const IpAccessRule* rule, std::uint16_t protocol, IpAddress source, IpAddress destination,
                    std::uint16_t destination_port) {
    for (; rule != nullptr; rule = rule->next) {
        if (rule->protocol != 0 && rule->protocol != protocol) continue;
        if (!address_matches(rule->source, rule->source_bits, source)) continue;
        if (!address_matches(rule->destination, rule->destination_bits, destination)) continue;
        // Both ends of the range are included: low 20 and high 21 match ports 20 and 21, and a
        // single port needs the same number in both fields.
        if (rule->low_port != 0 && (destination_port < rule->low_port || destination_port > rule->high_port)) continue;
        return rule->verdict;
    }
    return -1;
}

IpAccessRule* ip_access_group(const link::Interface* iface) {
    for (IpAccessRule* g = ip_access_groups; g != nullptr; g = g->next_group)
        if (g->iface == iface) return g;
    return nullptr;
}

int ip_access_add(const IpAccessRule& rule) {
    auto* copy = static_cast<IpAccessRule*>(kernel::heap_alloc_zeroed(1, sizeof(IpAccessRule)));
    if (copy == nullptr) return -1;
    *copy = rule;
    // The caller's rule may carry links of its own, and they must not leak into the list.
    copy->next = nullptr;
    copy->next_group = nullptr;
    IpAccessRule* group = ip_access_group(rule.iface);
    if (group == nullptr) {
        copy->next_group = ip_access_groups;
        ip_access_groups = copy;
        return 0;
    }
    // Appending keeps rules in the order they were added, which matters because the first match
    // wins.
    IpAccessRule* last = group;
    while (last->next != nullptr) last = last->next;
    last->next = copy;
    return 0;
}

int ip_access_delete(const IpAccessRule& rule) {
    IpAccessRule** group_link = &ip_access_groups;
    while (*group_link != nullptr && (*group_link)->iface != rule.iface) group_link = &(*group_link)->next_group;
    if (*group_link == nullptr) return -1;
    IpAccessRule* group = *group_link;
    // For the head, link points at this local variable rather than into the list, so removing the
    // head has to go through group_link instead.
    IpAccessRule** link = &group;
    while (*link != nullptr && !same_rule(**link, rule)) link = &(*link)->next;
    if (*link == nullptr) return -1;
    IpAccessRule* victim = *link;
    if (victim == group) {
        // The group's head carries the group link.
        IpAccessRule* successor = victim->next;
        // The successor becomes the new head and must inherit next_group, or the groups behind it
        // would be lost.
        if (successor != nullptr) {
            successor->next_group = victim->next_group;
            *group_link = successor;
        } else {
            *group_link = victim->next_group;
        }
    } else {
        *link = victim->next;
    }
    kernel::heap_free(victim);
    return 0;
}

void ip_access_drop_interface(const link::Interface* iface) {
    IpAccessRule** group_link = &ip_access_groups;
    while (*group_link != nullptr) {
        IpAccessRule* group = *group_link;
        if (group->iface == iface) {
            *group_link = group->next_group;
            free_group(group);
        } else {
            // Advance only when the group stays; after a removal group_link already refers to the
            // following group.
            group_link = &group->next_group;
        }
    }
}

void ip_access_flush() {
    while (ip_access_groups != nullptr) {
        IpAccessRule* group = ip_access_groups;
        ip_access_groups = group->next_group;
        free_group(group);
    }
}

void heard_record(IpAddress address, link::Interface* iface) {
    HeardEntry** link = &heard_list;
    HeardEntry* entry = nullptr;
    while (*link != nullptr) {
        if ((*link)->address == address) {
            // A known address is unlinked here and put back at the front below, keeping its packet
            // count.
            entry = *link;
            *link = entry->next;
            break;
        }
        link = &(*link)->next;
    }
    if (entry == nullptr) {
        // A heard_max of zero or less means no limit. The list is in recency order, so the tail is
        // the entry to recycle, and heard_count stays as it is.
        if (heard_max > 0 && heard_count >= static_cast<std::uint16_t>(heard_max) && heard_list != nullptr) {
            // Reuse the least recently heard entry.
            HeardEntry** last = &heard_list;
            while ((*last)->next != nullptr) last = &(*last)->next;
            entry = *last;
            *last = nullptr;
        } else {
            entry = static_cast<HeardEntry*>(kernel::heap_alloc_zeroed(1, sizeof(HeardEntry)));
            // Nothing has been unlinked on this path, so a failed allocation leaves the list
            // intact.
            if (entry == nullptr) return;
            ++heard_count;
        }
        entry->address = address;
        entry->packets = 0;
    }
    entry->next = heard_list;
    heard_list = entry;
    entry->iface = iface;
    ++entry->packets;
    entry->last_heard = kernel::clock_seconds();
}

void heard_flush() {
    while (heard_list != nullptr) {
        HeardEntry* next = heard_list->next;
        kernel::heap_free(heard_list);
        heard_list = next;
    }
    heard_count = 0;
}

void heard_drop_interface(const link::Interface* iface) {
    HeardEntry** link = &heard_list;
    while (*link != nullptr) {
        HeardEntry* entry = *link;
        if (entry->iface == iface) {
            *link = entry->next;
            kernel::heap_free(entry);
            --heard_count;
        } else {
            link = &entry->next;
        }
    }
}

} // namespace quoll::ip
