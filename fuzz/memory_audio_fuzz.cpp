// libFuzzer target: scripts of appends, size changes and completion on one
// MemoryAudio, read through the memory byte source or the raw PCM reader and
// checked against a flat model. The harness and its checks are in
// MemoryAudioFuzzHarness.h; build and run as fuzz/effects_fuzz.cpp says.
#include <cstdio>
#include <cstdlib>

#include "fuzz/MemoryAudioFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runMemoryAudioScript(data, size);
    if (!outcome.ok) {
        std::fprintf(stderr, "memory_audio_fuzz: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}
