#!/usr/bin/env bash
# Writes the damaged-input corpus (truncated, empty, oversized and hostile files beside a few good ones)
# into DIR: scripts/make-damaged-corpus.sh DIR
set -euo pipefail
if [ $# -ne 1 ]; then
    echo "usage: $0 DIR" >&2
    exit 2
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
if [ ! -f "$build/build.ninja" ]; then
    "$root/scripts/build.sh" >/dev/null
fi
cmake --build "$build" --target make_damaged_corpus >/dev/null
"$build/tests/make_damaged_corpus" "$1"
