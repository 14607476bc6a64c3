// libFuzzer target: TimeStretcher streams, rateResampler calls and
// spectralFramer slice geometries. The harness and its oracles are in
// TimeStretchFuzzHarness.h; build and run as fuzz/effects_fuzz.cpp says.
#include <cstdio>
#include <cstdlib>

#include "fuzz/TimeStretchFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runTimeStretchScript(data, size);
    if (!outcome.ok) {
        std::fprintf(stderr, "timestretch_fuzz: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}
