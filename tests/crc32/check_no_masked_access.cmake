# Fails when a file of the CRC engine (SOURCE_DIR) uses a masked load or store. A masked access
# whose masked-off bytes lie on an unreadable page does not fault, so no guard page can catch one
# that reaches outside the message, yet it costs a microcode assist there; and one whose masked-off
# bytes a neighbouring copy has just stored waits for that store. The kernels read and write whole
# registers inside the message instead.
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED SOURCE_DIR)
  message(FATAL_ERROR "check_no_masked_access.cmake needs SOURCE_DIR")
endif()
file(GLOB_RECURSE files ${SOURCE_DIR}/*.cc ${SOURCE_DIR}/*.h)
if(NOT files)
  message(FATAL_ERROR "no sources under ${SOURCE_DIR}")
endif()
set(pattern "_mm(256|512)?_maskz?_(loadu?|storeu?|expandloadu|compressstoreu|i32gather|i64gather)_")
set(faults "")
foreach(file IN LISTS files)
  file(STRINGS ${file} lines REGEX "${pattern}")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    list(APPEND faults "${file}: ${line}")
  endforeach()
endforeach()
if(faults)
  list(JOIN faults "\n  " faults)
  message(FATAL_ERROR "Masked loads or stores in the CRC engine:\n  ${faults}")
endif()
list(LENGTH files count)
message(STATUS "${count} files of the CRC engine, no masked load or store")
