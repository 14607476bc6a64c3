// libFuzzer target: any text as the stem metadata of a four-stem file. The
// harness and its checks are in ProviderStepsFuzzHarness.h; build and run as
// fuzz/effects_fuzz.cpp says (target fuzz_stems_metadata_fuzz).
#include <cstdio>
#include <cstdlib>

#include "fuzz/ProviderStepsFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runStemsMetadataInput(data, size);
    if (!outcome.ok) {
        std::fprintf(stderr, "stems_metadata_fuzz: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}
