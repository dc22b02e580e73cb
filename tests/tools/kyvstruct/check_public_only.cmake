# Fails when PROGRAM defines any of the library's own code (its CRC engine, block rules, host or
# interface functions): it must reach all of it through the shared library.
# Usage: cmake -DPROGRAM=... -DNM=... -P check_public_only.cmake
execute_process(COMMAND ${NM} -C --defined-only ${PROGRAM}
  OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${PROGRAM}")
endif()
# The symbol's own name, not the types of its parameters: "ADDRESS TYPE NAME". Each pattern
# starts with a fixed text, so that matching stays linear in the listing's length.
string(REGEX MATCHALL " [A-Za-z] kyv::(common|crc32|host|schema|api|cpu|configuration)::[^\n]*"
  own "${listing}")
string(REGEX MATCHALL " [A-Za-z] kyv_[a-z0-9_]+\n" own_c "${listing}\n")
list(APPEND own ${own_c})
if(own)
  list(JOIN own "\n  " own)
  message(FATAL_ERROR "${PROGRAM} defines the library's code itself:\n  ${own}")
endif()
