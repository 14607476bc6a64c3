// libFuzzer target: the track analyzer fed streams of any rate, length, block
// and sample, then computeResults with arguments of any value; and the tempo
// and first-beat estimators called directly with any series, ranges and hints.
// The harness and its oracles are in AnalysisFuzzHarness.h; build and run as
// fuzz/effects_fuzz.cpp says.
#include <cstdio>
#include <cstdlib>

#include "fuzz/AnalysisFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runAnalysisScript(data, size);
    if (!outcome.ok) {
        std::fprintf(stderr, "analysis_fuzz: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}
