# Which system's backends the build compiles: each layer's, program's and the Qt glue's posix/
# or win32/ folder. The one place that asks; everything else reads QUILLON_SYSTEM.
# QUILLON_SYSTEM_LIBRARIES: what the core's backends need beyond the C and C++ runtime
# (Winsock for TCP lines on Windows).
if(WIN32)
  set(QUILLON_SYSTEM win32)
  set(QUILLON_SYSTEM_LIBRARIES ws2_32)
else()
  set(QUILLON_SYSTEM posix)
  set(QUILLON_SYSTEM_LIBRARIES "")
endif()
