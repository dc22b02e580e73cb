# Fails when the shared library exports anything but its public interface, or misses part of it.
# Usage: cmake -DLIBRARY=... -DEXPECTED=... -DNM=... -P check_exported_symbols.cmake
#    or, for a Windows DLL's export table: cmake -DLIBRARY=... -DEXPECTED=... -DOBJDUMP=... -P ...
if(OBJDUMP)
  set(lister ${OBJDUMP} -p)
else()
  set(lister ${NM} -D --defined-only -C)
endif()
execute_process(
  COMMAND ${lister} ${LIBRARY}
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${lister} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(actual "")
set(in_export_names OFF)
foreach(line IN LISTS lines)
  if(OBJDUMP)
    # The export table's names follow "[Ordinal/Name Pointer] Table", one "[ index] NAME" a line,
    # until an empty line.
    if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
      set(in_export_names ON)
    elseif(in_export_names AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
      list(APPEND actual "${CMAKE_MATCH_1}")
    elseif(in_export_names AND line STREQUAL "")
      set(in_export_names OFF)
    endif()
  # "ADDRESS TYPE NAME": keep the name; the constructors and destructors come in several
  # variants that demangle alike.
  elseif(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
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
