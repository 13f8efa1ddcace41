# The core library: standard library, and POSIX or Win32 behind its backends.
#
# Its sources are compiled once, position-independent and with hidden visibility, into
# quillon_objects. The library `quillon` (static or shared, after BUILD_SHARED_LIBS) is made of
# those objects. A shared build also makes a static archive of the same objects: it is
# installed beside the shared library, and the tests of the internals link it, since they
# reach functions the shared library does not export. Everything that uses only the public
# interface (the programs, the Qt parts, the black-box tests) links `quillon` itself.
include(${PROJECT_SOURCE_DIR}/src/core/layers.cmake)

add_library(quillon_objects OBJECT ${QUILLON_CORE_SOURCES})
set_target_properties(quillon_objects PROPERTIES
  POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(quillon_objects PUBLIC ${PROJECT_SOURCE_DIR}/include
                                           PRIVATE ${QUILLON_CORE_PRIVATE_DIRS})
target_compile_definitions(quillon_objects PRIVATE QUILLON_BUILDING QUILLON_VERSION="${PROJECT_VERSION}")
target_compile_options(quillon_objects PRIVATE -Werror=return-type)
target_link_libraries(quillon_objects PUBLIC Threads::Threads)

# Usage requirements of a library made of those objects.
function(quillon_core_library Name Type)
  add_library(${Name} ${Type} $<TARGET_OBJECTS:quillon_objects>)
  target_include_directories(${Name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                            $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${Name} PUBLIC Threads::Threads)
  target_compile_features(${Name} PUBLIC cxx_std_20)
endfunction()

quillon_core_library(quillon "")
add_library(Quillon::quillon ALIAS quillon)

if(BUILD_SHARED_LIBS)
  target_compile_definitions(quillon INTERFACE QUILLON_SHARED)
  set_target_properties(quillon PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  # Only the quillon namespace leaves the library: the standard library's template code that it
  # instantiates stays inside (libstdc++ marks its namespace visible whatever -fvisibility says).
  set(version_script ${CMAKE_CURRENT_LIST_DIR}/quillon.map)
  target_link_options(quillon PRIVATE -Wl,--version-script=${version_script} -Wl,--no-undefined)
  set_property(TARGET quillon APPEND PROPERTY LINK_DEPENDS ${version_script})

  quillon_core_library(quillon_static STATIC)
  set_target_properties(quillon_static PROPERTIES OUTPUT_NAME quillon)
  add_library(Quillon::quillon_static ALIAS quillon_static)
  set(QUILLON_CORE_ARCHIVE quillon_static)
else()
  set(QUILLON_CORE_ARCHIVE quillon)
endif()

# The core with its private headers, for the tests of its internals.
add_library(quillon_internal INTERFACE)
target_include_directories(quillon_internal INTERFACE ${QUILLON_CORE_PRIVATE_DIRS})
target_link_libraries(quillon_internal INTERFACE ${QUILLON_CORE_ARCHIVE})

# What the Qt parts share with the core: hidden visibility with their own export mark, the
# same version, and the name they have in the installed package (Quillon::qt, Quillon::editor).
function(quillon_library_properties Target ExportName BuildingDefinition)
  set_target_properties(${Target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON EXPORT_NAME ${ExportName}
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  target_compile_definitions(${Target} PRIVATE ${BuildingDefinition})
  if(BUILD_SHARED_LIBS)
    target_link_options(${Target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
