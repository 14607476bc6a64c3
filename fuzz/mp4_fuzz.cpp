// libFuzzer target: the AAC reader on MP4 files with the stand-in frame decoder,
// over a complete, an arriving or a growing in-memory source; full and
// metadata-only opens with stem indexes 0 to 5, then seeks and decodes. The
// harness and its checks are in AacFuzzHarness.h; build and run with
// scripts/fuzz.
#include <cstdio>
#include <cstdlib>

#include "fuzz/AacFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runAacReaderInput(data, size);
    if (!outcome.ok) {
        std::fprintf(stderr, "mp4_fuzz: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}
