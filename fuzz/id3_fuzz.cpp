// libFuzzer target: the tag reader (ID3v2.2 to 2.4 at the head or the end,
// ID3v1 and "TAG+") through FileDecoder::openMemoryBlock and readTags, the
// frame walk with its getters, the ID3v2 size rule and the text conversions.
// The harness and its checks are in Id3FuzzHarness.h; build and run with
// scripts/fuzz.
#include <cstdio>
#include <cstdlib>

#include "fuzz/Id3FuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runId3Input(data, size);
    if (!outcome.ok) {
        std::fprintf(stderr, "id3_fuzz: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}
