// libFuzzer target: random streams walked through the real frame decoders
// (MP3 on libmpg123, AAC on FAAD2) in their plain and sync forms, with resets
// and null outputs. The harness and its checks are in
// FrameDecodersFuzzHarness.h; build and run with scripts/fuzz.
#include <cstdio>
#include <cstdlib>

#include "fuzz/FrameDecodersFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runFrameDecodersInput(data, size);
    if (!outcome.ok) {
        std::fprintf(stderr, "frame_decoders_fuzz: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}
