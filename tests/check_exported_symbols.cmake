# Fails when the shared library exports anything but its public interface, or misses part of it.
# Usage: cmake -DLIBRARY=... -DEXPECTED=... -DNM=... -P check_exported_symbols.cmake
execute_process(
  COMMAND ${NM} -D --defined-only -C ${LIBRARY}
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(actual "")
foreach(line IN LISTS lines)
  # "ADDRESS TYPE NAME": keep the name; the constructors and destructors come in several
  # variants that demangle alike.
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
    list(APPEND actual "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES actual)
list(SORT actual)
file(STRINGS ${EXPECTED} expected)
list(SORT expected)
if(NOT actual STREQUAL expected)
  set(unexpected ${actual})
  list(REMOVE_ITEM unexpected ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${actual})
  message(FATAL_ERROR "Exported symbols differ.\nUnexpected: ${unexpected}\nMissing: ${missing}")
endif()
message(STATUS "Exports are exactly the public interface (${LIBRARY})")
