# The CRC-32 backend, chosen when the project is configured: builtin (the library's own engine,
# src/crc32/, the default), libdeflate, or zlib, which is the reference (and stays a dependency of
# the tests either way). auto means libdeflate when found, else zlib.
# Sets kyv_crc_backend and kyv_crc_library (the target to link, none for builtin), kyv_cpu_sources
# (the processor detection for the target processor), kyv_crc32_sources (the engine's files for this processor: always compiled, so that its tests
# run whatever the backend), and defines Kyv::libdeflate for the whole project whenever a usable
# libdeflate is found (the benchmarks measure it raw).
set(KYV_CRC_BACKEND builtin CACHE STRING
  "CRC-32 backend: builtin, libdeflate, zlib or auto (libdeflate when found, else zlib)")
set_property(CACHE KYV_CRC_BACKEND PROPERTY STRINGS builtin libdeflate zlib auto)
if(NOT KYV_CRC_BACKEND MATCHES "^(builtin|auto|zlib|libdeflate)$")
  message(FATAL_ERROR
    "KYV_CRC_BACKEND is builtin, libdeflate, zlib or auto, not '${KYV_CRC_BACKEND}'")
endif()

# The engine's kernels by target processor: the x86 ones for 32- and 64-bit x86 (Linux reports
# x86_64 or i686, Windows AMD64 or x86), the portable one alone elsewhere. Each x86 kernel
# compiles its functions for its own instruction set, so the library runs on any x86 CPU.
# KYV_CRC_PROCESSOR_KERNELS=OFF builds the portable kernel alone on x86 too, so that a build on
# this machine covers what processors without kernels of their own get.
option(KYV_CRC_PROCESSOR_KERNELS "Build the CRC engine's kernels for the target processor" ON)
set(kyv_crc32_directory ${PROJECT_SOURCE_DIR}/KyvStructureTools/src/crc32)
set(kyv_crc32_sources ${kyv_crc32_directory}/engine.cc ${kyv_crc32_directory}/portable.cc)
# kyv_crc32_x86 says which, for kyv_crc32's property KYV_X86_KERNELS.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" kyv_processor)
set(kyv_crc32_x86 OFF)
# kyv_cpu_sources: the processor detection below the engine (src/cpu/), the decision for the
# target processor's instruction set where it has one.
set(kyv_cpu_directory ${PROJECT_SOURCE_DIR}/KyvStructureTools/src/cpu)
set(kyv_cpu_sources ${kyv_cpu_directory}/caches.cc)
set(kyv_x86_target OFF)
if(kyv_processor MATCHES "^(x86_64|amd64|x64|i[3-6]86|x86)$")
  set(kyv_x86_target ON)
  list(APPEND kyv_cpu_sources ${kyv_cpu_directory}/x86.cc)
