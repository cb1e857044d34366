# tarvik_dist(target [SUBDIR dir]): copy the built file of target into the
# deliverables folder after every build (nothing when TARVIK_DIST_DIR is empty).
function(tarvik_dist target)
  if(NOT TARVIK_DIST_DIR)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SUBDIR" "" ${ARGN})
  set(dest "${TARVIK_DIST_DIR}")
  if(ARG_SUBDIR)
    set(dest "${dest}/${ARG_SUBDIR}")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dest}"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "$<TARGET_FILE:${target}>" "${dest}/"
    VERBATIM)
endfunction()
