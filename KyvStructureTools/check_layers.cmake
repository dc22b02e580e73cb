# Fails when a file under SOURCE_DIR includes from a folder its own folder may not include from.
# RULES: one "folder:folder,folder..." per layer, the folders each layer's files may include from.
# Every folder of SOURCE_DIR must be a layer, so that a new folder gets its place first.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED SOURCE_DIR OR NOT DEFINED RULES)
  message(FATAL_ERROR "check_layers.cmake needs SOURCE_DIR and RULES")
endif()

set(layers "")
foreach(rule IN LISTS RULES)
  string(REPLACE ":" ";" parts "${rule}")
  list(GET parts 0 layer)
  list(GET parts 1 allowed)
  string(REPLACE "," ";" allowed "${allowed}")
  set(may_include_${layer} ${allowed})
  list(APPEND layers ${layer})
endforeach()

set(faults "")
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
foreach(file IN LISTS files)
  string(REGEX MATCH "^[^/]+" folder "${file}")
  if(folder STREQUAL file OR NOT folder IN_LIST layers)
    list(APPEND faults "${file}: not in a layer's folder")
    continue()
  endif()
  # Both forms: src/ is on the include path, so <high/b.h> reaches a layer as "high/b.h" does.
  file(STRINGS ${SOURCE_DIR}/${file} includes
    REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">/]+/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">/]+)/.*" "\\1" included
      "${line}")
    if(included STREQUAL "..")
      list(APPEND faults "${file}: includes by a path out of its folder")
    elseif(included IN_LIST layers AND NOT included IN_LIST may_include_${folder})
      list(APPEND faults "${file}: ${folder} includes from ${included}, a layer above it")
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " faults)
  message(FATAL_ERROR "Includes against the layers:\n  ${faults}")
endif()
