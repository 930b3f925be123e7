#!/usr/bin/env bash
# Builds the libFuzzer target over the frame checks and conversions with clang (AddressSanitizer
# and UndefinedBehaviorSanitizer on) and runs it for a short time.
#   scripts/fuzz.sh [seconds] [build directory]      (defaults: 40, build/fuzz)
# The corpus grows in <build directory>/corpus from run to run; a failing input is written to
# <build directory>/crash-* and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-40}
dir=${2:-build/fuzz}

echo "== Fuzzing the frame checks and conversions for ${seconds} s"
cmake -S fuzz -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j"$(nproc)"
mkdir -p "$dir/corpus"
"$dir/fuzz_frames" "$dir/corpus" -max_total_time="$seconds" -max_len=5000 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/" 2>&1 |
  { grep -vE '^#[0-9]+\s+(NEW|REDUCE|pulse)' || true; }
