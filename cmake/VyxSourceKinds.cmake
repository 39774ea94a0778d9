# Which sources of a library are not part of it: unit tests (*_test.cc), which form the library's
# test binary, and randomized checks (*_checks.cc and low/checks.cc), which the check executable
# collects. vyx_library sorts its sources by these patterns; scripts/include-graph reads them too
# (`cmake -P cmake/VyxSourceKinds.cmake` prints them), so that the include graph leaves out
# exactly what the build leaves out of the libraries.
set(VYX_TEST_SOURCE_PATTERN "_test\\.cc$")
set(VYX_CHECK_SOURCE_PATTERN "(_checks\\.cc|/low/checks\\.cc)$")

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  message(NOTICE "test ${VYX_TEST_SOURCE_PATTERN}")
  message(NOTICE "check ${VYX_CHECK_SOURCE_PATTERN}")
endif()
