# SPDX-License-Identifier: MIT
# GoogleTest for MinGW-w64 cross builds, compiled from the sources Debian ships (package googletest,
# which libgtest-dev brings), with the targets an installed GoogleTest provides (GTest::gtest,
# GTest::gtest_main).
set(_gtest_source /usr/src/googletest)
if(NOT EXISTS ${_gtest_source}/CMakeLists.txt)
  set(GTest_FOUND FALSE)
  set(GTest_NOT_FOUND_MESSAGE "no GoogleTest sources in ${_gtest_source} (Debian package googletest)")
  return()
endif()
if(NOT TARGET gtest)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${_gtest_source} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
if(NOT TARGET GTest::gtest)
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
endif()
set(GTest_FOUND TRUE)
