#pragma once
// The provider pair for files, URLs and HLS streams.
//
// This build has no decoders behind it yet: an open with a path completes at
// once with error code 1005 ("Unknown file format."), a close completes at once,
// and its providers grant no request. The engine holds it as a pcmProviderPair,
// so the decoding pair replaces these two files without touching the engine.

#include "kit/player/pcmProvider.h"

namespace Quarrytone {

class threadedPcmProviderPair : public pcmProviderPair {
public:
    // inlineMode: no worker threads; the pair's steps run inside the engine's calls.
    explicit threadedPcmProviderPair(bool inlineMode);
    ~threadedPcmProviderPair() override;

    void open(const char* path, WebRequest* request) override;
    bool pollOpen() override;

    bool isInline() const { return inlineMode; }

    static constexpr int32_t kUnknownFormat = 1005;

private:
    bool inlineMode;
};

}  // namespace Quarrytone
