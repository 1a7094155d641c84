# The tool reaches the library's inside through host_support.h alone: every
# quoted include of a file under tools/ names that header, the public
# orvandelix.h, or a file of the tool's own (beside it, or under tools/, or
# made from a template there).
# Run as: cmake -DTOOLS_DIR=... -P tool_includes.cmake
file(GLOB_RECURSE sources RELATIVE ${TOOLS_DIR} ${TOOLS_DIR}/*.cpp ${TOOLS_DIR}/*.h)
set(refused "")
foreach(source IN LISTS sources)
  file(STRINGS ${TOOLS_DIR}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  get_filename_component(here ${TOOLS_DIR}/${source} DIRECTORY)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    if(header STREQUAL "host_support/host_support.h" OR header STREQUAL "orvandelix.h")
      continue()
    endif()
    # A header of the tool's own made at build time from a template beside it.
    if(EXISTS ${here}/${header} OR EXISTS ${TOOLS_DIR}/${header} OR EXISTS ${here}/${header}.in)
      continue()
    endif()
    list(APPEND refused "${source}: ${header}")
  endforeach()
endforeach()
if(refused)
  list(JOIN refused "\n  " text)
  message(FATAL_ERROR "tools/ includes internal headers other than host_support/host_support.h:\n  ${text}")
endif()
list(LENGTH sources count)
message(STATUS "${count} tool files include only host_support.h, orvandelix.h and their own headers")
