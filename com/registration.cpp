// Self-registration: the type library, both classes with their ProgIDs and the
// two dual interfaces, per machine (DllRegisterServer) or per user
// (DllInstall with "user", as regsvr32 /n /i:user calls it).
#include <cwchar>
#include <string>
#include <vector>

#include "com/boundary.hpp"
#include "com/guids.hpp"
#include "com/module.hpp"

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

class Key {
public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (h_) RegCloseKey(h_);
    }
    // view: the registry view of the path (0 for this build's own).
    static Key create(HKEY parent, const std::wstring& path, REGSAM view = 0) {
        Key k;
        LSTATUS rc = RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE | view,
                                     nullptr, &k.h_, nullptr);
        if (rc != ERROR_SUCCESS) throw ComError(HRESULT_FROM_WIN32(rc));
        return k;
    }
    Key(Key&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
    void set(const wchar_t* name, const std::wstring& value) {
        LSTATUS rc = RegSetValueExW(h_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                    static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        if (rc != ERROR_SUCCESS) throw ComError(HRESULT_FROM_WIN32(rc));
    }
    HKEY get() const { return h_; }

private:
    HKEY h_ = nullptr;
};

// Software\Classes of the machine or of the user, in this build's registry
// view or (with kOtherView) in the other build's.
class RootKey {
public:
    explicit RootKey(bool perUser, REGSAM view = 0) : view_(view) {
        LSTATUS rc = RegCreateKeyExW(perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, L"Software\\Classes", 0,
                                     nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | view, nullptr, &h_, nullptr);
        if (rc != ERROR_SUCCESS) throw ComError(HRESULT_FROM_WIN32(rc));
    }
    RootKey(const RootKey&) = delete;
    RootKey& operator=(const RootKey&) = delete;
    ~RootKey() { RegCloseKey(h_); }
    HKEY get() const { return h_; }
    REGSAM view() const { return view_; }

private:
    HKEY h_ = nullptr;
    REGSAM view_ = 0;
};

// Writes value as the default value of root\path (and of each key on the way).
void setKey(HKEY root, const std::wstring& path, const std::wstring& value, const wchar_t* name = nullptr,
            REGSAM view = 0) {
    Key::create(root, path, view).set(name, value);
}

void deleteTree(HKEY root, const std::wstring& path) {
    LSTATUS rc = RegDeleteTreeW(root, path.c_str());
    if (rc == ERROR_SUCCESS) rc = RegDeleteKeyW(root, path.c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) throw ComError(HRESULT_FROM_WIN32(rc));
}

// Removes path when nothing is left under it.
void deleteIfEmpty(HKEY root, const std::wstring& path) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return;
    DWORD subkeys = 0, values = 0;
    LSTATUS rc = RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                                  nullptr, nullptr, nullptr);
    RegCloseKey(k);
    if (rc == ERROR_SUCCESS && subkeys == 0 && values == 0) RegDeleteKeyW(root, path.c_str());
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

void writeInterfaceKeys(const RootKey& root) {
    const std::wstring libid = guidText(LIBID_TarvikWebServices);
    const REGSAM view = root.view();
    for (const auto& itf : kInterfaces) {
        const std::wstring base = L"Interface\\" + guidText(*itf.iid);
        setKey(root.get(), base, itf.name, nullptr, view);
        setKey(root.get(), base + L"\\ProxyStubClsid", kAutomationMarshaller, nullptr, view);
        setKey(root.get(), base + L"\\ProxyStubClsid32", kAutomationMarshaller, nullptr, view);
        Key typeLib = Key::create(root.get(), base + L"\\TypeLib", view);
        typeLib.set(nullptr, libid);
        typeLib.set(L"Version", kLibraryVersion);
    }
}

void writeProgIdKeys(const RootKey& root, const ClassEntry& c) {
    setKey(root.get(), c.progId, c.progId, nullptr, root.view());
    setKey(root.get(), std::wstring(c.progId) + L"\\CLSID", guidText(*c.clsid), nullptr, root.view());
}

