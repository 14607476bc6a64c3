#include "Decode.h"

#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "AudioFile.h"
#include "Progress.h"
#include "SignalCleanup.h"
#include "kit/foundation/KitGlobals.h"
#include "kit/foundation/Platform.h"
#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/network/WebRequest.h"
#include "kit/player/AdvancedAudioPlayer.h"
#include "UserInfo.h"

namespace qthost {

namespace {

using Quarrytone::FileDecoder;

// How long the host waits for the first bytes of a source, for a stream's
// next frames, and for frames after a download has ended.
constexpr std::uint64_t kWaitLimitMs = 10000;
constexpr std::uint32_t kOpenRetryMs = 100;
constexpr std::uint32_t kDecodeRetryMs = 30;

// How long the host waits for a stream's downloader thread to end.
constexpr std::uint64_t kThreadEndLimitMs = 5000;

std::string seconds(std::uint64_t ms) { return std::to_string(ms / 1000) + " s"; }

// What the decoder can say about its source's failure, "" when nothing.
std::string causeOf(FileDecoder& decoder, std::int32_t* status = nullptr) {
    char text[640];
    const std::int32_t failed = decoder.failureCause(text, sizeof text);
    if (status != nullptr) *status = failed;
    return text;
}

// `text`, then its cause in brackets when there is one.
std::string withCause(const std::string& text, const std::string& cause) {
    return cause.empty() ? text : text + " (" + cause + ")";
}

// What a fetch of the first bytes of a body keeps.
struct LeadingBytes {
    std::string bytes;
    std::size_t count;
};

// The progress callback of that fetch: keeps the blocks' first bytes and ends
// the transfer once it has them.
bool keepLeadingBytes(void* context, Quarrytone::WebRequest*, Quarrytone::WebReply* reply) {
    auto& leading = *static_cast<LeadingBytes*>(context);
    if (reply->status == Quarrytone::WebStatusBuffering && reply->body != nullptr) {
        const std::size_t wanted = leading.count - std::min(leading.count, leading.bytes.size());
        leading.bytes.append(reinterpret_cast<const char*>(reply->body), std::min<std::size_t>(wanted, reply->bodySize));
    }
    return leading.bytes.size() < leading.count;
}

// The first `count` bytes of `path`: a local file's, or those of an http(s)
// URL's body, fetched again by the kit's client (each wait at most 10 s; the
// transfer ends as soon as they are in). Fewer when there are fewer or the
// source cannot be read.
std::string leadingBytes(const std::string& path, std::size_t count) {
    LeadingBytes leading{{}, count};
    if (isDownload(path)) {
        Quarrytone::WebRequest request(path.c_str());
        request.discardBody = true;
        request.timeoutSeconds = static_cast<std::int32_t>(kWaitLimitMs / 1000);
        delete request.transfer(keepLeadingBytes, &leading, nullptr, false, nullptr);
    } else {
        std::ifstream file(path, std::ios::binary);
        leading.bytes.resize(count);
        file.read(leading.bytes.data(), static_cast<std::streamsize>(count));
        leading.bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
    }
    return leading.bytes;
}

// The cause of an open's failure. For 1005 of an http(s) `source` whose body
// (read at `path`, the source or its downloaded file) is an HLS playlist, how
// to open it; else the decoder's own.
std::string openFailureCause(Quarrytone::FileDecoder& decoder, std::int32_t status, const std::string& path,
                             const std::string& source) {
    static constexpr char kPlaylistTag[] = "#EXTM3U";
    if (status == Quarrytone::DecoderUnknownFormat && isDownload(source) &&
        leadingBytes(path, sizeof kPlaylistTag - 1) == kPlaylistTag)
        return "an HLS playlist: open it as hls://" + source;
    // A download fetched whole into a file of its own (tags) is as short as
    // that file: the same words as the download reader's.
    if (status == Quarrytone::DecoderFileTooShort && isDownload(source) && !isDownload(path)) {
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        if (!error) return "the whole download is " + std::to_string(size) + " bytes";
    }
    return causeOf(decoder);
}

}  // namespace

std::string sourceFailureText(const std::string& source, std::int32_t code, const std::string& cause) {
    // The player's texts: the decoder's, and those of the HLS streams' opens.
    return withCause(hideUserInfo(source, UserInfoIn::Source) + ": " + std::to_string(code) + " " +
                         Quarrytone::AdvancedAudioPlayer::statusText(code),
                     cause);
}

bool isDownload(const std::string& path) {
    return strncasecmp(path.c_str(), "http://", 7) == 0 || strncasecmp(path.c_str(), "https://", 8) == 0;
}

const char* formatKindName(std::int32_t kind) {
    switch (kind) {
        case 0: return "MP3";
        case 1: return "AAC/MP4";
        case 2: return "AIFF";
        case 3: return "WAV";
        case 4: return "platform";
        case 5: return "HLS";
        default: return "unknown";
    }
}

void openDecoder(FileDecoder& decoder, const std::string& path, bool metadataOnly, std::int32_t stemIndex,
                 const std::string& source) {
    const std::string& name = source.empty() ? path : source;
    if (isHlsSource(path)) {
        const std::int32_t status = decoder.openStream(path.c_str() + 6, -1, nullptr);
        throwIfInterrupted();
        if (status != Quarrytone::DecoderOk) throw HostError(sourceFailureText(name, status, causeOf(decoder)));
        // An on-demand stream that lists no audio ends before its first frame.
        if (decoder.durationFrames() != INT32_MAX && !(decoder.durationSeconds() > 0.0))
            throw HostError(sourceFailureText(name, Quarrytone::DecoderEmptyHlsStream, ""));
        return;
    }
    // The 10 s count from the last byte that arrived.
    std::uint64_t deadline = Quarrytone::monotonicMs() + kWaitLimitMs;
    std::int64_t arrived = 0;
    std::int32_t status;
    while ((status = decoder.open(path.c_str(), metadataOnly, 0, 0, stemIndex, nullptr)) ==
           Quarrytone::DecoderBuffering) {
        const std::int64_t now = decoder.arrivedBytes();
        if (now > arrived) {
            arrived = now;
            deadline = Quarrytone::monotonicMs() + kWaitLimitMs;
        }
        if (Quarrytone::monotonicMs() >= deadline) break;
        throwIfInterrupted();
        Quarrytone::sleepMs(kOpenRetryMs);
    }
    throwIfInterrupted();
    if (status == Quarrytone::DecoderBuffering)
        throw HostError(sourceFailureText(name, status,
                                          "timed out after " + seconds(kWaitLimitMs) +
                                              ": not enough of the source arrived to open it"));
    if (status != Quarrytone::DecoderOk)
        throw HostError(sourceFailureText(name, status, openFailureCause(decoder, status, path, name)));
    // A download cut short fails where its audio ends (decode's -3, the
    // player's read error); a local file plays what it holds. One that holds
    // no audio at all is left to the command's own line for that (a decode of
    // 0 frames, "no audio", "File is too short"), so that an error stays one line.
    std::int32_t held = 0, stated = 0;
    if (!metadataOnly && !isDownload(path) && decoder.cutShort(&held, &stated) && held > 0)
        std::fprintf(stderr, "%s: cut short: the audio ends at %d of %d frames\n",
                     hideUserInfo(name, UserInfoIn::Source).c_str(), int(held), int(stated));
}

bool isHlsSource(const std::string& path) { return strncasecmp(path.c_str(), "hls://", 6) == 0; }

HostDecoder::ThreadsEnd::ThreadsEnd() : before(Quarrytone::kitThreadCount.load()) {}

HostDecoder::ThreadsEnd::~ThreadsEnd() {
    // After a signal the temporary folder's cleanup waits for the downloads.
    if (pendingSignal() != 0) return;
    // A stream's downloader deletes its files as it ends, after the decoder.
    const std::uint64_t limit = Quarrytone::monotonicMs() + kThreadEndLimitMs;
    while (Quarrytone::kitThreadCount.load() > before && Quarrytone::monotonicMs() < limit)
        Quarrytone::sleepMs(5);
}

HostDecoder::HostDecoder(const std::string& path, std::int32_t stemIndex)
    : path_(path),
      name_(hideUserInfo(path, UserInfoIn::Source)),
      stream_(isHlsSource(path)),
      download_(isDownload(path)),
      deadline_(0) {
    openDecoder(decoder_, path, false, stemIndex);
    // The waits for data count from the end of the open, however long it took.
    deadline_ = Quarrytone::monotonicMs() + kWaitLimitMs;
}

HostDecoder::~HostDecoder() = default;

bool HostDecoder::mayWait() {
    if (download_) {
        // A failed download ends the wait at once; one still running is
        // waited for (its own time-outs end a transfer that stalls), and the
        // 10 s count from its end.
        char cause[8];
        if (decoder_.failureCause(cause, sizeof cause) != 0) return false;
        if (decoder_.downloadedFilePath() == nullptr) deadline_ = Quarrytone::monotonicMs() + kWaitLimitMs;
    }
    return Quarrytone::monotonicMs() < deadline_;
}

std::int32_t HostDecoder::read(std::int16_t* buffer, std::int32_t frames, std::int64_t framesSoFar) {
    while (true) {
        throwIfInterrupted();
        const std::int32_t n = decoder_.decode(buffer, frames);
        // A stream waits 10 s since its last frames.
        if (n > 0 && stream_) deadline_ = Quarrytone::monotonicMs() + kWaitLimitMs;
        if (n >= 0) return n;
        if (n == -1 && mayWait()) {
            Quarrytone::sleepMs(kDecodeRetryMs);
            continue;
        }
        std::int32_t failedStatus = 0;
        const std::string cause = causeOf(decoder_, &failedStatus);
        const std::string after = " after " + std::to_string(framesSoFar) + " frames";
        if (n == -1 && failedStatus == 0) {
            const std::string waited = stream_     ? "no audio arrived for " + seconds(kWaitLimitMs)
                                       : download_ ? "the source was still arriving " + seconds(kWaitLimitMs) +
                                                         " after its download ended"
                                                   : "the source was still arriving " + seconds(kWaitLimitMs) +
                                                         " after it was opened";
            throw HostError(withCause(name_ + ": timed out" + after + ": " + waited, cause));
        }
        // The codes the player gives: a failed download's own, 3 for a stream
        // whose downloads kept failing, else 1014 (data that cannot be decoded
        // further).
        const std::int32_t code = failedStatus != 0 ? failedStatus
                                  : n == -2         ? std::int32_t(Quarrytone::WebStatusNetworkError)
                                                    : std::int32_t(Quarrytone::DecoderReadError);
        throw HostError(sourceFailureText(name_ + ": decode failed" + after, code, cause));
    }
}

void decodeFile(const Arguments& args) {
    const std::string& in = args.inputPath;
    HostDecoder source(in, args.stemIndex);
    FileDecoder& decoder = source.decoder();

    const std::uint32_t rate = decoder.sampleRate();
    const std::int32_t duration = decoder.durationFrames();
    const std::uint32_t chunk = decoder.framesPerChunk();
    // The writer is made before any decoding, so an unusable OUT fails at once.
    std::unique_ptr<AudioWriter> writer;
    if (!args.outputPath.empty()) writer = std::make_unique<AudioWriter>(args.outputPath, rate, 2, AudioWriter::Mode::Wav16);

    std::int64_t written = 0;
    if (writer) {
        if (args.seekGiven) {
            while (!decoder.seekExact(args.seekFrame)) {
                throwIfInterrupted();
                if (!source.mayWait())
                    throw HostError(source.name() + ": cannot seek to frame " + std::to_string(args.seekFrame));
                Quarrytone::sleepMs(kDecodeRetryMs);
            }
        }
        // A reader delivers whole chunks: room for one beyond the frames asked
        // (an HLS stream's coded frames give up to 6144 frames at 48 kHz).
        const std::size_t room = static_cast<std::size_t>(std::max<std::uint32_t>(args.chunkFrames, chunk)) + 6144;
        std::vector<std::int16_t> buffer(2 * room);
        Progress progress(duration > 0 ? duration - std::max(0, args.seekFrame) : -1, rate);
        // The decoder keeps its position for a seek at or past the end; the
        // output is then empty.
        const bool pastEnd = args.seekGiven && duration > 0 && args.seekFrame >= duration;
        while (!pastEnd) {
            const std::int32_t n = source.read(buffer.data(), args.chunkFrames, written);
            if (n == 0) break;
            if (!writer->write(buffer.data(), n))
                throw HostError("cannot write '" + args.outputPath + "': " + writer->errorText());
            written += n;
            progress.update(written);
        }
        // A stream that ended before its first frame is empty.
        if (!pastEnd && written == 0 && isHlsSource(in)) throw HostError(sourceFailureText(in, Quarrytone::DecoderEmptyHlsStream, ""));
        progress.finish();
        writer->commit();
        // What damage cost, on a line of its own (as a cut does).
        std::int32_t lost = 0, first = 0, end = 0;
        if (decoder.framesLost(&lost, &first, &end))
            std::fprintf(stderr, "%s: damaged: %d frames lost, silence in their place between frames %d and %d\n",
                         source.name().c_str(), int(lost), int(first), int(end));
    }

    char line[512];
    int used = std::snprintf(line, sizeof line, "%s: %s (format kind %d), %u Hz, %d frames = %.3f s, %u frames per chunk",
                             source.name().c_str(), formatKindName(decoder.formatKind()), decoder.formatKind(), rate,
                             decoder.durationFrames(), decoder.durationSeconds(), chunk);
    std::string text(line, used > 0 ? std::min<std::size_t>(std::size_t(used), sizeof line - 1) : 0);
    text += writer ? ", " + std::to_string(written) + " frames written to " + args.outputPath : ", nothing written";
    if (args.soundSearch) {
        const std::int32_t start = decoder.findSoundStart(0, args.soundThresholdDb);
        const std::int32_t end = decoder.findSoundEnd(0, args.soundThresholdDb);
        text += ", sound from frame " + std::to_string(start) + " to " + std::to_string(end);
    }
    std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace qthost
