# 32-bit x86 (i386), e.g.
#   cmake -S . -B build-i686 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686.cmake
# Debian's cross compiler rather than g++-multilib, which cannot be installed beside the other
# cross compilers. An x86-64 kernel runs the programs itself.
set(QUILLON_CROSS_TRIPLET i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-linux-cross.cmake)
