#!/usr/bin/env bash
# Converts a generated 4000×3000 JPEG (EXIF orientation 6) to every output format, one process per
# format, and prints time and peak memory. Usage: bench/convert_formats.sh [build folder]
set -euo pipefail
build="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}"
bin="$build/bench/bench_convert_formats"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$bin" --generate "$work/photo.jpg"
echo "input: 4000x3000 JPEG, orientation 6, default settings"
for fmt in jpg png webp tiff bmp gif ico pdf avif heic heif; do
    "$bin" "$fmt" "$work/photo.jpg" "$work/out.$fmt"
    printf '      %8.1f MiB file\n' "$(($(stat -c %s "$work/out.$fmt") / 1024))e-3"
done
