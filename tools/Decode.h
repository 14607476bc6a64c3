#pragma once
// quarrytone decode: the kit's file decoder on the command line; and the way
// the host opens and reads a source with it, which analyze and tags share.
#include <cstdint>
#include <string>

#include "Arguments.h"
#include "kit/media/decoder/FileDecoder.h"

namespace qthost {

// A source opened with the kit's FileDecoder as the host does it. The open is
// repeated every 100 ms while the source is still arriving (status 7), until
// 10 s pass in which no byte of it arrived. A read waits for data still arriving: for a download as long as
// its transfer runs (the transfer's own time-outs end one that stalls) and 10 s
// after it ended, for an HLS stream 10 s since its last frames. Failures are
// HostError (exit 1) with the kit's cause where it gives one: "IN: CODE TEXT
// (CAUSE)" for an open (CAUSE "timed out after 10 s: ..." when the wait for
// the first bytes ran out), "IN: decode failed after N frames: CODE TEXT
// (CAUSE)" for a source that failed while it was decoded (a failed download's
// code, 3 for a download cut short or a stream whose downloads kept failing,
// else 1014), and
// "IN: timed out after N frames: no audio arrived for 10 s" for a stream that
// waited too long. IN shows a URL's user information as "***". Every wait and
// read first checks for a signal (throwIfInterrupted).
//
// An "hls://" source (any case) is opened as an HLS stream (see openDecoder);
// the destructor waits (up to 5 s) for the stream's downloader thread to end.
class HostDecoder {
public:
    // stemIndex: the track of a four-stem MP4 file (0 the mix).
    explicit HostDecoder(const std::string& path, std::int32_t stemIndex = 0);
    ~HostDecoder();
    HostDecoder(const HostDecoder&) = delete;
    HostDecoder& operator=(const HostDecoder&) = delete;

    Quarrytone::FileDecoder& decoder() { return decoder_; }
    const std::string& path() const { return path_; }
    // The path as lines show it (hideUserInfo).
    const std::string& name() const { return name_; }
    // Whether a wait for data still arriving may go on: while a download's
    // transfer runs, else until the 10 s are used up.
    bool mayWait();

    // Decodes up to `frames` frames into `buffer`, which holds
    // max(frames, decoder().framesPerChunk()) frames: the frames decoded, 0 at
    // the end of the source. `framesSoFar` names the position in a failure.
    std::int32_t read(std::int16_t* buffer, std::int32_t frames, std::int64_t framesSoFar);

private:
    // Waits for the kit threads started after it to end; declared before the
    // decoder, so it waits after the decoder has gone.
    struct ThreadsEnd {
        std::int32_t before;
        ThreadsEnd();
        ~ThreadsEnd();
    };

    std::string path_;
    std::string name_;
    bool stream_;
    bool download_;
    ThreadsEnd threadsEnd_;
    Quarrytone::FileDecoder decoder_;
    std::uint64_t deadline_;
};

// The host's line for a source that failed with a status code:
// "SOURCE: CODE TEXT", followed by " (CAUSE)" when a cause is given (the
// kit's reason: a certificate's verification, a time-out, a failed segment).
// SOURCE shows a URL's user information as "***".
std::string sourceFailureText(const std::string& source, std::int32_t code, const std::string& cause);

// True for an "hls://" source (any case).
bool isHlsSource(const std::string& path);
// True for an "http://" or "https://" source (any case).
bool isDownload(const std::string& path);

// Opens args.inputPath with the kit's FileDecoder and, when an OUT was given,
// writes every frame from --seek on as 16-bit stereo WAV at the decoder's rate.
// Prints one line of properties to standard error. Throws HostError (exit 1)
// when the input cannot be decoded or OUT cannot be written; OUT is then not
// left behind.
void decodeFile(const Arguments& args);

// Opens `path` with `decoder` (metadataOnly, stemIndex as FileDecoder::open
// takes them), repeating the open while the source is still arriving, until
// 10 s pass in which no byte of it arrived (a download's transfer ends one
// that stalls sooner or later on its own; the wait keeps going while bytes
// come, so a file whose header lies at its end opens once it is all there).
// A local file that is cut short (FileDecoder::cutShort) opens, and a full
// open prints "SOURCE: cut short: the audio ends at N of M frames" to
// standard error when it holds audio (N > 0). An "hls://" source (any case) opens with FileDecoder::openStream
// (from its first listed segment), whose files go to the kit's temporary
// folder (the host's, see HostTemporaryFolder). Throws HostError with the
// decoder's code and text when it fails (the player's texts, HLS included),
// named by `source` (when given: the URL that `path`, a downloaded file, came
// from) or `path`. An http(s) source that fails with 1005 and whose body starts
// with "#EXTM3U" gets the cause "an HLS playlist: open it as hls://SOURCE".
void openDecoder(Quarrytone::FileDecoder& decoder, const std::string& path, bool metadataOnly, std::int32_t stemIndex,
                 const std::string& source = {});

// "MP3", "AAC/MP4", "AIFF", "WAV", "platform", "HLS" for FileDecoder::formatKind.
const char* formatKindName(std::int32_t kind);

}  // namespace qthost
