#pragma once
// Test access to an HlsReader's state: its segment records, failures,
// nextSequence and bandwidth, the clock of its bandwidth intervals and reload
// pacing, and stand-in frame decoders.

#include <atomic>
#include <cstdint>
#include <vector>

#include "fuzz/FakeFlowDecoder.h"
#include "kit/foundation/Platform.h"
#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/decoder/FileDecoderInternals.h"
#include "kit/media/hls/HlsReader.h"
#include "kit/media/hls/HlsReaderState.h"

namespace Quarrytone {

struct HlsReaderTestAccess {
    static HlsReaderState& state(HlsReader& reader) { return *reader.state; }
    static HlsReader* reader(FileDecoder& decoder) { return decoder.internals->hls; }
    static HlsReaderState& state(FileDecoder& decoder) { return *decoder.internals->hls->state; }

    // Replaces the frame decoders by stand-ins on `script` (the SBR flags then
    // are the script's). Before open: the downloader's probe is replaced too.
    static void useFakeDecoders(HlsReaderState& s, qt::fuzz::FakeFlowScript& script, bool probeToo) {
        delete s.aac;
        delete s.mp3;
        s.aac = new qt::fuzz::FakeFlowDecoder(script);
        s.mp3 = new qt::fuzz::FakeFlowDecoder(script);
        s.aacSbr = &script.sbr;
        if (probeToo) {
            delete s.sbrProbe;
            s.sbrProbe = new qt::fuzz::FakeFlowDecoder(script);
            s.probeSbr = &script.sbr;
        }
    }

    // A settable clock for the bandwidth intervals and the reload pacing.
    static std::atomic<uint64_t>& fakeNow() {
        static std::atomic<uint64_t> now{1000000};
        return now;
    }
    static void useFakeClock(HlsReaderState& s) {
        s.clockMs = []() { return fakeNow().load(); };
    }

    // A copy of the current playlist's records, under the lock.
    struct Record {
        int64_t sequence;
        bool downloaded;
        bool expired;
        int32_t dataOffset;
        int32_t dataSize;
        int32_t frameCount;
        int32_t sampleRate;
        int32_t spf48;
        uint32_t codecKind;
        double start;
    };
    static std::vector<Record> records(HlsReaderState& s) {
        std::vector<Record> out;
        ScopedCriticalSection lock(s.playlistLock);
        for (int i = 0; i < s.current->segmentCount; ++i) {
            const HlsSegment& r = s.current->segments[i];
            out.push_back({r.mediaSequence, r.localPath != nullptr, r.expired, r.dataOffset, r.dataSize, r.frameCount,
                           r.sampleRate, r.spf48, r.codecKind, r.start});
        }
        return out;
    }
    static int64_t nextSequence(HlsReaderState& s) {
        ScopedCriticalSection lock(s.playlistLock);
        return s.nextSequence;
    }
    static int32_t currentVariant(HlsReaderState& s) { return s.currentVariant; }
    static void setMeasuredBandwidth(HlsReaderState& s, uint32_t bitsPerSecond) {
        s.bandwidth.store(bitsPerSecond);
        s.bandwidthSampled.store(bitsPerSecond > 0);
    }
};

}  // namespace Quarrytone
