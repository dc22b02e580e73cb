# What the mingw-w64 toolchain files share; each sets KYV_MINGW_TRIPLET first.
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

# Exceptions cross a DLL boundary only when every module shares one libgcc and one libstdc++:
# both are linked as DLLs (libstdc++ is by default), never statically.
set(CMAKE_EXE_LINKER_FLAGS_INIT -shared-libgcc)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -shared-libgcc)
