// libFuzzer target: one player with random memory objects, opens of objects,
// blocks and URLs, every control call and setting with any value, render calls
// of any size and kind, and a scripted provider pair with random results. The
// harness and its oracles are in PlayerFuzzHarness.h; build and run as
// fuzz/effects_fuzz.cpp says (target fuzz_player_fuzz).
#include <cstdio>
#include <cstdlib>

#include "fuzz/PlayerFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runPlayerScript(data, size);
    if (!outcome.ok) {
        std::fprintf(stderr, "player_fuzz: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}
