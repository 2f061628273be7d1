# 64-bit ARM, little-endian: Debian's arm64.
set(cross_triplet aarch64-linux-gnu)
set(cross_loader ld-linux-aarch64.so.1)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
