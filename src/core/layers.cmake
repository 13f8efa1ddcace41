# The core's layers, one folder each. Included by the main build and by the fuzz project, which
# compiles the same sources with its own instrumentation.
#   protocol    buffer, codec, messages, frame completion, file records
#   line        the serial device and its port settings
#   runtime     worker thread, main-thread queue, wake-ups, settings lock
#   components  connection, client, server
# A layer's system-specific parts sit in a subfolder per system (posix, win32) behind the
# layer's own headers; the one for the target system is compiled in.
set(QUILLON_CORE_LAYERS protocol line runtime components)
if(WIN32)
  set(QUILLON_CORE_SYSTEM win32)
else()
  set(QUILLON_CORE_SYSTEM posix)
endif()
set(QUILLON_CORE_SOURCES "")
set(QUILLON_CORE_PRIVATE_DIRS "")
foreach(layer IN LISTS QUILLON_CORE_LAYERS)
  file(GLOB layer_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${layer}/*.cpp
       ${CMAKE_CURRENT_LIST_DIR}/${layer}/${QUILLON_CORE_SYSTEM}/*.cpp)
  list(APPEND QUILLON_CORE_SOURCES ${layer_sources})
  list(APPEND QUILLON_CORE_PRIVATE_DIRS ${CMAKE_CURRENT_LIST_DIR}/${layer})
  if(IS_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/${layer}/${QUILLON_CORE_SYSTEM})
    list(APPEND QUILLON_CORE_PRIVATE_DIRS ${CMAKE_CURRENT_LIST_DIR}/${layer}/${QUILLON_CORE_SYSTEM})
  endif()
endforeach()
