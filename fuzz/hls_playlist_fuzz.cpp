// libFuzzer target: HLS playlist parse, the merge of a reload, the live start and
// URI resolution on up to 64 KiB of any bytes. The harness and its oracles are
// in HlsFuzzHarness.h; build and run as fuzz/effects_fuzz.cpp says, with
// fuzz_hls_playlist_fuzz -max_len=65536.
#include <cstdio>
#include <cstdlib>

#include "fuzz/HlsFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qt::fuzz::FuzzOutcome outcome = qt::fuzz::runHlsPlaylistFuzz(data, size);
    if (!outcome.ok) {
        std::fprintf(stderr, "hls_playlist_fuzz: %s\n", outcome.failure.c_str());
        std::abort();
    }
    return 0;
}
