# SPDX-License-Identifier: MIT
# What both MinGW-w64 toolchains share.

# The C and C++ runtimes linked in statically (winpthread too), so that programs and the DLL need
# nothing beyond the system's own DLLs: a Windows machine has no MinGW runtime DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")

# GoogleTest has no MinGW package: find_package(GTest) finds a package file that builds it from the
# sources Debian ships (googletest).
set(GTest_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-gtest)

# Test programs are discovered when ctest runs, not after each build: running them needs Wine and
# its prefix, which only the test run sets up.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
