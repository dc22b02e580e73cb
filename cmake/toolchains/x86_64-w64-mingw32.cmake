# Cross-builds the project as 64-bit Windows binaries with mingw-w64 (Debian g++-mingw-w64-x86-64,
# libz-mingw-w64-dev), and runs the test programs under wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KYV_MINGW_TRIPLET x86_64-w64-mingw32)
# The posix thread model, whose standard library has std::mutex and std::thread (GoogleTest needs
# them); its runtime adds libwinpthread-1.dll.
set(CMAKE_C_COMPILER ${KYV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KYV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KYV_MINGW_TRIPLET}-windres)

# Libraries, headers and packages come from the cross toolchain's root, and from further roots
# that the caller names in CMAKE_FIND_ROOT_PATH (an installed KyvStructureTools, for example).
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${KYV_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Exceptions unwind with SEH tables through one libgcc and one libstdc++ for every module: both are
# linked as DLLs, never statically.
set(CMAKE_EXE_LINKER_FLAGS_INIT -shared-libgcc)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -shared-libgcc)

# Test programs run under wine, quietly, in a 64-bit prefix of the build tree.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../wine64-run)
