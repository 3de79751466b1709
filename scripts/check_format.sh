#!/usr/bin/env bash
# Checks that the C++ sources (src/, tests/, bench/) are formatted as .clang-format says; lists the files
# that differ and the command that formats them. Extra arguments are passed to clang-format.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
if ! command -v clang-format >/dev/null 2>&1; then
    echo "clang-format is missing: run scripts/install-deps.sh" >&2
    exit 1
fi
# Tracked files only, so that a build folder or a stray file is never judged; a copy without git
# history takes every source below the three folders.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h')
else
    mapfile -t files < <(find src tests bench -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
fi
existing=()
for file in "${files[@]}"; do
    [ -f "$file" ] && existing+=("$file") # a deletion not yet committed is not a file to judge
done
# One run over every file; each violation is reported as "file:line:col: error: ...".
report="$(clang-format --dry-run --Werror "$@" "${existing[@]}" 2>&1)" && exit_code=0 || exit_code=$?
mapfile -t differ < <(printf '%s\n' "$report" | grep -oE '^[^:]+:[0-9]+:[0-9]+: error' | cut -d: -f1 | uniq)
if [ "$exit_code" -eq 0 ] && [ ${#differ[@]} -eq 0 ]; then
    echo "Format check: all ${#existing[@]} files follow .clang-format."
    exit 0
fi
if [ ${#differ[@]} -eq 0 ]; then
    printf '%s\n' "$report" >&2 # clang-format failed for another reason: show its words
    exit 1
fi
echo "Format check: ${#differ[@]} of ${#existing[@]} files differ from .clang-format:" >&2
printf '  %s\n' "${differ[@]}" >&2
echo "To format them, from $root:" >&2
{ printf '  clang-format -i'; printf ' %q' "${differ[@]}"; printf '\n'; } >&2
exit 1
