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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const qt::fuzz::EffectsFuzzLimits limits = qt::fuzz::limitsFromEnvironment<qt::fuzz::EffectsFuzzLimits>();
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runEffectsScript(data, size, limits);
    if (!outcome.ok) {
        std::fprintf(stderr, "effects_fuzz: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}
