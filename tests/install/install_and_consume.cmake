# Installs the build into a fresh prefix, checks what was installed, runs the tool, its manual page
# and the Python example with the README's lines for that prefix and nothing else, and builds and
# runs the example program and the C interface's test program against it: each once found with
# find_package, once with pkg-config (the example with the README's command line).
#
# Takes BUILD_DIR, SOURCE_DIR, WORK_DIR, CONFIG (may be empty), GENERATOR, CXX_COMPILER,
# CXX_FLAGS, C_COMPILER, C_FLAGS, LINKER_FLAGS, LIBDIR, BINDIR, INCLUDEDIR, VERSION,
# VERSION_MAJOR, READELF, KYVSTRUCT (whether the build has the tool), and PYTHON and PYTHON_DIR
# (the interpreter and the module's directory under the prefix; empty without the module). The consumers are built
# with the compiler and flags of the build, sanitizers included.
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "failed (${status}): ${command}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(config "")
if(CONFIG)
  set(config --config ${CONFIG})
endif()
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config})

# The library under its full version, its SONAME and its link name.
set(library ${prefix}/${LIBDIR}/libKyvStructureTools.so)
if(IS_SYMLINK ${library}.${VERSION} OR NOT EXISTS ${library}.${VERSION})
  message(FATAL_ERROR "${library}.${VERSION} is not a file")
endif()
file(REAL_PATH ${library}.${VERSION} versioned)
foreach(link ${library}.${VERSION_MAJOR} ${library})
  if(NOT IS_SYMLINK ${link})
    message(FATAL_ERROR "${link} is not a link")
  endif()
  file(REAL_PATH ${link} target)
  if(NOT target STREQUAL versioned)
    message(FATAL_ERROR "${link} leads to ${target}")
  endif()
endforeach()
run(${READELF} -d ${library}.${VERSION})
if(NOT out MATCHES "SONAME[^\n]*\\[libKyvStructureTools\\.so\\.${VERSION_MAJOR}\\]")
  message(FATAL_ERROR "wrong SONAME:\n${out}")
endif()
foreach(file
    ${INCLUDEDIR}/KyvStructureTools.h
    ${INCLUDEDIR}/kyv_structure_tools.h
    ${LIBDIR}/cmake/KyvStructureTools/KyvStructureToolsConfig.cmake
    ${LIBDIR}/cmake/KyvStructureTools/KyvStructureToolsConfigVersion.cmake
    ${LIBDIR}/cmake/KyvStructureTools/KyvStructureToolsTargets.cmake
    ${LIBDIR}/pkgconfig/kyvstructuretools.pc)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "missing ${file}")
  endif()
endforeach()

# The README's lines after its install, for its prefix: with them the tool, its manual page and
# the Python example work from the installed tree alone, with nothing else set (no loader path,
# bytecode writing on, as for any user). Builds with sanitizers would need their runtime preloaded
# into the interpreter: the Python tests of the build cover them.
file(READ ${SOURCE_DIR}/README.md readme)
set(install_line "cmake --install build/release --prefix /opt/kyv\n")
string(FIND "${readme}" "${install_line}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the README has no line '${install_line}'")
endif()
string(LENGTH "${install_line}" length)
math(EXPR at "${at} + ${length}")
string(SUBSTRING "${readme}" ${at} -1 readme_lines)
string(FIND "${readme_lines}" "```" end)
string(SUBSTRING "${readme_lines}" 0 ${end} readme_lines)
string(REPLACE "/opt/kyv" "${prefix}" readme_lines "${readme_lines}")
if(NOT readme_lines MATCHES "export ")
  message(FATAL_ERROR "the README gives no lines after its install")
endif()
set(checks "")
if(KYVSTRUCT)
  string(APPEND checks "kyvstruct --version\nman -w kyvstruct\nMANWIDTH=80 man -P cat kyvstruct | head -n 3\n")
endif()
set(with_python OFF)
if(PYTHON AND NOT CXX_FLAGS MATCHES "-fsanitize")
  set(with_python ON)
endif()
if(with_python)
  string(APPEND checks "python3 -c 'import kyvstructuretools as k\nprint(k.__file__, k.__version__)'\n"
    "python3 ${SOURCE_DIR}/examples/python/use_from_python.py\n")
endif()
set(clean_env ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH --unset=PYTHONPATH --unset=MANPATH
  --unset=KYV_STRUCTURE_TOOLS_LIBRARY --unset=PYTHONDONTWRITEBYTECODE)
