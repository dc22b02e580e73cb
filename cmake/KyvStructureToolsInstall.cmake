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

# The module finds its prefix from its own place, so that it stays right wherever
# `cmake --install --prefix` puts it.
set(KYV_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(KYV_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(KYV_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${KYV_PC_DIR}")
  set(KYV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH KYV_PC_PREFIX_FROM_PC_DIR /prefix/${KYV_PC_DIR} /prefix)
  string(REGEX REPLACE "/$" "" KYV_PC_PREFIX_FROM_PC_DIR "${KYV_PC_PREFIX_FROM_PC_DIR}")
  set(KYV_PC_PREFIX "\${pcfiledir}/${KYV_PC_PREFIX_FROM_PC_DIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/kyvstructuretools.pc.in
  ${PROJECT_BINARY_DIR}/kyvstructuretools.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kyvstructuretools.pc DESTINATION ${KYV_PC_DIR} COMPONENT dev)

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
