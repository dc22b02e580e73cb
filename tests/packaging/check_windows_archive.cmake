# Makes the ZIP archive with cpack, unpacks it in a fresh directory and checks its layout: bin/
# with the DLL and the runtime DLLs, include/ with every header, lib/ with the import library and
# the CMake package. The example program is then built against the unpacked archive and run from
# its bin/ under wine.
# Usage: cmake -DCPACK=... -DCONFIG=... -DPACKAGES=... -DWORK=... -DNAME=... -DTOOLCHAIN=...
#   -DEMULATOR=... -DEXAMPLE=... -P check_windows_archive.cmake
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/../support/run_step.cmake)

file(REMOVE_RECURSE ${PACKAGES} ${WORK})
run("cpack -G ZIP" ${CPACK} -G ZIP --config ${CONFIG})
set(archive ${PACKAGES}/${NAME}.zip)
if(NOT EXISTS ${archive})
  message(FATAL_ERROR "cpack made no ${archive}")
endif()
file(MAKE_DIRECTORY ${WORK}/unpacked)
run("unpacking ${archive}" ${CMAKE_COMMAND} -E tar xf ${archive}
  WORKING_DIRECTORY ${WORK}/unpacked)
set(root ${WORK}/unpacked/${NAME})

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
file(GLOB headers RELATIVE ${EXAMPLE}/../KyvStructureTools/include
  ${EXAMPLE}/../KyvStructureTools/include/*.h)
list(TRANSFORM headers PREPEND include/)
set(expected bin/KyvStructureTools.dll bin/libstdc\\+\\+-6.dll bin/libwinpthread-1.dll
  bin/zlib1.dll "bin/libgcc_s_(dw2|seh)-1.dll" lib/libKyvStructureTools.dll.a
  "lib/cmake/KyvStructureTools/KyvStructureTools[A-Za-z-]*.cmake" lib/pkgconfig/kyvstructuretools.pc
  ${headers})
foreach(pattern IN LISTS expected)
  list(FILTER files EXCLUDE REGEX "^${pattern}$")
endforeach()
foreach(required bin/KyvStructureTools.dll lib/libKyvStructureTools.dll.a
    lib/cmake/KyvStructureTools/KyvStructureToolsConfig.cmake ${headers})
  if(NOT EXISTS ${root}/${required})
    message(FATAL_ERROR "${archive} lacks ${required}")
  endif()
endforeach()
if(files)
  message(FATAL_ERROR "${archive} holds files it should not: ${files}")
endif()

run("the example on the unpacked archive" ${CMAKE_COMMAND} -DINSTALLED=${root}
  -DWORK=${WORK}/example -DTOOLCHAIN=${TOOLCHAIN} -DEMULATOR=${EMULATOR}
  -P ${EXAMPLE}/../tests/check_installed_example.cmake)
message(STATUS "${archive} unpacks into a working installation")
