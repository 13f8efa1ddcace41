# Debian packages through CPack (cpack -G DEB in a build configured with
# CMAKE_INSTALL_PREFIX=/usr; scripts/package.sh does it all):
#   libquillon         the core's shared library
#   libquillon-dev     the core's headers, static archive, .so link, CMake and pkg-config
#                      files; no Qt anywhere in its dependencies
#   libquillon-qt      the shared Qt glue and connection dialog (when the GUI is built)
#   libquillon-qt-dev  their headers, .so links, static archives, CMake and pkg-config files
#   quillon-tools      the quillon program and its manual page
# Each carries /usr/share/doc/<package>/copyright (MIT) and a changelog, as Debian asks.
set(CPACK_PACKAGE_NAME quillon)
set(CPACK_PACKAGE_VENDOR "The Quillon authors")
set(CPACK_PACKAGE_CONTACT "The Quillon authors <quillon@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev tools)
if(QUILLON_BUILD_GUI)
  list(APPEND CPACK_COMPONENTS_ALL qt qtdev)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package's own libraries, for dpkg-shlibdeps to resolve the program's links to them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/src/qt
                                                ${CMAKE_BINARY_DIR}/src/gateway)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.org/quillon")

set(version_pin "(= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_LIB_PACKAGE_NAME libquillon)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_QT_PACKAGE_NAME libquillon-qt)
set(CPACK_DEBIAN_QT_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_QT_PACKAGE_DEPENDS "libquillon ${version_pin}")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquillon-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libquillon ${version_pin}")
set(CPACK_DEBIAN_QTDEV_PACKAGE_NAME libquillon-qt-dev)
set(CPACK_DEBIAN_QTDEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_QTDEV_PACKAGE_DEPENDS
    "libquillon-qt ${version_pin}, libquillon-dev ${version_pin}, qt6-base-dev")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME quillon-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libquillon ${version_pin}")

# The first line of each is the synopsis.
set(CPACK_COMPONENT_LIB_DESCRIPTION "Modbus RTU and ASCII over serial lines - shared library
Quillon is a C++20 library for Modbus masters, servers and monitors on serial
lines. This package holds the core's shared library, which needs neither Qt
nor a desktop.")
set(CPACK_COMPONENT_QT_DESCRIPTION "Modbus RTU and ASCII over serial lines - Qt glue and dialog
Quillon is a C++20 library for Modbus masters, servers and monitors on serial
lines. This package holds its shared Qt libraries: the glue that delivers the
library's events on a Qt main thread, and the connection options dialog.")
set(CPACK_COMPONENT_DEV_DESCRIPTION "Modbus RTU and ASCII over serial lines - development files
Quillon is a C++20 library for Modbus masters, servers and monitors on serial
lines. This package holds the core's headers, its static library, the CMake
package (Quillon) and the pkg-config file; it needs no Qt.")
set(CPACK_COMPONENT_QTDEV_DESCRIPTION "Modbus RTU and ASCII over serial lines - Qt development files
Quillon is a C++20 library for Modbus masters, servers and monitors on serial
lines. This package holds the headers of its Qt glue and connection options
dialog, their links and pkg-config files, and the qt and editor components of
the CMake package (Quillon).")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "Modbus RTU and ASCII command-line master, server and simulator
quillon reads and writes Modbus servers, serves an item map, monitors a line
and simulates a device on a virtual serial line, all from the command line.")

# The linker cache is refreshed through dpkg's ldconfig trigger; the maintainer scripts that
# would otherwise call ldconfig themselves are replaced by empty ones.
set(ldconfig_scripts
    ${PROJECT_SOURCE_DIR}/cmake/debian/triggers
    ${PROJECT_SOURCE_DIR}/cmake/debian/postinst
    ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${ldconfig_scripts})
set(CPACK_DEBIAN_QT_PACKAGE_CONTROL_EXTRA ${ldconfig_scripts})

# Debian's per-package documents.
set(debian_dir ${CMAKE_BINARY_DIR}/debian)
# The licence's text as a copyright file's paragraph: each line indented, blank ones a dot.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(REGEX REPLACE "^.*(Permission is hereby granted)" "\\1" licence "${licence}")
string(STRIP "${licence}" licence)
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " QUILLON_LICENSE_TEXT " ${licence}")
configure_file(cmake/debian/copyright.in ${debian_dir}/copyright @ONLY)
file(WRITE ${debian_dir}/changelog
  "quillon (${PROJECT_VERSION}) unstable; urgency=low\n\n"
  "  * Release ${PROJECT_VERSION}.\n\n"
  " -- ${CPACK_PACKAGE_CONTACT}  Tue, 15 Dec 2026 12:00:00 +0000\n")
execute_process(COMMAND gzip -9nf ${debian_dir}/changelog)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  install(FILES ${debian_dir}/copyright ${debian_dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
