// libFuzzer target: scripts of field writes, toggles, sample-rate changes and
// blocks for the eight kit effects of the dynamics and tone set. The harness and
// its oracle are in EffectsFuzzHarness.h.
//
//   cmake -S . -B build-fuzz -G Ninja -DQT_BUILD_FUZZ=ON -DQT_BUILD_TESTS=OFF \
//         -DQT_BUILD_BENCH=OFF -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
//   cmake --build build-fuzz --target fuzz_effects_fuzz
//   build-fuzz/bin/fuzz_effects_fuzz -max_total_time=60 -timeout=10 corpus/
#include <cstdio>
#include <cstdlib>

#include "fuzz/EffectsFuzzHarness.h"

namespace {

// To look past a known fault, two variables narrow the finite-output check:
// QT_FUZZ_FINITE_RATES=LOW:HIGH to scripts whose sample rates all lie in
// LOW..HIGH, QT_FUZZ_HUGE_SAMPLES=LIMIT to scripts up to their first block with a
// sample above LIMIT in magnitude or not finite.
qt::fuzz::EffectsFuzzLimits limitsFromEnvironment() {
    qt::fuzz::EffectsFuzzLimits limits;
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
    static const qt::fuzz::EffectsFuzzLimits limits = limitsFromEnvironment();
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runEffectsScript(data, size, limits);
    if (!outcome.ok) {
        std::fprintf(stderr, "effects_fuzz: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}
