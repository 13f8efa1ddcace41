# The project's own compile flags: warnings, and the sanitizers of QUILLON_SANITIZE. They sit
# on two interface targets that this project's targets link privately, never on the directory,
# so that a project that includes Quillon (add_subdirectory, FetchContent) compiles its own
# targets with its own flags.
add_library(quillon_warnings INTERFACE)
target_compile_options(quillon_warnings INTERFACE -Wall -Wextra -Werror=return-type)

add_library(quillon_sanitizers INTERFACE)
if(QUILLON_SANITIZE)
  target_compile_options(quillon_sanitizers INTERFACE
    -fsanitize=${QUILLON_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(quillon_sanitizers INTERFACE -fsanitize=${QUILLON_SANITIZE})
endif()

# Links both into every target defined in this project's folders, once they are all defined:
# a target added later anywhere in the tree gets them without a line of its own. Targets from
# outside the tree (GoogleTest built from source) keep their own flags; a target with the
# property QUILLON_NOT_SANITIZED (a test peer that stands for foreign equipment) gets the
# warnings only. Called at the end of the top-level CMakeLists.txt.
function(quillon_apply_build_flags)
  set(pending ${PROJECT_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending dir)
    string(FIND "${dir}/" "${PROJECT_SOURCE_DIR}/" at)
    if(NOT at EQUAL 0)
      continue()
    endif()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
        continue()
      endif()
      # Build-tree only: the installed package must not name these targets.
      target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:quillon_warnings>)
      get_target_property(not_sanitized ${target} QUILLON_NOT_SANITIZED)
      if(NOT not_sanitized)
        target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:quillon_sanitizers>)
      endif()
    endforeach()
  endwhile()
endfunction()
