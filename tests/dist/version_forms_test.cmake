# cmake -P version_forms_test.cmake: the forms of the project version that the
# deliverables carry, for a table of versions, and the versions refused.
# With -DFORMS_OF=VERSION it prints the forms of VERSION (used by the cases
# that must fail, which end the run with an error).
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/version.cmake)

if(DEFINED FORMS_OF)
  tarvik_version_forms(${FORMS_OF} V)
  message("${V_NUMERIC} ${V_TEXT} ${V_MSI}")
  return()
endif()

set(failures 0)
# version | numeric | text | Windows Installer
set(cases
  "1.1.0.4|1,1,0,4|1.01.0004|1.1.4"
  "1.2.0.0|1,2,0,0|1.02.0000|1.2.0"
  "2.10.0.123|2,10,0,123|2.10.0123|2.10.123"
  "0.0.0.9999|0,0,0,9999|0.00.9999|0.0.9999"
  "01.01.0.0004|1,1,0,4|1.01.0004|1.1.4")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 version)
  list(GET c 1 numeric)
  list(GET c 2 text)
  list(GET c 3 msi)
  tarvik_version_forms(${version} V)
  if(NOT V_NUMERIC STREQUAL numeric OR NOT V_TEXT STREQUAL text OR NOT V_MSI STREQUAL msi)
    message("FAIL ${version}: got ${V_NUMERIC} ${V_TEXT} ${V_MSI}, expected ${numeric} ${text} ${msi}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

# A patch number has no place in the version block's text or in the installer's
# three compared fields; fields beyond the block's widths would be cut off.
foreach(bad 1.1.4 1.1.1.4 1.100.0.4 1.1.0.10000 256.1.0.1 1.1.0.4-rc1 "")
  execute_process(COMMAND ${CMAKE_COMMAND} -DFORMS_OF=${bad} -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    message("FAIL version '${bad}' was accepted")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

if(failures EQUAL 0)
  message("version forms: all cases hold")
else()
  message(FATAL_ERROR "version forms: ${failures} case(s) failed")
endif()
