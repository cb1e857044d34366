// IUnknown for every COM object of the server, written once: reference
// counting and QueryInterface.
//
// An object derives from ComObject<Derived, Interfaces...> (one made with new,
// destroyed with its last reference) or ModuleObject<Derived, Interfaces...>
// (one that lives as long as the module: the class factories), and says in
// one member which interface answers which identifier:
//
//     void* interfaceFor(REFIID iid) noexcept;   // null: E_NOINTERFACE
//
// The base does the rest: the null out-pointer, the reference the answer
// carries, E_NOINTERFACE with the out-pointer cleared.
#pragma once

#include "com/win.hpp"

#include <atomic>
#include <utility>

#include "com/comptr.hpp"
#include "com/module.hpp"

namespace tarvik::com {

// QueryInterface on self, which answers through its interfaceFor; the
// reference is taken on self's own count.
template <class Derived>
HRESULT queryInterface(Derived& self, REFIID iid, void** ppv) noexcept {
    if (!ppv) return E_POINTER;
    *ppv = self.interfaceFor(iid);
    if (!*ppv) return E_NOINTERFACE;
    self.AddRef();
    return S_OK;
}

// An object made with new, which holds its first reference when made (adopt
// it with ComPtr::attach, or use makeObject). Every live one counts against
// unloading the module. It is destroyed with its last reference, except while
// the process ends (see processEnding).
template <class Derived, class... Interfaces>
class ComObject : public Interfaces... {
public:
    ComObject() = default;
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;
    virtual ~ComObject() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        return queryInterface(static_cast<Derived&>(*this), iid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0 && !processEnding()) delete static_cast<Derived*>(this);
        return n;
    }

private:
    ObjectCount count_;
    std::atomic<ULONG> refs_{1};
};

// A new object adopted with its first reference, as the interface Itf.
template <class Itf, class Derived, class... Args>
ComPtr<Itf> makeObject(Args&&... args) {
    return ComPtr<Itf>::attach(static_cast<Itf*>(new Derived(std::forward<Args>(args)...)));
}

// An object that lives as long as the module. Its references are not
// counted, but each one held keeps the library loaded as a live object does:
// unloading under a held class factory would leave its caller calling into
// freed code.
template <class Derived, class... Interfaces>
class ModuleObject : public Interfaces... {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        return queryInterface(static_cast<Derived&>(*this), iid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        addObject();
        return 2;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        releaseObject();
        return 1;
    }
};

}  // namespace tarvik::com
