// The run-time loading of libcurl: what is said when the library cannot be
// used, and the one shared table every transport gets.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "soap/curl_library.hpp"

using tarvik::soap::CurlLibrary;
using tarvik::soap::curlLibrary;
using tarvik::soap::kCurlOldestVersion;
using tarvik::soap::loadCurlLibrary;

TEST(CurlLibrary, ALibraryThatIsNotThereIsNamedInTheReason) {
    CurlLibrary lib;
    std::string why;
    EXPECT_FALSE(loadCurlLibrary("libtarvik-no-such-http-library.so.4", lib, why));
    EXPECT_NE(why.find("libtarvik-no-such-http-library.so.4 cannot be loaded"), std::string::npos) << why;
    EXPECT_EQ(lib.easy_perform, nullptr);
}

TEST(CurlLibrary, ALibraryWithoutTheFunctionsIsRefusedNamingTheFirstMissing) {
    // zlib is on every system that has libcurl (libcurl needs it).
    CurlLibrary lib;
    std::string why;
    EXPECT_FALSE(loadCurlLibrary("libz.so.1", lib, why));
    EXPECT_NE(why.find("libz.so.1 cannot be used: it has no function curl_global_init"), std::string::npos) << why;
    EXPECT_EQ(lib.global_init, nullptr);
}

TEST(CurlLibrary, TheSystemLibraryLoadsWithEveryFunctionAndARecentEnoughVersion) {
    CurlLibrary lib;
    std::string why;
    ASSERT_TRUE(loadCurlLibrary(tarvik::soap::kCurlLibraryName, lib, why)) << why;
    for (const void* f : {reinterpret_cast<const void*>(lib.global_init), reinterpret_cast<const void*>(lib.version_info),
                          reinterpret_cast<const void*>(lib.easy_init), reinterpret_cast<const void*>(lib.easy_cleanup),
                          reinterpret_cast<const void*>(lib.easy_setopt),
                          reinterpret_cast<const void*>(lib.easy_getinfo), reinterpret_cast<const void*>(lib.easy_perform),
                          reinterpret_cast<const void*>(lib.easy_strerror), reinterpret_cast<const void*>(lib.slist_append),
                          reinterpret_cast<const void*>(lib.slist_free_all)})
        EXPECT_NE(f, nullptr);
    EXPECT_GE(lib.version_info(CURLVERSION_NOW)->version_num, kCurlOldestVersion);
    EXPECT_STREQ(lib.easy_strerror(CURLE_OK), "No error");
}

TEST(CurlLibrary, ThreadsAskingAtOnceGetTheOneInitialisedTable) {
    std::vector<const CurlLibrary*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] {
            std::string why;
            seen[i] = curlLibrary(why);
        });
    for (std::thread& t : threads) t.join();
    ASSERT_NE(seen[0], nullptr);
    for (const CurlLibrary* p : seen) EXPECT_EQ(p, seen[0]);
    // Initialised: an easy handle can be made and used.
    CURL* easy = seen[0]->easy_init();
    ASSERT_NE(easy, nullptr);
    EXPECT_EQ(seen[0]->easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:9/"), CURLE_OK);
    seen[0]->easy_cleanup(easy);
}
