// A shared library opened at run time and its functions looked up into a
// table of typed pointers, for the libraries a program loads only when a
// command needs them (libcurl, SQLite). Linux only: the Windows builds link
// what they use.
#pragma once

#include <dlfcn.h>

#include <string>

namespace tarvik {

// file opened with RTLD_NOW | RTLD_LOCAL, so that its symbols serve the
// caller's table only and never another library's look-ups. Null, with why
// set to "<label> <file> cannot be loaded: <the loader's reason>", when it
// cannot be.
inline void* openLibrary(const std::string& label, const char* file, std::string& why) {
    dlerror();
    void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* error = dlerror();
        why = label + " " + file + " cannot be loaded" + (error ? std::string(": ") + error : std::string());
    }
    return handle;
}

// Sets slot to handle's function name; false, slot untouched, when the
// library has none.
template <class F>
bool resolveFunction(void* handle, const char* name, F& slot) {
    dlerror();
    void* symbol = dlsym(handle, name);
    if (dlerror() || !symbol) return false;
    slot = reinterpret_cast<F>(symbol);
    return true;
}

}  // namespace tarvik
