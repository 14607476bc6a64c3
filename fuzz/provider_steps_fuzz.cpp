// libFuzzer target: the provider's open and read steps over scripted readers,
// driven in any order with the engine's calls. The harness and its checks are
// in ProviderStepsFuzzHarness.h; build and run as fuzz/effects_fuzz.cpp says
// (target fuzz_provider_steps_fuzz).
#include <cstdio>
#include <cstdlib>

#include "fuzz/ProviderStepsFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runProviderStepsScript(data, size);
    if (!outcome.ok) {
        std::fprintf(stderr, "provider_steps_fuzz: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}
