// libFuzzer target: the transport stream demux of HLS segments, then the AES
// padding check and the IV parser, on up to 256 KiB of any bytes. The harness
// and its oracles are in HlsFuzzHarness.h; build and run as fuzz/effects_fuzz.cpp
// says, with fuzz_ts_demux_fuzz -max_len=262144.
#include <cstdio>
#include <cstdlib>

#include "fuzz/HlsFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runTsDemuxFuzz(data, size);
    if (!outcome.ok) {
        std::fprintf(stderr, "ts_demux_fuzz: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}
