# Installs the library as a CMake package and a pkg-config module: the headers, the versioned
# shared library with its SONAME and link name, and the files that find them. Component runtime is
# what programs need to run, component dev what building against the library needs.
include(CMakePackageConfigHelpers)

set(KYV_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KyvStructureTools)

install(TARGETS KyvStructureTools EXPORT KyvStructureToolsTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/KyvStructureTools/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
  FILES_MATCHING PATTERN "*.h")
install(EXPORT KyvStructureToolsTargets
  NAMESPACE KyvStructureTools::
  DESTINATION ${KYV_PACKAGE_DIR} COMPONENT dev)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KyvStructureToolsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KyvStructureToolsConfig.cmake
  INSTALL_DESTINATION ${KYV_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KyvStructureToolsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/KyvStructureToolsConfig.cmake
  ${PROJECT_BINARY_DIR}/KyvStructureToolsConfigVersion.cmake
  DESTINATION ${KYV_PACKAGE_DIR} COMPONENT dev)

# The pkg-config module names the prefix it is installed under, as zlib's and libdeflate's do
# (prefix=/usr in the packages): written when installed, so that `cmake --install --prefix` and
# cpack each get their own. A Windows archive is unpacked anywhere: its module finds the prefix
# from its own place.
set(KYV_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(KYV_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(KYV_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
if(WIN32)
  file(RELATIVE_PATH KYV_PC_PREFIX_FROM_PC_DIR /prefix/${KYV_PC_DIR} /prefix)
  string(REGEX REPLACE "/$" "" KYV_PC_PREFIX_FROM_PC_DIR "${KYV_PC_PREFIX_FROM_PC_DIR}")
  set(KYV_PC_PREFIX "\${pcfiledir}/${KYV_PC_PREFIX_FROM_PC_DIR}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/kyvstructuretools.pc.in
    ${PROJECT_BINARY_DIR}/kyvstructuretools.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/kyvstructuretools.pc DESTINATION ${KYV_PC_DIR}
    COMPONENT dev)
else()
  set(KYV_PC_PREFIX "@KYV_PC_PREFIX@")  # kept for the install
  configure_file(${CMAKE_CURRENT_LIST_DIR}/kyvstructuretools.pc.in
    ${PROJECT_BINARY_DIR}/kyvstructuretools.pc.in @ONLY)
  install(CODE "
    file(READ \"${PROJECT_BINARY_DIR}/kyvstructuretools.pc.in\" kyv_pc)
    string(REPLACE \"@KYV_PC_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" kyv_pc \"\${kyv_pc}\")
    file(WRITE \"${PROJECT_BINARY_DIR}/pkgconfig/kyvstructuretools.pc\" \"\${kyv_pc}\")
    file(INSTALL \"${PROJECT_BINARY_DIR}/pkgconfig/kyvstructuretools.pc\"
      DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${KYV_PC_DIR}\")" COMPONENT dev)
endif()

# On Windows the DLL carries a version resource and a PE time stamp of 0, so that two builds of
# one tree are the same bytes. Beside mingw's import library, lib/ gets the module-definition file
# of the DLL's exports, written by the linker, and an import library made from it by llvm-dlltool
# for Microsoft's linkers: its short import members link with /SAFESEH, mingw's do not.
if(MINGW)
  configure_file(${PROJECT_SOURCE_DIR}/KyvStructureTools/KyvStructureTools.rc.in
    ${PROJECT_BINARY_DIR}/KyvStructureTools.rc @ONLY)
  target_sources(KyvStructureTools PRIVATE ${PROJECT_BINARY_DIR}/KyvStructureTools.rc)
  set(KYV_DEF_FILE ${PROJECT_BINARY_DIR}/KyvStructureTools.def)
  target_link_options(KyvStructureTools PRIVATE -Wl,--no-insert-timestamp
    -Wl,--output-def,${KYV_DEF_FILE})
  find_program(KYV_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14
    DOC "llvm-dlltool, which makes the import library for Microsoft's linkers")
  if(KYV_LLVM_DLLTOOL)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      set(kyv_dlltool_machine i386:x86-64)
    else()
      set(kyv_dlltool_machine i386)
    endif()
    set(KYV_MSVC_IMPORT_LIBRARY ${PROJECT_BINARY_DIR}/KyvStructureTools.lib)
    # The linker writes the .def file as it links the DLL.
    add_custom_command(OUTPUT ${KYV_MSVC_IMPORT_LIBRARY}
      COMMAND ${KYV_LLVM_DLLTOOL} -m ${kyv_dlltool_machine} -d ${KYV_DEF_FILE}
        -D $<TARGET_FILE_NAME:KyvStructureTools> -l ${KYV_MSVC_IMPORT_LIBRARY}
      DEPENDS KyvStructureTools $<TARGET_FILE:KyvStructureTools> VERBATIM)
    add_custom_target(kyv_msvc_import_library ALL DEPENDS ${KYV_MSVC_IMPORT_LIBRARY})
    install(FILES ${KYV_MSVC_IMPORT_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  else()
    message(STATUS "llvm-dlltool not found (Debian: llvm): no KyvStructureTools.lib")
  endif()
  install(FILES ${KYV_DEF_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endif()

# On Windows bin/ also gets every runtime DLL that the library imports, directly or through
# another of them, and nothing else, stripped: the installation can be copied to a Windows machine
# as it is. The project's licence and that of each of those DLLs go with them.
if(MINGW)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/KyvStructureTools COMPONENT runtime)
  install(CODE "
    set(KYV_LIBRARY \"$<TARGET_FILE_NAME:KyvStructureTools>\")
    set(KYV_DLLS \"${KYV_RUNTIME_DLLS}\")
    set(KYV_LICENSES \"${KYV_RUNTIME_LICENSES}\")
    set(KYV_OBJDUMP \"${CMAKE_OBJDUMP}\")
    set(KYV_STRIP \"${CMAKE_STRIP}\")
    set(KYV_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(KYV_LICENSE_DIR \"${CMAKE_INSTALL_DATAROOTDIR}/doc/KyvStructureTools/licenses\")
    include(\"${CMAKE_CURRENT_LIST_DIR}/InstallRuntimeDlls.cmake\")" COMPONENT runtime)
endif()
