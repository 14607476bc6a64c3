#pragma once
// Puts a stand-in frame decoder into an aacFile, runs its atom walk on its own,
// and reads its frame table and position, for the tests and the fuzz harnesses
// (no test framework here).

#include <cstdint>

#include "kit/media/decoder/aacDecoder.h"
#include "kit/media/decoder/musicFlowDecoder.h"
#include "kit/media/readers/aacFile.h"

namespace Quarrytone {

struct aacFileTestAccess {
    // The file takes `decoder` over; `sbrFlag` is the flag it raises for SBR.
    static void useDecoder(aacFile& file, musicFlowDecoder* decoder, const bool* sbrFlag) {
        if (file.frameDecoder != file.decoder) delete file.frameDecoder;
        file.frameDecoder = decoder;
        file.sbrFlag = sbrFlag;
    }
    // The atom walk alone from `start` over `source` (the state it leaves).
    static mp4ParseState walk(aacFile& file, audioDataProvider* source, int64_t start, bool metadataOnly,
                              int32_t* sampleRate, bool* buffering) {
        mp4ParseState state;
        file.source = source;
        state.position = start;
        state.sampleRate = sampleRate;
        state.metadataOnly = metadataOnly;
        file.readAtoms(&state, int64_t(UINT32_MAX), buffering);
        return state;
    }
    static bool hasTable(const aacFile& file) { return file.frameOffsets != nullptr; }
    static uint32_t frameCount(const aacFile& file) { return file.frameCount; }
    static uint32_t frameOffset(const aacFile& file, uint32_t index) { return file.frameOffsets[index]; }
    static int64_t frameSize(const aacFile& file, uint32_t index) { return file.frameSize(index); }
    static int32_t frameLength(const aacFile& file) { return file.frameLength; }
    static int32_t currentFrame(const aacFile& file) { return file.currentFrame; }
    static int32_t skipFrames(const aacFile& file) { return file.skipFrames; }
    static int32_t trackIndex(const aacFile& file) { return file.trackIndex; }
    static bool restartPending(const aacFile& file) { return file.restartPending; }
    static bool tableComplete(const aacFile& file) { return file.tableComplete; }

    // The reader's earlier rules, each on its own (its test seams): frames 0 and
    // 1 and 64 frames of frame 2 silent; a sample entry rate of 0 as index 0
    // (96 kHz); a metadata-only duration from the smallest track.
    struct EarlierRules {
        bool head2112 = false;
        bool entryRateZeroIsIndex = false;
        bool smallestTrackDuration = false;
    };
    static void useEarlierRules(aacFile& file, const EarlierRules& rules) {
        file.silenceHead2112 = rules.head2112;
        file.entryRateZeroIsIndex = rules.entryRateZeroIsIndex;
        file.durationOfSmallestTrack = rules.smallestTrackDuration;
    }
};

}  // namespace Quarrytone
