// What the EMS store's tests look at: its state and its directory entries.
#pragma once

#include <cstdint>

#include "kernel/expanded_memory.h"

namespace quoll::kernel::detail {

struct EmsStoreState {
    bool active = false;
    std::uint16_t directory_handle = 0;
    std::uint16_t data_handle = 0;
    std::uint16_t directory_pages = 0;
    std::uint16_t data_pages = 0;
    std::uint32_t hint = 0;
    std::uint32_t high_water = 0;
    int contiguous = 0;
};

EmsStoreState ems_store_state();
// The entry as the store holds it; null past the directory or while inactive.
const EmsDirectoryEntry* ems_store_entry(std::uint32_t index);

} // namespace quoll::kernel::detail
