# The Debian package of the install, made by cpack -G DEB in a release build
# folder of its own, build/package (cmake --workflow --preset package):
# fileutils_<version>_<arch>.deb, with <arch> as dpkg --print-architecture
# names this machine's. CPack installs into its staging folder through the
# same install script, which rewrites the build folder's
# install_manifest.txt: in a folder of its own it leaves alone the list that
# an install from build/release made, which that install's removal reads.
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_PACKAGE_DESCRIPTION
  "filecopy copies a file with its permission bits, dirlist lists a directory
with the type of each entry, filecompare shows every byte at which two files
differ, filepager shows a file a page at a time, and typein writes what is
typed into a file. Each talks to a person at a terminal: a usage or error
message ends with a prompt and a wait for one key.")
set(CPACK_PACKAGE_CONTACT "Seed 7789c794 maintainers <maintainers@users.noreply.c-seed-7789c794.example>")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/folder_modes.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
