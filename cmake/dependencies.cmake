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
  # The SOAP client reads a large description by walking every element and
  # attribute, each step a call into the shared library that cannot inline.
  # With Debian's sources of the same pugixml at hand, tarvik_soap compiles
  # it in header-only form instead (soap/CMakeLists.txt), so those accessors
  # inline; everything else, and what the installed package asks of its
  # users, stays the shared library of the same version.
  set(TARVIK_PUGIXML_SOURCE "${PROJECT_SOURCE_DIR}/build/deps/pugixml/src" CACHE PATH
      "pugixml sources (pugixml.cpp, pugixml.hpp), for tarvik_soap's header-only pugixml")
  option(TARVIK_PUGIXML_INLINE "tarvik_soap compiles pugixml header-only from TARVIK_PUGIXML_SOURCE" ON)
  set(TARVIK_PUGIXML_INLINE_DIR "")
  if(TARVIK_PUGIXML_INLINE AND EXISTS "${TARVIK_PUGIXML_SOURCE}/pugixml.cpp")
    file(STRINGS "${TARVIK_PUGIXML_SOURCE}/pugixml.hpp" _pugi_version REGEX "define PUGIXML_VERSION [0-9]+")
    string(REGEX MATCH "[0-9]+" _pugi_version "${_pugi_version}")
    math(EXPR _pugi_major "${_pugi_version} / 1000")
    math(EXPR _pugi_minor "${_pugi_version} % 1000 / 10")
    if("${_pugi_major}.${_pugi_minor}" VERSION_EQUAL "${pugixml_VERSION}")
      set(TARVIK_PUGIXML_INLINE_DIR "${TARVIK_PUGIXML_SOURCE}")
    else()
      message(STATUS "pugixml sources ${_pugi_major}.${_pugi_minor} differ from the library ${pugixml_VERSION}: "
                     "tarvik_soap uses the shared library")
    endif()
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
