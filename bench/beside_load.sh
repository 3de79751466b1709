#!/usr/bin/env bash
# How a batch fares beside other busy programs: 400 PNG of 320×240 → JPEG q95 on two workers, on a quiet
# machine, beside two busy loops (`sh -c 'while :; do :; done'`) at nice 0 and beside two at nice 19.
# Tools: chenglan-cli as started, chenglan-cli --background (the window's worker priority: nice 10 above
# the starting thread) and Pillow on a pool of two threads (bench/pillow_convert.py). Prints the median
# wall time of each and its slowdown against the same tool on the quiet machine. A run that has not
# finished after --limit seconds is killed and shown as "> limit".
#
#   bench/beside_load.sh [--no-install] [--no-build] [--runs N] [--limit S]
#
# Environment: BUILD_DIR (default build-rel, built as BUILD_TYPE=Release), CORPUS (default bench/corpus).
# The loops are children of this script, so they share its session (and its autogroup, where the kernel
# groups by session): the scheduler weighs them thread against thread with the tools, as it weighs the
# programs of one desktop session or one container.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${BUILD_DIR:-$root/build-rel}"
corpus="${CORPUS:-$here/corpus}"
runs=3
limit=120
install=1
do_build=1
while [ $# -gt 0 ]; do
    case "$1" in
        --no-install) install=0 ;;
        --no-build) do_build=0 ;;
        --runs) runs="$2"; shift ;;
        --limit) limit="$2"; shift ;;
        *) echo "usage: $0 [--no-install] [--no-build] [--runs N] [--limit S]" >&2; exit 2 ;;
    esac
    shift
done

[ "$install" -eq 0 ] || "$root/scripts/install-deps.sh" "$here/packages.txt"
[ "$do_build" -eq 0 ] || BUILD_DIR="$build" BUILD_TYPE="${BUILD_TYPE:-Release}" "$root/scripts/build.sh"

cli="$build/chenglan-cli"
python=/usr/bin/python3 # Debian's python3-pil lives there, whatever python3 comes first on PATH
for tool in "$cli" "$python" timeout bc; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
if [ ! -f "$corpus/.small-complete" ]; then
    "$build/bench/bench_make_corpus" --small "$corpus" 400
    touch "$corpus/.small-complete"
fi
in="$corpus/small"

work="$(mktemp -d "${TMPDIR:-/tmp}/chenglan-beside-load.XXXXXX")"
loops=()
stop_loops() {
    if [ ${#loops[@]} -gt 0 ]; then
        kill "${loops[@]}" 2>/dev/null || true
        wait "${loops[@]}" 2>/dev/null || true
    fi
    loops=()
}
trap 'stop_loops; rm -rf "$work"' EXIT

names=("chenglan-cli" "chenglan-cli --background" "pillow (pool of 2)")
commands=("$cli convert -q -o $work/out -j 2 -f jpg --jpeg-quality 95 $in"
          "$cli convert -q --background -o $work/out -j 2 -f jpg --jpeg-quality 95 $in"
          "$python $here/pillow_convert.py -o $work/out -j 2 -f jpg --quality 95 $in/*.png")
conditions=("quiet" "nice0" "nice19")

# Seconds one run took, "timeout" when it was killed at the limit, "failed" when it ended in error.
time_run() {
    rm -rf "$work/out" && mkdir -p "$work/out"
    local start status=0
    start=$(date +%s.%N)
    timeout -s KILL "$limit" bash -c "$1" >/dev/null 2>&1 || status=$?
    if [ "$status" -eq 137 ]; then
        echo timeout
    elif [ "$status" -ne 0 ]; then
        echo failed
    else
        echo "$(date +%s.%N) - $start" | bc
    fi
}

autogroup=$(cat /proc/sys/kernel/sched_autogroup_enabled 2>/dev/null || echo -)
echo "$(nproc) processors, kernel $(uname -r), autogroup $autogroup"
echo "load before: $(uptime | sed 's/.*load average: //')"
: >"$work/times"
# Runs go round the conditions, so that whatever else the machine does meanwhile falls on all of them.
for run in $(seq 1 "$runs"); do
    for condition in "${conditions[@]}"; do
        case "$condition" in
            nice0) nice_level=0 ;;
            nice19) nice_level=19 ;;
            *) nice_level="" ;;
        esac
        if [ -n "$nice_level" ]; then
            for _ in 1 2; do
                nice -n "$nice_level" sh -c 'while :; do :; done' &
                loops+=($!)
            done
            sleep 1
        fi
        for i in "${!names[@]}"; do
            took=$(time_run "${commands[$i]}")
            echo "$condition|${names[$i]}|$took" >>"$work/times"
            echo "  run $run, $condition, ${names[$i]}: $took" >&2
        done
        stop_loops
    done
done

"$python" - "$work/times" "$limit" "${names[@]}" <<'EOF'
import statistics, sys
path, limit, names = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
times = {}
for line in open(path):
    condition, name, took = line.rstrip("\n").split("|")
    times.setdefault((condition, name), []).append(took)

def median(condition, name):
    runs = times.get((condition, name), [])
    if not runs or "failed" in runs:
        return None
    # A run killed at the limit counts as the limit: the median is then at least that.
    values = [limit if t == "timeout" else float(t) for t in runs]
    return statistics.median(values), runs.count("timeout") * 2 >= len(runs)

def shown(m):
    if m is None:
        return "failed"
    value, capped = m
    return f"> {value:.0f}" if capped else f"{value:.2f}"

print()
print("400 PNG 320×240 → JPEG q95, two workers; median wall seconds, slowdown against quiet")
print(f"{'tool':<28}{'quiet':>8}{'2 loops, nice 0':>18}{'':>9}{'2 loops, nice 19':>18}{'':>9}")
for name in names:
    quiet = median("quiet", name)
    row = f"{name:<28}{shown(quiet):>8}"
    for condition in ("nice0", "nice19"):
        m = median(condition, name)
        ratio = ""
        if m is not None and quiet is not None and not quiet[1]:
            ratio = ("> " if m[1] else "") + f"{m[0] / quiet[0]:.1f}×"
        row += f"{shown(m):>18}{ratio:>9}"
    print(row)
EOF
echo
echo "load after: $(uptime | sed 's/.*load average: //')"
