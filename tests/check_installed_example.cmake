# Fails when an installation does not serve a program built elsewhere: installs the build into a
# fresh directory, builds the example program against it with find_package and the same
# toolchain, and runs it from a copy of the installed bin/ alone, as on a Windows machine.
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
run("configuring the example" ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/../examples
  -B ${WORK}/build -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
  -DCMAKE_FIND_ROOT_PATH=${INSTALLED})
run("building the example" ${CMAKE_COMMAND} --build ${WORK}/build)

file(COPY ${INSTALLED}/bin/ DESTINATION ${WORK}/windows)
file(COPY ${WORK}/build/settings_example.exe DESTINATION ${WORK}/windows)
execute_process(COMMAND ${EMULATOR} settings_example.exe
  WORKING_DIRECTORY ${WORK}/windows
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the example failed from a copy of bin/ (${result}):\n${output}")
endif()
