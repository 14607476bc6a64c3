// libFuzzer target: the HTTP response head parser, URL split and redirect
// resolution on up to 8 KiB of any bytes. The harness and its oracles are in
// HttpFuzzHarness.h; build and run as fuzz/effects_fuzz.cpp says, with
// fuzz_http_header_fuzz -max_len=8192.
#include <cstdio>
#include <cstdlib>

#include "fuzz/HttpFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runHttpHeaderFuzz(data, size);
    if (!outcome.ok) {
        std::fprintf(stderr, "http_header_fuzz: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}
