# Cross-compiling for another Linux machine with Debian's cross compilers: included by the
# per-machine toolchain files (toolchain-i686.cmake, toolchain-aarch64.cmake,
# toolchain-s390x.cmake), which set QUILLON_CROSS_TRIPLET, CMAKE_SYSTEM_PROCESSOR and, where the
# build machine cannot run the programs itself, QUILLON_CROSS_EMULATOR. Programs are linked
# statically, so that qemu-user runs them without the target's shared libraries.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${QUILLON_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUILLON_CROSS_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${QUILLON_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

if(QUILLON_CROSS_EMULATOR AND NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLON_CROSS_EMULATOR})
endif()
