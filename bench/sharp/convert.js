#!/usr/bin/env node
// Peer for bench/compare: the same conversion with sharp (its own libvips), N pictures at a time, each
// on one thread of the library's (sharp.concurrency(1)): the way sharp is run beside other work.
//
//   node bench/sharp/convert.js -o OUT [-j 2] [--resize-longer N] [--quality Q] JPEG...
//
// Steps per file: turned upright by its EXIF orientation, Lanczos3 to the size the longer-side limit
// gives (halves to even, as every tool of the comparison rounds), EXIF and ICC kept, JPEG at quality Q,
// progressive, optimised Huffman tables, 4:4:4 chroma from quality 90 up like libvips.
"use strict";
const path = require("path");
const sharp = require("sharp");

function parse(argv) {
    const args = { out: "", workers: 2, longer: 0, quality: 95, inputs: [] };
    for (let i = 0; i < argv.length; ++i) {
        const a = argv[i];
        if (a === "-o") args.out = argv[++i];
        else if (a === "-j") args.workers = Number(argv[++i]);
        else if (a === "--resize-longer") args.longer = Number(argv[++i]);
        else if (a === "--quality") args.quality = Number(argv[++i]);
        else args.inputs.push(a);
    }
    if (!args.out || args.inputs.length === 0) {
        console.error("usage: convert.js -o OUT [-j N] [--resize-longer N] [--quality Q] INPUT...");
        process.exit(2);
    }
    return args;
}

// Rounds a half to the even neighbour, as the other tools of the comparison do.
function roundEven(v) {
    const f = Math.floor(v);
    const d = v - f;
    if (d > 0.5) return f + 1;
    if (d < 0.5) return f;
    return f % 2 === 0 ? f : f + 1;
}

async function convert(file, args) {
    const meta = await sharp(file).metadata();
    const quarter = (meta.orientation || 1) >= 5;
    let width = quarter ? meta.height : meta.width;
    let height = quarter ? meta.width : meta.height;
    const longer = Math.max(width, height);
    let img = sharp(file).rotate();
    if (args.longer > 0 && longer > args.longer) {
        const scale = args.longer / longer;
        width = roundEven(width * scale);
        height = roundEven(height * scale);
        img = img.resize(width, height, { fit: "fill", kernel: "lanczos3" });
    }
    const out = path.join(args.out, path.basename(file, path.extname(file)) + ".jpg");
    await img
        .keepExif()
        .keepIccProfile()
        .jpeg({
            quality: args.quality,
            progressive: true,
            optimiseCoding: true,
            chromaSubsampling: args.quality >= 90 ? "4:4:4" : "4:2:0",
        })
        .toFile(out);
}

async function main() {
    const args = parse(process.argv.slice(2));
    sharp.concurrency(1);
    sharp.cache(false);
    let next = 0;
    let failures = 0;
    async function worker() {
        while (next < args.inputs.length) {
            const file = args.inputs[next++];
            try {
                await convert(file, args);
            } catch (e) {
                console.error(`${file}: ${e.message}`);
                ++failures;
            }
        }
    }
    await Promise.all(Array.from({ length: args.workers }, worker));
    process.exit(failures ? 1 : 0);
}

main();
