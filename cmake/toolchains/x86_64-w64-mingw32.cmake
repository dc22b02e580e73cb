# Cross-builds the project as 64-bit Windows binaries with mingw-w64 (Debian g++-mingw-w64-x86-64,
# libz-mingw-w64-dev), and runs the test programs under wine64. Exceptions unwind with SEH.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KYV_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# Test programs run under wine, quietly, in a 64-bit prefix shared by every build tree.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../wine64-run)
