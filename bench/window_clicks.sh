#!/usr/bin/env bash
# How fast the window answers a click while a heavy run keeps every core busy: the window on a virtual
# display with a window manager, a folder of pictures converted to PNG by 16 workers, and clicks on the
# tabs, alternating, 1.5 s apart. Each figure is the time from the click until the screen's picture
# changes, polled with xwd: it includes at least one whole screenshot (30–80 ms on an idle display, and
# more while the machine is busy: the script prints what one took before each click), so it is an upper
# bound of the window's own answer. `perf sched record -a` beside it shows the window's part.
#
#   bench/window_clicks.sh BUILD_DIR INPUT_FOLDER [CLICKS]      (e.g. build bench/corpus/photos 20)
#
# BUSY_LOOPS=N starts N busy loops (`sh -c 'while :; do :; done'`, at nice BUSY_NICE, default 0) before the
# window, so that the run shares the machine with other programs as on a busy desktop.
#
# Needs bench/packages.txt (xdotool, openbox, x11-apps) and xvfb. Prints one line per click, then the
# sorted times, how many files the run wrote meanwhile and how much processor time the program had. The
# outputs go to a temporary folder, removed at the end.
set -euo pipefail
build=$1
input=$(cd "$2" && pwd)
clicks=${3:-20}
for tool in Xvfb openbox xdotool xwd md5sum bc; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/chenglan-clicks.XXXXXX")
display=:$((150 + RANDOM % 50))
pids=()
cleanup() {
    kill "${pids[@]}" 2>/dev/null || true
    sleep 1
    kill -9 "${pids[@]}" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 1 "${BUSY_LOOPS:-0}"); do
    nice -n "${BUSY_NICE:-0}" sh -c 'while :; do :; done' & pids+=($!)
done
export DISPLAY=$display
Xvfb "$display" -screen 0 1280x1000x24 >/dev/null 2>&1 & pids+=($!)
sleep 1
openbox >/dev/null 2>&1 & pids+=($!)
sleep 1
"$build/chenglan" >"$work/program.log" 2>&1 & pids+=($!)
program=$!
# The program's processor time so far, in seconds (user and system ticks of /proc/PID/stat).
processor_time() {
    local ticks
    ticks=$(cut -d')' -f2 "/proc/$program/stat" | awk '{print $12 + $13}')
    echo "scale=2; $ticks / $(getconf CLK_TCK)" | bc
}
window=""
for _ in $(seq 1 60); do
    window=$(xdotool search --name "澄峦图片格式批量转换工具" 2>/dev/null | head -1) && [ -n "$window" ] && break
    sleep 0.25
done
[ -n "$window" ] || { echo "the window did not appear" >&2; exit 1; }
xdotool windowmove "$window" 0 0 windowsize "$window" 840 700
sleep 1
# Points in the window at 840×700: the add-folder button, the output entry, the format box, the worker box,
# Start, and the two tabs.
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; sleep "${3:-0.4}"; }
click 167 57 1.5
xdotool type --delay 20 "$input"
xdotool key Return
sleep 2
click 230 483 0.6
xdotool key Down Return # PNG
sleep 0.5
click 500 483 0.6
xdotool key End Return # 16 workers
sleep 0.5
click 395 409 # the output folder last: a format change proposes its own
xdotool key ctrl+a
xdotool type --delay 10 "$work/out"
sleep 0.3
cpu_before=$(processor_time)
click 76 666 0 # 开始转换
run_started=$(date +%s.%N)
sleep 5 # let the run get going
tabs=(58 144) # i = 1 clicks LIVP's tab first: the converter's, at 58, is the one shown
: >"$work/times"
: >"$work/shots"
for i in $(seq 1 "$clicks"); do
    shot_start=$(date +%s.%N)
    before=$(xwd -root -silent | md5sum)
    start=$(date +%s.%N)
    xdotool mousemove --window "$window" "${tabs[$((i % 2))]}" 21 click 1
    while [ "$(xwd -root -silent | md5sum)" = "$before" ]; do :; done
    took=$(echo "$(date +%s.%N) - $start" | bc)
    # What one screenshot costs at this moment: a click's figure holds one to two of them.
    shot=$(echo "$start - $shot_start" | bc)
    echo "click $i: $took s (a screenshot: $shot s)"
    echo "$took" >>"$work/times"
    echo "$shot" >>"$work/shots"
    sleep 1.5
done
written=$(find "$work/out" -type f 2>/dev/null | wc -l)
[ "$written" -gt 0 ] || echo "note: the run did not write into $work/out" >&2
echo "sorted: $(sort -n "$work/times" | tr '\n' ' ')"
echo "screenshots, sorted: $(sort -n "$work/shots" | tr '\n' ' ')"
took=$(echo "$(date +%s.%N) - $run_started" | bc)
cpu=$(echo "$(processor_time) - $cpu_before" | bc)
share=$(echo "scale=2; $cpu / $took" | bc)
echo "since Start: $written files written in $(printf %.1f "$took") s; the program used $cpu s of processor time ($share processors)"
