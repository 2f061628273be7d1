# IBM Z, 64-bit and big-endian: Debian's s390x.
set(cross_triplet s390x-linux-gnu)
set(cross_loader ld64.so.1)
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
