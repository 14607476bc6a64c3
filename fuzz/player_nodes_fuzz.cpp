// libFuzzer target: the two player nodes and a partner driven by scripts of
// blocks of any layout, bus offers, actions with values of any type, opens,
// every setter with doubles of any bit pattern, quantized starts and partner
// links. The harness and its oracle are in PlayerNodesFuzzHarness.h; build and
// run as fuzz/effects_fuzz.cpp says.
#include <cstdio>
#include <cstdlib>

#include "fuzz/PlayerNodesFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runPlayerNodesScript(data, size);
    if (!outcome.ok) {
        std::fprintf(stderr, "player_nodes_fuzz: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}
