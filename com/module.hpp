// Module state of the COM server: its instance handle, the counts that decide
// whether it may unload, and the type information of its own type library.
#pragma once

#include "com/win.hpp"

#include <string>

#include "com/comptr.hpp"

namespace tarvik::com {

HINSTANCE moduleInstance() noexcept;
// Hands the system's ANSI code page to the codec, once per process, before the
// first object is made (the entry point itself does no such work).
void useSystemCodePage() noexcept;
// The full path of TarvikWS.dll.
std::wstring modulePath();

// Live objects (of every class, the SOAP client objects included) and class
// factory locks; DllCanUnloadNow answers S_OK only when both are zero.
void addObject() noexcept;
void releaseObject() noexcept;
void lockModule(bool lock) noexcept;
bool moduleIdle() noexcept;

// Whether the process is ending: the library was shut down with the process
// (its detach with the process terminating, not an unload). A host's runtime
// may release the objects it still holds after that, as it shuts itself down
// (VB6 and Office do); such an object is left to the system then, not
// destroyed: its clean-up would call into WinHTTP, the automation runtime and
// the caller's own objects (a script's SOAP client), all of which may have
// been shut down already, and into this library's own shut-down state.
bool processEnding() noexcept;

// The type information of an entry of the embedded type library.
ComPtr<ITypeInfo> typeInfoOf(REFGUID guid);

// Counts an object from its construction to its destruction.
struct ObjectCount {
    ObjectCount() noexcept { addObject(); }
    ObjectCount(const ObjectCount&) noexcept { addObject(); }
    ObjectCount& operator=(const ObjectCount&) noexcept = default;
    ~ObjectCount() { releaseObject(); }
};

}  // namespace tarvik::com
