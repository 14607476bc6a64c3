#pragma once
// The HLS fuzz harnesses, shared by the libFuzzer targets
// (fuzz/hls_playlist_fuzz.cpp, fuzz/ts_demux_fuzz.cpp) and the replay test of
// the normal build (tests/fuzz/HlsFuzzReplayTest.cpp).
//
// Playlist: the first half of the input is parsed as a playlist read from an
// http URL, the second half as its reload, which is merged into it; then the
// live start for -1, 0 and 20 seconds, and every line of the input resolved as
// a reference against an http, an https and a file base. What must hold:
// - every segment has a usable duration (finite, above 0, at most 86,400 s),
//   continuous times, byte ranges of 0 or more, numbers that rise by one from
//   the media sequence (after a merge: rise), and a URI that is http(s) or
//   refused; keys likewise; variant URIs likewise; the chosen variant exists;
// - the live start is an index of the playlist (0 when it is empty);
// - a resolved reference from an http(s) base is http(s), never file://; from
//   a file base it is http(s) or file; its path holds no dot segments.
//
// Demux: the input is a transport stream, demuxed whole and packet by packet;
// both give the same bytes, no more than the input. The demux's output, and
// the input itself as raw audio, go through the ADTS/MP3 frame index (offsets
// rising within the data and closed by its size, at most a tenth skipped, a
// known rate). The input goes through the AES padding check and, as text, the
// IV parser, each against a model.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzBytes.h"
#include "kit/media/hls/HlsPlaylist.h"
#include "kit/media/hls/HlsSegmentIndex.h"
#include "kit/media/readers/mp3File.h"
#include "kit/media/hls/HlsTransportStream.h"

