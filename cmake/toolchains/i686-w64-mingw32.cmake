# Cross-builds the project as 32-bit Windows binaries with mingw-w64 (Debian g++-mingw-w64-i686,
# libz-mingw-w64-dev), and runs the test programs under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(KYV_MINGW_TRIPLET i686-w64-mingw32)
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

# Exceptions unwind with DWARF-2 tables, which cross a DLL boundary only when every module shares
# one libgcc and one libstdc++: both are linked as DLLs (libstdc++ is by default), never statically.
set(CMAKE_EXE_LINKER_FLAGS_INIT -shared-libgcc)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -shared-libgcc)

# Test programs run under wine, quietly, in a 32-bit prefix of the build tree.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../wine-run)
