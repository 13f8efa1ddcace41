# The core's layers, one folder each. Included by the main build and by the fuzz project, which
# compiles the same sources with its own instrumentation.
#   protocol    buffer, codec, messages, frame completion, file records
#   line        the serial device and its port settings
#   runtime     worker thread, main-thread queue, wake-ups, settings lock
#   components  connection, client, server
set(QUILLON_CORE_LAYERS protocol line runtime components)
set(QUILLON_CORE_SOURCES "")
set(QUILLON_CORE_PRIVATE_DIRS "")
foreach(layer IN LISTS QUILLON_CORE_LAYERS)
  file(GLOB layer_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${layer}/*.cpp)
  list(APPEND QUILLON_CORE_SOURCES ${layer_sources})
  list(APPEND QUILLON_CORE_PRIVATE_DIRS ${CMAKE_CURRENT_LIST_DIR}/${layer})
endforeach()
