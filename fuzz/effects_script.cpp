// libFuzzer target: scripts of field writes, toggles, rate changes and blocks of
// up to 50000 frames for Echo, DelayLine, Reverb, Flanger, Clipper and Roll and
// their nodes. The harness and its oracles are in EffectsScriptFuzzHarness.h;
// build and run as fuzz/effects_fuzz.cpp says.
#include <cstdio>
#include <cstdlib>

#include "fuzz/EffectsScriptFuzzHarness.h"

namespace {

// QT_FUZZ_TRACE=1 prints every step (for reproducing a finding).
qt::fuzz::EffectsScriptLimits targetLimits() {
    auto limits = qt::fuzz::limitsFromEnvironment<qt::fuzz::EffectsScriptLimits>();
    if (std::getenv("QT_FUZZ_TRACE")) limits.trace = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    return limits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const qt::fuzz::EffectsScriptLimits limits = targetLimits();
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runEffectsScriptFuzz(data, size, limits);
    if (!outcome.ok) {
        std::fprintf(stderr, "effects_script: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}
