// libFuzzer target: EchoCanceller and VocalPitchCorrector driven with controls
// of any value and calls of 0..200000 frames. The harness and its oracles are in
// VoiceFuzzHarness.h; build and run as fuzz/effects_fuzz.cpp says.
#include <cstdio>
#include <cstdlib>

#include "fuzz/VoiceFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runVoiceScript(data, size);
    if (!outcome.ok) {
        std::fprintf(stderr, "voice_fuzz: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}
