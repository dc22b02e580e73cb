# scripts/test-all names each skipped test with its reason: GoogleTest's message after "Skipped",
# a script's "skipped: ..." line, or that it printed none; passed and failed tests are not named.
# Runs its --report-skipped mode on a ctest output and log of its own.
# Usage: cmake -DTEST_ALL=scripts/test-all -DWORK=directory -P check_test_all_skips.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/output.txt "99% tests passed, 1 tests failed out of 5

The following tests did not run:
\t  2 - Kernels/Test.Runs/arm  # GetParam() = 1-byte object <04> (Skipped)
\t  4 - DebianPackagesInstalled (Skipped)
\t 12 - Silent (Skipped)

The following tests FAILED:
\t  3 - Failing (Failed)
")
function(entry number name output)
  file(APPEND ${WORK}/LastTest.log "${number}/5 Testing: ${name}
${number}/5 Test: ${name}
Command: \"/bin/true\"
Output:
----------------------------------------------------------
${output}<end of output>
Test time =   0.01 sec
----------------------------------------------------------
")
endfunction()
entry(1 "Passing" "skipped: not this one\n")
entry(2 "Kernels/Test.Runs/arm  # GetParam() = 1-byte object <04>"
  "[ RUN      ] Kernels/Test.Runs/arm\ntests/api/test.cc:46: Skipped\narm-crc32x3 is not available on this CPU\n[  SKIPPED ] Kernels/Test.Runs/arm (0 ms)\n")
entry(3 "Failing" "skipped: nor this one\n")
entry(4 "DebianPackagesInstalled" "skipped: no private mount namespace here: unshare: unshare failed: Operation not permitted\n")
entry(12 "Silent" "")

execute_process(COMMAND ${TEST_ALL} --report-skipped ${WORK}/output.txt ${WORK}/LastTest.log
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
set(expected "  Kernels/Test.Runs/arm: arm-crc32x3 is not available on this CPU
  DebianPackagesInstalled: no private mount namespace here: unshare: unshare failed: Operation not permitted
  Silent: (no reason printed)
")
if(NOT result EQUAL 0 OR NOT output STREQUAL expected)
  message(FATAL_ERROR "scripts/test-all --report-skipped (${result}) printed:\n${output}\nnot:\n${expected}")
endif()
file(REMOVE_RECURSE ${WORK})
