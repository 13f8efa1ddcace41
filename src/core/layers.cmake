# The core's layers, one folder each, in the order they depend on each other: a layer includes
# only its own headers, those of the layers below it and the public ones. Included by the main
# build and by the fuzz project, which compiles the same sources with its own instrumentation.
#   protocol    buffer, codec, messages, frame completion, file records: pure
#   line        the serial device and its port settings
#   runtime     main-thread queue, wake-ups, thread priority
#   engine      the worker and its session: client, server and monitor loops
#   components  connection, client, server: the application's objects
# A layer's system-specific parts sit in a subfolder per system (posix, win32) behind the
# layer's own headers; the one for the target system is compiled in.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/System.cmake)

set(QUILLON_CORE_LAYERS protocol line runtime engine components)
set(QUILLON_CORE_SOURCES "")
set(QUILLON_CORE_PRIVATE_DIRS "")
foreach(layer IN LISTS QUILLON_CORE_LAYERS)
  set(dir ${CMAKE_CURRENT_LIST_DIR}/${layer})
  file(GLOB QUILLON_LAYER_${layer}_SOURCES CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/${QUILLON_SYSTEM}/*.cpp)
  set(QUILLON_LAYER_${layer}_DIRS ${dir})
  if(IS_DIRECTORY ${dir}/${QUILLON_SYSTEM})
    list(APPEND QUILLON_LAYER_${layer}_DIRS ${dir}/${QUILLON_SYSTEM})
  endif()
  list(APPEND QUILLON_CORE_SOURCES ${QUILLON_LAYER_${layer}_SOURCES})
  list(APPEND QUILLON_CORE_PRIVATE_DIRS ${QUILLON_LAYER_${layer}_DIRS})
endforeach()
