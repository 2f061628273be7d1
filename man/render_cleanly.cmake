# cmake -DGROFF=<groff> -DPAGE=<page> -P render_cleanly.cmake
# Fails when groff is missing or says anything at all about the page, for
# print and for the terminal that man(1) renders to.
if(NOT GROFF)
  message(FATAL_ERROR "groff is needed to check the manuals (Debian: apt-get install groff-base)")
endif()
foreach(device ps utf8)
  execute_process(COMMAND ${GROFF} -man -ww -z -T${device} ${PAGE}
    RESULT_VARIABLE status ERROR_VARIABLE warnings)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "${PAGE} does not render cleanly for ${device} (status ${status}):\n${warnings}")
  endif()
endforeach()
