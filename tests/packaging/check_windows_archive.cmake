# Makes the ZIP archive with cpack, twice (the same bytes each time), unpacks it in a fresh directory, lists its files and checks its
# layout: bin/ with the DLL (with its version resource) and the runtime DLLs, each imported by a
# DLL of the archive and stripped, include/ with every header, lib/ with the import libraries (mingw's, and
# Microsoft's from the .def file, which is there too) and the CMake package,
# share/doc/ with the project's licence and one for each runtime DLL. The example program is then
# built against the unpacked archive and run from its bin/ under wine.
# Usage: cmake -DCPACK=... -DCONFIG=... -DPACKAGES=... -DWORK=... -DNAME=... -DTOOLCHAIN=...
#   -DEMULATOR=... -DEXAMPLE=... -DOBJDUMP=... -P check_windows_archive.cmake
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/../support/run_step.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/PeImports.cmake)

file(REMOVE_RECURSE ${PACKAGES} ${WORK})
run("cpack -G ZIP" ${CPACK} -G ZIP --config ${CONFIG})
set(archive ${PACKAGES}/${NAME}.zip)
if(NOT EXISTS ${archive})
  message(FATAL_ERROR "cpack made no ${archive}")
endif()
# Made again two seconds later (a ZIP time counts in steps of two), the archive is the same bytes: its entry times and the DLL's PE time
# stamp come from no clock.
file(MAKE_DIRECTORY ${WORK}/first)
file(COPY ${archive} DESTINATION ${WORK}/first)
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 2)
run("cpack -G ZIP again" ${CPACK} -G ZIP --config ${CONFIG})
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${archive} ${WORK}/first/${NAME}.zip
  RESULT_VARIABLE differs)
if(differs)
  message(FATAL_ERROR "${archive} differs when made again")
endif()
file(MAKE_DIRECTORY ${WORK}/unpacked)
run("unpacking ${archive}" ${CMAKE_COMMAND} -E tar xf ${archive}
  WORKING_DIRECTORY ${WORK}/unpacked)
set(root ${WORK}/unpacked/${NAME})

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
list(SORT files)
string(JOIN "\n  " listing ${files})
message(STATUS "${archive} holds:\n  ${listing}")
file(GLOB headers RELATIVE ${EXAMPLE}/../KyvStructureTools/include
  ${EXAMPLE}/../KyvStructureTools/include/*.h)
list(TRANSFORM headers PREPEND include/)
set(doc share/doc/KyvStructureTools)
set(expected bin/KyvStructureTools.dll bin/libstdc\\+\\+-6.dll bin/libwinpthread-1.dll
  "bin/libgcc_s_(dw2|seh)-1.dll" lib/libKyvStructureTools.dll.a lib/KyvStructureTools.def
  lib/KyvStructureTools.lib ${doc}/LICENSE
  "${doc}/licenses/(libstdc\\+\\+-6|libwinpthread-1|libgcc_s_(dw2|seh)-1).dll.txt"
  "lib/cmake/KyvStructureTools/KyvStructureTools[A-Za-z-]*.cmake" lib/pkgconfig/kyvstructuretools.pc
  ${headers})
set(unexpected ${files})
foreach(pattern IN LISTS expected)
  list(FILTER unexpected EXCLUDE REGEX "^${pattern}$")
endforeach()
foreach(required bin/KyvStructureTools.dll lib/libKyvStructureTools.dll.a lib/KyvStructureTools.def
    lib/KyvStructureTools.lib ${doc}/LICENSE
    lib/cmake/KyvStructureTools/KyvStructureToolsConfig.cmake ${headers})
  if(NOT EXISTS ${root}/${required})
    message(FATAL_ERROR "${archive} lacks ${required}")
  endif()
endforeach()
if(unexpected)
  message(FATAL_ERROR "${archive} holds files it should not: ${unexpected}")
endif()

# Every DLL but the library is imported by another DLL of the archive, carries its licence, and
# every DLL is stripped.
set(dlls ${files})
list(FILTER dlls INCLUDE REGEX "^bin/.*\\.dll$")
set(imported "")
foreach(dll IN LISTS dlls)
  kyv_pe_imports(${OBJDUMP} ${root}/${dll} imports)
  list(APPEND imported ${imports})
  execute_process(COMMAND ${OBJDUMP} -h ${root}/${dll} OUTPUT_VARIABLE out
    COMMAND_ERROR_IS_FATAL ANY)
  if(out MATCHES "\\.debug_")
    message(FATAL_ERROR "${dll} in ${archive} is not stripped")
  endif()
endforeach()
foreach(dll IN LISTS dlls)
  get_filename_component(name ${dll} NAME)
  string(TOLOWER ${name} lower)
  if(name STREQUAL "KyvStructureTools.dll")
    continue()
  endif()
  if(NOT lower IN_LIST imported)
    message(FATAL_ERROR "nothing in ${archive} imports ${dll}")
  endif()
  if(NOT EXISTS ${root}/${doc}/licenses/${name}.txt)
    message(FATAL_ERROR "${archive} has no licence for ${dll}")
  endif()
endforeach()

# The DLL's version resource names the project's version (its strings are UTF-16).
file(STRINGS ${root}/bin/KyvStructureTools.dll resource_strings ENCODING UTF-16LE
  REGEX "^(FileVersion|ProductVersion|[0-9]+\\.[0-9]+\\.[0-9]+)$")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" version "${NAME}")
if(NOT "FileVersion" IN_LIST resource_strings OR NOT "${version}" IN_LIST resource_strings)
  message(FATAL_ERROR "KyvStructureTools.dll has no version resource of ${version}: ${resource_strings}")
endif()
# The .def file lists the C interface, which programs of any compiler call.
file(STRINGS ${root}/lib/KyvStructureTools.def def_lines REGEX "kyv_crc32")
if(NOT def_lines)
  message(FATAL_ERROR "KyvStructureTools.def does not list kyv_crc32")
endif()

run("the example on the unpacked archive" ${CMAKE_COMMAND} -DINSTALLED=${root}
  -DWORK=${WORK}/example -DTOOLCHAIN=${TOOLCHAIN} -DEMULATOR=${EMULATOR}
  -P ${EXAMPLE}/../tests/check_installed_example.cmake)
message(STATUS "${archive} unpacks into a working installation")
