// libFuzzer target: the AAC reader's ADTS scan and open on the stand-in frame
// decoder over complete, arriving and growing sources, then seeks and decodes;
// then the real AAC decoder's sync form over the same stream. The harnesses and
// their checks are in AacFuzzHarness.h and FrameDecodersFuzzHarness.h; build and
// run with scripts/fuzz.
#include <cstdio>
#include <cstdlib>

#include "fuzz/AacFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runAdtsInput(data, size);
    if (!outcome.ok) {
        std::fprintf(stderr, "adts_fuzz: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}
