# Fails when an installation does not serve a program built elsewhere: installs the build into a
# fresh directory, builds the example program and the C interface's test program against it with
# find_package and the same toolchain, and runs them from a copy of the installed bin/ alone, as
# on a Windows machine.
# Usage: cmake -DBUILD_TREE=... -DWORK=... -DTOOLCHAIN=... -DEMULATOR=... -P check_installed_example.cmake
#    or, on an installation made elsewhere (an unpacked archive): -DINSTALLED=... instead of
#    -DBUILD_TREE=...
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/support/run_step.cmake)

file(REMOVE_RECURSE ${WORK})
if(NOT INSTALLED)
  set(INSTALLED ${WORK}/installed)
  run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_TREE} --prefix ${INSTALLED})
endif()
file(COPY ${INSTALLED}/bin/ DESTINATION ${WORK}/windows)
# Builds the program NAME of the project in DIRECTORY and runs it beside the installed DLLs.
function(build_and_run directory name)
  run("configuring ${name}" ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/../${directory}
    -B ${WORK}/${name} -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
    -DCMAKE_FIND_ROOT_PATH=${INSTALLED})
  run("building ${name}" ${CMAKE_COMMAND} --build ${WORK}/${name})
  file(COPY ${WORK}/${name}/${name}.exe DESTINATION ${WORK}/windows)
  execute_process(COMMAND ${EMULATOR} ${name}.exe
    WORKING_DIRECTORY ${WORK}/windows
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${name} failed from a copy of bin/ (${result}):\n${output}")
  endif()
endfunction()

build_and_run(examples settings_example)
build_and_run(tests/c_interface kyv_c_interface_test)
