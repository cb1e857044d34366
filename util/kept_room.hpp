// The room of a large buffer, kept by one object from one call to the next.
//
// A buffer past the allocator's mmap threshold (glibc's is at most 32 MiB; the
// Windows heap's far lower, see kFrom) is mapped afresh whenever it is
// allocated, and the system zeroes and faults in every page of it on first
// touch: for a message of 100 MB that is most of the difference between a
// call and the bare transfer of its bytes. An object
// that makes such calls again and again (the transport's reply body, the
// client's request envelope) keeps the room of its last large buffer for the
// next one instead. Smaller buffers are not kept: the allocator reuses their
// memory on its own.
//
// What is kept is bounded: only the one buffer, and only while the calls
// need it. A call that needs less than a quarter of the kept room lets it go
// before it allocates its own, so a host that sends one 100 MB message and
// then only small ones has the memory back at its next call; and while it
// is kept, its pages are marked as free to reclaim (Linux's MADV_FREE): the
// system takes them back under memory pressure, and a later call that finds
// them still there writes over them without a fault. On Windows they are
// left unmarked: the nearest there is, VirtualAlloc's MEM_RESET, makes Wine
// drop the pages at once (a kept room of 16 MB written again after it took
// eight times as long as one left alone, every page faulted in anew), so it
// would cost the very faults keeping the room saves; DiscardVirtualMemory
// (Windows 8.1 on) is not in Wine's kernel32. There the bound is the one
// room, let go by a call that needs far less. The room's bytes are
// never read: a buffer taken from here is empty, and what a call reads is
// only what it wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tarvik {

class KeptRoom {
public:
    // Rooms from this size on are kept.
#if defined(_WIN32)
    // The Windows heap serves a block from its VirtualMemoryThreshold on
    // (0xFE00 allocation granules of 8 bytes in 32-bit processes, 16 in
    // 64-bit ones: 508 KiB and 1016 KiB) with pages of its own, committed by
    // VirtualAlloc when the block is allocated and released when it is
    // freed, whatever was freed before; Wine's heap does the same from
    // 0x7F000 and 0xFF000 bytes. Every such block is new memory.
    static constexpr size_t kFrom = size_t{0xFE00} * 2 * sizeof(void*);
#else
    static constexpr size_t kFrom = size_t{32} << 20;
#endif

    // An empty string for a text of about want bytes (0: not known yet): the
    // kept room when it is large enough and not more than four times what
    // the text needs; otherwise the kept room is let go and the string is a
    // new one.
    std::string take(size_t want = 0) {
        std::string s;
        if (room_.capacity() >= want && !tooLarge(room_.capacity(), want)) s.swap(room_);
        std::string().swap(room_);
        s.clear();
        return s;
    }

    // Keeps s's room for the next take, when it is large, in place of any
    // room kept before; s is left empty either way.
    void keep(std::string&& s) {
        std::string given;
        given.swap(s);
        if (given.capacity() < kFrom) return;
        given.clear();
        reclaimable(given);
        room_.swap(given);
    }

    // Lets the kept room go.
    void release() { std::string().swap(room_); }

    // The bytes of room kept, 0 for none.
    size_t kept() const { return room_.capacity() >= kFrom ? room_.capacity() : 0; }

    // Whether a room of capacity bytes is more than a text of want bytes
    // should keep (want 0: any room will do until the size is known).
    static bool tooLarge(size_t capacity, size_t want) {
        return want > 0 && capacity >= kFrom && capacity / 4 > want;
    }

private:
    // The whole pages of s's room past its first byte (the allocator's own
    // bookkeeping stands before it) may be reclaimed by the system.
    static void reclaimable([[maybe_unused]] std::string& s) {
#if defined(__linux__) && defined(MADV_FREE)
        constexpr uintptr_t kPage = 4096;
        const uintptr_t begin = reinterpret_cast<uintptr_t>(s.data());
        const uintptr_t from = (begin + 1 + kPage - 1) & ~(kPage - 1);
        const uintptr_t to = (begin + s.capacity()) & ~(kPage - 1);
        if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_FREE);
#endif
    }

    std::string room_;
};

}  // namespace tarvik
