# GoogleTest for the tests: the build machine's package natively; built from source for the
# target when cross-compiling (QUILLON_GTEST_SOURCE, Debian: /usr/src/googletest from the
# googletest package), which defines the same GTest:: targets.
if(CMAKE_CROSSCOMPILING)
  if(NOT TARGET gtest)
    set(QUILLON_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build for the target")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    add_subdirectory(${QUILLON_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  endif()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)
