# cmake -DBUILD_DIR=... -DSTAGING=... -DPROGRAMS=a;b -DBINDIR=bin
#       -DMANDIR=share/man -DPAGES=<source man folder> -P install_check.cmake
# Installs the build under a prefix inside a staging folder (DESTDIR), as a
# packager does, and checks that exactly the programs and their manuals
# arrived there, and that each installed program runs.
set(prefix /opt/fileutils)
file(REMOVE_RECURSE ${STAGING})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGING}
          ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${log}")
endif()

set(root ${STAGING}${prefix})
set(expected)
foreach(program IN LISTS PROGRAMS)
  list(APPEND expected ${prefix}/${BINDIR}/${program} ${prefix}/${MANDIR}/man1/${program}.1)
endforeach()
file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE ${STAGING} ${STAGING}/*)
list(TRANSFORM found PREPEND /)
list(SORT expected)
list(SORT found)
if(NOT found STREQUAL expected)
  string(REPLACE ";" "\n  " expected "${expected}")
  string(REPLACE ";" "\n  " found "${found}")
  message(FATAL_ERROR "installed:\n  ${found}\nexpected:\n  ${expected}")
endif()

foreach(program IN LISTS PROGRAMS)
  # Three arguments are wrong for every program: its usage text shows that
  # the installed file is the program, and that it runs from there.
  set(installed ${root}/${BINDIR}/${program})
  execute_process(COMMAND ${installed} one two three INPUT_FILE /dev/null
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 1 OR NOT out MATCHES "^Not enough parameters. Use syntaxys: ${installed} ")
    message(FATAL_ERROR "installed ${program} does not run as itself (status ${status}):\n${out}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
                  ${PAGES}/${program}.1 ${root}/${MANDIR}/man1/${program}.1
                  RESULT_VARIABLE differs)
  if(differs)
    message(FATAL_ERROR "${root}/${MANDIR}/man1/${program}.1 is not the manual of ${program}")
  endif()
endforeach()
file(REMOVE_RECURSE ${STAGING})