run(${clean_env} sh -ec "${readme_lines}${checks}")
set(after_readme "${out}")
message(STATUS "after the README's lines:\n${after_readme}")
if(KYVSTRUCT)
  if(NOT after_readme MATCHES "${VERSION}" OR NOT after_readme MATCHES
      "${prefix}/share/man/man1/kyvstruct\\.1(\\.gz)?\n" OR NOT after_readme MATCHES "KYVSTRUCT")
    message(FATAL_ERROR "kyvstruct or man kyvstruct, after the README's lines, printed:\n${after_readme}")
  endif()
endif()
if(with_python)
  if(NOT after_readme MATCHES
      "${prefix}/${PYTHON_DIR}/kyvstructuretools/__init__\\.py ${VERSION}\nvolume 11\n")
    message(FATAL_ERROR "the Python example, after the README's lines, printed:\n${after_readme}")
  endif()
  file(GLOB bytecode ${prefix}/${PYTHON_DIR}/kyvstructuretools/__pycache__/*.pyc)
  if(NOT bytecode)
    message(FATAL_ERROR "the import wrote no bytecode: PYTHONDONTWRITEBYTECODE was not unset")
  endif()
  # Moved away from the library, the module names where it looked and the variable that sets the
  # path.
  file(COPY ${prefix}/${PYTHON_DIR}/kyvstructuretools DESTINATION ${WORK_DIR}/moved
    PATTERN __pycache__ EXCLUDE)
  execute_process(COMMAND ${clean_env} PYTHONPATH=${WORK_DIR}/moved ${PYTHON} -c
    "import kyvstructuretools" RESULT_VARIABLE status ERROR_VARIABLE err)
  if(status EQUAL 0 OR NOT err MATCHES
      "cannot find libKyvStructureTools\.so\.1; looked where .* set KYV_STRUCTURE_TOOLS_LIBRARY")
    message(FATAL_ERROR "without the library the import said: ${err}")
  endif()
endif()

set(common -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=${CONFIG}
  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")

# find_package, through the prefix a user would name.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${WORK_DIR}/find_package ${common}
  -DCMAKE_PREFIX_PATH=${prefix})
file(STRINGS ${WORK_DIR}/find_package/CMakeCache.txt found REGEX "^KyvStructureTools_DIR:")
if(NOT found STREQUAL "KyvStructureTools_DIR:PATH=${prefix}/${LIBDIR}/cmake/KyvStructureTools")
  message(FATAL_ERROR "find_package found another package: ${found}")
endif()
run(${CMAKE_COMMAND} --build ${WORK_DIR}/find_package ${config})
run(${WORK_DIR}/find_package/settings_example)

# pkg-config, as the README has it: the module on PKG_CONFIG_PATH, its own prefix-relative paths,
# and the program finding the library through the rpath its libdir gives.
set(with_module ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig)
run(${with_module} pkg-config --variable=includedir kyvstructuretools)
string(STRIP "${out}" found)
file(REAL_PATH "${found}" found_include)
file(REAL_PATH "${prefix}/${INCLUDEDIR}" expected_include)
if(NOT found_include STREQUAL expected_include)
  message(FATAL_ERROR "pkg-config gave the include directory ${found}")
endif()
file(MAKE_DIRECTORY ${WORK_DIR}/pkg_config)
set(program ${WORK_DIR}/pkg_config/settings_example)
run(${with_module} sh -c "${CXX_COMPILER} ${CXX_FLAGS} -std=c++17 \
  ${SOURCE_DIR}/examples/settings_example.cc -o ${program} \
  $(pkg-config --cflags --libs kyvstructuretools) \
  -Wl,-rpath,\"$(pkg-config --variable=libdir kyvstructuretools)\" ${LINKER_FLAGS}")
run(${program})

# The C interface's test program, as C99, both ways.
set(c_common -G ${GENERATOR} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_BUILD_TYPE=${CONFIG}
  "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
foreach(way find_package pkg_config)
  set(finding -DCMAKE_PREFIX_PATH=${prefix})
  if(way STREQUAL "pkg_config")
    set(finding -DKYV_WITH_PKG_CONFIG=ON)
  endif()
  run(${with_module}
    ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/c_interface -B ${WORK_DIR}/c_${way} ${c_common}
    ${finding})
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/c_${way} ${config})
  run(${WORK_DIR}/c_${way}/kyv_c_interface_test)
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
