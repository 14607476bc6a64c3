// libFuzzer target: FileDecoder::open of an encoded file in memory (the probe,
// the QuickTime box walk, the format order, the hand-on of a RIFF data chunk,
// the end tag), then decodes, seeks and the silence searches. The harness and
// its checks are in MediaReaderFuzzHarness.h; build and run as
// fuzz/effects_fuzz.cpp says, or with scripts/fuzz.
#include <cstdio>
#include <cstdlib>

#include "fuzz/MediaReaderFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runDecoderOpenInput(data, size);
    if (!outcome.ok) {
        std::fprintf(stderr, "decoder_open_fuzz: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}
