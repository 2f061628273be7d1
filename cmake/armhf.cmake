# 32-bit ARM with hardware floating point, little-endian: Debian's armhf.
set(cross_triplet arm-linux-gnueabihf)
set(cross_loader ld-linux-armhf.so.3)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
