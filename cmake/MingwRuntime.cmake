# The DLLs that a mingw-w64 build may need at run time and Windows does not ship: the compiler's
# libgcc and libstdc++, the threads library they use, and zlib (the zlib CRC backend's, and the
# reference of the benchmark and the tests). Sets KYV_RUNTIME_DLLS to their paths, and
# KYV_RUNTIME_LICENSES to the copyright file of the Debian package each comes from, in the same
# order: an installation carries the licence of every DLL it redistributes.
# libgcc unwinds with DWARF-2 tables on 32-bit Windows, with SEH on 64-bit.
set(KYV_RUNTIME_DLLS "")
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(kyv_libgcc_dll libgcc_s_seh-1.dll)
else()
  set(kyv_libgcc_dll libgcc_s_dw2-1.dll)
endif()
foreach(runtime_dll ${kyv_libgcc_dll} libstdc++-6.dll)
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime_dll}
    OUTPUT_VARIABLE runtime_path
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${runtime_path}" OR NOT EXISTS "${runtime_path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not provide ${runtime_dll}")
  endif()
  list(APPEND KYV_RUNTIME_DLLS "${runtime_path}")
endforeach()
foreach(runtime_dll libwinpthread-1.dll zlib1.dll)
  string(MAKE_C_IDENTIFIER "KYV_${runtime_dll}" runtime_variable)
  find_file(${runtime_variable} ${runtime_dll}
    PATHS ${CMAKE_FIND_ROOT_PATH} PATH_SUFFIXES bin lib NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  list(APPEND KYV_RUNTIME_DLLS "${${runtime_variable}}")
endforeach()

find_program(KYV_DPKG_QUERY dpkg-query REQUIRED)
set(KYV_RUNTIME_LICENSES "")
foreach(runtime_dll IN LISTS KYV_RUNTIME_DLLS)
  file(REAL_PATH ${runtime_dll} real_dll)
  execute_process(COMMAND ${KYV_DPKG_QUERY} -S ${real_dll}
    OUTPUT_VARIABLE owner OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE ":.*" "" owner "${owner}")
  set(license /usr/share/doc/${owner}/copyright)
  if(NOT EXISTS ${license})
    message(FATAL_ERROR "${runtime_dll} comes from ${owner}, which has no ${license}")
  endif()
  list(APPEND KYV_RUNTIME_LICENSES ${license})
endforeach()
