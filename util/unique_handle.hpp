// RAII for any handle released by one function: registry keys, WinHTTP and
// certificate handles, curl lists. Needs no system header of its own, so the
// engine, com/ and the transports share the one template.
#pragma once

#include <utility>

namespace tarvik {

// Owns a handle of type H that Close releases; Null is the value that owns
// nothing (null for pointer handles).
template <class H, auto Close, H Null = H{}>
class UniqueHandle {
public:
    UniqueHandle() noexcept = default;
    explicit UniqueHandle(H h) noexcept : h_(h) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : h_(std::exchange(other.h_, Null)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.h_, Null));
        return *this;
    }
    ~UniqueHandle() { reset(); }

    // Releases what is held and takes h.
    void reset(H h = Null) noexcept {
        if (H old = std::exchange(h_, h); old != Null) Close(old);
    }
    // For out-parameters: releases what is held and hands out the slot.
    H* put() noexcept {
        reset();
        return &h_;
    }
    H release() noexcept { return std::exchange(h_, Null); }
    H get() const noexcept { return h_; }
    explicit operator bool() const noexcept { return h_ != Null; }

private:
    H h_ = Null;
};

}  // namespace tarvik
