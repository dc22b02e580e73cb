# Links a program as Microsoft's toolchain does against the archive's KyvStructureTools.lib (made
# from the DLL's .def by llvm-dlltool) and runs it beside the archive's DLLs under wine: clang for
# the MSVC target compiles it, lld-link links it, on 32-bit with /SAFESEH as Visual Studio's Win32
# projects do. Needs the unpacked archive that the test WindowsArchive leaves.
# Usage: cmake -DROOT=... -DWORK=... -DCLANG=... -DLLD_LINK=... -DEMULATOR=... -DBITS=32|64
#   -DSOURCE=consumer.c -P check_msvc_import_library.cmake
# Exits with "skipped:" (the test's SKIP_REGULAR_EXPRESSION) without clang or lld-link.
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/../support/run_step.cmake)

if(NOT CLANG OR NOT LLD_LINK)
  message("skipped: clang or lld-link is missing (Debian: clang, lld)")
  return()
endif()
if(NOT EXISTS ${ROOT}/lib/KyvStructureTools.lib)
  message(FATAL_ERROR "${ROOT}/lib has no KyvStructureTools.lib")
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
if(BITS EQUAL 32)
  set(target i686-pc-windows-msvc)
  set(machine /machine:x86 /safeseh)
else()
  set(target x86_64-pc-windows-msvc)
  set(machine /machine:x64)
endif()
run("compiling the consumer for ${target}" ${CLANG} --target=${target} -ffreestanding
  -fno-builtin -fno-stack-protector -O1 -Wall -Werror -I${ROOT}/include -c ${SOURCE}
  -o ${WORK}/consumer.obj)
run("lld-link ${machine}" ${LLD_LINK} ${machine} /nodefaultlib /entry:start /subsystem:console
  ${WORK}/consumer.obj ${ROOT}/lib/KyvStructureTools.lib /out:${WORK}/consumer.exe)
file(COPY ${ROOT}/bin/ DESTINATION ${WORK}/windows)
file(COPY ${WORK}/consumer.exe DESTINATION ${WORK}/windows)
execute_process(COMMAND ${EMULATOR} consumer.exe WORKING_DIRECTORY ${WORK}/windows
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the program linked by lld-link failed (${result}):\n${output}")
endif()
message(STATUS "linked by lld-link ${machine} against KyvStructureTools.lib, ran under wine")

# The archive's CMake package names that import library for Microsoft's compilers and mingw's for
# mingw's: a project of no language stands for each, told which compiler it has.
foreach(compiler MSVC mingw)
  set(project ${WORK}/find_package_${compiler})
  file(WRITE ${project}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(consumer NONE)
set(WIN32 ON)
if(\"${compiler}\" STREQUAL \"MSVC\")
  set(MSVC ON)
endif()
find_package(KyvStructureTools REQUIRED CONFIG PATHS \"${ROOT}\" NO_DEFAULT_PATH)
get_target_property(configurations KyvStructureTools::KyvStructureTools IMPORTED_CONFIGURATIONS)
foreach(configuration IN LISTS configurations)
  get_target_property(implib KyvStructureTools::KyvStructureTools IMPORTED_IMPLIB_\${configuration})
  message(STATUS \"import library: \${implib}\")
endforeach()
")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${project} -B ${project}/build
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(expected "libKyvStructureTools\\.dll\\.a")
  set(other "KyvStructureTools\\.lib")
  if(compiler STREQUAL "MSVC")
    set(expected "KyvStructureTools\\.lib")
    set(other "libKyvStructureTools\\.dll\\.a")
  endif()
  if(NOT result EQUAL 0 OR NOT output MATCHES "import library: [^\n]*/lib/${expected}\n"
      OR output MATCHES "import library: [^\n]*/lib/${other}\n")
    message(FATAL_ERROR "find_package for ${compiler} gave (${result}):\n${output}")
  endif()
endforeach()
message(STATUS "the CMake package names KyvStructureTools.lib for MSVC, the .dll.a for mingw")
