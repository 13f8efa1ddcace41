# The Qt parts: the glue between the library's main-thread queue and Qt's event loop
# (quillon_qt) and the connection options dialog (quillon_editor). Included from the top-level
# CMakeLists.txt when QUILLON_BUILD_GUI is on, before any other Qt target is defined.
find_package(Qt6 REQUIRED COMPONENTS Core Widgets Test)
qt_standard_project_setup()
# It also gives installed binaries an $ORIGIN run path; ours are found where the system's
# libraries are, as Debian's policy has it.
unset(CMAKE_INSTALL_RPATH)

add_subdirectory(src/qt)
add_subdirectory(src/editor)

if(QUILLON_BUILD_TESTS)
  add_subdirectory(tests/gui)
endif()

# The demonstration program and its tests.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/examples/QuillonDemo/CMakeLists.txt)
  add_subdirectory(examples/QuillonDemo)
  if(QUILLON_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/demo/CMakeLists.txt)
    add_subdirectory(tests/demo)
  endif()
endif()
