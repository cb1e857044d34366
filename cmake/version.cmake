# The forms of the project version (major.minor.0.revision, as the component's
# version block has always had it) that the deliverables carry (docs/windows.md,
# Versions, says which reader sees which):
#   <prefix>_NUMERIC  "1,1,0,4"    the numeric versions of a version block
#   <prefix>_TEXT     "1.01.0004"  the text versions of the DLL's block
#   <prefix>_MSI      "1.1.4"      the Windows Installer product version, whose
#                                  first three fields alone are compared
#   tarvik_version_forms(<version> <prefix>)
function(tarvik_version_forms version prefix)
  if(NOT version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "version ${version}: four numbers major.minor.0.revision expected")
  endif()
  set(major ${CMAKE_MATCH_1})
  set(minor ${CMAKE_MATCH_2})
  set(patch ${CMAKE_MATCH_3})
  set(revision ${CMAKE_MATCH_4})
  if(NOT patch EQUAL 0)
    message(FATAL_ERROR "version ${version}: the third number stays 0 (major.minor.0.revision)")
  endif()
  if(major GREATER 255 OR minor GREATER 99 OR revision GREATER 9999)
    message(FATAL_ERROR "version ${version}: at most 255.99.0.9999")
  endif()
  # Leading zeros would make "01" and "1" two spellings of one version.
  math(EXPR major "${major}")
  math(EXPR minor "${minor}")
  math(EXPR revision "${revision}")
  string(LENGTH "${minor}" n)
  set(minor_text "${minor}")
  if(n LESS 2)
    set(minor_text "0${minor}")
  endif()
  set(revision_text "000${revision}")
  string(LENGTH "${revision_text}" n)
  math(EXPR from "${n} - 4")
  string(SUBSTRING "${revision_text}" ${from} 4 revision_text)
  set(${prefix}_NUMERIC "${major},${minor},0,${revision}" PARENT_SCOPE)
  set(${prefix}_TEXT "${major}.${minor_text}.${revision_text}" PARENT_SCOPE)
  set(${prefix}_MSI "${major}.${minor}.${revision}" PARENT_SCOPE)
endfunction()
