# Shared build rules of our libraries.
#
# vyx_library(NAME DEPS... [TEST_SHARDS n] [LONG_TESTS pattern...]) builds library NAME from every
# *.cc below the calling directory, except unit tests (*_test.cc, which form the test binary
# NAME_tests, registered as n CTest processes, 1 by default, plus one per long test: see
# vyx_add_test_shards) and randomized checks (*_checks.cc and low/checks.cc, which the check
# executable collects; the patterns are in VyxSourceKinds.cmake).

include("${CMAKE_CURRENT_LIST_DIR}/VyxSourceKinds.cmake")

set(VYX_WARNINGS -Wall -Wextra -Wpedantic -Werror)

# Library, test and check sources are compiled in batches: most of a file's compile time goes to
# the headers and templates it shares with its neighbours, so one translation unit per batch
# builds them once instead of once per file (measured: five planner tests in 34 s of CPU instead
# of 60; the code generator library in about a third of its unbatched time). Names local to a
# source file must therefore differ from those of the other files of its library.
# CMake's own unity build writes absolute paths into its batch files, so a clone in another folder
# could not reuse their cached compilations; these batches name their sources relative to src/.
option(VYX_BATCH_SOURCES "Compile test and check sources in batches of several files" ON)
set(VYX_SOURCE_BATCH_SIZE 8)

# Replaces the list in `sources_var` (files below src/) by batch files of `name`, each including
# up to VYX_SOURCE_BATCH_SIZE sources in list order. A batch file is rewritten only when its text
# changes, so reconfiguring does not rebuild it.
function(vyx_batch_sources name sources_var)
  if(NOT VYX_BATCH_SOURCES)
    return()
  endif()
  set(batches "")
  set(text "")
  set(count 0)
  set(sources ${${sources_var}})
  list(LENGTH sources remaining)
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}/src" "${source}")
    string(APPEND text "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR remaining "${remaining} - 1")
    if(count EQUAL VYX_SOURCE_BATCH_SIZE OR remaining EQUAL 0)
      list(LENGTH batches index)
      set(batch "${CMAKE_CURRENT_BINARY_DIR}/batches/${name}_${index}.cc")
      file(CONFIGURE OUTPUT "${batch}" CONTENT "// Generated: one batch of ${name}.\n${text}")
      list(APPEND batches "${batch}")
      set(text "")
      set(count 0)
    endif()
  endforeach()
  set(${sources_var} ${batches} PARENT_SCOPE)
endfunction()

function(vyx_strict_target target)
  target_compile_options(${target} PRIVATE ${VYX_WARNINGS})
  # Clang with libstdc++ 12 reports the library's own call of a deprecated function in every
  # stable sort; this header silences that one header's uses only (it says how and why).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE
                           "SHELL:-include ${PROJECT_SOURCE_DIR}/cmake/clang_libstdcxx_tempbuf.h")
  endif()
  # Source paths in assertion messages and check descriptors are relative to the tree. ccache
  # hands the compiler source paths relative to the build directory, so map that form too.
  file(RELATIVE_PATH source_from_build "${CMAKE_BINARY_DIR}" "${PROJECT_SOURCE_DIR}")
  string(REGEX REPLACE "/$" "" source_from_build "${source_from_build}")
  target_compile_options(${target} PRIVATE "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/="
                                           "-ffile-prefix-map=${source_from_build}/=")
endfunction()

# Registers the GoogleTest binary `target` with CTest as `shards` processes, shard i running the
# tests GoogleTest's own sharding gives it (every shards-th test from the i-th on). A start of a
# large test binary costs more than most of its tests, so one process per test would spend most
# of a run starting processes; a few shards per binary still keep every core busy. A failing
# shard's output (the presets print it) names each failing test.
#
# Each LONG filter pattern (a GoogleTest filter, usually one test's name) runs as a process of its
# own, named after the pattern, and is left out of the shards. It is marked costly, so that a
# parallel run starts it first: a test that takes a good part of a run's time, started late,
# leaves the other cores idle while it finishes (under the sanitizers one planning test takes
# minutes).
function(vyx_add_test_shards target shards)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "LONG")
  set(shard_filter "")
  if(arg_LONG)
    list(JOIN arg_LONG ":" long_patterns)
    set(shard_filter "--gtest_filter=-${long_patterns}")
    foreach(pattern IN LISTS arg_LONG)
      set(test_name "${target}/${pattern}")
      add_test(NAME ${test_name} COMMAND ${target} --gtest_brief=1 "--gtest_filter=${pattern}")
      set_tests_properties(${test_name} PROPERTIES COST 1000)
    endforeach()
  endif()
  math(EXPR last "${shards} - 1")
  foreach(index RANGE 0 ${last})
    set(test_name "${target}/${index}of${shards}")
    add_test(NAME ${test_name} COMMAND ${target} --gtest_brief=1 ${shard_filter})
    set_tests_properties(${test_name} PROPERTIES
                         ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()

function(vyx_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TEST_SHARDS" "LONG_TESTS")
  if(NOT arg_TEST_SHARDS)
    set(arg_TEST_SHARDS 1)
  endif()
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  set(sources "")
  set(tests "")
  set(checks "")
  foreach(file IN LISTS all_sources)
    if(file MATCHES "${VYX_TEST_SOURCE_PATTERN}")
      list(APPEND tests "${file}")
    elseif(file MATCHES "${VYX_CHECK_SOURCE_PATTERN}")
      list(APPEND checks "${file}")
    else()
      list(APPEND sources "${file}")
    endif()
  endforeach()

  vyx_batch_sources(${name}_library sources)
  add_library(${name} STATIC ${sources} "${PROJECT_SOURCE_DIR}/cmake/empty.cc")
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${arg_UNPARSED_ARGUMENTS})
  vyx_strict_target(${name})

  vyx_batch_sources(${name}_checks checks)
  set_property(GLOBAL APPEND PROPERTY VYX_CHECK_SOURCES ${checks})
  set_property(GLOBAL APPEND PROPERTY VYX_CHECK_LIBRARIES ${name})

  if(tests)
    vyx_batch_sources(${name}_tests tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} GTest::gtest GTest::gmock GTest::gtest_main)
    vyx_strict_target(${name}_tests)
    vyx_add_test_shards(${name}_tests ${arg_TEST_SHARDS} LONG ${arg_LONG_TESTS})
  endif()
endfunction()
