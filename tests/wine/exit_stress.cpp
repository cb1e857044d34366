// exit_stress.exe RUN: one run of the exit stress. It loads TarvikWS.dll,
// makes calls (answered ones against the simulator, refused ones, timed-out
// ones, on this thread and on others), sometimes lets the library unload in
// the middle and loads it again, and exits in one of several ways: from main,
// through ExitProcess with objects still held, with a thread still inside a
// call, or with objects that the host's runtime (exit_stress_host.dll)
// releases as the process shuts it down, after TarvikWS.dll. RUN picks the
// run's variant, so every variant comes round again.
// TARVIK_COM_DLL is the DLL's path, TARVIK_SIM_URL the simulator's WSDL; the
// DLL is registered (run.sh's exitstress scenario), so that COM loads it too.
//
// The run prints "exit-stress: run N done" last, then exits with status 0;
// a crash while the process ends shows in its exit status.
#include <winsock2.h>

#include "com/win.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "TarvikWS_h.h"
#include "com/comptr.hpp"

extern "C" void holdUntilProcessEnd(IUnknown* object);

using tarvik::com::ComBstr;
using tarvik::com::ComPtr;
using tarvik::com::Variant;

namespace {

std::wstring env(const wchar_t* name) {
    wchar_t buf[2048];
    DWORD n = GetEnvironmentVariableW(name, buf, 2048);
    return n && n < 2048 ? std::wstring(buf, n) : std::wstring();
}

[[noreturn]] void fail(const char* what) {
    std::printf("exit-stress: %s\n", what);
    std::fflush(stdout);
    ExitProcess(3);
}

// The DLL, as the program loads it itself: its entry points.
struct Library {
    HMODULE module = nullptr;
    HRESULT(STDAPICALLTYPE* getClassObject)(REFCLSID, REFIID, void**) = nullptr;
    HRESULT(STDAPICALLTYPE* canUnloadNow)() = nullptr;

    void load() {
        module = LoadLibraryW(env(L"TARVIK_COM_DLL").c_str());
        if (!module) fail("cannot load the DLL");
        getClassObject = reinterpret_cast<decltype(getClassObject)>(
            reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
        canUnloadNow = reinterpret_cast<decltype(canUnloadNow)>(
            reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
        if (!getClassObject || !canUnloadNow) fail("entry points missing");
    }
    // Unloads it the way COM would: only when it says it may.
    void unload() {
        if (canUnloadNow() != S_OK) fail("DllCanUnloadNow refuses with every object released");
        FreeLibrary(module);
        module = nullptr;
    }
};

// Objects come from the program's own load of the DLL or from COM's.
template <class T>
ComPtr<T> create(Library* lib, REFCLSID clsid, REFIID iid) {
    ComPtr<T> object;
    if (lib) {
        ComPtr<IClassFactory> factory;
        if (FAILED(lib->getClassObject(clsid, IID_IClassFactory, factory.putVoid())) ||
            FAILED(factory->CreateInstance(nullptr, iid, object.putVoid())))
            fail("no object from the class factory");
    } else if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, object.putVoid()))) {
        fail("no object from CoCreateInstance");
    }
    return object;
}

struct Text {
    BSTR b;
    explicit Text(const wchar_t* s) : b(SysAllocString(s)) {}
    explicit Text(const std::wstring& s) : b(SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
    ~Text() { SysFreeString(b); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
};

void setProperty(_TarvikWS* ws, const wchar_t* name, VARIANT value) {
    ComPtr<IDispatch> soap;
    if (FAILED(ws->get_soap(soap.put())) || !soap) fail("no soap object");
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"ConnectorProperty")};
    DISPID id = 0;
    if (FAILED(soap->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) fail("no ConnectorProperty");
    Variant key;
    V_VT(key.get()) = VT_BSTR;
    V_BSTR(key.get()) = SysAllocString(name);
    VARIANT args[] = {value, *key.get()};  // backwards
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS p{args, &put, 2, 1};
    if (FAILED(soap->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, nullptr)))
        fail("ConnectorProperty refused");
}
void setText(_TarvikWS* ws, const wchar_t* name, const std::wstring& text) {
    Variant v;
    V_VT(v.get()) = VT_BSTR;
    V_BSTR(v.get()) = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    setProperty(ws, name, *v.get());
}
void setNumber(_TarvikWS* ws, const wchar_t* name, LONG n) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_I4;
    V_I4(&v) = n;
    setProperty(ws, name, v);
}

// A loopback port that takes connections and never answers: the calls sent
// there time out. And one on which nothing listens: the calls are refused.
struct Ports {
    SOCKET silent = INVALID_SOCKET;
    int silentPort = 0, closedPort = 0;

    static int portOf(SOCKET s) {
        sockaddr_in a{};
        int len = sizeof(a);
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    void open() {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) fail("no sockets");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        silent = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(silent, 16) != 0)
            fail("no silent port");
        silentPort = portOf(silent);
        // Bound and never listening, for the life of the run: nothing else
        // is given the port meanwhile.
        static SOCKET closed = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) fail("no closed port");
        closedPort = portOf(closed);
    }
};

Ports g_ports;

std::wstring url(int port) { return L"http://127.0.0.1:" + std::to_wstring(port) + L"/rpcrouter"; }

// Base64 both ways on the calling thread (its own tables).
void codec(Library* lib) {
    auto u = create<_Util>(lib, CLSID_Util, IID__Util);
    Variant plain, encoded, decoded;
    V_VT(plain.get()) = VT_BSTR;
    V_BSTR(plain.get()) = SysAllocString(L"Ña<ndú> & \"€\" 'x' 0123456789");
    if (FAILED(u->Encode64(plain.get(), encoded.get())) || FAILED(u->Base64Decode(encoded.get(), decoded.get())))
        fail("codec failed");
    DATE d = 0;
    Text s(L"20270102101500");
    if (FAILED(u->StrToDate(&s.b, &d))) fail("StrToDate failed");
}

