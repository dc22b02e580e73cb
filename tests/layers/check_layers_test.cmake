# The layer check on small trees of its own: every kind of fault fails it with its message, and
# includes downwards pass. Usage: cmake -DCHECK=check_layers.cmake -DWORK=directory -P this file
set(rules "low:low" "high:high,low")

# check(NAME EXPECTED_MESSAGE FILE=CONTENT...): runs the check on a tree of those files; an empty
# EXPECTED_MESSAGE means it must pass.
function(check name expected)
  set(tree ${WORK}/${name})
  file(REMOVE_RECURSE ${tree})
  foreach(entry IN LISTS ARGN)
    string(FIND "${entry}" "=" equals)
    string(SUBSTRING "${entry}" 0 ${equals} path)
    math(EXPR start "${equals} + 1")
    string(SUBSTRING "${entry}" ${start} -1 content)
    file(WRITE ${tree}/${path} "${content}\n")
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} "-DRULES=${rules}" -P ${CHECK}
    RESULT_VARIABLE result ERROR_VARIABLE output OUTPUT_VARIABLE output)
  if(expected STREQUAL "")
    if(NOT result EQUAL 0)
      message(SEND_ERROR "${name}: refused, though every include goes down:\n${output}")
    endif()
  elseif(result EQUAL 0 OR NOT output MATCHES "${expected}")
    message(SEND_ERROR "${name}: expected a failure saying '${expected}', got:\n${output}")
  endif()
endfunction()

check(downwards ""
  "low/a.h=#include <cstddef>" "high/b.cc=#include \"low/a.h\"\n#include \"high/c.h\""
  "high/c.h=#include \"KyvStructureTools.h\"")
check(upwards "low/a.h: low includes from high, a layer above it"
  "low/a.h=#include \"high/b.h\"" "high/b.h=")
check(angle_upwards "low/a.h: low includes from high, a layer above it"
  "low/a.h=#include <high/b.h>" "high/b.h=")
check(angle_relative "high/b.cc: includes by a path out of its folder"
  "low/a.h=" "high/b.cc=#include <../low/a.h>")
check(angle_downwards "" "low/a.h=#include <vector>\n#include <sys/stat.h>"
  "high/b.cc=#include <low/a.h>")
check(indented_upwards "low/a.cc: low includes from high"
  "low/a.cc=  #  include \"high/b.h\"" "high/b.h=")
check(relative "high/b.cc: includes by a path out of its folder"
  "low/a.h=" "high/b.cc=#include \"../low/a.h\"")
check(unknown_folder "other/c.h: not in a layer's folder" "low/a.h=" "other/c.h=")
check(loose_file "d.h: not in a layer's folder" "low/a.h=" "d.h=")
