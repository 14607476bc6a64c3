// libFuzzer target: one player on a counter source with random DJ calls
// (jumps, loops, precaches, synchronised starts, reverse, nudges, scratching,
// the jog wheel), setting writes with any value and render calls of 64 to
// 48000 frames. The harness and its oracles are in PlayerDjFuzzHarness.h;
// build and run as fuzz/effects_fuzz.cpp says (target fuzz_player_dj_fuzz).
#include <cstdio>
#include <cstdlib>

#include "fuzz/PlayerDjFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runPlayerDjScript(data, size);
    if (!outcome.ok) {
        std::fprintf(stderr, "player_dj_fuzz: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}
