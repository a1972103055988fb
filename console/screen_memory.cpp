// Saved screens in expanded and extended memory: the stores the session
// code calls for kinds 1 and 2. The handle is kept in the screen's record,
// so these screens take nothing from the heap.
#include "console/session.h"
#include "kernel/expanded_memory.h"

namespace quoll::console {

namespace {

// Expanded memory: a block of the screen's bytes from the first show on;
// one that could not be had is handle -1, and the window is cleared then.
bool ems_allocate(ScreenSave* s, std::size_t bytes) {
    s->handle = kernel::ems_screen_alloc(bytes);
    return s->handle != kernel::EMS_NO_BLOCK;
}
bool ems_save(ScreenSave* s, const std::uint8_t* screen, std::size_t bytes) {
    return kernel::ems_screen_save(s->handle, screen, bytes);
}
bool ems_restore(ScreenSave* s, std::uint8_t* screen, std::size_t bytes) {
    return kernel::ems_screen_restore(s->handle, screen, bytes);
}
void ems_release(ScreenSave* s) {
    kernel::ems_screen_free(s->handle);
    s->handle = kernel::EMS_NO_BLOCK;
}

// Extended memory: (screen bytes / 1024) + 1 KB, taken at the first show, or
// at a save when there was none then.
std::uint16_t kilobytes(std::size_t bytes) { return static_cast<std::uint16_t>(bytes / 1024 + 1); }
bool xms_allocate(ScreenSave* s, std::size_t bytes) {
    s->handle = kernel::xms_screen_alloc(kilobytes(bytes));
    return s->handle != 0;
}
bool xms_save(ScreenSave* s, const std::uint8_t* screen, std::size_t bytes) {
    if (s->handle == 0) s->handle = kernel::xms_screen_alloc(kilobytes(bytes));
    return kernel::xms_screen_save(s->handle, screen, bytes);
}
bool xms_restore(ScreenSave* s, std::uint8_t* screen, std::size_t bytes) {
    return kernel::xms_screen_restore(s->handle, screen, bytes);
}
void xms_release(ScreenSave* s) {
    kernel::xms_screen_free(s->handle);
    s->handle = 0;
}

} // namespace

void screen_memory_detect() {
    if (kernel::expanded_memory_detect()) expanded_screens = {ems_allocate, ems_save, ems_restore, ems_release};
    if (kernel::extended_memory_detect()) extended_screens = {xms_allocate, xms_save, xms_restore, xms_release};
}

} // namespace quoll::console
