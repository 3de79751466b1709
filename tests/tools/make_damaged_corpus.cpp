// Writes the damaged-input corpus into the folder given as the only argument and lists what it wrote.
#include "support/damaged_corpus.h"
#include "support/test_support.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    try {
        chenglan::testing::ensure_core_started();
        auto corpus = chenglan::testing::make_damaged_corpus(argv[1]);
        for (const auto* list : {&corpus.images, &corpus.archives}) {
            for (const auto& f : *list) {
                const char* expect = f.expect == chenglan::testing::Expect::Fail      ? "fail"
                                     : f.expect == chenglan::testing::Expect::Succeed ? "succeed"
                                                                                      : "either";
                std::printf("%-8s %s  (%s)\n", expect, f.path.c_str(), f.shows.c_str());
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
