/*
 * Loads libcurl at run time and hands out a table of its functions. loadCurlLibrary opens the
 * named library, looks up the functions and checks the version; curlLibrary does this once for the
 * process, initialises libcurl and keeps the outcome. The two release functions at the end go
 * through the same table, so callers need not hold it to free a handle or a list.
 */
#include "soap/curl_library.hpp"

#include <cstdio>

#include "util/shared_library.hpp"

namespace tarvik::soap {

namespace {

template <class F>
bool resolve(void* handle, const char* name, F& slot, std::string& why) {
    if (resolveFunction(handle, name, slot)) return true;
    why = std::string("it has no function ") + name;
    return false;
}

// Takes the packed number libcurl reports, one byte for each part: 0x075800 gives 7.88.0.
std::string versionText(unsigned v) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u", (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
    return text;
}

struct Loaded {
    CurlLibrary library;
    std::string why;
    bool usable = false;
};

}  // namespace

bool loadCurlLibrary(const char* libraryName, CurlLibrary& out, std::string& why) {
    const std::string name = libraryName;
    // Never unloaded once usable: libcurl and its TLS library keep
    // process-wide state.
    void* handle = openLibrary("the HTTP library", libraryName, why);
    if (!handle) return false;
    CurlLibrary lib;
    std::string missing;
    // The chain stops at the first function not found, so missing names that one.
    const bool all = resolve(handle, "curl_global_init", lib.global_init, missing) &&
                     resolve(handle, "curl_version_info", lib.version_info, missing) &&
                     resolve(handle, "curl_easy_init", lib.easy_init, missing) &&
                     resolve(handle, "curl_easy_cleanup", lib.easy_cleanup, missing) &&
                     resolve(handle, "curl_easy_setopt", lib.easy_setopt, missing) &&
                     resolve(handle, "curl_easy_getinfo", lib.easy_getinfo, missing) &&
                     resolve(handle, "curl_easy_perform", lib.easy_perform, missing) &&
                     resolve(handle, "curl_easy_strerror", lib.easy_strerror, missing) &&
                     resolve(handle, "curl_slist_append", lib.slist_append, missing) &&
                     resolve(handle, "curl_slist_free_all", lib.slist_free_all, missing);
    if (!all) {
        why = "the HTTP library " + name + " cannot be used: " + missing;
        dlclose(handle);
        return false;
    }
    const curl_version_info_data* info = lib.version_info(CURLVERSION_NOW);
    const unsigned version = info ? info->version_num : 0;
    // Packed versions compare as plain numbers, since the major part is in the highest byte. A
    // null info counts as version 0 and is refused.
    if (version < kCurlOldestVersion) {
        why = "the HTTP library " + name + " is version " + (info ? versionText(version) : std::string("unknown")) +
              "; " + versionText(kCurlOldestVersion) + " or later is needed";
        dlclose(handle);
        return false;
    }
    // out is written only here, so a failure leaves the caller's table as it was.
    out = lib;
    return true;
}

const CurlLibrary* curlLibrary(std::string& why) {
    // Built once, by the first thread to ask; the others wait for it.
    static const Loaded loaded = [] {
        Loaded l;
        if (!loadCurlLibrary(kCurlLibraryName, l.library, l.why)) return l;
        if (const CURLcode rc = l.library.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
            l.why = std::string("the HTTP library ") + kCurlLibraryName + " could not be initialised: " +
                    l.library.easy_strerror(rc);
            return l;
        }
        l.usable = true;
        return l;
    }();
    // A failure is kept as well: later calls give the same reason and do not try to load again.
    if (!loaded.usable) {
        why = loaded.why;
        return nullptr;
    }
    return &loaded.library;
}

void curlEasyCleanup(CURL* easy) {
    std::string why;
    // Does nothing when the library is not usable; no handle can have come from it then.
    if (const CurlLibrary* lib = curlLibrary(why)) lib->easy_cleanup(easy);
}

void curlSlistFreeAll(curl_slist* list) {
    std::string why;
    if (const CurlLibrary* lib = curlLibrary(why)) lib->slist_free_all(list);
}

}  // namespace tarvik::soap
