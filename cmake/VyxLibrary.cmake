# Shared build rules of our libraries.
#
# vyx_library(NAME DEPS...) builds library NAME from every *.cc below the calling directory,
# except unit tests (*_test.cc, which form the test binary NAME_tests) and randomized checks
# (*_checks.cc and low/checks.cc, which the check executable collects).

set(VYX_WARNINGS -Wall -Wextra -Wpedantic -Werror)

function(vyx_strict_target target)
  target_compile_options(${target} PRIVATE ${VYX_WARNINGS})
  # Source paths in assertion messages and check descriptors are relative to the tree.
  target_compile_options(${target} PRIVATE "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=")
endfunction()

function(vyx_library name)
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  set(sources "")
  set(tests "")
  set(checks "")
  foreach(file IN LISTS all_sources)
    if(file MATCHES "_test\\.cc$")
      list(APPEND tests "${file}")
    elseif(file MATCHES "_checks\\.cc$" OR file MATCHES "/low/checks\\.cc$")
      list(APPEND checks "${file}")
    else()
      list(APPEND sources "${file}")
    endif()
  endforeach()

  add_library(${name} STATIC ${sources} "${PROJECT_SOURCE_DIR}/cmake/empty.cc")
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARGN})
  vyx_strict_target(${name})

  set_property(GLOBAL APPEND PROPERTY VYX_CHECK_SOURCES ${checks})
  set_property(GLOBAL APPEND PROPERTY VYX_CHECK_LIBRARIES ${name})

  if(tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} GTest::gtest GTest::gmock GTest::gtest_main)
    vyx_strict_target(${name}_tests)
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
