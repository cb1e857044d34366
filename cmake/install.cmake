# cmake --install: the C++ API with its headers, the libraries it is built on,
# the programs, the man page, a CMake package (find_package(TarvikWS):
# TarvikWS::TarvikWS) and a pkg-config file (tarvikws).
include(CMakePackageConfigHelpers)

set(TARVIK_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/TarvikWS" CACHE STRING
    "Where the CMake package goes, below the install prefix")

# The engine's libraries come along because the API's static library needs
# them to link; their headers stay in the source tree (they change with the
# engine, and their folder names would clash with a consumer's own).
set_target_properties(tarvik_util PROPERTIES EXPORT_NAME util)
set_target_properties(tarvik_client PROPERTIES EXPORT_NAME client)
set_target_properties(tarvik_soap PROPERTIES EXPORT_NAME soap)
install(TARGETS tarvik_api tarvik_util tarvik_client tarvik_soap EXPORT TarvikWSTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)

# The public headers, and only they: #include <tarvikws/client.hpp>. The
# list is the one tests/dist/installed_headers.txt holds.
set(TARVIK_PUBLIC_HEADERS
  ${PROJECT_SOURCE_DIR}/include/tarvikws/client.hpp
  ${PROJECT_SOURCE_DIR}/include/tarvikws/error.hpp)
install(FILES ${TARVIK_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvikws COMPONENT development)

install(EXPORT TarvikWSTargets NAMESPACE TarvikWS:: DESTINATION ${TARVIK_CMAKE_PACKAGE_DIR}
        COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TarvikWSConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/TarvikWSConfig.cmake
  INSTALL_DESTINATION ${TARVIK_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/TarvikWSConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/TarvikWSConfig.cmake
              ${PROJECT_BINARY_DIR}/package/TarvikWSConfigVersion.cmake
        DESTINATION ${TARVIK_CMAKE_PACKAGE_DIR} COMPONENT development)

# pkg-config: the libraries are static, so their dependencies are required,
# not private. The headers need C++20, which the flags ask for.
# The prefix is found from the file's own place, so that a staged or moved
# install tree works as well.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TARVIK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _up "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" _up "${_up}")
  set(TARVIK_PC_PREFIX "\${pcfiledir}/${_up}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TARVIK_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(TARVIK_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TARVIK_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(TARVIK_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarvikws.pc.in ${PROJECT_BINARY_DIR}/package/tarvikws.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/tarvikws.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)

install(TARGETS tarvikws tarvikws-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
# The command's man page, generated in the build tree from its command table.
install(FILES ${PROJECT_BINARY_DIR}/cli/tarvikws.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT programs OPTIONAL)

# tarvikws sync as a service: the systemd unit, naming the program where this
# install puts it (the prefix is the install's, --prefix included), and the
# Windows scheduled task beside the other examples.
set(TARVIK_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit of tarvikws sync goes, below the install prefix")
install(CODE "
  set(TARVIK_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
    set(TARVIK_UNIT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  endif()
  configure_file(\"${PROJECT_SOURCE_DIR}/examples/tarvikws-sync@.service.in\"
                 \"${PROJECT_BINARY_DIR}/package/tarvikws-sync@.service\" @ONLY)
" COMPONENT programs)
install(FILES ${PROJECT_BINARY_DIR}/package/tarvikws-sync@.service DESTINATION ${TARVIK_SYSTEMD_UNIT_DIR}
        COMPONENT programs)
install(FILES ${PROJECT_SOURCE_DIR}/examples/tarvikws-sync-task.xml ${PROJECT_SOURCE_DIR}/examples/tarvikws-sync@.service.in
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT programs)
