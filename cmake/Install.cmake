# `cmake --install`: the public headers, the libraries, the quillon program and its manual
# page, the README and the licence, the CMake package and the pkg-config files. Components
# name the Debian package each file goes to, so that nothing of the core's pulls Qt in:
#   lib     the core's shared library
#   dev     the core's headers, static archive, .so link, CMake and pkg-config files
#   qt      the shared Qt glue and dialog
#   qtdev   their headers, static archives, .so links, CMake and pkg-config files
#   tools   the program and its page
include(CMakePackageConfigHelpers)

set(QUILLON_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quillon)
set(quillon_libraries quillon)
if(TARGET quillon_static)
  list(APPEND quillon_libraries quillon_static)
endif()
install(TARGETS ${quillon_libraries} EXPORT QuillonTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib)
# The Qt parts have an export set of their own, in the Qt development package: the package's
# configuration file loads it only when the qt or editor component is asked for.
if(QUILLON_BUILD_GUI)
  install(TARGETS quillon_qt quillon_editor EXPORT QuillonQtTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT qt NAMELINK_COMPONENT qtdev
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT qtdev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT qt)
endif()

# The gateway has an export set of its own, loaded when the gateway component is asked for.
# It needs nothing at run time beyond the core (Asio is header-only and private to it).
if(TARGET quillon_gateway)
  install(TARGETS quillon_gateway EXPORT QuillonGatewayTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib)
endif()

# The headers of the parts that were built; the core's private headers live under src/.
install(DIRECTORY include/quillon DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
        FILES_MATCHING PATTERN "*.h" PATTERN qt EXCLUDE PATTERN editor EXCLUDE PATTERN gateway.h EXCLUDE)
if(TARGET quillon_gateway)
  install(FILES include/quillon/gateway.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillon COMPONENT dev)
endif()
if(QUILLON_BUILD_GUI)
  install(DIRECTORY include/quillon/qt include/quillon/editor
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillon COMPONENT qtdev FILES_MATCHING PATTERN "*.h")
endif()

if(TARGET quillon_cli)
  install(TARGETS quillon_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  # Compressed as Debian's manual pages are; man reads it the same.
  set(man_page ${CMAKE_CURRENT_BINARY_DIR}/quillon.1.gz)
  add_custom_command(OUTPUT ${man_page}
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/docs/quillon.1 > ${man_page}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/quillon.1 VERBATIM)
  add_custom_target(quillon_man_page_gz ALL DEPENDS ${man_page})
  install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  # The gateway's systemd unit and configuration, to copy into /etc.
  if(TARGET quillon_gateway)
    install(FILES docs/examples/quillon-gateway.service docs/examples/gateway.ini
            DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT tools)
  endif()
endif()

install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev)

# The CMake package: Quillon::quillon, and Quillon::qt, Quillon::editor and Quillon::gateway when built.
install(EXPORT QuillonTargets NAMESPACE Quillon:: DESTINATION ${QUILLON_CMAKE_DIR} COMPONENT dev)
if(QUILLON_BUILD_GUI)
  install(EXPORT QuillonQtTargets NAMESPACE Quillon:: DESTINATION ${QUILLON_CMAKE_DIR} COMPONENT qtdev)
endif()
if(TARGET quillon_gateway)
  install(EXPORT QuillonGatewayTargets NAMESPACE Quillon:: DESTINATION ${QUILLON_CMAKE_DIR} COMPONENT dev)
endif()
configure_package_config_file(cmake/QuillonConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/QuillonConfig.cmake INSTALL_DESTINATION ${QUILLON_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/QuillonConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/QuillonConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/QuillonConfigVersion.cmake
        DESTINATION ${QUILLON_CMAKE_DIR} COMPONENT dev)

# pkg-config files, relocatable: the prefix is found from the file's own folder.
file(RELATIVE_PATH QUILLON_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" QUILLON_PC_PREFIX "\${pcfiledir}/${QUILLON_PC_PREFIX}")
set(QUILLON_PC_CFLAGS "")
if(BUILD_SHARED_LIBS)
  set(QUILLON_PC_CFLAGS " -DQUILLON_SHARED")
endif()
set(pc_files quillon:dev)
if(QUILLON_BUILD_GUI)
  list(APPEND pc_files quillon-qt:qtdev quillon-editor:qtdev)
endif()
foreach(entry IN LISTS pc_files)
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 pc)
  list(GET entry 1 component)
  configure_file(cmake/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${component})
endforeach()
