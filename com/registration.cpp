// Self-registration: the type library, both classes with their ProgIDs and the
// two dual interfaces, per machine (DllRegisterServer) or per user
// (DllInstall with "user", as regsvr32 /n /i:user calls it).
#include <cwchar>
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

// Creates (or opens) parent\path for access; view: the registry view of the
// path (0 for this build's own).
RegKey createKey(HKEY parent, const std::wstring& path, REGSAM access, REGSAM view = 0) {
    RegKey k;
    LSTATUS rc = RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access | view, nullptr,
                                 k.put(), nullptr);
    if (rc != ERROR_SUCCESS) throw ComError(HRESULT_FROM_WIN32(rc));
    return k;
}

// parent\path opened for reading; none when it cannot be opened.
RegKey openKey(HKEY parent, const std::wstring& path, REGSAM view = 0) {
    RegKey k;
    if (RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ | view, k.put()) != ERROR_SUCCESS) return RegKey();
    return k;
}

void setValue(HKEY key, const wchar_t* name, const std::wstring& value) {
    LSTATUS rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) throw ComError(HRESULT_FROM_WIN32(rc));
}

// Software\Classes of the machine or of the user, in this build's registry
// view or (with kOtherView) in the other build's.
struct ClassesRoot {
    RegKey key;
    REGSAM view = 0;
};

ClassesRoot openClasses(bool perUser, REGSAM view = 0) {
    return {createKey(perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, L"Software\\Classes", KEY_ALL_ACCESS, view),
            view};
}

// Writes value as the default value of root\path (and of each key on the way).
void setKey(HKEY root, const std::wstring& path, const std::wstring& value, const wchar_t* name = nullptr,
            REGSAM view = 0) {
    setValue(createKey(root, path, KEY_WRITE, view).get(), name, value);
}

void deleteTree(HKEY root, const std::wstring& path) {
    LSTATUS rc = RegDeleteTreeW(root, path.c_str());
    if (rc == ERROR_SUCCESS) rc = RegDeleteKeyW(root, path.c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) throw ComError(HRESULT_FROM_WIN32(rc));
}

// Removes path when nothing is left under it.
void deleteIfEmpty(HKEY root, const std::wstring& path) {
    LSTATUS rc;
    DWORD subkeys = 0, values = 0;
    {
        const RegKey k = openKey(root, path);
        if (!k) return;
        rc = RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                              nullptr, nullptr, nullptr);
    }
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

void writeInterfaceKeys(const ClassesRoot& root) {
    const std::wstring libid = guidText(LIBID_TarvikWebServices);
    const REGSAM view = root.view;
    for (const auto& itf : kInterfaces) {
        const std::wstring base = L"Interface\\" + guidText(*itf.iid);
        setKey(root.key.get(), base, itf.name, nullptr, view);
        setKey(root.key.get(), base + L"\\ProxyStubClsid", kAutomationMarshaller, nullptr, view);
        setKey(root.key.get(), base + L"\\ProxyStubClsid32", kAutomationMarshaller, nullptr, view);
        const RegKey typeLib = createKey(root.key.get(), base + L"\\TypeLib", KEY_WRITE, view);
        setValue(typeLib.get(), nullptr, libid);
        setValue(typeLib.get(), L"Version", kLibraryVersion);
    }
}

void writeProgIdKeys(const ClassesRoot& root, const ClassEntry& c) {
    setKey(root.key.get(), c.progId, c.progId, nullptr, root.view);
    setKey(root.key.get(), std::wstring(c.progId) + L"\\CLSID", guidText(*c.clsid), nullptr, root.view);
}

void writeClassKeys(const ClassesRoot& rootKey, const std::wstring& dll) {
    const HKEY root = rootKey.key.get();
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
        writeProgIdKeys(rootKey, c);
    }
}

bool keyExists(HKEY root, const std::wstring& path) { return static_cast<bool>(openKey(root, path)); }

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
    return static_cast<bool>(openKey(perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE,
                                     L"Software\\Classes\\" + path, kOtherView));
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
            writeProgIdKeys(openClasses(perUser, kOtherView), c);
    }
    if (!otherRegistered) return;
    for (const auto& itf : kInterfaces) {
        if (!otherViewHas(perUser, L"Interface\\" + guidText(*itf.iid) + L"\\TypeLib")) {
            writeInterfaceKeys(openClasses(perUser, kOtherView));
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
        const ClassesRoot root = openClasses(perUser);
        writeTypeLibKeys(root.key.get(), dll);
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
        const ClassesRoot root = openClasses(perUser);
        removeKeys(root.key.get(), perUser);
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
