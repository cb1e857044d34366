// RAII for the automation types at the COM boundary: interface pointers,
// BSTR and VARIANT, and the conversions between BSTR and the engine's text.
#pragma once

#include "com/win.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "util/automation.hpp"
#include "util/text_room.hpp"
#include "util/unique_handle.hpp"

namespace tarvik::com {

// An owned interface pointer.
template <class T>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    // Takes a new reference to p.
    explicit ComPtr(T* p) noexcept : p_(p) {
        if (p_) p_->AddRef();
    }
    ComPtr(const ComPtr& o) noexcept : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ~ComPtr() { reset(); }

    ComPtr& operator=(const ComPtr& o) noexcept {
        if (this != &o) ComPtr(o).swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& o) noexcept {
        if (this != &o) ComPtr(std::move(o)).swap(*this);
        return *this;
    }

    // Adopts a reference the caller already owns.
    static ComPtr attach(T* p) noexcept {
        ComPtr r;
        r.p_ = p;
        return r;
    }
    T* detach() noexcept { return std::exchange(p_, nullptr); }
    void reset() noexcept {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }
    // For out-parameters: releases what is held and hands out the slot.
    T** put() noexcept {
        reset();
        return &p_;
    }
    void** putVoid() noexcept { return reinterpret_cast<void**>(put()); }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void swap(ComPtr& o) noexcept { std::swap(p_, o.p_); }

    // A new reference for an out-parameter.
    T* copy() const noexcept {
        if (p_) p_->AddRef();
        return p_;
    }

    template <class U>
    ComPtr<U> query(REFIID iid) const noexcept {
        ComPtr<U> r;
        if (p_) p_->QueryInterface(iid, r.putVoid());
        return r;
    }

private:
    T* p_ = nullptr;
};

// An owned BSTR (the engine's own text is BStr).
class ComBstr {
public:
    ComBstr() noexcept = default;
    explicit ComBstr(const wchar_t* s) : b_(s ? SysAllocString(s) : nullptr) {
        if (s && !b_) throw std::bad_alloc();
    }
    explicit ComBstr(BStrView s)
        : b_(SysAllocStringLen(reinterpret_cast<const OLECHAR*>(s.data()), static_cast<UINT>(s.size()))) {
        if (!b_) throw std::bad_alloc();
    }

    static ComBstr attach(BSTR b) noexcept {
        ComBstr r;
        r.b_.reset(b);
        return r;
    }
    BSTR detach() noexcept { return b_.release(); }
    void reset() noexcept { b_.reset(); }
    BSTR* put() noexcept { return b_.put(); }
    BSTR get() const noexcept { return b_.get(); }
    UINT length() const noexcept { return SysStringLen(b_.get()); }
    BStr str() const;

private:
    UniqueHandle<BSTR, &SysFreeString> b_;
};

// The engine's text of a BSTR; a null BSTR is the empty text.
inline BStr toBStr(BSTR b) {
    return b ? BStr(reinterpret_cast<const char16_t*>(b), SysStringLen(b)) : BStr();
}
inline BStr ComBstr::str() const { return toBStr(b_.get()); }

// A new BSTR holding the text, for an out-parameter.
inline BSTR allocBstr(BStrView s) { return ComBstr(s).detach(); }

// A BSTR as the room the engine writes a long text into: allocated once at
// the most the text can take, without being filled first, and cut to the
// text's length when it is done, so that the text exists once, in the BSTR
// the caller receives.
class BstrRoom final : public TextRoom {
public:
    void reserve(size_t most) override {
        b_.reset();
        at_ = most_ = 0;
        if (most >= kMaxLength) throw std::bad_alloc();
        b_ = ComBstr::attach(SysAllocStringLen(nullptr, static_cast<UINT>(most)));
        if (!b_.get()) throw std::bad_alloc();
        most_ = most;
    }
    char16_t* extend(size_t count) override {
        if (count > most_ - at_) throw std::length_error("text room exceeded");
        char16_t* room = reinterpret_cast<char16_t*>(b_.get()) + at_;
        at_ += count;
        return room;
    }
    void finish() override {
        if (!b_.get() || at_ == most_) return;
        // Shrinking keeps the characters where they are; the terminator
        // follows at the new length.
        BSTR b = b_.detach();
        if (!SysReAllocStringLen(&b, b, static_cast<UINT>(at_))) {
            b_ = ComBstr::attach(b);
            throw std::bad_alloc();
        }
        b_ = ComBstr::attach(b);
        most_ = at_;
    }

    // The text for an out-parameter: the BSTR, or null (the empty text) when
    // nothing was reserved.
    BSTR detach() noexcept {
        at_ = most_ = 0;
        return b_.detach();
    }

private:
    // The longest BSTR: its byte length is a 32-bit count.
    static constexpr size_t kMaxLength = 0x7FFFFFF0u / sizeof(OLECHAR);
    ComBstr b_;
    size_t most_ = 0;
    size_t at_ = 0;
};

// Makes the empty variant v hold a new BSTR of s; v stays empty when there is
// no memory for it.
inline void putText(VARIANT* v, BStrView s) {
    BSTR b = allocBstr(s);
    V_VT(v) = VT_BSTR;
    V_BSTR(v) = b;
}

// An owned VARIANT, cleared on destruction.
class Variant {
public:
    Variant() noexcept { VariantInit(&v_); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    ~Variant() { VariantClear(&v_); }

    VARIANT* get() noexcept { return &v_; }
    const VARIANT* get() const noexcept { return &v_; }
    VARIANT* operator->() noexcept { return &v_; }
    void clear() noexcept { VariantClear(&v_); }
    // Hands the value over to an out-parameter, leaving this empty.
    void moveTo(VARIANT* out) noexcept {
        *out = v_;
        VariantInit(&v_);
    }

private:
    VARIANT v_;
};

// Owned variants side by side, as DISPPARAMS wants its arguments, cleared
// when the list ends. A slot is empty before it is filled, so a failure while
// filling one leaves nothing behind.
class VariantList {
public:
    VariantList() = default;
    VariantList(const VariantList&) = delete;
    VariantList& operator=(const VariantList&) = delete;
    ~VariantList() {
        for (VARIANT& v : v_) VariantClear(&v);
    }

    // A new empty slot at the end, valid until the next one is added.
    VARIANT* add() {
        VARIANT& v = v_.emplace_back();
        VariantInit(&v);
        return &v;
    }
    void addText(BStrView s) { putText(add(), s); }
    // The variants in the opposite order: rgvarg runs backwards.
    void reverse() noexcept { std::reverse(v_.begin(), v_.end()); }

    VARIANT* data() noexcept { return v_.data(); }
    UINT size() const noexcept { return static_cast<UINT>(v_.size()); }

private:
    std::vector<VARIANT> v_;
};

}  // namespace tarvik::com
