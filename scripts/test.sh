#!/usr/bin/env bash
# Everything the project checks: the build and every test, the same suite under AddressSanitizer
# and UndefinedBehaviorSanitizer, the installed tree and the Debian package, a short fuzzing run,
# the 32-bit Windows DLL with its export table and import libraries, and the 64-bit Windows build
# with its tests under Wine, and a qemu guest with real serial drivers (tests/vm).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/setup.sh

echo "== Build and test (Linux)"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j"$jobs"
ctest --test-dir build/release --output-on-failure -j"$jobs"

echo "== Build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DSERLINK_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined" \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build/asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs"

echo "== Install into a temporary prefix, the examples built against it, the Debian package"
scripts/test-install.sh build/release

echo "== Fuzzing the frame checks and conversions (libFuzzer, 40 s)"
scripts/fuzz.sh 40 build/fuzz

echo "== Windows: 32-bit import libraries and C clients; 64-bit build and tests under Wine"
# The i686 DLL linked by a MinGW and a Visual C++ style client through the import libraries, and
# the i686 test programs, which run under wine32 in the test bed (last stage).
cmake -S . -B build/win-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release \
  -DSERLINK_BUILD_APP=ON -DSERLINK_BUILD_BENCH=OFF >/dev/null
cmake --build build/win-i686 -j"$jobs"
scripts/check-exports.sh build/win-i686/serlink/serlink.dll serlink/include/serlink.h
# Only the import checks: this machine cannot run the 32-bit programs, so their test discovery
# (in tests/) must not run either.
ctest --test-dir build/win-i686/tests/windows -R '_imports$' --output-on-failure
# The Windows release that build made: serlink.dll and its import libraries, the header,
# corvane.exe and a README for Windows users, in one zip.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/win-i686/CMakeCache.txt)
scripts/check-windows-release.sh "build/win-i686/serlink-$version-win32.zip"
# The x86_64 DLL and every Windows test program, run under wine64 in a throw-away prefix.
cmake -S . -B build/win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSERLINK_BUILD_APP=ON -DSERLINK_BUILD_BENCH=OFF >/dev/null
cmake --build build/win64 -j"$jobs"
scripts/check-exports.sh build/win64/serlink/serlink.dll serlink/include/serlink.h \
  x86_64-w64-mingw32-objdump
scripts/wine-test.sh build/win64 -j"$jobs"

echo "== Real drivers: the test bed"
# A qemu guest whose 16550A UART and FTDI USB adapter run on Linux's own drivers, the far end
# played from here (tests/vm/testbed.sh).
tests/vm/testbed.sh build/vm/out tests/vm/plan.sh