// A logged-in TarvikWS against the simulator: one retry, no pause.
ComPtr<_TarvikWS> session(Library* lib, bool login) {
    auto ws = create<_TarvikWS>(lib, CLSID_TarvikWS, IID__TarvikWS);
    Text wsdl(env(L"TARVIK_SIM_URL")), port(L"rpcrouter");
    if (FAILED(ws->Init(&wsdl.b, &port.b))) fail("Init failed");
    short once = 1, noPause = 0;
    ws->SetReintentos(&once);
    ws->SetSleepReintentos(&noPause);
    if (login) {
        Text user(L"ana"), pass(L"ana-sim-1"), company(L"A12345674");
        VARIANT_BOOL ok = VARIANT_FALSE;
        if (FAILED(ws->Authenticate(&user.b, &pass.b, &company.b, &ok)) || ok != VARIANT_TRUE) fail("no login");
    }
    return ws;
}

// Answered, refused and timed-out calls on one object.
void calls(Library* lib, int timeoutMs) {
    auto ws = session(lib, true);
    DATE since = 0;
    short count = 0;
    if (FAILED(ws->GetPendingMessages(&since, &count))) fail("GetPendingMessages failed");
    Text call(L"ESVLC26001");
    ComBstr reply;
    if (FAILED(ws->GetEscala(&call.b, reply.put()))) fail("GetEscala failed");
    setText(ws.get(), L"EndPointURL", url(g_ports.closedPort));
    if (SUCCEEDED(ws->GetEscala(&call.b, reply.put()))) fail("a refused call succeeded");
    setText(ws.get(), L"EndPointURL", url(g_ports.silentPort));
    setNumber(ws.get(), L"Timeout", timeoutMs);
    if (SUCCEEDED(ws->GetEscala(&call.b, reply.put()))) fail("a timed-out call succeeded");
}

// A thread in an apartment of its own that makes calls and ends.
void onAnotherThread(Library* lib) {
    std::thread t([lib] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        codec(lib);
        calls(lib, 100);
        CoUninitialize();
    });
    t.join();
}

// What a process does after the library went: an exception that vectored
// handlers see (a debug message), a thread that starts and ends, a wait.
// Nothing of the library may still be called.
void afterUnload() {
    OutputDebugStringA("exit-stress: the library is unloaded");
    std::thread([] { OutputDebugStringA("exit-stress: a thread after the unload"); }).join();
    Sleep(5);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || env(L"TARVIK_COM_DLL").empty() || env(L"TARVIK_SIM_URL").empty())
        fail("usage: exit_stress.exe RUN, with TARVIK_COM_DLL and TARVIK_SIM_URL set");
    const int run = std::atoi(argv[1]);
    // The variant's parts, each cycling at its own period.
    const bool viaCom = run % 2 == 1;              // COM loads the DLL, or the program does
    const int unloads = (run / 2) % 3;             // unloaded and loaded again 0, 1 or 2 times
    const int exitKind = (run / 6) % 6;            // how the process ends
    const bool otherThread = (run / 36) % 2 == 0;  // calls on a second thread too

    g_ports.open();
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) fail("no apartment");
    Library own;
    Library* lib = viaCom ? nullptr : &own;
    if (lib) lib->load();

    for (int round = 0; round <= unloads; ++round) {
        codec(lib);
        calls(lib, 150);
        if (otherThread) onAnotherThread(lib);
        if (round < unloads) {
            // Everything released: the library goes, and comes back for the
            // next round.
            if (lib) lib->unload();
            else CoFreeUnusedLibrariesEx(0, 0);
            if (GetModuleHandleW(L"TarvikWS.dll")) fail("the DLL stayed loaded with every object released");
            afterUnload();
            if (lib) lib->load();
        }
    }

    std::printf("exit-stress: run %d (%s, %d unloads, exit %d%s) done\n", run, viaCom ? "COM" : "LoadLibrary",
                unloads, exitKind, otherThread ? ", another thread" : "");
    std::fflush(stdout);
    switch (exitKind) {
        case 0:  // an orderly end: everything released, the apartment closed
            CoUninitialize();
            return 0;
        case 1: {  // objects still held as the process ends
            static ComPtr<_TarvikWS> kept;
            static ComPtr<_Util> util;
            kept = session(lib, true);
            util = create<_Util>(lib, CLSID_Util, IID__Util);
            return 0;
        }
        case 2: {  // ExitProcess with objects held and the apartment open
            auto ws = session(lib, true);
            auto u = create<_Util>(lib, CLSID_Util, IID__Util);
            ExitProcess(0);
        }
        case 3: {  // a thread still inside a call that is waiting for its reply
            HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            std::thread([lib, started] {
                CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
                auto ws = session(lib, true);
                setText(ws.get(), L"EndPointURL", url(g_ports.silentPort));
                setNumber(ws.get(), L"Timeout", 30000);
                SetEvent(started);
                Text call(L"ESVLC26001");
                ComBstr reply;
                ws->GetEscala(&call.b, reply.put());
            }).detach();
            WaitForSingleObject(started, 10000);
            Sleep(50);
            return 0;
        }
        case 4: {  // objects released by the host's runtime as the process ends
            auto ws = session(lib, true);
            holdUntilProcessEnd(ws.get());
            holdUntilProcessEnd(create<_Util>(lib, CLSID_Util, IID__Util).get());
            return 0;
        }
        default:  // the apartment closed with objects still held
        {
            auto* ws = session(lib, false).detach();
            (void)ws;
            CoUninitialize();
            return 0;
        }
    }
}
