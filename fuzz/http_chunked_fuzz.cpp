// libFuzzer target: the chunked body decoder with a small limit, fed whole, in
// random pieces and with the data taken by the caller. The harness and its
// oracles are in HttpFuzzHarness.h; build and run as fuzz/effects_fuzz.cpp says.
#include <cstdio>
#include <cstdlib>

#include "fuzz/HttpFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runHttpChunkedFuzz(data, size);
    if (!outcome.ok) {
        std::fprintf(stderr, "http_chunked_fuzz: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}
