# The core library: standard library, and POSIX or Win32 behind its backends.
#
# Each layer's sources are compiled once, position-independent and with hidden visibility, into
# an object library of its own (quillon_protocol, quillon_line, ...) whose include path holds the
# public headers, its own folder and the folders of the layers below it, and nothing above: an
# include that runs the wrong way does not compile. The library `quillon` (static or shared,
# after BUILD_SHARED_LIBS) is made of all their objects. A shared build also makes a static
# archive of the same objects: it is installed beside the shared library, and the tests of the
# internals link it, since they reach functions the shared library does not export. Everything
# that uses only the public interface (the programs, the Qt parts, the black-box tests) links
# `quillon` itself.
include(${PROJECT_SOURCE_DIR}/src/core/layers.cmake)

set(QUILLON_CORE_OBJECTS "")
set(lower_dirs "")
foreach(layer IN LISTS QUILLON_CORE_LAYERS)
  set(target quillon_${layer})
  add_library(${target} OBJECT ${QUILLON_LAYER_${layer}_SOURCES})
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/include
                                       PRIVATE ${QUILLON_LAYER_${layer}_DIRS} ${lower_dirs})
  target_compile_definitions(${target} PRIVATE QUILLON_BUILDING QUILLON_VERSION="${PROJECT_VERSION}")
  target_link_libraries(${target} PUBLIC Threads::Threads)
  list(APPEND QUILLON_CORE_OBJECTS $<TARGET_OBJECTS:${target}>)
  list(APPEND lower_dirs ${QUILLON_LAYER_${layer}_DIRS})
endforeach()

# Usage requirements of a library made of those objects.
function(quillon_core_library Name Type)
  add_library(${Name} ${Type} ${QUILLON_CORE_OBJECTS})
  target_include_directories(${Name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                            $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${Name} PUBLIC Threads::Threads ${QUILLON_SYSTEM_LIBRARIES})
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

# A layer that includes a header of a layer above it must not compile: this target includes the
# line layer's device from the protocol layer, with the protocol layer's include path, and the
# test expects the compiler to say that the header cannot be found.
if(QUILLON_BUILD_TESTS AND QUILLON_SYSTEM STREQUAL "posix")
  add_library(quillon_wrong_way_include OBJECT EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tests/build/wrong_way_include.cpp)
  get_target_property(protocol_includes quillon_protocol INCLUDE_DIRECTORIES)
  target_include_directories(quillon_wrong_way_include PRIVATE ${protocol_includes})
endif()