namespace qt::fuzz {

inline constexpr size_t kHlsPlaylistFuzzMax = 65536;
inline constexpr size_t kTsDemuxFuzzMax = 262144;

namespace hls_detail {

inline const char* const kHttpBase = "http://h/x/list.m3u8";

inline bool beginsNoCase(const char* text, const char* prefix) {
    for (; *prefix != '\0'; ++text, ++prefix) {
        const char a = (*text >= 'A' && *text <= 'Z') ? char(*text - 'A' + 'a') : *text;
        if (a != *prefix) return false;
    }
    return true;
}

inline bool isWeb(const char* url) { return beginsNoCase(url, "http://") || beginsNoCase(url, "https://"); }

// The path of an absolute URL holds no "." or ".." segment.
inline bool withoutDotSegments(const std::string& url) {
    const size_t authority = url.find("://");
    if (authority == std::string::npos) return false;
    const size_t pathStart = url.find_first_of("/?#", authority + 3);
    if (pathStart == std::string::npos || url[pathStart] != '/') return true;
    const std::string path = url.substr(pathStart, url.find_first_of("?#", pathStart) - pathStart);
    size_t at = 0;
    while (at < path.size()) {
        const size_t next = path.find('/', at + 1);
        const std::string segment = path.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        if (segment == "." || segment == "..") return false;
        if (next == std::string::npos) break;
        at = next;
    }
    return true;
}

inline bool checkPlaylist(const Quarrytone::HlsPlaylist& list, bool merged, std::string& failure) {
    for (int i = 0; i < list.segmentCount; ++i) {
        const Quarrytone::HlsSegment& s = list.segments[i];
        const std::string where = "segment " + std::to_string(i) + (merged ? " after the merge" : "") + ": ";
        if (!std::isfinite(s.duration) || s.duration <= 0 || s.duration > Quarrytone::kHlsMaxSegmentSeconds)
            failure = where + "duration " + std::to_string(s.duration);
        else if (s.end != s.start + s.duration || (i > 0 && s.start != list.segments[i - 1].end))
            failure = where + "times are not continuous";
        else if (s.byteLength < 0 || s.byteOffset < 0 || s.byteOffset > INT64_MAX - s.byteLength)
            failure = where + "byte range " + std::to_string(s.byteLength) + "@" + std::to_string(s.byteOffset);
        else if (!merged && s.mediaSequence != list.segments[0].mediaSequence + i)
            failure = where + "sequence numbers do not rise by one";
        else if (merged && i > 0 && s.mediaSequence <= list.segments[i - 1].mediaSequence)
            failure = where + "sequence numbers do not rise";
        else if (s.uri == nullptr && !s.refused)
            failure = where + "no URI, and not refused";
        else if ((s.uri != nullptr && !isWeb(s.uri)) || (s.keyUri != nullptr && !isWeb(s.keyUri)))
            failure = where + "a reference that is not http(s) was taken";
        else if (s.localPath != nullptr || s.frameOffsets != nullptr || s.spf48 != 0)
            failure = where + "download fields set by a parse";
        if (!failure.empty()) return false;
    }
    if (list.segmentCount > 0 &&
        list.totalDuration != list.segments[list.segmentCount - 1].end - list.segments[0].start) {
        failure = "total duration differs from the listed span";
        return false;
    }
    for (int i = 0; i < list.variantCount; ++i) {
        if (list.variants[i].uri != nullptr && !isWeb(list.variants[i].uri)) failure = "a variant that is not http(s)";
        if (list.variants[i].bandwidth < 0 || (i > 0 && list.variants[i].bandwidth > list.variants[i - 1].bandwidth))
            failure = "variants are not sorted by bandwidth";
        if (!failure.empty()) return false;
    }
    if (list.chosenVariant < 0 || (list.variantCount > 0 && list.chosenVariant >= list.variantCount)) {
        failure = "chosen variant " + std::to_string(list.chosenVariant);
        return false;
    }
    for (int8_t offset : {int8_t(-1), int8_t(0), int8_t(20)}) {
        const int index = list.liveStartIndex(offset);
        if (index < 0 || (index > 0 && index >= list.segmentCount)) {
            failure = "live start " + std::to_string(index) + " of " + std::to_string(list.segmentCount);
            return false;
        }
    }
    return true;
}

inline bool checkResolve(const std::string& reference, std::string& failure) {
    static const char* const bases[] = {kHttpBase, "https://h:8443/a/b/c.m3u8?q=/x/y", "file:///srv/hls/list.m3u8"};
    for (const char* base : bases) {
        char* resolved = Quarrytone::hlsResolveUri(base, reference.c_str());
        if (resolved == nullptr) continue;
        const bool fileBase = beginsNoCase(base, "file://");
        const std::string text = resolved;
        std::free(resolved);
        if (!isWeb(text.c_str()) && !(fileBase && beginsNoCase(text.c_str(), "file://")))
            failure = "\"" + reference + "\" against " + base + " gave \"" + text + "\"";
        else if (!withoutDotSegments(text))
            failure = "dot segments left in \"" + text + "\"";
        if (!failure.empty()) return false;
    }
    return true;
}

// The frame index: offsets rising inside the data and closed by its size, at
// most a tenth of the data skipped, a rate of the format's tables.
inline bool checkIndex(const uint8_t* data, size_t size, std::string& failure) {
    Quarrytone::HlsFrameIndex index;
    if (!Quarrytone::hlsIndexFrames(data, int32_t(size), index)) {
        failure = "indexing failed";
        return false;
    }
    if (index.count > 0) {
        if (index.offsets[index.count] != int32_t(size)) failure = "the index is not closed by the data size";
        for (int32_t i = 0; failure.empty() && i < index.count; ++i)
            if (index.offsets[i] < 0 || index.offsets[i] >= int32_t(size) ||
                (i > 0 && index.offsets[i] <= index.offsets[i - 1]))
                failure = "frame offsets out of order at " + std::to_string(i);
        static const int32_t rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
        if (failure.empty() && std::find(std::begin(rates), std::end(rates), index.sampleRate) == std::end(rates))
            failure = "sample rate " + std::to_string(index.sampleRate);
        if (failure.empty() && index.codecKind == Quarrytone::HlsCodecMp3 && index.sampleRate != 44100 &&
            index.sampleRate != 48000 && index.sampleRate != 32000)
            failure = "an MP3 rate of " + std::to_string(index.sampleRate);
        // An information frame is never the first frame of an MP3 index.
        if (failure.empty() && index.codecKind == Quarrytone::HlsCodecMp3 && index.count > 1 &&
            Quarrytone::mp3File::isInfoFrame(data + index.offsets[0], index.offsets[1] - index.offsets[0]))
            failure = "an information frame indexed as audio";
    }
    if (failure.empty() && index.misses > int32_t(size / 10)) failure = "skipped " + std::to_string(index.misses);
    Quarrytone::hlsFreeFrameIndex(index);
    return failure.empty();
}

// The IV rule, written independently: "0x"/"0X" and exactly 32 hex digits.
inline bool modelIv(const std::string& text) {
    if (text.size() != 34 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
    return text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
}

}  // namespace hls_detail

inline FuzzOutcome runHlsPlaylistFuzz(const uint8_t* data, size_t size) {
    using Quarrytone::HlsPlaylist;
    FuzzOutcome outcome;
    size = std::min(size, kHlsPlaylistFuzzMax);
    const char* text = reinterpret_cast<const char*>(data);
    const size_t half = size / 2;
    std::unique_ptr<HlsPlaylist> held(HlsPlaylist::parse(hls_detail::kHttpBase, text, half));
    std::unique_ptr<HlsPlaylist> reload(HlsPlaylist::parse(hls_detail::kHttpBase, text + half, size - half));
    if (held != nullptr && !hls_detail::checkPlaylist(*held, false, outcome.failure)) {
        outcome.ok = false;
        return outcome;
    }
    if (reload != nullptr && !hls_detail::checkPlaylist(*reload, false, outcome.failure)) {
        outcome.ok = false;
        return outcome;
    }
    if (held != nullptr && reload != nullptr) {
        const int before = held->segmentCount;
        Quarrytone::HlsSegmentList retired;
        bool restarted = false;
        const int removed = held->merge(*reload, &retired, &restarted);
        if (removed < 0 || removed > before || retired.count != removed) {
            outcome.ok = false;
            outcome.failure = "merge removed " + std::to_string(removed) + " of " + std::to_string(before) +
                              ", retired " + std::to_string(retired.count);
            return outcome;
        }
        if (!hls_detail::checkPlaylist(*held, true, outcome.failure)) {
            outcome.ok = false;
            return outcome;
        }
    }
    // Every line as a reference.
    size_t at = 0;
    while (at < size) {
        const void* feed = std::memchr(text + at, '\n', size - at);
        const size_t end = feed != nullptr ? size_t(static_cast<const char*>(feed) - text) : size;
        std::string line(text + at, end - at);
        line = line.substr(0, line.find('\0'));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!hls_detail::checkResolve(line, outcome.failure)) {
            outcome.ok = false;
            return outcome;
        }
        at = end + 1;
    }
    return outcome;
}

inline FuzzOutcome runTsDemuxFuzz(const uint8_t* data, size_t size) {
    FuzzOutcome outcome;
    size = std::min(size, kTsDemuxFuzzMax);
    auto collect = [](void* context, const uint8_t* bytes, size_t count) {
        auto* out = static_cast<std::vector<uint8_t>*>(context);
        out->insert(out->end(), bytes, bytes + count);
        return true;
    };
    std::vector<uint8_t> whole, pieces;
    bool mpegAudio = false;
    const int64_t written = Quarrytone::hlsDemuxTransportStream(data, size, collect, &whole, &mpegAudio);
    Quarrytone::HlsTransportStreamDemuxer demuxer(collect, &pieces);
    for (size_t at = 0; at < size; at += Quarrytone::kTransportPacketBytes)
        demuxer.feed(data + at, std::min(Quarrytone::kTransportPacketBytes, size - at));
    if (written != int64_t(whole.size()) || whole.size() > size) {
        outcome.ok = false;
        outcome.failure = "demux wrote " + std::to_string(written) + " bytes of " + std::to_string(size);
        return outcome;
    }
    if (pieces != whole || demuxer.mpegAudio() != mpegAudio) {
        outcome.ok = false;
        outcome.failure = "packet by packet differs from the whole";
        return outcome;
    }

    // The frame index, on the demux's output and on the input as raw data.
    if (!hls_detail::checkIndex(whole.data(), whole.size(), outcome.failure) ||
        !hls_detail::checkIndex(data, size, outcome.failure)) {
        outcome.ok = false;
        return outcome;
    }

    // PKCS#7 padding against a model.
    int64_t model = -1;
    if (size > 0 && size % 16 == 0) {
        const uint8_t pad = data[size - 1];
        if (pad >= 1 && pad <= 16) {
            model = int64_t(size - pad);
            for (size_t i = size - pad; i < size; ++i)
                if (data[i] != pad) model = -1;
        }
    }
    if (Quarrytone::hlsUnpaddedLength(data, size) != model) {
        outcome.ok = false;
        outcome.failure = "padding length differs from the model";
        return outcome;
    }
    // The IV parser on the first bytes as text.
    const std::string text(reinterpret_cast<const char*>(data), std::min<size_t>(size, 40));
    const std::string zeroEnded = text.substr(0, text.find('\0'));
    uint8_t iv[Quarrytone::kHlsIvBytes];
    if (Quarrytone::hlsParseIv(zeroEnded.c_str(), iv) != hls_detail::modelIv(zeroEnded)) {
        outcome.ok = false;
        outcome.failure = "IV \"" + zeroEnded + "\" judged unlike the model";
    }
    return outcome;
}

}  // namespace qt::fuzz
