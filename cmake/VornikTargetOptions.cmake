# Compile and link options applied the same way to every target of the project:
# the warnings, the floating-point exceptions' rules, -Werror (VORNIK_WERROR) and the sanitizers (VORNIK_SANITIZE for
# AddressSanitizer and UBSan, VORNIK_TSAN for ThreadSanitizer). Nothing is set
# globally, so imported targets and code fetched by a build are left as they are.
#
# vornik_target_options(<target>) sets them on one target.
# vornik_apply_target_options() sets them on every target defined in the project's
# source tree; the top-level CMakeLists calls it once after adding all folders, so
# a new library or test program gets the options without doing anything.

include_guard(GLOBAL)

option(VORNIK_WERROR "Treat compiler warnings as errors" OFF)
option(VORNIK_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(VORNIK_TSAN "Build with ThreadSanitizer" OFF)

if(VORNIK_SANITIZE AND VORNIK_TSAN)
  message(FATAL_ERROR "VORNIK_SANITIZE and VORNIK_TSAN cannot be combined: "
                      "AddressSanitizer and ThreadSanitizer exclude each other; use two build folders")
endif()

set(VORNIK_WARNING_OPTIONS -Wall -Wextra -Wshadow)
# Floating-point operations may raise exceptions, and the code relies on
# raising none where it guards a division or a logarithm (the tests check the
# flags): g++ keeps to that by default (-ftrapping-math); clang assumes by
# default that no one looks at the flags and computes both sides of a guard,
# so it is told the same.
set(VORNIK_FLOAT_OPTIONS)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(VORNIK_FLOAT_OPTIONS -ffp-exception-behavior=maytrap)
endif()
set(VORNIK_SANITIZE_COMPILE_OPTIONS)
set(VORNIK_SANITIZE_LINK_OPTIONS)
if(VORNIK_SANITIZE)
  set(VORNIK_SANITIZE_COMPILE_OPTIONS
      -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  set(VORNIK_SANITIZE_LINK_OPTIONS -fsanitize=address,undefined)
elseif(VORNIK_TSAN)
  set(VORNIK_SANITIZE_COMPILE_OPTIONS -fsanitize=thread -fno-omit-frame-pointer)
  set(VORNIK_SANITIZE_LINK_OPTIONS -fsanitize=thread)
endif()

function(vornik_target_options target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
    return()
  endif()
  get_target_property(imported ${target} IMPORTED)
  if(imported)
    return()
  endif()
  get_target_property(done ${target} VORNIK_TARGET_OPTIONS_SET)
  if(done)
    return()
  endif()
  set_target_properties(${target} PROPERTIES VORNIK_TARGET_OPTIONS_SET TRUE)

  target_compile_options(${target} PRIVATE ${VORNIK_WARNING_OPTIONS} ${VORNIK_FLOAT_OPTIONS})
  if(VORNIK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  target_compile_options(${target} PRIVATE ${VORNIK_SANITIZE_COMPILE_OPTIONS})
  # A static library is not linked on its own: the link options matter for the
  # programs and shared libraries, which get them here too.
  if(NOT type STREQUAL "STATIC_LIBRARY" AND NOT type STREQUAL "OBJECT_LIBRARY")
    target_link_options(${target} PRIVATE ${VORNIK_SANITIZE_LINK_OPTIONS})
  endif()
endfunction()

function(_vornik_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _vornik_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(vornik_apply_target_options)
  _vornik_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    vornik_target_options(${target})
  endforeach()
endfunction()
