// A corpus of damaged and hostile input files beside a few good ones, generated on demand (never kept as
// binaries): truncated pictures, empty files, headers claiming huge sizes, broken checksums, hostile SVG
// and hostile LIVP archives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace chenglan::testing {

// What a run must make of one file.
enum class Expect {
    Fail,    // a failure with a message in the report
    Succeed, // converted or unpacked
    Either,  // a tolerant decoder may legitimately take it; the run must only finish and stay clean
};

struct CorpusFile {
    std::string path; // absolute
    Expect expect;
    std::string shows; // what the file is, for messages
};

struct DamagedCorpus {
    std::vector<CorpusFile> images;   // under {dir}/images, for a conversion run over that folder
    std::vector<CorpusFile> archives; // under {dir}/livp, the work list of an unpacking run
};

// A well-formed PNG (valid checksums) whose header claims width × height RGB pixels, with a tiny IDAT.
std::string png_claiming(std::uint32_t width, std::uint32_t height);

// Writes the corpus into `dir` (created if missing) and lists what it wrote. HEIC files are included only
// when the image library can write HEIC.
DamagedCorpus make_damaged_corpus(const std::string& dir);

} // namespace chenglan::testing