elseif(kyv_processor MATCHES "^(aarch64|arm64)$" AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  list(APPEND kyv_cpu_sources ${kyv_cpu_directory}/arm.cc)
endif()
if(KYV_CRC_PROCESSOR_KERNELS AND kyv_x86_target)
  set(kyv_crc32_x86 ON)
  list(APPEND kyv_crc32_sources ${kyv_crc32_directory}/x86/platform.cc
    ${kyv_crc32_directory}/x86/pclmul.cc ${kyv_crc32_directory}/x86/vpclmul256.cc
    ${kyv_crc32_directory}/x86/vpclmul512.cc)
elseif(kyv_processor MATCHES "^(aarch64|arm64)$" AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # The 64-bit ARM kernels, chosen by the hardware capabilities Linux reports.
  list(APPEND kyv_crc32_sources ${kyv_crc32_directory}/arm/platform.cc
    ${kyv_crc32_directory}/arm/crc32x3.cc ${kyv_crc32_directory}/arm/pmull.cc)
else()
  list(APPEND kyv_crc32_sources ${kyv_crc32_directory}/no_platform_kernels.cc)
endif()
# The kernels are compiled with -O2 in every configuration, Release included, where it comes after
# the configuration's -O3 and wins: debug builds and their tests stay fast and run the code that
# ships. -O3 unrolls and vectorises the slicing-by-8 loops (the portable kernel's code grows
# sevenfold, engine.cc's fourfold) and changes the vector kernels' scheduling, with no gain in the
# Kernel/* and IsStructureValid rows of bench/structure_benchmark.cc beyond their run-to-run
# spread (both builds alternated on one pinned core).
set_source_files_properties(${kyv_crc32_sources} PROPERTIES COMPILE_OPTIONS "-O2;-fno-exceptions")

if(NOT TARGET Kyv::libdeflate)
  # pkg-config describes the build machine only, so a cross build searches its own root instead.
  if(NOT CMAKE_CROSSCOMPILING)
    find_package(PkgConfig QUIET)
    if(PKG_CONFIG_FOUND)
      pkg_check_modules(KYV_LIBDEFLATE QUIET libdeflate)
    endif()
  endif()
  find_path(KYV_LIBDEFLATE_INCLUDE_DIR libdeflate.h HINTS ${KYV_LIBDEFLATE_INCLUDE_DIRS})
  find_library(KYV_LIBDEFLATE_LIBRARY NAMES deflate libdeflate HINTS ${KYV_LIBDEFLATE_LIBRARY_DIRS})
  if(KYV_LIBDEFLATE_INCLUDE_DIR AND KYV_LIBDEFLATE_LIBRARY)
    # A library found for another machine (a cross build's search reaching the host's files) does
    # not link: only one that does counts as found. Checked afresh at every configure, since the
    # library found may change.
    include(CheckCXXSourceCompiles)
    unset(KYV_LIBDEFLATE_LINKS CACHE)
    set(CMAKE_REQUIRED_INCLUDES ${KYV_LIBDEFLATE_INCLUDE_DIR})
    set(CMAKE_REQUIRED_LIBRARIES ${KYV_LIBDEFLATE_LIBRARY})
    set(CMAKE_REQUIRED_QUIET ON)
    check_cxx_source_compiles([[
      #include <libdeflate.h>
      int main() { return static_cast<int>(libdeflate_crc32(0, "", 0)); }
    ]] KYV_LIBDEFLATE_LINKS)
    unset(CMAKE_REQUIRED_INCLUDES)
    unset(CMAKE_REQUIRED_LIBRARIES)
    unset(CMAKE_REQUIRED_QUIET)
    if(KYV_LIBDEFLATE_LINKS)
      add_library(Kyv::libdeflate UNKNOWN IMPORTED GLOBAL)
      set_target_properties(Kyv::libdeflate PROPERTIES
        IMPORTED_LOCATION "${KYV_LIBDEFLATE_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${KYV_LIBDEFLATE_INCLUDE_DIR}")
    endif()
  endif()
endif()

if(KYV_CRC_BACKEND STREQUAL "auto")
  if(TARGET Kyv::libdeflate)
    set(kyv_crc_backend libdeflate)
  else()
    set(kyv_crc_backend zlib)
  endif()
else()
  set(kyv_crc_backend ${KYV_CRC_BACKEND})
endif()
if(kyv_crc_backend STREQUAL "builtin")
  set(kyv_crc_library "")
elseif(kyv_crc_backend STREQUAL "libdeflate")
  if(NOT TARGET Kyv::libdeflate)
    message(FATAL_ERROR "KYV_CRC_BACKEND=libdeflate, but no libdeflate that links was found "
      "(Debian: libdeflate-dev)")
  endif()
  set(kyv_crc_library Kyv::libdeflate)
else()
  set(kyv_crc_library ZLIB::ZLIB)
endif()
message(STATUS "KyvStructureTools CRC-32 backend: ${kyv_crc_backend} (KYV_CRC_BACKEND=${KYV_CRC_BACKEND})")
