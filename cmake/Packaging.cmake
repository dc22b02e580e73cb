# Packages made by cpack from a build: on Linux three Debian packages (cpack -G DEB), split as
# Debian splits a library; on Windows one ZIP archive of the whole installation (cpack -G ZIP).
option(KYV_PACKAGE_TESTS
  "Make the packages in the tests and check them; on Linux check the ABI against the baseline too" OFF)
if(KYV_PACKAGE_TESTS AND NOT WIN32)
  # The ABI check reads the interface's types from the library's debug information; cpack strips
  # it from the packages.
  get_property(kyv_layer_targets GLOBAL PROPERTY kyv_layers)
  list(TRANSFORM kyv_layer_targets PREPEND kyv_)
  foreach(target IN LISTS kyv_layer_targets ITEMS KyvStructureTools)
    target_compile_options(${target} PRIVATE -g)
  endforeach()
endif()

set(KYV_PACKAGE_MAINTAINER "KyvStructureTools developers <kyvstructuretools@example.org>"
  CACHE STRING "Maintainer named in the Debian packages")

set(CPACK_PACKAGE_NAME KyvStructureTools)
set(CPACK_PACKAGE_VENDOR "KyvStructureTools developers")
set(CPACK_PACKAGE_CONTACT "${KYV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)

if(WIN32)
  # bin/ with the DLL and the runtime DLLs it needs, include/, and lib/ with the import library
  # and the CMake package, under one top directory named after the architecture.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME
    KyvStructureTools-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime dev)
  if(TARGET kyvstruct)
    list(APPEND CPACK_COMPONENTS_ALL kyvstruct)
  endif()
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # dpkg-shlibdeps finds the dependencies on the system's packages. This library it finds in the
  # build tree, with no package yet: the component dependencies make the other two depend on the
  # runtime package at exactly this version.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  get_target_property(kyv_library_dir KyvStructureTools BINARY_DIR)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${kyv_library_dir})
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  set(CPACK_COMPONENT_DEV_DEPENDS runtime)
  set(CPACK_COMPONENT_KYVSTRUCT_DEPENDS runtime)
  # The runtime package's shlibs file: programs built against this version need at least it.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

  set(kyv_runtime_package libkyvstructuretools${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${kyv_runtime_package})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  # The loader's cache is refreshed by libc's ldconfig trigger (cpack also adds an ldconfig call
  # to postinst and postrm, and has no switch to leave it out).
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "One envelope for fixed-layout configuration structures - shared library
KyvStructureTools prepares, seals, validates and copies configuration
blocks: a 40-byte header, the caller's payload and an 8-byte trailer with
a CRC-32.
.
This package holds the shared library.")
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkyvstructuretools-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_COMPONENT_DEV_DESCRIPTION
    "One envelope for fixed-layout configuration structures - development files
KyvStructureTools prepares, seals, validates and copies configuration
blocks: a 40-byte header, the caller's payload and an 8-byte trailer with
a CRC-32.
.
This package holds the headers, the CMake package and the pkg-config
module.")
  set(CPACK_DEBIAN_KYVSTRUCT_PACKAGE_NAME kyvstruct)
  set(CPACK_DEBIAN_KYVSTRUCT_PACKAGE_SECTION utils)
  set(CPACK_COMPONENT_KYVSTRUCT_DESCRIPTION
    "Command-line tool for KyvStructureTools block files
kyvstruct looks into, checks, makes, re-seals and copies files that hold
one KyvStructureTools configuration block.")

  # Every package carries its copyright file and changelog, which Debian requires; gzip -n keeps
  # the compressed files free of names and times.
  find_program(KYV_GZIP gzip REQUIRED)
  string(TIMESTAMP KYV_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
    ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
  execute_process(
    COMMAND ${KYV_GZIP} -9nf ${PROJECT_BINARY_DIR}/debian/changelog
    COMMAND_ERROR_IS_FATAL ANY)
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} upper)
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
      COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()

  # The manual page, compressed as Debian installs manual pages.
  if(TARGET kyvstruct)
    set(kyv_manual ${PROJECT_SOURCE_DIR}/tools/kyvstruct/kyvstruct.1)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/kyvstruct.1.gz
      COMMAND ${KYV_GZIP} -9nc ${kyv_manual} > ${PROJECT_BINARY_DIR}/kyvstruct.1.gz
      DEPENDS ${kyv_manual} VERBATIM)
    add_custom_target(kyvstruct_manual ALL DEPENDS ${PROJECT_BINARY_DIR}/kyvstruct.1.gz)
    install(FILES ${PROJECT_BINARY_DIR}/kyvstruct.1.gz
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT kyvstruct)
  endif()
endif()

include(CPack)
