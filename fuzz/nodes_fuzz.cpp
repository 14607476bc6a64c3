// libFuzzer target: the six effect nodes of the dynamics and tone set driven
// through Node::setValue with values of any type between blocks, bus-format
// negotiations and blocks of any layout. The harness and its oracle are in
// NodesFuzzHarness.h; build and run as fuzz/effects_fuzz.cpp says.
#include <cstdio>
#include <cstdlib>

#include "fuzz/NodesFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const qt::fuzz::NodesFuzzLimits limits = qt::fuzz::limitsFromEnvironment<qt::fuzz::NodesFuzzLimits>();
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runNodesScript(data, size, limits);
    if (!outcome.ok) {
        std::fprintf(stderr, "nodes_fuzz: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}
