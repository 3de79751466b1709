#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer, and runs each
# for a fixed time on its seed corpus: scripts/fuzz.sh [seconds per target] [target...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
shift || true
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCHENGLAN_FUZZ=ON -DCHENGLAN_SANITIZE=ON -DCHENGLAN_BUILD_TESTS=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for src in "$root"/tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
cmake --build "$build" --target "${targets[@]}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
for target in "${targets[@]}"; do
    corpus="$root/tests/fuzz/corpus/${target#fuzz_}"
    work="$build/corpus/${target#fuzz_}"
    mkdir -p "$work"
    echo "== $target ($seconds s)"
    "$build/tests/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 "$work" "$corpus" 2>&1 |
        grep -E "DONE|stat::|ERROR|SUMMARY|cov:" | tail -6
done
