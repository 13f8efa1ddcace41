# Which system's backends the build compiles: each layer's, program's and the Qt glue's posix/
# or win32/ folder. The one place that asks; everything else reads QUILLON_SYSTEM.
if(WIN32)
  set(QUILLON_SYSTEM win32)
else()
  set(QUILLON_SYSTEM posix)
endif()
