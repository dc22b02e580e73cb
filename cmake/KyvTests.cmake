# How the project registers its tests. Each helper makes a GoogleTest program fail when it ran no
# test: a filter that selects nothing or a test renamed away from its filter otherwise exits 0 and
# passes green. GoogleTest 1.12 has no option for it, so CTest reads the program's closing line,
# the same under wine.

if(CMAKE_CROSSCOMPILING)
  # GoogleTest and GoogleMock from Debian's sources, built with the cross toolchain, and not
  # installed: the same for every cross build, whether or not its architecture has packages.
  set(KYV_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${KYV_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # GCC 12 sees a false overlap in GoogleTest's own string code (-Wrestrict); not this project's.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(gtest PRIVATE -Wno-restrict)
  endif()
  # The test programs are listed when the tests run, under the emulator, so building needs none.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# A cross build for another Linux runs its programs under the emulator; so must every program a
# test starts, since the kernel here runs no foreign binary by itself. KYV_TEST_EMULATOR is the
# emulator's command (empty for a native build and for Windows, whose tests have their own
# wrappers), KYV_TEST_EMULATOR_TEXT the same as one string, words split by spaces, for the test
# programs that start the tool.
set(KYV_TEST_EMULATOR "")
if(CMAKE_CROSSCOMPILING AND NOT WIN32)
  set(KYV_TEST_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR})
endif()
list(JOIN KYV_TEST_EMULATOR " " KYV_TEST_EMULATOR_TEXT)

# kyv_add_skipped_test(NAME REASON): a test that cannot run in this configuration, reported as
# skipped with its reason rather than left out unseen.
function(kyv_add_skipped_test name reason)
  add_test(NAME ${name} COMMAND sh -c "echo \"skipped: $1\"; exit 77" sh "${reason}")
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

# kyv_emulated_program(VARIABLE TARGET): a path that runs TARGET's program from a shell script or
# a test's command: the program itself, or, under an emulator, a script of the build tree that
# starts it there.
function(kyv_emulated_program variable target)
  if(NOT KYV_TEST_EMULATOR)
    set(${variable} $<TARGET_FILE:${target}> PARENT_SCOPE)
    return()
  endif()
  set(script ${CMAKE_BINARY_DIR}/emulated/${target})
  set(${variable} ${script} PARENT_SCOPE)
  get_property(made GLOBAL PROPERTY kyv_emulated_${target})
  if(made)
    return()
  endif()
  set_property(GLOBAL PROPERTY kyv_emulated_${target} ON)
  file(GENERATE OUTPUT ${script}
    CONTENT "#!/bin/sh\nexec ${KYV_TEST_EMULATOR_TEXT} $<TARGET_FILE:${target}> \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
      WORLD_EXECUTE)
endfunction()

set(KYV_NETWORK_NAMESPACE_RUNNER ${PROJECT_SOURCE_DIR}/tests/support/run_in_network_namespace.sh)
set(KYV_WINE_IN_OWN_PREFIX ${PROJECT_SOURCE_DIR}/tests/host/platform/windows/wine_in_own_prefix.sh)

# GoogleTest's closing line for an empty run: "[==========] 0 tests from 0 test suites ran.". No
# brackets in the pattern: it passes through CMake lists, where they would join the elements.
set(KYV_NO_TEST_RAN "=. 0 tests from 0 test suites ran")

# kyv_fail_when_no_test_ran(TEST...): the tests fail when their program ran no test.
function(kyv_fail_when_no_test_ran)
  set_tests_properties(${ARGN} PROPERTIES FAIL_REGULAR_EXPRESSION "${KYV_NO_TEST_RAN}")
endfunction()

# kyv_add_gtest(NAME SOURCES file... [LIBRARIES library...] [CXX_STANDARD n] [TEST_FILTER filter]
#               [NAMESPACE_ONLY])
# Builds the GoogleTest program NAME on gtest_main with the project's warnings and tests/ on the
# include path, and registers each of its tests (those TEST_FILTER selects) as a CTest test. A
# NAMESPACE_ONLY program registers none here: its tests run through kyv_add_namespace_test.
function(kyv_add_gtest name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NAMESPACE_ONLY" "CXX_STANDARD;TEST_FILTER"
    "SOURCES;LIBRARIES")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_SOURCES)
    message(FATAL_ERROR
      "kyv_add_gtest(${name}): SOURCES needed, unknown: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} GTest::gtest_main kyv_warnings)
  if(arg_CXX_STANDARD)
    set_target_properties(${name} PROPERTIES CXX_STANDARD ${arg_CXX_STANDARD})
  endif()
  if(arg_NAMESPACE_ONLY)
    return()
  endif()
  set(filter "")
  if(DEFINED arg_TEST_FILTER)
    set(filter TEST_FILTER ${arg_TEST_FILTER})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${filter}
    PROPERTIES FAIL_REGULAR_EXPRESSION "${KYV_NO_TEST_RAN}")
endfunction()

# kyv_add_namespace_test(NAME name [ADDRESSES address...] [ENVIRONMENT var=value...]
#                        COMMAND target [arg...])
# Runs the program of the executable target in a private network namespace whose only adapters
# besides the loopback are veth pairs with the given hardware addresses (an even number of them;
# none: the loopback alone). Needs root, and is reported skipped without it. A Windows program runs
# under wine with a prefix and server of its own, which then see the namespace's adapters.
function(kyv_add_namespace_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME" "ADDRESSES;ENVIRONMENT;COMMAND")
  list(POP_FRONT arg_COMMAND target)
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_NAME OR NOT TARGET "${target}")
    message(FATAL_ERROR "kyv_add_namespace_test: NAME and COMMAND target needed")
  endif()
  set(program ${KYV_TEST_EMULATOR} $<TARGET_FILE:${target}>)
  if(WIN32)
    set(program ${KYV_WINE_IN_OWN_PREFIX} ${CMAKE_CROSSCOMPILING_EMULATOR} ${program})
  endif()
  add_test(NAME ${arg_NAME}
    COMMAND ${KYV_NETWORK_NAMESPACE_RUNNER} ${arg_ADDRESSES} -- ${program} ${arg_COMMAND})
  set_tests_properties(${arg_NAME} PROPERTIES SKIP_RETURN_CODE 77)
  if(arg_ENVIRONMENT)
    set_tests_properties(${arg_NAME} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}")
  endif()
  kyv_fail_when_no_test_ran(${arg_NAME})
endfunction()
