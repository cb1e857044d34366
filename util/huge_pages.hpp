// Large buffers in huge pages where the system offers them (Linux's
// transparent huge pages, when they are given only on request): a buffer
// written for the first time then takes one page fault per 2 MiB instead of
// one per 4 KiB. It changes nothing in the process's allocator; it only asks
// the system about the room of one buffer, before that room is written.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tarvik {

// Asks for huge pages over the whole 2 MiB pages of [data, data + bytes), for
// a buffer of at least 8 MiB; smaller ones, and systems without transparent
// huge pages, are left as they are.
inline void adviseHugePages([[maybe_unused]] const void* data, [[maybe_unused]] size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    if (bytes < 4 * kHuge) return;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

}  // namespace tarvik
