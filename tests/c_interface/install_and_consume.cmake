# Installs the build into a fresh prefix and builds and runs the C interface test against it:
# once found with find_package, once with pkg-config. Takes BUILD_DIR, SOURCE_DIR (this
# directory), WORK_DIR, CONFIG (may be empty), GENERATOR, C_COMPILER, C_FLAGS and LINKER_FLAGS;
# the program gets the build's compiler and flags, sanitizers included. With TOOLCHAIN and
# EMULATOR (a cross build for Windows) it is found with find_package only, and runs under the
# emulator from a copy of the installed bin/, as on a Windows machine.
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "failed (${status}): ${command}\n${out}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(config "")
if(CONFIG)
  set(config --config ${CONFIG})
endif()
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config})

if(TOOLCHAIN)
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/find_package -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_FIND_ROOT_PATH=${prefix})
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/find_package)
  file(COPY ${prefix}/bin/ ${WORK_DIR}/find_package/kyv_c_interface_test.exe
    DESTINATION ${WORK_DIR}/windows)
  execute_process(COMMAND ${EMULATOR} kyv_c_interface_test.exe WORKING_DIRECTORY ${WORK_DIR}/windows
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the C program failed from a copy of bin/ (${status}):\n${out}")
  endif()
  file(REMOVE_RECURSE ${WORK_DIR})
  return()
endif()

set(common -G ${GENERATOR} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_BUILD_TYPE=${CONFIG}
  "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
foreach(way find_package pkg_config)
  if(way STREQUAL "pkg_config")
    file(GLOB pc_dirs ${prefix}/*/pkgconfig ${prefix}/*/*/pkgconfig)
    set(environment ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dirs})
    set(finding -DKYV_WITH_PKG_CONFIG=ON)
  else()
    set(environment "")
    set(finding -DCMAKE_PREFIX_PATH=${prefix})
  endif()
  run(${environment} ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/${way} ${common} ${finding})
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/${way} ${config})
  run(${WORK_DIR}/${way}/kyv_c_interface_test)
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
