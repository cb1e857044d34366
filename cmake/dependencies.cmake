# Third-party libraries. Natively they come from Debian's -dev packages; the
# MinGW builds compile pugixml from Debian's source package (unpacked by
# scripts/ensure-deps.sh into build/deps) and GoogleTest from Debian's sources.
if(WIN32)
  set(TARVIK_PUGIXML_SOURCE "${PROJECT_SOURCE_DIR}/build/deps/pugixml/src" CACHE PATH
      "pugixml sources (pugixml.cpp, pugixml.hpp)")
  if(NOT EXISTS "${TARVIK_PUGIXML_SOURCE}/pugixml.cpp")
    message(FATAL_ERROR "pugixml sources not found in ${TARVIK_PUGIXML_SOURCE}: run scripts/ensure-deps.sh")
  endif()
  add_library(pugixml STATIC "${TARVIK_PUGIXML_SOURCE}/pugixml.cpp")
  target_include_directories(pugixml SYSTEM PUBLIC "${TARVIK_PUGIXML_SOURCE}")
  target_compile_definitions(pugixml PUBLIC PUGIXML_NO_EXCEPTIONS)
  target_compile_options(pugixml PRIVATE -w)
  add_library(pugixml::pugixml ALIAS pugixml)

  # SQLite for the journal of tarvikws sync, from the single-file source that
  # scripts/ensure-deps.sh makes from Debian's source package. A tree without
  # it builds tarvikws.exe without sync (which then says so).
  set(TARVIK_SQLITE_SOURCE "${PROJECT_SOURCE_DIR}/build/deps/sqlite3" CACHE PATH
      "SQLite's single-file source (sqlite3.c, sqlite3.h)")
  if(EXISTS "${TARVIK_SQLITE_SOURCE}/sqlite3.c")
    add_library(tarvik_sqlite3 STATIC "${TARVIK_SQLITE_SOURCE}/sqlite3.c")
    target_include_directories(tarvik_sqlite3 SYSTEM PUBLIC "${TARVIK_SQLITE_SOURCE}")
    target_compile_definitions(tarvik_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION SQLITE_DQS=0
                               SQLITE_DEFAULT_FOREIGN_KEYS=1 SQLITE_WIN32_MALLOC)
    target_compile_options(tarvik_sqlite3 PRIVATE -w)
  else()
    message(WARNING "SQLite's source is not in ${TARVIK_SQLITE_SOURCE} (run scripts/ensure-deps.sh): "
                    "tarvikws.exe is built without sync")
  endif()

  # Static runtime: the DLL and programs need nothing but Windows' own DLLs.
  add_link_options(-static -static-libgcc -static-libstdc++)

  if(TARVIK_TESTS)
    set(TARVIK_GTEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest sources")
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    add_subdirectory("${TARVIK_GTEST_SOURCE}" "${PROJECT_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
    if(NOT TARGET GTest::gtest)
      add_library(GTest::gtest ALIAS gtest)
      add_library(GTest::gtest_main ALIAS gtest_main)
    endif()
  endif()
else()
  find_package(pugixml REQUIRED)
  if(NOT TARGET pugixml::pugixml)
    add_library(pugixml::pugixml ALIAS pugixml)
  endif()
  find_package(CURL REQUIRED)
  find_package(ZLIB REQUIRED)
  find_package(Threads REQUIRED)
  find_package(OpenSSL REQUIRED)
  # Debian's cpp-httplib is built as a library, with OpenSSL, zlib and brotli.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(httplib INTERFACE)
  target_link_libraries(httplib INTERFACE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  if(TARVIK_TESTS)
    find_package(GTest REQUIRED)
  endif()
  if(TARVIK_BENCH AND NOT TARVIK_SANITIZE)
    find_package(benchmark REQUIRED)
  endif()
endif()
