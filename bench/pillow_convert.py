#!/usr/bin/env python3
"""Peer for bench/compare: the same conversion steps with Pillow on a pool of threads.

pillow_convert.py -o OUT -f jpg|webp [-j 2] [--resize-longer N] [--quality Q] [--no-progressive] INPUT...
Steps per file: open, first frame, keep EXIF/ICC, exif_transpose, LANCZOS resize of the longer side
(halves to even), flatten on white for JPEG, save (JPEG: optimize, progressive, 4:4:4 chroma from
quality 90 up like libvips; WEBP: method 6).
"""
import argparse
import os
import sys
from concurrent.futures import ThreadPoolExecutor

from PIL import Image, ImageOps


def limited_size(width, height, longer_limit):
    longer = max(width, height)
    if longer_limit <= 0 or longer <= longer_limit:
        return width, height
    scale = longer_limit / longer
    # Python's round() takes halves to the even neighbour.
    return round(width * scale), round(height * scale)


def flatten_on_white(img):
    if img.mode in ("RGBA", "LA") or (img.mode == "P" and "transparency" in img.info):
        rgba = img.convert("RGBA")
        out = Image.new("RGB", img.size, (255, 255, 255))
        out.paste(rgba, mask=rgba.getchannel("A"))
        return out
    return img if img.mode == "RGB" else img.convert("RGB")


def convert(path, args):
    with Image.open(path) as img:
        img.seek(0)
        exif = img.info.get("exif")
        icc = img.info.get("icc_profile")
        img = ImageOps.exif_transpose(img)
        if "exif" in img.info:
            exif = img.info["exif"]
        size = limited_size(img.width, img.height, args.resize_longer)
        if size != img.size:
            img = img.resize(size, Image.LANCZOS)
        base = os.path.splitext(os.path.basename(path))[0]
        extra = {}
        if exif:
            extra["exif"] = exif
        if icc:
            extra["icc_profile"] = icc
        if args.format == "jpg":
            img = flatten_on_white(img)
            # Chroma as libvips and ImageMagick store it: full resolution from quality 90 up, halved below.
            subsampling = 0 if args.quality >= 90 else 2
            img.save(os.path.join(args.out, base + ".jpg"), "JPEG", quality=args.quality, optimize=True,
                     progressive=args.progressive, subsampling=subsampling, **extra)
        else:
            img.save(os.path.join(args.out, base + ".webp"), "WEBP", quality=args.quality, method=6, **extra)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-o", "--out", required=True)
    parser.add_argument("-f", "--format", choices=("jpg", "webp"), default="jpg")
    parser.add_argument("-j", "--workers", type=int, default=2)
    parser.add_argument("--resize-longer", type=int, default=0)
    parser.add_argument("--quality", type=int, default=95)
    parser.add_argument("--no-progressive", dest="progressive", action="store_false")
    parser.add_argument("inputs", nargs="+")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    with ThreadPoolExecutor(args.workers) as pool:
        failures = [f for f in pool.map(lambda p: convert(p, args), args.inputs) if f]
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
