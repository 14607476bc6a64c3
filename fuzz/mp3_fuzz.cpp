// libFuzzer target: the MP3 reader on the stand-in frame decoder over a
// complete, an arriving or a growing in-memory source; full, metadata-only and
// offset opens, then seeks and decodes. The harness and its checks are in
// Mp3FuzzHarness.h; build and run with scripts/fuzz.
#include <cstdio>
#include <cstdlib>

#include "fuzz/Mp3FuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runMp3ReaderInput(data, size);
    if (!outcome.ok) {
        std::fprintf(stderr, "mp3_fuzz: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}
