# A public header compiles for a little-endian target and stops a big-endian one with the one
# message that says why, and with no other error.
# Usage: cmake -DCOMPILER=... -DLANGUAGE=c|c++ -DHEADER=... -DINCLUDE=...
#   "-DLITTLE=flag;..." "-DBIG=flag;..." -P check_big_endian_refused.cmake
set(message
  "KyvStructureTools runs on little-endian hosts only: its blocks' fields are little-endian.")

function(compile flags result output)
  execute_process(
    COMMAND ${COMPILER} ${flags} -fsyntax-only -I${INCLUDE} -x ${LANGUAGE} ${HEADER}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result} ${status} PARENT_SCOPE)
  set(${output} "${out}${err}" PARENT_SCOPE)
endfunction()

compile("${LITTLE}" status output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${HEADER} does not compile for a little-endian target:\n${output}")
endif()
compile("${BIG}" status output)
if(status EQUAL 0)
  message(FATAL_ERROR "${HEADER} compiles for a big-endian target")
endif()
string(REGEX MATCHALL "error:" errors "${output}")
list(LENGTH errors error_count)
string(FIND "${output}" "${message}" at)
if(at EQUAL -1 OR NOT error_count EQUAL 1)
  message(FATAL_ERROR "${HEADER} stops a big-endian target with another message:\n${output}")
endif()
message(STATUS "${HEADER}: ${message}")