void writeClassKeys(const RootKey& rootKey, const std::wstring& dll) {
    const HKEY root = rootKey.get();
    const std::wstring libid = guidText(LIBID_TarvikWebServices);
    for (const auto& c : kClasses) {
        const std::wstring clsid = guidText(*c.clsid);
        const std::wstring base = L"CLSID\\" + clsid;
        setKey(root, base, c.progId);
        Key server = Key::create(root, base + L"\\InprocServer32");
        server.set(nullptr, dll);
        server.set(L"ThreadingModel", L"Apartment");
        setKey(root, base + L"\\ProgID", c.progId);
        setKey(root, base + L"\\VersionIndependentProgID", c.progId);
        setKey(root, base + L"\\TypeLib", libid);
        setKey(root, base + L"\\Version", kLibraryVersion);
        setKey(root, base + L"\\Programmable", L"");
        writeProgIdKeys(rootKey, c);
    }
}

bool keyExists(HKEY root, const std::wstring& path) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

// The registry keeps one TypeLib key for the 32-bit and the 64-bit view, so
// the version key may also hold the other build's file entry: only this
// build's entry goes, and the version key with it when no other is left.
void removeTypeLibKeys(HKEY root) {
    const std::wstring lib = L"TypeLib\\" + guidText(LIBID_TarvikWebServices);
    const std::wstring version = lib + L"\\" + kLibraryVersion;
    deleteTree(root, version + L"\\0\\" + kPlatform);
    deleteIfEmpty(root, version + L"\\0");
    if (!keyExists(root, version + L"\\0")) deleteTree(root, version);
    deleteIfEmpty(root, lib);
}

// Whether the other build's registry view (32-bit for the 64-bit build and
// the other way round) has Software\Classes\path.
bool otherViewHas(bool perUser, const std::wstring& path) {
    const std::wstring full = L"Software\\Classes\\" + path;
    HKEY k = nullptr;
    if (RegOpenKeyExW(perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, full.c_str(), 0, KEY_READ | kOtherView,
                      &k) != ERROR_SUCCESS)
        return false;
    RegCloseKey(k);
    return true;
}

// Class keys are kept apart per view, but ProgIDs (and, on some systems,
// interface keys) are one key for both views, and removing a type library may
// clear the interface keys of both. When the other build still registers a
// class after this build's keys are gone, what it needs of these is written
// back into its view, with the content that both builds give it.
void removeKeys(HKEY root, bool perUser) {
    for (const auto& c : kClasses) {
        deleteTree(root, L"CLSID\\" + guidText(*c.clsid));
        deleteTree(root, c.progId);
    }
    for (const auto& itf : kInterfaces) deleteTree(root, L"Interface\\" + guidText(*itf.iid));
    removeTypeLibKeys(root);

    bool otherRegistered = false;
    for (const auto& c : kClasses) {
        if (!otherViewHas(perUser, L"CLSID\\" + guidText(*c.clsid) + L"\\InprocServer32")) continue;
        otherRegistered = true;
        if (!otherViewHas(perUser, std::wstring(c.progId) + L"\\CLSID"))
            writeProgIdKeys(RootKey(perUser, kOtherView), c);
    }
    if (!otherRegistered) return;
    for (const auto& itf : kInterfaces) {
        if (!otherViewHas(perUser, L"Interface\\" + guidText(*itf.iid) + L"\\TypeLib")) {
            writeInterfaceKeys(RootKey(perUser, kOtherView));
            return;
        }
    }
}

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
        RootKey root(perUser);
        writeTypeLibKeys(root.get(), dll);
        writeInterfaceKeys(root);
        writeClassKeys(root, dll);
        return S_OK;
    });
}

HRESULT unregisterServer(bool perUser) noexcept {
    // The keys are removed from the machine's or the user's classes alone.
    // (The system's type library removal works on the merged view of both,
    // where a per-user registration hides the machine's, so it could take the
    // user's type library away with the machine's registration.)
    return guarded([&] {
        RootKey root(perUser);
        removeKeys(root.get(), perUser);
        return S_OK;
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
