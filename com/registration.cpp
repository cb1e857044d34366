// Self-registration: the type library, both classes with their ProgIDs and the
// two dual interfaces, per machine (DllRegisterServer) or per user
// (DllInstall with "user", as regsvr32 /n /i:user calls it).
#include <cstring>
#include <cwchar>
#include <iterator>
#include <string>
#include <vector>

#include "com/boundary.hpp"
#include "com/guids.hpp"
#include "com/module.hpp"
#include "util/unique_handle.hpp"

namespace tarvik::com {
namespace {

constexpr wchar_t kLibraryName[] = L"TarvikWebServices";
constexpr wchar_t kLibraryVersion[] = L"1.2";
constexpr wchar_t kAutomationMarshaller[] = L"{00020424-0000-0000-C000-000000000046}";
#ifdef _WIN64
constexpr wchar_t kPlatform[] = L"win64";
constexpr REGSAM kOtherView = KEY_WOW64_32KEY;
#else
constexpr wchar_t kPlatform[] = L"win32";
constexpr REGSAM kOtherView = KEY_WOW64_64KEY;  // ignored on 32-bit Windows
#endif

struct ClassEntry {
    const CLSID* clsid;
    const wchar_t* progId;
};
const ClassEntry kClasses[] = {{&CLSID_TarvikWS, kProgIdTarvikWS}, {&CLSID_Util, kProgIdUtil}};

struct InterfaceEntry {
    const IID* iid;
    const wchar_t* name;
};
const InterfaceEntry kInterfaces[] = {{&IID__TarvikWS, L"_TarvikWS"}, {&IID__Util, L"_Util"}};

std::wstring guidText(REFGUID g) {
    wchar_t text[40];
    if (StringFromGUID2(g, text, 40) == 0) throw ComError(E_UNEXPECTED);
    return text;
}

// An open registry key, closed when it goes.
using RegKey = UniqueHandle<HKEY, &RegCloseKey>;

// Creates (or opens) parent\path for access, in this build's registry view.
RegKey createKey(HKEY parent, const std::wstring& path, REGSAM access) {
    RegKey k;
    LSTATUS rc =
        RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, k.put(), nullptr);
    if (rc != ERROR_SUCCESS) throw ComError(HRESULT_FROM_WIN32(rc));
    return k;
}

void setValue(HKEY key, const wchar_t* name, const std::wstring& value) {
    LSTATUS rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) throw ComError(HRESULT_FROM_WIN32(rc));
}

// Writes value as the default value of root\path (and of each key on the way).
void setKey(HKEY root, const std::wstring& path, const std::wstring& value) {
    setValue(createKey(root, path, KEY_WRITE).get(), nullptr, value);
}

