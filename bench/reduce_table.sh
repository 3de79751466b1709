#!/usr/bin/env bash
# A table of JPEGs made smaller by two builds of chenglan-cli, each output's PSNR against bench_quality's
# true Lanczos3 (the outputs are JPEG q95; "same bytes" says the item took the same path in both). Run it
# with this build and one from before the JPEG reduction on the worker's thread, e.g. main's:
#
#   bench/reduce_table.sh build/chenglan-cli ../main/build/chenglan-cli
#
# The pictures are cut from a photo of bench/corpus (made by bench/compare) and written by libvips,
# Pillow and cjpeg: 4:4:4 and 4:2:0, odd sizes, grey, CMYK, EXIF orientations with and without an Adobe
# RGB profile, progressive, restart markers, arithmetic coding, a scale close to 1, the decoder's own
# scaling, a panorama beyond the filter's reach, and a file cut short.
# A failure is shown with the first build's message and whether the other gave the same.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
[ $# -eq 2 ] || { echo "usage: $0 NEW_CLI OLD_CLI" >&2; exit 2; }
new="$(realpath "$1")"; old="$(realpath "$2")"
quality="$(dirname "$new")/bench/bench_quality"
photo="${CORPUS:-$here/corpus}/photos/photo_03.jpg"
for tool in "$quality" "$photo" /usr/bin/python3 cjpeg vips; do
    command -v "$tool" >/dev/null || [ -f "$tool" ] || { echo "missing: $tool" >&2; exit 1; }
done
work="$(mktemp -d "${TMPDIR:-/tmp}/chenglan-reduce.XXXXXX")"
trap 'rm -rf "$work"' EXIT
in="$work/in"; mkdir -p "$in"

/usr/bin/python3 - "$photo" "$in" <<'PY'
import sys
from PIL import Image
src, out = Image.open(sys.argv[1]).convert("RGB"), sys.argv[2]
icc = open("/usr/share/color/icc/ghostscript/a98.icc", "rb").read()
def turned(o):
    e = Image.Exif()
    e[0x0112] = o
    return e
src.crop((0, 0, 3000, 2000)).save(f"{out}/orient6_a98.jpg", quality=92, subsampling=0, exif=turned(6), icc_profile=icc)
src.crop((0, 0, 2999, 1999)).save(f"{out}/orient8_odd420.jpg", quality=85, subsampling=2, exif=turned(8))
src.crop((0, 0, 4000, 300)).save(f"{out}/panorama.jpg", quality=92, subsampling=0)
src.save(f"{out}/src.ppm")
PY
cp "$photo" "$in/base444.jpg"
vips crop "$photo" "$in/odd420.jpg[Q=85,subsample-mode=on]" 0 0 3001 2001
vips colourspace "$photo" "$in/grey.jpg[Q=90]" b-w
vips icc_transform "$photo" "$in/cmyk.jpg[Q=90]" cmyk
cjpeg -quality 92 -sample 1x1 -progressive -outfile "$in/progressive.jpg" "$in/src.ppm"
cjpeg -quality 92 -sample 1x1 -restart 2 -outfile "$in/restart.jpg" "$in/src.ppm"
cjpeg -quality 92 -arithmetic -outfile "$in/arithmetic.jpg" "$in/src.ppm"
rm "$in/src.ppm"
head -c 1500000 "$photo" >"$in/truncated.jpg"

printf '%-24s %6s %8s %8s  %s\n' case longer "new dB" "old dB" outcome
while read -r name file limit; do
    d="$work/$name"; mkdir -p "$d/in" "$d/new" "$d/old"
    cp "$in/$file" "$d/in/$name.jpg"
    said_new="$("$new" convert -q -o "$d/new" -f jpg --resize-longer "$limit" --jpeg-quality 95 "$d/in" 2>&1 | head -1 || true)"
    said_old="$("$old" convert -q -o "$d/old" -f jpg --resize-longer "$limit" --jpeg-quality 95 "$d/in" 2>&1 | head -1 || true)"
    if [ ! -f "$d/new/$name.jpg" ] || [ ! -f "$d/old/$name.jpg" ]; then
        [ "$said_new" = "$said_old" ] && same="the same message" || same="DIFFERENT MESSAGES"
        printf '%-24s %6s %8s %8s  fails both ways, %s: %s\n' "$name" "$limit" - - "$same" "${said_new##*｜}"
        continue
    fi
    cmp -s "$d/new/$name.jpg" "$d/old/$name.jpg" && outcome="same bytes" || outcome="differs"
    if [ "$(vipsheader -f bands "$d/in/$name.jpg")" = 4 ]; then
        printf '%-24s %6s %8s %8s  %s\n' "$name" "$limit" - - "$outcome (CMYK: no reference)"
        continue
    fi
    scores="$("$quality" --resize-longer "$limit" "$d/in/$name.jpg" -- new="$d/new" old="$d/old" 2>/dev/null)"
    printf '%-24s %6s %8s %8s  %s\n' "$name" "$limit" "$(awk '$1 == "new" {print $2}' <<<"$scores")" \
        "$(awk '$1 == "old" {print $2}' <<<"$scores")" "$outcome"
done <<'CASES'
base444 base444.jpg 1600
barely_smaller base444.jpg 3990
decoder_quarter base444.jpg 400
decoder_eighth base444.jpg 100
odd420 odd420.jpg 1600
grey grey.jpg 1600
cmyk cmyk.jpg 1600
orient6_a98 orient6_a98.jpg 1600
orient8_odd420 orient8_odd420.jpg 1600
progressive progressive.jpg 1600
restart_markers restart.jpg 1600
arithmetic arithmetic.jpg 1600
panorama_beyond panorama.jpg 40
truncated truncated.jpg 1600
CASES
