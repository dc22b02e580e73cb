# Fails when a Windows program imports more than the library and the DLLs that Windows ships, that
# is, when its runtime (libgcc, libstdc++, winpthread) is not linked into it.
# Usage: cmake -DPROGRAM=... -DOBJDUMP=... -P check_static_runtime.cmake
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${PROGRAM}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${listing}")
string(TOLOWER "${imports}" imports)
list(REMOVE_ITEM imports "dll name: kyvstructuretools.dll" "dll name: kernel32.dll"
  "dll name: msvcrt.dll")
if(imports)
  message(FATAL_ERROR "${PROGRAM} imports its runtime: ${imports}")
endif()
