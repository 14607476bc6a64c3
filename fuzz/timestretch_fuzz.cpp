// libFuzzer target: TimeStretcher streams, rateResampler calls and
// spectralFramer slice geometries. The harness and its oracles are in
// TimeStretchFuzzHarness.h; build and run as fuzz/effects_fuzz.cpp says.
#include <cstdio>
#include <cstdlib>

#include "fuzz/TimeStretchFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A third of the harness's default work per script: under the fuzzer's
    // instrumentation (every comparison traced, every access checked) the pitch
    // path's pair fit runs about 150 times slower than a release build, and a
    // script of 300,000 frames shifted at the smallest hop took 6 to 10 s of the
    // 10 s time-out that scripts/fuzz gives each input (45 ms in a release build).
    qt::fuzz::TimeStretchFuzzLimits limits;
    limits.maxStretchWork = 100000;
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runTimeStretchScript(data, size, limits);
    if (!outcome.ok) {
        std::fprintf(stderr, "timestretch_fuzz: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}
