# The DLLs that a mingw-w64 build needs at run time and Windows does not ship: the compiler's
# libgcc and libstdc++, the threads library they use, and zlib. Sets KYV_RUNTIME_DLLS to their paths.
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
