// FileDecoder: the HLS stream mode (openStream), served by an HlsReader.
#include <cstdlib>

#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/decoder/FileDecoderInternals.h"
#include "kit/media/hls/HlsReader.h"
#include "kit/media/readers/RawPcmReader.h"
#include "kit/media/readers/musicCodec.h"

namespace Quarrytone {

HlsReader& FileDecoderInternals::hlsWithSettings() const {
    hls->setSettings(owner->hlsAutoSwitch, owner->hlsFailureLimit, owner->hlsPrefetchSeconds);
    return *hls;
}

DecoderStatus FileDecoder::openStream(const char* url, int8_t liveOffsetSeconds, WebRequest* request) {
    FileDecoderInternals& d = *internals;
    d.rawPcmReader->close();
    delete d.codec;
    d.codec = nullptr;
    delete d.hls;
    d.hls = nullptr;
    d.metadataOnly = false;
    d.atEnd = d.hasPendingSeek = false;
    d.positionFrames = INT32_MAX;
    std::free(d.downloadedFilePath);
    d.downloadedFilePath = nullptr;
    d.streamFailure[0] = '\0';
    d.hls = new HlsReader(request);
    const DecoderStatus status = d.hlsWithSettings().open(url, liveOffsetSeconds);
    if (status != DecoderOk) {
        // A stream that did not open leaves the decoder without a source, and
        // its reason with the decoder.
        d.hls->failureCause(d.streamFailure, sizeof d.streamFailure);
        delete d.hls;
        d.hls = nullptr;
    }
    return status;
}

}  // namespace Quarrytone
