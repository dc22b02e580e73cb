# Cross-builds the project as 32-bit Windows binaries with mingw-w64 (Debian g++-mingw-w64-i686,
# libz-mingw-w64-dev), and runs the test programs under wine. Exceptions unwind with DWARF-2
# tables.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KYV_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# Test programs run under wine, quietly, in a 32-bit prefix shared by every build tree.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../wine-run)
