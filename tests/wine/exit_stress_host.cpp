// exit_stress_host.dll: stands for a host's runtime library (a VB6 or Office
// runtime) that releases the objects it still holds as it is itself shut
// down, when the process ends. Loaded with the program, before TarvikWS.dll,
// so the process ends it after TarvikWS.dll has been shut down, and after the
// libraries TarvikWS.dll uses (WinHTTP among them).
//
// An object released that late must be left to the system: tearing it down
// would call into those libraries after their shut-down. It checks that it
// was (the library still counts it), and says so on standard output after the
// run's last line otherwise.
#include <windows.h>
#include <unknwn.h>

namespace {
IUnknown* g_held[8];
int g_count = 0;
}  // namespace

extern "C" __declspec(dllexport) void holdUntilProcessEnd(IUnknown* object) {
    if (g_count < 8 && object) {
        object->AddRef();
        g_held[g_count++] = object;
    }
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_DETACH && g_count > 0) {
        while (g_count > 0) g_held[--g_count]->Release();
        HMODULE server = GetModuleHandleW(L"TarvikWS.dll");
        using CanUnloadNow = HRESULT(STDAPICALLTYPE*)();
        auto canUnloadNow = server ? reinterpret_cast<CanUnloadNow>(
                                         reinterpret_cast<void*>(GetProcAddress(server, "DllCanUnloadNow")))
                                   : nullptr;
        if (canUnloadNow && canUnloadNow() == S_OK) {
            static const char text[] = "exit-stress: objects were torn down after the process shut TarvikWS.dll down\n";
            DWORD written = 0;
            WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, sizeof(text) - 1, &written, nullptr);
        }
    }
    return TRUE;
}
