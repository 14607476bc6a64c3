// libFuzzer target: the six effect nodes of the dynamics and tone set driven
// through Node::setValue with values of any type between blocks, bus-format
// negotiations and blocks of any layout. The harness and its oracle are in
// NodesFuzzHarness.h; build and run as fuzz/effects_fuzz.cpp says.
#include <cstdio>
#include <cstdlib>

#include "fuzz/NodesFuzzHarness.h"

namespace {

// To look past a known fault, two variables narrow the finite-output check:
// QT_FUZZ_FINITE_RATES=LOW:HIGH to scripts whose sample rates all lie in
// LOW..HIGH, QT_FUZZ_HUGE_SAMPLES=LIMIT to scripts up to their first block with a
// sample above LIMIT in magnitude or not finite.
qt::fuzz::NodesFuzzLimits limitsFromEnvironment() {
    qt::fuzz::NodesFuzzLimits limits;
    if (const char* range = std::getenv("QT_FUZZ_FINITE_RATES")) {
        unsigned long low = 0, high = 0;
        if (std::sscanf(range, "%lu:%lu", &low, &high) == 2) {
            limits.finiteRateLow = uint32_t(low);
            limits.finiteRateHigh = uint32_t(high);
        }
    }
    if (const char* huge = std::getenv("QT_FUZZ_HUGE_SAMPLES")) limits.hugeSampleLimit = std::strtof(huge, nullptr);
    return limits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const qt::fuzz::NodesFuzzLimits limits = limitsFromEnvironment();
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runNodesScript(data, size, limits);
    if (!outcome.ok) {
        std::fprintf(stderr, "nodes_fuzz: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}
