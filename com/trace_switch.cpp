/*
 * Reads the trace texts afresh on each call from the environment and two registry keys, converts
 * them to UTF-8 and passes all three places, in order, to the engine, which chooses the settings
 * and builds the trace. A place that is absent or unreadable gives empty texts, not an error.
 */
#include "com/trace_switch.hpp"

#include "com/win.hpp"

#include <string>
#include <vector>

#include "soap/errors.hpp"

namespace tarvik::com {
namespace {

std::string utf8Of(const std::wstring& w) {
    return toUtf8(BStrView(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

std::string environment(const wchar_t* name) {
    std::wstring value(256, L'\0');
    for (int round = 0; round < 3; ++round) {
        const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) return {};
        if (n < value.size()) {
            value.resize(n);
            return utf8Of(value);
        }
        // When the buffer is too small, n is the size needed including the terminator: a
        // 300-character value gives 301 here, then 300 on the next round, which fits. The value
        // can grow between calls, hence the bounded retry.
        value.assign(n, L'\0');
    }
    return {};
}

// A text value of an open key (REG_EXPAND_SZ expanded), empty when absent.
std::string registryText(HKEY key, const wchar_t* name) {
    DWORD bytes = 0;
    // REG_SZ, and REG_EXPAND_SZ with its variables expanded.
    const DWORD flags = RRF_RT_REG_SZ;
    if (RegGetValueW(key, nullptr, name, flags, nullptr, nullptr, &bytes) != ERROR_SUCCESS || bytes == 0) return {};
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegGetValueW(key, nullptr, name, flags, nullptr, value.data(), &bytes) != ERROR_SUCCESS) return {};
    // The reported size counts terminators, so the text is cut at its first null, which also drops
    // the spare character.
    value.resize(wcsnlen(value.c_str(), value.size()));
    return utf8Of(value);
}

TraceSwitch registrySwitch(HKEY root, REGSAM view) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, L"Software\\TarvikWS", 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) return {};
    TraceSwitch s{registryText(key, L"Trace"), registryText(key, L"TraceLevel")};
    RegCloseKey(key);
    return s;
}

uint64_t processId() { return GetCurrentProcessId(); }
uint64_t threadId() { return GetCurrentThreadId(); }

}  // namespace

std::shared_ptr<CallTrace> traceOfNewObject() noexcept {
    try {
        const std::vector<TraceSwitch> places{
            {environment(L"TARVIK_TRACE"), environment(L"TARVIK_TRACE_LEVEL")},
            registrySwitch(HKEY_CURRENT_USER, 0),
            registrySwitch(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY),
        };
        return CallTrace::make(chooseTraceSettings(places), [](int32_t n) { return soap::errorName(n); },
                               ThreadIds{processId, threadId});
    } catch (...) {
        // An exception leaving a noexcept function would end the process, so any failure means no
        // trace.
        return nullptr;
    }
}

}  // namespace tarvik::com
