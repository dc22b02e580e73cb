# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the staged installation before it packs an archive:
# every file and directory gets the time SOURCE_DATE_EPOCH names, so that the archive's entry
# times are the same in every run.
cmake_minimum_required(VERSION 3.25)
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not set")
endif()
find_program(KYV_TOUCH touch REQUIRED)
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
list(APPEND staged "${CPACK_TEMPORARY_DIRECTORY}")
foreach(path IN LISTS staged)
  execute_process(COMMAND ${KYV_TOUCH} -h -d @$ENV{SOURCE_DATE_EPOCH} "${path}"
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
