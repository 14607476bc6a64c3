/*
 * Creates and tears down the decoder's internals, picks the failure text for the current source,
 * and maps decoder status codes to English. The constructor builds one of each byte source up
 * front. The download source shares the buffered-range fields and the local file reader, and it
 * reports completion through onDownloadComplete with the internals pointer.
 */
#include "kit/media/decoder/FileDecoder.h"

#include <cstdio>
#include <cstdlib>

#include "kit/foundation/StatusTexts.h"
#include "kit/media/decoder/FileDecoderInternals.h"
#include "kit/media/hls/HlsReader.h"
#include "kit/media/readers/RawPcmReader.h"
#include "kit/media/readers/iPodReader.h"
#include "kit/media/readers/localAudioFileReader.h"
#include "kit/media/readers/memoryFileReader.h"
#include "kit/media/readers/musicCodec.h"
#include "kit/media/readers/progressiveAudioFileReader.h"

namespace Quarrytone {

// An HLS reader takes precedence; otherwise the mode is raw PCM while that reader is open, and
// codec otherwise.
DecoderMode FileDecoderInternals::mode() const {
    if (hls != nullptr) return DecoderMode::Hls;
    return rawPcmReader->isOpen ? DecoderMode::RawPcm : DecoderMode::Codec;
}

FileDecoder::FileDecoder() : internals(new FileDecoderInternals) {
    FileDecoderInternals& d = *internals;
    d.owner = this;
    d.rawPcmReader = new RawPcmReader(nullptr);
    d.memorySource = new memoryFileReader(&d.bufferedEnd);
    d.localSource = new localAudioFileReader();
    d.ipodSource = new iPodReader();
    // Holds pointers to d's buffered fields and to localSource; the destructor deletes it before
    // localSource.
    d.progressiveSource =
        new progressiveAudioFileReader(&d.bufferedStart, &d.bufferedEnd, d.localSource, &FileDecoder::onDownloadComplete, internals);
}

FileDecoder::~FileDecoder() {
    FileDecoderInternals& d = *internals;
    delete d.hls;  // stops its downloader, which frees the rest in its own time
    delete d.codec;
    delete d.progressiveSource;
    delete d.memorySource;
    delete d.localSource;
    delete d.ipodSource;
    delete d.rawPcmReader;
    freeFormatHelp(&d.help);
    std::free(d.quickTimeArtist);
    std::free(d.quickTimeTitle);
    std::free(d.quickTimeAlbum);
    // exchange leaves the atomic null before the old copy is freed.
    std::free(d.downloadedFilePath.exchange(nullptr));
    d.clearTags();
    // Deleted last because every step above reaches its fields through d.
    delete internals;
}

int32_t FileDecoder::failureCause(char* text, int32_t capacity) {
    // Writes nothing when there is nowhere to write.
    if (text == nullptr || capacity < 1) return 0;
    FileDecoderInternals& d = *internals;
    const auto size = static_cast<size_t>(capacity);
    if (d.hls != nullptr) {
        d.hls->failureCause(text, size);
        return 0;
    }
    // A stored stream failure text is reported before any download checks.
    if (d.streamFailure[0] != '\0') {
        std::snprintf(text, size, "%s", d.streamFailure);
        return 0;
    }
    // Cleared first, so each later return of 0 leaves an empty text.
    text[0] = '\0';
    int32_t held = 0, stated = 0;
    // Example: 1000 frames held of 4410 stated gives "the source ended after 1000 of the 4410
    // frames its header gives".
    if (d.downloadCutShort(&held, &stated)) {
        std::snprintf(text, size, "the source ended after %d of the %d frames its header gives", int(held),
                      int(stated));
        return WebStatusNetworkError;
    }
    // Only the download source carries a failure text and status; every other source leaves "" and
    // 0.
    if (d.currentSource == nullptr || d.currentSource != d.progressiveSource) return 0;
    std::snprintf(text, size, "%s", d.progressiveSource->failureCause());
    return static_cast<int32_t>(d.progressiveSource->failedStatus());
}

// Handles the decoder's own codes 0 and 1000..1015 here, with the three read and map errors
// sharing "Open error.". Every other code goes to networkStatusText: for example, 404 gives "Not
// found." and 2001 gives "Decoder Error".
const char* FileDecoder::statusText(int32_t code) {
    switch (code) {
        case DecoderOk: return "OK";
        case DecoderOutOfMemory: return "Out of memory.";
        case DecoderPathNull: return "Path is NULL.";
        case DecoderSlowFileRead: return "Slow file read.";
        case DecoderId3VersionError: return "ID3 version error.";
        case DecoderId3ReadError: return "ID3 read error.";
        case DecoderUnknownFormat: return "Unknown file format.";
        case DecoderFileOpenError: return "File open error.";
        case DecoderLengthError: return "Error while reading the file length.";
        case DecoderFileTooShort: return "File is too short.";
        case DecoderAppleOpenError: return "Apple file open error.";
        case DecoderAppleNoTracks: return "Apple file has no tracks.";
        case DecoderAppleParseError: return "Apple file parse error.";
        case DecoderMapRequired:
        case DecoderMapReadError:
        case DecoderReadError: return "Open error.";
        case DecoderNoTempFolder: return "Call AdvancedAudioPlayer::setTempFolder first.";
        default: return networkStatusText(code, "Decoder Error");
    }
}

}  // namespace Quarrytone
