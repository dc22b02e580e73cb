# The CRC-32 backend, chosen when the project is configured. zlib is the reference (and stays a
# dependency of the tests either way); libdeflate computes the same CRC several times faster.
# Sets kyv_crc_backend (zlib or libdeflate) and kyv_crc_library (the target to link), and defines
# Kyv::libdeflate for the whole project whenever a usable libdeflate is found (the benchmarks
# measure it raw).
set(KYV_CRC_BACKEND auto CACHE STRING
  "CRC-32 backend: auto (libdeflate when found, else zlib), zlib or libdeflate")
set_property(CACHE KYV_CRC_BACKEND PROPERTY STRINGS auto zlib libdeflate)
if(NOT KYV_CRC_BACKEND MATCHES "^(auto|zlib|libdeflate)$")
  message(FATAL_ERROR "KYV_CRC_BACKEND is auto, zlib or libdeflate, not '${KYV_CRC_BACKEND}'")
endif()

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
if(kyv_crc_backend STREQUAL "libdeflate")
  if(NOT TARGET Kyv::libdeflate)
    message(FATAL_ERROR "KYV_CRC_BACKEND=libdeflate, but no libdeflate that links was found "
      "(Debian: libdeflate-dev)")
  endif()
  set(kyv_crc_library Kyv::libdeflate)
else()
  set(kyv_crc_library ZLIB::ZLIB)
endif()
message(STATUS "KyvStructureTools CRC-32 backend: ${kyv_crc_backend} (KYV_CRC_BACKEND=${KYV_CRC_BACKEND})")
