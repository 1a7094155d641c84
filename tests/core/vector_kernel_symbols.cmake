# Lists the global and weak symbols that the objects in OBJECTS ('|' between
# them) define, and fails on any but the objects' own entry points for their
# instruction set SUFFIX (avx2, avx512): functions orv::..._SUFFIX that the
# object alone defines (T, not weak). With EXPECT set, passes only when that
# symbol is among the ones refused instead (the check of the check).
#   cmake -DNM=nm -DSUFFIX=avx2 -DOBJECTS=a.o|b.o [-DEXPECT=symbol] -P vector_kernel_symbols.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT NM OR NOT OBJECTS OR NOT SUFFIX)
  message(FATAL_ERROR
    "usage: cmake -DNM=nm -DSUFFIX=avx2 -DOBJECTS=a.o|b.o [-DEXPECT=symbol] -P ${CMAKE_SCRIPT_MODE_FILE}")
endif()
string(REPLACE "|" ";" objects "${OBJECTS}")
set(refused "")
foreach(object IN LISTS objects)
  execute_process(COMMAND "${NM}" -C --defined-only -g "${object}"
    OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${object}")
  endif()
  # Demangled names may hold brackets, which a CMake list would take as quoting.
  string(REPLACE "[" "(" listing "${listing}")
  string(REPLACE "]" ")" listing "${listing}")
  string(REGEX MATCHALL "[^\n]+" lines "${listing}")
  set(entry_points 0)
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$")
      continue()
    endif()
    set(type "${CMAKE_MATCH_1}")
    set(symbol "${CMAKE_MATCH_2}")
    if(type STREQUAL "T" AND symbol MATCHES "^orv::[A-Za-z0-9_]+_${SUFFIX}\\(")
      math(EXPR entry_points "${entry_points} + 1")
    elseif(symbol MATCHES "^DW\\.ref\\.")
      # The compiler's pointer to the exception personality routine (a
      # ThreadSanitizer build emits it): data, the same in every object.
    else()
      list(APPEND refused "${symbol}")
      message("${object}: defines ${line}")
    endif()
  endforeach()
  if(entry_points EQUAL 0)
    # Not a kernel object, or nm listed nothing: the check would prove nothing.
    message("${object}: defines no _${SUFFIX} entry point")
    set(no_entry_point TRUE)
  else()
    message("${object}: ${entry_points} entry points")
  endif()
endforeach()

if(no_entry_point)
  message(FATAL_ERROR "an object without _${SUFFIX} entry points")
endif()

if(DEFINED EXPECT)
  if(NOT EXPECT IN_LIST refused)
    message(FATAL_ERROR "${EXPECT} was not refused")
  endif()
elseif(refused)
  message(FATAL_ERROR "${SUFFIX} objects define symbols other code may link to; give them internal linkage "
                      "(static inline, or an anonymous namespace)")
endif()
