# Run by CPack on its staging folder just before it packs it
# (CPACK_PRE_BUILD_SCRIPTS). The folders that an install makes get the
# builder's umask, which CMake's default folder permissions cannot widen:
# here they all get 755, the mode Debian wants, as dh_fixperms would give.
file(GLOB_RECURSE folders LIST_DIRECTORIES true ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*)
list(APPEND folders ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
foreach(folder IN LISTS folders)
  if(IS_DIRECTORY ${folder})
    file(CHMOD ${folder} DIRECTORY_PERMISSIONS
         OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