std::wstring folderOf(const std::wstring& path) {
    auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

void writeTypeLibKeys(HKEY root, const std::wstring& dll) {
    const std::wstring base = L"TypeLib\\" + guidText(LIBID_TarvikWebServices) + L"\\" + kLibraryVersion;
    setKey(root, base, kLibraryName);
    setKey(root, base + L"\\0\\" + kPlatform, dll);
    setKey(root, base + L"\\FLAGS", L"0");
    setKey(root, base + L"\\HELPDIR", folderOf(dll));
}

void writeInterfaceKeys(HKEY root) {
    const std::wstring libid = guidText(LIBID_TarvikWebServices);
    for (const auto& itf : kInterfaces) {
        const std::wstring base = L"Interface\\" + guidText(*itf.iid);
        setKey(root, base, itf.name);
        setKey(root, base + L"\\ProxyStubClsid", kAutomationMarshaller);
        setKey(root, base + L"\\ProxyStubClsid32", kAutomationMarshaller);
        const RegKey typeLib = createKey(root, base + L"\\TypeLib", KEY_WRITE);
        setValue(typeLib.get(), nullptr, libid);
        setValue(typeLib.get(), L"Version", kLibraryVersion);
    }
}

void writeClassKeys(HKEY root, const std::wstring& dll) {
    const std::wstring libid = guidText(LIBID_TarvikWebServices);
    for (const auto& c : kClasses) {
        const std::wstring clsid = guidText(*c.clsid);
        const std::wstring base = L"CLSID\\" + clsid;
        setKey(root, base, c.progId);
        const RegKey server = createKey(root, base + L"\\InprocServer32", KEY_WRITE);
        setValue(server.get(), nullptr, dll);
        setValue(server.get(), L"ThreadingModel", L"Apartment");
        setKey(root, base + L"\\ProgID", c.progId);
        setKey(root, base + L"\\VersionIndependentProgID", c.progId);
        setKey(root, base + L"\\TypeLib", libid);
        setKey(root, base + L"\\Version", kLibraryVersion);
        setKey(root, base + L"\\Programmable", L"");
        setKey(root, c.progId, c.progId);
        setKey(root, std::wstring(c.progId) + L"\\CLSID", guidText(*c.clsid));
    }
}

// Removal. Class keys (CLSID) are kept apart per registry view, but a ProgID,
// the type library and, on some systems, an interface key is one key that
// both views reach: where the other build's registration still stands, such
// a key stays. Removal only deletes, in this build's view, keys it opened:
// it never creates one, and a key it cannot delete does not stop it.
class Removal {
public:
    // Nothing to remove when the classes root does not exist.
    explicit Removal(bool perUser) {
        const HKEY base = perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
        RegOpenKeyExW(base, L"Software\\Classes", 0, KEY_READ | KEY_WRITE | DELETE, root_.put());
        RegOpenKeyExW(base, L"Software\\Classes", 0, KEY_READ | kOtherView, other_.put());
    }

    void run() {
        if (!root_) return;
        const std::wstring libid = guidText(LIBID_TarvikWebServices);
        // What the other build registers, read before anything goes.
        bool otherAny = false;
        std::vector<bool> otherClass;
        for (const auto& c : kClasses) {
            otherClass.push_back(otherRegisters(*c.clsid));
            otherAny = otherAny || otherClass.back();
        }
        for (size_t i = 0; i < std::size(kClasses); ++i) {
            const ClassEntry& c = kClasses[i];
            removeUnlessShared(L"CLSID\\" + guidText(*c.clsid), otherClass[i]);
            removeUnlessShared(c.progId, otherClass[i]);
        }
        for (const auto& itf : kInterfaces) removeUnlessShared(L"Interface\\" + guidText(*itf.iid), otherAny);

        // The type library's version key holds a file entry per platform: this
        // build's goes, and the key with it when no other build's is left.
        const std::wstring lib = L"TypeLib\\" + libid;
        const std::wstring version = lib + L"\\" + kLibraryVersion;
        removeTree(version + L"\\0\\" + kPlatform);
        removeIfEmpty(version + L"\\0");
        if (!open(root_.get(), version + L"\\0")) removeTree(version);
        removeIfEmpty(lib);
    }

    // The first failure, or S_OK.
    HRESULT result() const noexcept { return failure_ == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(failure_); }

private:
    static RegKey open(HKEY parent, const std::wstring& path, REGSAM access = KEY_READ) {
        RegKey k;
        if (!parent || RegOpenKeyExW(parent, path.c_str(), 0, access, k.put()) != ERROR_SUCCESS) return RegKey();
        return k;
    }

    // The registry's own name of an open key (\REGISTRY\MACHINE\...), which
    // tells whether two views reach one key; empty when it cannot be read.
    static std::wstring fullName(HKEY key) {
        using QueryKey = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
        static const auto query = reinterpret_cast<QueryKey>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryKey")));
        constexpr int kKeyNameInformation = 3;
        if (!query) return {};
        std::vector<unsigned char> buffer(512);
        for (int attempt = 0; attempt < 2; ++attempt) {
            ULONG needed = 0;
            const LONG status =
                query(key, kKeyNameInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
            if (status >= 0) {
                ULONG bytes = 0;
                std::memcpy(&bytes, buffer.data(), sizeof bytes);
                if (bytes > buffer.size() - sizeof bytes) return {};
                std::wstring name(bytes / sizeof(wchar_t), L'\0');
                std::memcpy(name.data(), buffer.data() + sizeof bytes, bytes);
                return name;
            }
            if (needed <= buffer.size()) return {};
            buffer.resize(needed);
        }
        return {};
    }

    // Whether path in this build's view (open as own) is the very key the
    // other view reaches. When that cannot be told, it counts as one key.
    // A view that has no key of its own by the path's first name reads the
    // shared one; Wine's 32-bit view does so without showing it to a 64-bit
    // program that asks for that view.
    bool sameInOtherView(HKEY own, const std::wstring& path) const {
        const RegKey theirs = open(other_.get(), path, KEY_READ | kOtherView);
        if (!theirs) return other_ && !open(other_.get(), path.substr(0, path.find(L'\\')), KEY_READ | kOtherView);
        const std::wstring a = fullName(own), b = fullName(theirs.get());
        return a.empty() || b.empty() || _wcsicmp(a.c_str(), b.c_str()) == 0;
    }

    // Whether the other build has the class registered in its own view (a
    // key of its own, not this build's seen through a shared one).
    bool otherRegisters(REFCLSID clsid) const {
        const std::wstring path = L"CLSID\\" + guidText(clsid) + L"\\InprocServer32";
        const RegKey theirs = open(other_.get(), path, KEY_READ | kOtherView);
        if (!theirs) return false;
        const RegKey own = open(root_.get(), path);
        if (!own) return true;
        const std::wstring a = fullName(own.get()), b = fullName(theirs.get());
        return !a.empty() && !b.empty() && _wcsicmp(a.c_str(), b.c_str()) != 0;
    }

    void note(LSTATUS rc) noexcept {
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && failure_ == ERROR_SUCCESS) failure_ = rc;
    }

    // Deletes the key it opened, with everything under it: exactly that key,
    // even where a view would show another one by the same path afterwards.
    void removeOpened(const RegKey& k) {
        LSTATUS rc = RegDeleteTreeW(k.get(), nullptr);
        if (rc == ERROR_SUCCESS) rc = RegDeleteKeyW(k.get(), L"");
        note(rc);
    }

    void removeTree(const std::wstring& path) {
        if (const RegKey k = open(root_.get(), path, KEY_READ | KEY_WRITE | DELETE)) removeOpened(k);
    }

    // A key that both views reach stays while the other build needs it.
    // Where this view had a copy of its own in front of the shared key (as
    // Wine's 32-bit view may), the shared key is looked at next.
    void removeUnlessShared(const std::wstring& path, bool otherNeedsIt) {
        std::wstring removed;
        for (int round = 0; round < 2; ++round) {
            const RegKey k = open(root_.get(), path, KEY_READ | KEY_WRITE | DELETE);
            if (!k) return;
            const std::wstring name = fullName(k.get());
            if (round > 0 && (name.empty() || _wcsicmp(name.c_str(), removed.c_str()) == 0)) return;
            if (otherNeedsIt && sameInOtherView(k.get(), path)) return;
            removeOpened(k);
            removed = name;
        }
    }

    // Removes path when nothing is left under it.
    void removeIfEmpty(const std::wstring& path) {
        const RegKey k = open(root_.get(), path, KEY_READ | DELETE);
        if (!k) return;
        DWORD subkeys = 0, values = 0;
        if (RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                             nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
            subkeys == 0 && values == 0)
            note(RegDeleteKeyW(k.get(), L""));
    }

    RegKey root_, other_;
    LSTATUS failure_ = ERROR_SUCCESS;
};

HRESULT registerServer(bool perUser) noexcept {
    return guarded([&] {
        const std::wstring dll = modulePath();
        // The library must load from the file before anything is written.
        ComPtr<ITypeLib> lib;
        check(LoadTypeLibEx(dll.c_str(), REGKIND_NONE, lib.put()));
        // The keys go into the machine's or the user's classes alone, as
        // removal takes them out. (The system's type library registration
        // works on the merged view of both, where it would write into a
        // per-user registration's keys.)
        const RegKey root =
            createKey(perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, L"Software\\Classes", KEY_ALL_ACCESS);
        writeTypeLibKeys(root.get(), dll);
        writeInterfaceKeys(root.get());
        writeClassKeys(root.get(), dll);
        return S_OK;
    });
}

HRESULT unregisterServer(bool perUser) noexcept {
    // The keys are removed from the machine's or the user's classes alone.
    // (The system's type library removal works on the merged view of both,
    // where a per-user registration hides the machine's, so it could take the
    // user's type library away with the machine's registration.)
    return guarded([&] {
        Removal removal(perUser);
        removal.run();
        return removal.result();
    });
}

}  // namespace
}  // namespace tarvik::com

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() { return tarvik::com::registerServer(false); }

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() { return tarvik::com::unregisterServer(false); }

// regsvr32 /n /i:user registers for the current user alone, without
// administrator rights; regsvr32 /u /n /i:user removes that registration.
// Without a command line, the machine-wide registration.
extern "C" HRESULT STDAPICALLTYPE DllInstall(BOOL install, LPCWSTR cmdLine) {
    bool perUser;
    if (!cmdLine || !*cmdLine)
        perUser = false;
    else if (_wcsicmp(cmdLine, L"user") == 0)
        perUser = true;
    else
        return E_INVALIDARG;
    return install ? tarvik::com::registerServer(perUser) : tarvik::com::unregisterServer(perUser);
}
