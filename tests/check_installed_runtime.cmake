# Fails when an installed bin/ is not enough to run the library on Windows: installs the build into
# a fresh directory and follows the imports of every DLL in its bin/, which must each be there or
# ship with Windows.
# Usage: cmake -DBUILD_TREE=... -DPREFIX=... -DOBJDUMP=... -P check_installed_runtime.cmake
cmake_minimum_required(VERSION 3.25)
set(shipped_with_windows kernel32.dll msvcrt.dll iphlpapi.dll)

file(REMOVE_RECURSE ${PREFIX})
execute_process(
  COMMAND ${CMAKE_COMMAND} --install ${BUILD_TREE} --prefix ${PREFIX}
  OUTPUT_QUIET
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD_TREE} failed")
endif()

file(GLOB installed RELATIVE ${PREFIX}/bin ${PREFIX}/bin/*.dll)
string(TOLOWER "${installed}" present)
if(NOT "kyvstructuretools.dll" IN_LIST present)
  message(FATAL_ERROR "bin/ lacks KyvStructureTools.dll: ${installed}")
endif()
set(absent "")
foreach(dll IN LISTS installed)
  execute_process(
    COMMAND ${OBJDUMP} -p ${PREFIX}/bin/${dll}
    OUTPUT_VARIABLE listing
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} failed on ${dll}")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${listing}")
  foreach(import IN LISTS imports)
    string(REGEX REPLACE "^DLL Name: " "" imported "${import}")
    string(TOLOWER "${imported}" imported)
    if(NOT imported IN_LIST present AND NOT imported IN_LIST shipped_with_windows)
      list(APPEND absent "${imported} (needed by ${dll})")
    endif()
  endforeach()
endforeach()
if(absent)
  message(FATAL_ERROR "bin/ lacks DLLs that Windows does not ship: ${absent}")
endif()
message(STATUS "bin/ holds every DLL it needs: ${installed}")
