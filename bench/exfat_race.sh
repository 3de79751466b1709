#!/usr/bin/env bash
# Several runs writing one output folder on a real exFAT volume mounted through FUSE, the way Linux mounts
# most USB sticks and SD cards: the file system has no hard links, no renaming without replacing and no
# unnamed files. Three `convert` runs at once turn the same 160 small pictures into one folder, so that
# each name is wanted three times at once; then a run of large TIFFs is killed with -9 and the next run
# into the folder is started.
#
#   sudo bench/exfat_race.sh BUILD_DIR [TRIALS]      (e.g. build 5)
#
# Needs root (a loop device and a FUSE mount), bench/packages.txt (exfat-fuse, exfatprogs) and vips.
# Prints per trial the items done, the files found and the outputs claimed by two runs (0 when nothing
# was replaced), then the hidden temporaries left by kill -9 and after the next run. Everything is made
# in a temporary folder and removed at the end.
set -euo pipefail
cli=$(cd "$1" && pwd)/chenglan-cli
trials=${2:-5}
for tool in mkfs.exfat mount.exfat-fuse losetup vips; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/chenglan-exfat.XXXXXX")
loop=""
cleanup() {
    mountpoint -q "$work/mnt" && umount "$work/mnt"
    [ -n "$loop" ] && losetup -d "$loop"
    rm -rf "$work"
}
trap cleanup EXIT
truncate -s 1G "$work/volume.img"
mkfs.exfat "$work/volume.img" >/dev/null
loop=$(losetup -f --show "$work/volume.img")
mkdir "$work/mnt" "$work/small" "$work/large"
mount.exfat-fuse "$loop" "$work/mnt"
for i in $(seq 0 159); do vips black "$work/small/n$i.png" 48 32; done
for i in $(seq 1 24); do vips gaussnoise "$work/large/g$i.png" 2500 2500; done

for t in $(seq 1 "$trials"); do
    out="$work/mnt/race$t"
    mkdir "$out"
    for k in 1 2 3; do
        "$cli" convert --json -f webp -j 2 -o "$out" "$work/small" >"$work/run$k.jsonl" 2>/dev/null &
    done
    wait
    done_items=$(cat "$work"/run?.jsonl | grep -c '"status":"done"' || true)
    twice=$(cat "$work"/run?.jsonl | grep -o '"output":"[^"]*"' | sort | uniq -d | wc -l)
    files=$(find "$out" -name '*.webp' | wc -l)
    echo "trial $t: done $done_items, files $files, outputs claimed twice $twice"
done

out="$work/mnt/killed"
mkdir "$out"
"$cli" convert -q -f tiff --tiff-compression none -j 4 -o "$out" "$work/large" >/dev/null 2>&1 &
pid=$!
sleep 1
kill -9 "$pid" 2>/dev/null || echo "the run ended before it was killed: use larger pictures" >&2
wait "$pid" 2>/dev/null || true
echo "hidden temporaries after kill -9: $(find "$out" -name '.cl-*.part' | wc -l)"
"$cli" convert -q -f png -o "$out" "$work/small/n1.png" >/dev/null
echo "hidden temporaries after the next run: $(find "$out" -name '.cl-*.part' | wc -l)"
