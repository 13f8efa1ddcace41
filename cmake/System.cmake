# Which system's backends the build compiles: each layer's and program's posix/ or win32/ folder.
if(WIN32)
  set(QUILLON_SYSTEM win32)
else()
  set(QUILLON_SYSTEM posix)
endif()
