// The emulated LIM EMS driver. The pool is an anonymous memory file; each
// physical page of the frame is a shared mapping of one pool page, so the
// frame aliases the pool exactly as bank-switched memory does. A page that
// is already where it is asked to be is not mapped again.
#include "platform/ems.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>

namespace quoll::platform {

namespace {

constexpr int HANDLES = 255; // handle 0 is the system's and never given out
constexpr std::uint16_t NO_POOL_PAGE = 0xFFFF;
constexpr std::size_t FRAME_BYTES = EMS_PAGE_BYTES * EMS_FRAME_PAGES;

struct Handle {
    bool open = false;
    bool map_saved = false;
    EmsPageMap saved;
    std::vector<std::uint16_t> pages; // pool pages, by logical page
};

struct Driver {
    bool installed = false;
    int fd = -1;
    std::uint8_t* frame = nullptr;
    std::uint16_t total = 0;
    std::vector<std::uint16_t> free_pages; // pool pages not given out, taken from the back
    std::array<Handle, HANDLES> handles;
    EmsPageMap map;
    std::uint16_t frame_pool[EMS_FRAME_PAGES] = {NO_POOL_PAGE, NO_POOL_PAGE, NO_POOL_PAGE, NO_POOL_PAGE};
    char header[18] = {};
};

Driver driver;

bool handle_valid(std::uint16_t h) { return driver.installed && h > 0 && h < HANDLES && driver.handles[h].open; }

// Puts pool pages pool.. (NO_POOL_PAGE: none) behind physical pages p.. in
// one host mapping.
bool frame_attach(int p, std::uint16_t pool, int count = 1) {
    if (count == 1 && driver.frame_pool[p] == pool) return true;
    void* at = driver.frame + static_cast<std::size_t>(p) * EMS_PAGE_BYTES;
    const std::size_t bytes = static_cast<std::size_t>(count) * EMS_PAGE_BYTES;
    void* got;
    if (pool == NO_POOL_PAGE)
        got = mmap(at, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    else
        got = mmap(at, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, driver.fd,
                   static_cast<off_t>(pool) * static_cast<off_t>(EMS_PAGE_BYTES));
    if (got != at) return false;
    for (int i = 0; i < count; ++i)
        driver.frame_pool[p + i] = pool == NO_POOL_PAGE ? NO_POOL_PAGE : static_cast<std::uint16_t>(pool + i);
    return true;
}

std::uint16_t pool_page_of(const EmsPageSlot& s) {
    if (s.logical == EMS_UNMAPPED || !handle_valid(s.handle)) return NO_POOL_PAGE;
    const auto& pages = driver.handles[s.handle].pages;
    return s.logical < pages.size() ? pages[s.logical] : NO_POOL_PAGE;
}

// Takes physical page p out of the frame; if the host will not even give an
// empty page, nothing may be read there at all.
void frame_empty(int p) {
    if (frame_attach(p, NO_POOL_PAGE)) return;
    mprotect(driver.frame + static_cast<std::size_t>(p) * EMS_PAGE_BYTES, EMS_PAGE_BYTES, PROT_NONE);
    driver.frame_pool[p] = NO_POOL_PAGE;
}

// Makes the frame show what the map says. A physical page mapped to nothing
// keeps showing what it showed (what an unmapped page shows is undefined),
// which spares the host a mapping at every switch; a pool page that leaves
// its handle is taken out of the frame at once (frame_drop). A page the host
// would not map shows nothing, so that no stale page is read as the one
// asked for.
std::uint8_t frame_sync() {
    std::uint8_t status = EMS_OK;
    for (int p = 0; p < EMS_FRAME_PAGES;) {
        const std::uint16_t pool = pool_page_of(driver.map.slot[p]);
        if (pool == NO_POOL_PAGE || driver.frame_pool[p] == pool) {
            ++p;
            continue;
        }
        // Pool pages that follow one another behind physical pages that do
        // are one mapping.
        int count = 1;
        while (p + count < EMS_FRAME_PAGES && pool_page_of(driver.map.slot[p + count]) == pool + count &&
               driver.frame_pool[p + count] != pool + count)
            ++count;
        if (!frame_attach(p, pool, count)) {
            for (int i = 0; i < count; ++i) {
                if (frame_attach(p + i, static_cast<std::uint16_t>(pool + i))) continue;
                status = EMS_SOFTWARE_FAULT;
                driver.map.slot[p + i] = EmsPageSlot{};
                frame_empty(p + i);
            }
        }
        p += count;
    }
    return status;
}

// The handle's logical pages from first on are about to go back to the
// pool: the map forgets them and the frame stops showing them.
void frame_drop(std::uint16_t h, std::uint16_t first) {
    for (auto& s : driver.map.slot)
        if (s.handle == h && s.logical != EMS_UNMAPPED && s.logical >= first) s = EmsPageSlot{};
    const auto& pages = driver.handles[h].pages;
    for (int p = 0; p < EMS_FRAME_PAGES; ++p)
        for (std::size_t i = first; i < pages.size(); ++i)
            if (driver.frame_pool[p] == pages[i]) frame_empty(p);
}

bool map_valid(const EmsPageMap& m) {
    for (const auto& s : m.slot) {
        if (s.logical == EMS_UNMAPPED) continue;
        if (!handle_valid(s.handle) || s.logical >= driver.handles[s.handle].pages.size()) return false;
    }
    return true;
}

} // namespace

bool ems_install(std::size_t kib) {
    ems_uninstall();
    if (kib == 0) return true;
    if (kib % 16 != 0 || kib / 16 > EMS_PAGES_MAX) return false;
    const std::uint16_t pages = static_cast<std::uint16_t>(kib / 16);
    int fd = memfd_create("quoll-ems", MFD_CLOEXEC);
    if (fd < 0) return false;
    if (ftruncate(fd, static_cast<off_t>(pages) * static_cast<off_t>(EMS_PAGE_BYTES)) != 0) {
        close(fd);
        return false;
    }
    void* frame = mmap(nullptr, FRAME_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (frame == MAP_FAILED) {
        close(fd);
        return false;
    }
    driver.fd = fd;
    driver.frame = static_cast<std::uint8_t*>(frame);
    driver.total = pages;
    // ems_uninstall has emptied the pool, the handles and the map.
    // Taken from the back: the lowest pool pages go first.
    for (int i = pages - 1; i >= 0; --i) driver.free_pages.push_back(static_cast<std::uint16_t>(i));
    for (auto& p : driver.frame_pool) p = NO_POOL_PAGE;
    std::memset(driver.header, 0, sizeof driver.header);
    std::memcpy(driver.header + 10, "EMMXXXX0", 8);
    driver.installed = true;
    return true;
}

void ems_uninstall() {
    if (driver.frame) munmap(driver.frame, FRAME_BYTES);
    if (driver.fd >= 0) close(driver.fd);
    driver.frame = nullptr;
    driver.fd = -1;
    driver.installed = false;
    driver.total = 0;
    driver.free_pages.clear();
    for (auto& h : driver.handles) h = Handle{};
    driver.map = EmsPageMap{};
}

const char* ems_device_header() { return driver.installed ? driver.header : nullptr; }

std::uint8_t ems_frame_segment(std::uint16_t& segment) {
    segment = EMS_FRAME_SEGMENT;
    return EMS_OK;
}

std::uint8_t ems_unallocated_pages(std::uint16_t& unallocated, std::uint16_t& total) {
    unallocated = static_cast<std::uint16_t>(driver.free_pages.size());
    total = driver.total;
    return EMS_OK;
}

std::uint8_t ems_allocate(std::uint16_t pages, std::uint16_t& handle) {
    handle = 0;
    if (pages == 0) return EMS_ZERO_PAGES;
    if (pages > driver.total) return EMS_OVER_TOTAL;
    if (pages > driver.free_pages.size()) return EMS_OVER_FREE;
    for (int h = 1; h < HANDLES; ++h) {
        if (driver.handles[h].open) continue;
        Handle& record = driver.handles[h];
        record = Handle{};
        record.open = true;
        for (std::uint16_t i = 0; i < pages; ++i) {
            record.pages.push_back(driver.free_pages.back());
            driver.free_pages.pop_back();
        }
        handle = static_cast<std::uint16_t>(h);
        return EMS_OK;
    }
    return EMS_NO_HANDLES;
}

std::uint8_t ems_deallocate(std::uint16_t handle) {
    if (!handle_valid(handle)) return EMS_BAD_HANDLE;
    Handle& record = driver.handles[handle];
    if (record.map_saved) return EMS_CONTEXT_ERROR;
    frame_drop(handle, 0);
    for (auto it = record.pages.rbegin(); it != record.pages.rend(); ++it) driver.free_pages.push_back(*it);
    record = Handle{};
    return EMS_OK;
}

std::uint8_t ems_reallocate(std::uint16_t handle, std::uint16_t& pages) {
    if (!handle_valid(handle)) return EMS_BAD_HANDLE;
    Handle& record = driver.handles[handle];
    const std::uint16_t want = pages;
    pages = static_cast<std::uint16_t>(record.pages.size());
    if (want > driver.total) return EMS_OVER_TOTAL;
    if (want > record.pages.size()) {
        if (want - record.pages.size() > driver.free_pages.size()) return EMS_OVER_FREE;
        while (record.pages.size() < want) {
            record.pages.push_back(driver.free_pages.back());
            driver.free_pages.pop_back();
        }
    } else if (want < record.pages.size()) {
        frame_drop(handle, want);
        while (record.pages.size() > want) {
            driver.free_pages.push_back(record.pages.back());
            record.pages.pop_back();
        }
    }
    pages = static_cast<std::uint16_t>(record.pages.size());
    return EMS_OK;
}

std::uint8_t ems_handle_pages(std::uint16_t handle, std::uint16_t& pages) {
    pages = 0;
    if (!handle_valid(handle)) return EMS_BAD_HANDLE;
    pages = static_cast<std::uint16_t>(driver.handles[handle].pages.size());
    return EMS_OK;
}

std::uint16_t ems_open_handles() {
    std::uint16_t n = 0;
    for (const auto& h : driver.handles) n = static_cast<std::uint16_t>(n + (h.open ? 1 : 0));
    return n;
}

std::uint8_t ems_save_page_map(std::uint16_t handle) {
    if (!handle_valid(handle)) return EMS_BAD_HANDLE;
    Handle& record = driver.handles[handle];
    if (record.map_saved) return EMS_CONTEXT_SAVED;
    record.saved = driver.map;
    record.map_saved = true;
    return EMS_OK;
}

std::uint8_t ems_restore_page_map(std::uint16_t handle) {
    if (!handle_valid(handle)) return EMS_BAD_HANDLE;
    Handle& record = driver.handles[handle];
    if (!record.map_saved) return EMS_NO_CONTEXT;
    record.map_saved = false;
    // Pages given back since the save show nothing.
    driver.map = record.saved;
    for (auto& s : driver.map.slot)
        if (pool_page_of(s) == NO_POOL_PAGE) s = EmsPageSlot{};
    return frame_sync();
}

std::uint8_t ems_get_page_map(EmsPageMap& map) {
    map = driver.map;
    return EMS_OK;
}

std::uint8_t ems_set_page_map(const EmsPageMap& map) {
    if (!map_valid(map)) return EMS_BAD_MAP;
    driver.map = map;
    return frame_sync();
}

std::uint8_t ems_page_map_size(std::uint16_t& bytes) {
    bytes = sizeof(EmsPageMap);
    return EMS_OK;
}

std::uint8_t ems_partial_page_map_size(std::uint16_t pages, std::uint16_t& bytes) {
    bytes = 0;
    if (pages > EMS_FRAME_PAGES) return EMS_BAD_PHYSICAL_PAGE;
    // The count, then segment, handle and logical page of each.
    bytes = static_cast<std::uint16_t>(2 + 6 * pages);
    return EMS_OK;
}

std::uint8_t ems_map_pages(std::uint16_t handle, const EmsMapping* pairs, std::uint16_t count) {
    if (!handle_valid(handle)) return EMS_BAD_HANDLE;
    const auto& pages = driver.handles[handle].pages;
    for (std::uint16_t i = 0; i < count; ++i) {
        if (pairs[i].physical >= EMS_FRAME_PAGES) return EMS_BAD_PHYSICAL_PAGE;
        if (pairs[i].logical != EMS_UNMAPPED && pairs[i].logical >= pages.size()) return EMS_BAD_LOGICAL_PAGE;
    }
    for (std::uint16_t i = 0; i < count; ++i) {
        EmsPageSlot& s = driver.map.slot[pairs[i].physical];
        s = pairs[i].logical == EMS_UNMAPPED ? EmsPageSlot{} : EmsPageSlot{handle, pairs[i].logical};
    }
    return frame_sync();
}

std::uint8_t ems_mappable_pages(EmsPhysicalPage* out, std::uint16_t& count) {
    const std::uint16_t room = count;
    count = 0;
    for (int p = 0; p < EMS_FRAME_PAGES && count < room; ++p)
        out[count++] = EmsPhysicalPage{static_cast<std::uint16_t>(EMS_FRAME_SEGMENT + p * (EMS_PAGE_BYTES / 16)),
                                       static_cast<std::uint16_t>(p)};
    return EMS_OK;
}

std::uint8_t* ems_frame_memory(std::uint16_t segment, std::uint16_t offset) {
    if (!driver.installed || segment < EMS_FRAME_SEGMENT) return nullptr;
    const std::size_t at = static_cast<std::size_t>(segment - EMS_FRAME_SEGMENT) * 16 + offset;
    return at < FRAME_BYTES ? driver.frame + at : nullptr;
}

} // namespace quoll::platform
