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

# Packages made from the same tree are the same bytes: every time in them is the last commit's,
# unless the caller sets SOURCE_DATE_EPOCH, which cpack (its archives' entry times too) and the
# changelog honour.
set(kyv_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(kyv_epoch STREQUAL "")
  find_program(KYV_GIT git)
  if(KYV_GIT AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    execute_process(COMMAND ${KYV_GIT} log -1 --format=%ct
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE kyv_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
if(kyv_epoch STREQUAL "")
  string(TIMESTAMP kyv_epoch "%s" UTC)
endif()
set(KYV_SOURCE_DATE_EPOCH ${kyv_epoch})
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/cpack_project.cmake.in
  ${PROJECT_BINARY_DIR}/debian/cpack_project.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/debian/cpack_project.cmake)

if(WIN32)
  # bin/ with the DLL and the runtime DLLs it imports, include/, lib/ with the import library and
  # the CMake package, and share/doc/ with the licences, under one top directory named after the
  # architecture.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME
    KyvStructureTools-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  # Without their debug information: the runtime DLLs are stripped as they are installed.
  set(CPACK_STRIP_FILES ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime dev)
  if(TARGET kyvstruct)
    list(APPEND CPACK_COMPONENTS_ALL kyvstruct)
  endif()
  if(TARGET kyv_python_native)
    list(APPEND CPACK_COMPONENTS_ALL python3)
  endif()
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  # cpack installs with DESTDIR into its staging directory, under the prefix /usr itself: what the
  # install writes for its prefix (the pkg-config module) names /usr.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
    # cpack asks dpkg, which answers for this machine: the target's Debian name comes from its
    # multiarch triplet.
    execute_process(COMMAND dpkg-architecture -q DEB_HOST_ARCH -t ${CMAKE_LIBRARY_ARCHITECTURE}
      OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Every package comes from the one source package that the changelog names, at a Debian
  # revision of the upstream version.
  set(kyv_source_package kyvstructuretools)
  set(CPACK_DEBIAN_PACKAGE_SOURCE ${kyv_source_package})
  set(KYV_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the packages")
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${KYV_DEBIAN_REVISION})
  set(KYV_DEBIAN_VERSION ${PROJECT_VERSION}-${KYV_DEBIAN_REVISION})
  # dpkg-shlibdeps finds the dependencies on the system's packages. This library it finds in the
  # build tree, with no package yet: the -dev package depends on the runtime package at exactly
  # this version (its link name and headers are of this build). The tool and the Python module use
  # the public interface alone (the build holds the tool to it, the module calls the C interface),
  # so they depend on the runtime package as a program built against it does, from the symbols
  # file: at least the newest version in it.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  get_target_property(kyv_library_dir KyvStructureTools BINARY_DIR)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${kyv_library_dir})
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  set(CPACK_COMPONENT_DEV_DEPENDS runtime)
  file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian/symbols.in kyv_symbol_lines REGEX "^ ")
  set(kyv_symbols_version 0)
  foreach(line IN LISTS kyv_symbol_lines)
    string(REGEX REPLACE ".* ([^ ]+)$" "\\1" version "${line}")
    if(version VERSION_GREATER kyv_symbols_version)
      set(kyv_symbols_version ${version})
    endif()
  endforeach()
  # The shlibs file is the fallback; programs built against the library depend on the version of
  # the newest symbol they use, from the symbols file.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

  set(kyv_runtime_package libkyvstructuretools${PROJECT_VERSION_MAJOR})
  set(KYV_DEBIAN_RUNTIME_DEPENDENCY "${kyv_runtime_package} (>= ${kyv_symbols_version})")
  set(CPACK_DEBIAN_KYVSTRUCT_PACKAGE_DEPENDS "${KYV_DEBIAN_RUNTIME_DEPENDENCY}")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${kyv_runtime_package})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  # CPack has no Multi-Arch field: it goes in after the Source field, which comes last but one in
  # the control file it writes.
  set(kyv_multiarch_same "${kyv_source_package}\nMulti-Arch: same")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SOURCE "${kyv_multiarch_same}")
  set(CPACK_DEBIAN_DEV_PACKAGE_SOURCE "${kyv_multiarch_same}")
  # The loader's cache is refreshed by libc's ldconfig trigger (cpack also adds an ldconfig call
  # to postinst and postrm of a package without scripts of its own). The symbols file names the
  # version that brought each symbol, by mangled name as lintian reads them (size_t is m on
  # 64-bit, j on 32-bit).
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/symbols.in ${PROJECT_BINARY_DIR}/debian/symbols
    @ONLY)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/triggers ${PROJECT_BINARY_DIR}/debian/symbols)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # Each package's description: a synopsis, the library's paragraph, and what the package holds.
  set(kyv_synopsis "One envelope for fixed-layout configuration structures")
  set(kyv_description "KyvStructureTools prepares, seals, validates and copies configuration
blocks: a 40-byte header, the caller's payload and an 8-byte trailer with
a CRC-32.
.")
  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "${kyv_synopsis} - shared library
${kyv_description}
This package holds the shared library.")
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkyvstructuretools-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_COMPONENT_DEV_DESCRIPTION "${kyv_synopsis} - development files
${kyv_description}
This package holds the headers, the CMake package and the pkg-config
module.")
  set(CPACK_DEBIAN_KYVSTRUCT_PACKAGE_NAME kyvstruct)
  set(CPACK_DEBIAN_KYVSTRUCT_PACKAGE_SECTION utils)
  set(CPACK_COMPONENT_KYVSTRUCT_DESCRIPTION
    "Command-line tool for KyvStructureTools block files
${kyv_description}
kyvstruct looks into, checks, makes, re-seals and copies block files, and
finds and extracts the valid blocks inside larger images.")
  set(CPACK_DEBIAN_PYTHON3_PACKAGE_NAME python3-kyvstructuretools)
  set(CPACK_DEBIAN_PYTHON3_PACKAGE_SECTION python)
  # The extension is built on the stable ABI of CPython 3.11.
  set(CPACK_DEBIAN_PYTHON3_PACKAGE_DEPENDS "${KYV_DEBIAN_RUNTIME_DEPENDENCY}, python3 (>= 3.11~)")
  # Byte-compiled when installed and cleaned when removed, as Debian's own Python packages are:
  # py3compile and py3clean work from the package's file list.
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/python3.postinst.in
    ${PROJECT_BINARY_DIR}/debian/python3/postinst @ONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/python3.prerm.in
    ${PROJECT_BINARY_DIR}/debian/python3/prerm @ONLY)
  set(CPACK_DEBIAN_PYTHON3_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/debian/python3/postinst ${PROJECT_BINARY_DIR}/debian/python3/prerm)
  set(CPACK_DEBIAN_PYTHON3_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_COMPONENT_PYTHON3_DESCRIPTION "${kyv_synopsis} - Python 3 module
${kyv_description}
This package holds the Python 3 module kyvstructuretools, which reads
and writes blocks in place in any buffer, with its type information.")

  # kyvstruct-layout, the layout generator: a package of its own, because it needs libclang.
  # dpkg-shlibdeps finds libclang1-14; clang's own headers, which libclang reads at run time,
  # are a dependency it cannot see. It links no part of the library.
  if(TARGET kyvstruct-layout)
    list(APPEND CPACK_COMPONENTS_ALL layout)
    set(CPACK_DEBIAN_LAYOUT_PACKAGE_NAME kyvstruct-layout)
    set(CPACK_DEBIAN_LAYOUT_PACKAGE_SECTION devel)
    set(CPACK_DEBIAN_LAYOUT_PACKAGE_DEPENDS "libclang-common-14-dev")
    set(CPACK_DEBIAN_LAYOUT_PACKAGE_RECOMMENDS "libkyvstructuretools-dev, kyvstruct")
    set(CPACK_COMPONENT_LAYOUT_DESCRIPTION "Layout files of KyvStructureTools blocks, from the compiler
${kyv_description}
kyvstruct-layout reads a C or C++ header with libclang and writes the
layout file of a block's structure as the compiler lays it out for a
target: every field's offset, type, count and bits, and the padding,
which kyvstruct reads to show and edit a block's fields by name.")
  endif()

  set(kyv_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} ${kyv_epoch})
  string(TIMESTAMP KYV_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${kyv_saved_epoch}")

  # Every package carries its copyright file (the licence in Debian's machine-readable format) and
  # changelog, which Debian requires; gzip -n keeps the compressed file free of names and times.
  file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE kyv_license)
  list(SUBLIST kyv_license 4 -1 kyv_license)
  set(KYV_LICENSE_BODY "")
  foreach(line IN LISTS kyv_license)
    if(line STREQUAL "")
      set(line ".")
    endif()
    string(APPEND KYV_LICENSE_BODY " ${line}\n")
  endforeach()
  string(REGEX REPLACE "\n$" "" KYV_LICENSE_BODY "${KYV_LICENSE_BODY}")
  # The tool and the layout generator hold code of the header-only libraries they are built with:
  # their copyright files name those licences too.
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    set(KYV_COPYRIGHT_FILES "")
    set(KYV_COPYRIGHT_LICENSES "")
    if(component MATCHES "^(kyvstruct|layout)$")
      file(READ ${CMAKE_CURRENT_LIST_DIR}/debian/copyright-kyvstruct-files KYV_COPYRIGHT_FILES)
      file(READ ${CMAKE_CURRENT_LIST_DIR}/debian/copyright-kyvstruct-licenses
        KYV_COPYRIGHT_LICENSES)
    endif()
    configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in
      ${PROJECT_BINARY_DIR}/debian/${component}/copyright @ONLY)
  endforeach()
  find_program(KYV_GZIP gzip REQUIRED)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
    ${PROJECT_BINARY_DIR}/debian/changelog.Debian @ONLY)
  execute_process(
    COMMAND ${KYV_GZIP} -9nf ${PROJECT_BINARY_DIR}/debian/changelog.Debian
    COMMAND_ERROR_IS_FATAL ANY)
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} upper)
    install(FILES ${PROJECT_BINARY_DIR}/debian/${component}/copyright
      ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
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

  # The generator's manual page, likewise.
  if(TARGET kyvstruct-layout)
    set(kyv_layout_manual ${PROJECT_SOURCE_DIR}/tools/kyvstruct-layout/kyvstruct-layout.1)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/kyvstruct-layout.1.gz
      COMMAND ${KYV_GZIP} -9nc ${kyv_layout_manual} > ${PROJECT_BINARY_DIR}/kyvstruct-layout.1.gz
      DEPENDS ${kyv_layout_manual} VERBATIM)
    add_custom_target(kyvstruct_layout_manual ALL
      DEPENDS ${PROJECT_BINARY_DIR}/kyvstruct-layout.1.gz)
    install(FILES ${PROJECT_BINARY_DIR}/kyvstruct-layout.1.gz
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT layout)
  endif()

  # The distribution's hardening for optimised GCC builds without sanitizers, as Debian builds
  # its packages: stack protector, FORTIFY, full RELRO with BIND_NOW. The optimisation and debug
  # flags stay the build type's.
  find_program(KYV_DPKG_BUILDFLAGS dpkg-buildflags)
  set(kyv_hardening_default OFF)
  if(KYV_DPKG_BUILDFLAGS AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$"
     AND NOT KYV_SANITIZERS AND NOT KYV_BUILD_FUZZERS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(kyv_hardening_default ON)
  endif()
  option(KYV_DEBIAN_HARDENING "Build with the hardening flags of dpkg-buildflags"
    ${kyv_hardening_default})
  if(KYV_DEBIAN_HARDENING)
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
          ${KYV_DPKG_BUILDFLAGS} --get ${kind}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
      separate_arguments(flags UNIX_COMMAND "${flags}")
      # The prefix maps of the top-level CMakeLists.txt stand: dpkg-buildflags' one maps the
      # source tree only, which leaves the build directory's name in the objects.
      list(FILTER flags EXCLUDE REGEX "^-(O.*|g.*|ffile-prefix-map=.*|fdebug-prefix-map=.*)$")
      set(kyv_${kind} ${flags})
    endforeach()
    get_property(kyv_hardened GLOBAL PROPERTY kyv_layers)
    list(TRANSFORM kyv_hardened PREPEND kyv_)
    foreach(target IN LISTS kyv_hardened ITEMS KyvStructureTools kyvstruct kyvstruct_core
        kyv_python_native)
      if(TARGET ${target})
        target_compile_options(${target} PRIVATE ${kyv_CPPFLAGS} ${kyv_CXXFLAGS})
        get_target_property(type ${target} TYPE)
        if(NOT type MATCHES "OBJECT_LIBRARY|STATIC_LIBRARY")
          target_link_options(${target} PRIVATE ${kyv_LDFLAGS})
        endif()
      endif()
    endforeach()
    # The generator, hardened as the other programs.
    if(TARGET kyvstruct-layout)
      target_compile_options(kyvstruct-layout PRIVATE ${kyv_CPPFLAGS} ${kyv_CXXFLAGS})
      target_link_options(kyvstruct-layout PRIVATE ${kyv_LDFLAGS})
    endif()
  endif()

  # Stripped as Debian strips its packages: without the compilers' .comment notes either.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
        set(file \"\$ENV{DESTDIR}\${file}\")  # the manifest leaves DESTDIR out
        if(NOT IS_SYMLINK \"\${file}\" AND EXISTS \"\${file}\")
          file(READ \"\${file}\" magic LIMIT 4 HEX)
          if(magic STREQUAL \"7f454c46\")
            execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment \"\${file}\"
              COMMAND_ERROR_IS_FATAL ANY)
          endif()
        endif()
      endforeach()
    endif()" ALL_COMPONENTS)
endif()

include(CPack)
