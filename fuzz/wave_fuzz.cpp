// libFuzzer target: the WAV reader over a whole, a block-split or a still
// arriving source, then seeks and decodes of assorted sizes. The harness and its
// checks are in MediaReaderFuzzHarness.h; build and run as fuzz/effects_fuzz.cpp
// says, or with scripts/fuzz.
#include <cstdio>
#include <cstdlib>

#include "fuzz/MediaReaderFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runPcmReaderInput(data, size, qt::fuzz::PcmReaderKind::Wave);
    if (!outcome.ok) {
        std::fprintf(stderr, "wave_fuzz: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}
