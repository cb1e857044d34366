#include "com/module.hpp"

#include <array>
#include <atomic>
#include <optional>

#include "com/boundary.hpp"
#include "util/ansi.hpp"

namespace tarvik::com {
namespace {

HINSTANCE g_instance = nullptr;
std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};
std::atomic<bool> g_processEnding{false};
std::optional<AnsiCodePage> g_codePage;

// The system's ANSI code page for the codec, when it is a single-byte one.
void installAnsiCodePage() noexcept {
    UINT acp = GetACP();
    CPINFO info{};
    if (!GetCPInfo(acp, &info) || info.MaxCharSize != 1) return;
    std::array<char16_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
        char byte = static_cast<char>(b);
        wchar_t ch = 0;
        if (MultiByteToWideChar(acp, 0, &byte, 1, &ch, 1) != 1) ch = static_cast<wchar_t>(b);
        table[b] = static_cast<char16_t>(ch);
    }
    g_codePage.emplace(table);
    setAnsiCodePage(&*g_codePage);
}

}  // namespace

void useSystemCodePage() noexcept {
    static const bool installed = (installAnsiCodePage(), true);
    (void)installed;
}

HINSTANCE moduleInstance() noexcept { return g_instance; }

std::wstring modulePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(g_instance, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) throw ComError(HRESULT_FROM_WIN32(GetLastError()));
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

void addObject() noexcept { g_objects.fetch_add(1, std::memory_order_relaxed); }
void releaseObject() noexcept { g_objects.fetch_sub(1, std::memory_order_acq_rel); }
void lockModule(bool lock) noexcept {
    if (lock) {
        g_locks.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // An unlock without a lock must not drive the count below zero, or the
    // library could never unload again.
    long n = g_locks.load(std::memory_order_acquire);
    while (n > 0 && !g_locks.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
    }
}
bool processEnding() noexcept { return g_processEnding.load(std::memory_order_acquire); }

bool moduleIdle() noexcept {
    return g_objects.load(std::memory_order_acquire) == 0 && g_locks.load(std::memory_order_acquire) == 0;
}

ComPtr<ITypeInfo> typeInfoOf(REFGUID guid) {
    // The system keeps a loaded library cached by path, so this is cheap
    // after the first object.
    ComPtr<ITypeLib> lib;
    check(LoadTypeLibEx(modulePath().c_str(), REGKIND_NONE, lib.put()));
    ComPtr<ITypeInfo> info;
    check(lib->GetTypeInfoOfGuid(guid, info.put()));
    return info;
}

}  // namespace tarvik::com

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        tarvik::com::g_instance = instance;
    } else if (reason == DLL_PROCESS_DETACH) {
        // reserved is set when the process is terminating (no unload).
        if (reserved) tarvik::com::g_processEnding.store(true, std::memory_order_release);
        if (tarvik::com::g_codePage) tarvik::setAnsiCodePage(nullptr);
    }
    return TRUE;
}
