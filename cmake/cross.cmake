# What the three cross builds share, included by armhf.cmake, arm64.cmake and
# s390x.cmake once they have named the target's GNU triplet (cross_triplet),
# its dynamic loader (cross_loader) and its processor. Debian's cross
# compiler of the triplet (g++-arm-linux-gnueabihf, say) builds; GoogleTest
# comes from the target's own multiarch package (libgtest-dev:armhf).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${cross_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${cross_triplet})

# Packages of the target only: pkg-config would otherwise offer the host's
# libraries, which link into nothing of the target.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${cross_triplet}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The programs and the tests run under qemu-user, which binfmt_misc starts
# for a binary of the target as the kernel execs it, for the suite's own
# children too. The target's C and C++ libraries are where Debian's cross
# packages put them, beside the compiler rather than in the host's multiarch
# folders; so each binary names that loader and that folder itself, as
# DT_RPATH, which also serves the libraries' own dependencies, and runs
# with no emulator prefix or environment of its own.
set(cross_libraries /usr/${cross_triplet}/lib)
if(NOT EXISTS ${cross_libraries}/${cross_loader})
  message(FATAL_ERROR "no ${cross_libraries}/${cross_loader}: apt-get install g++-${cross_triplet}")
endif()
set(cross_link_flags "-Wl,--dynamic-linker=${cross_libraries}/${cross_loader} -Wl,-rpath=${cross_libraries} -Wl,--disable-new-dtags")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${cross_link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${cross_link_flags}")
