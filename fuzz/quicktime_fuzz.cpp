// libFuzzer target: the QuickTime "keys"/"ilst" walk over a movie, and the value
// conversions of types 1 and 2. The harness and its checks are in
// AacFuzzHarness.h; build and run with scripts/fuzz.
#include <cstdio>
#include <cstdlib>

#include "fuzz/AacFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runQuickTimeInput(data, size);
    if (!outcome.ok) {
        std::fprintf(stderr, "quicktime_fuzz: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}
