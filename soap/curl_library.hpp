// libcurl, loaded at run time on the first request rather than by the dynamic
// loader at start-up: libcurl and the thirty-odd libraries it needs (TLS,
// HTTP/2, IDN, Kerberos, LDAP) cost a program several milliseconds to map and
// relocate, which a command that never reaches the network (tarvikws encode,
// --version) should not pay. The headers give the types and constants; every
// function goes through the table below, filled once.
#pragma once

#include <curl/curl.h>

#include <string>

namespace tarvik::soap {

// The functions of libcurl the transport calls, with the headers' own types.
struct CurlLibrary {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_version_info) version_info = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// The runtime library the transport loads.
inline constexpr const char* kCurlLibraryName = "libcurl.so.4";
// The oldest libcurl that has every option the transport sets (the protocol
// list as text, 7.85.0): an older one would ignore some of them silently.
inline constexpr unsigned kCurlOldestVersion = 0x075500;

// Loads libraryName, resolves every function and checks the version, without
// initialising it. Returns false, with why saying what failed (the library,
// the function, the version found), when it cannot be used; the library is
// then unloaded again.
bool loadCurlLibrary(const char* libraryName, CurlLibrary& out, std::string& why);

// The transport's libcurl: loaded and globally initialised the first time any
// thread asks, and kept for the life of the process. Null when it cannot be
// used, with why saying so (the same every time).
const CurlLibrary* curlLibrary(std::string& why);

// Release functions for tarvik::UniqueHandle; only called on handles the
// loaded library made.
void curlEasyCleanup(CURL* easy);
void curlSlistFreeAll(curl_slist* list);

}  // namespace tarvik::soap
