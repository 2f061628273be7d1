# cmake -DBUILD_DIR=... -DSTAGING=... -DPROGRAMS=a;b -DBINDIR=bin
#       -DMANDIR=share/man -DDOCDIR=share/doc/fileutils -DGZIP=<gzip>
#       -DPAGES=<source man folder> -P install_check.cmake
# Installs the build under a prefix inside a staging folder (DESTDIR), as a
# packager does, and checks that exactly the programs, their compressed
# manuals, the copyright and the compressed changelog arrived there, that each
# installed program runs, and that each installed manual is its page.
# (.ci/package_check checks the Debian package made from the same install.)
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
set(expected ${prefix}/${DOCDIR}/copyright ${prefix}/${DOCDIR}/changelog.gz)
foreach(program IN LISTS PROGRAMS)
  list(APPEND expected ${prefix}/${BINDIR}/${program} ${prefix}/${MANDIR}/man1/${program}.1.gz)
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
  set(manual ${root}/${MANDIR}/man1/${program}.1.gz)
  execute_process(COMMAND ${GZIP} -dc ${manual}
    RESULT_VARIABLE status OUTPUT_VARIABLE shown ERROR_VARIABLE problem)
  file(READ ${PAGES}/${program}.1 page)
  if(NOT status EQUAL 0 OR NOT shown STREQUAL page)
    message(FATAL_ERROR "${manual} is not ${PAGES}/${program}.1 compressed ${problem}")
  endif()
endforeach()
file(REMOVE_RECURSE ${STAGING})
