// The MP3 and AIFF fixtures that hold no metadata after their audio, no lost
// sync and a sound rate decode in the same run under the readers' rules and
// under the rules they had before (their test seams), and must come out the
// same: status, format, rate, duration, every sample, and the metadata-only
// open with its tags.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/decoder/codecFactories.h"
#include "kit/media/readers/aiffFile.h"
#include "kit/media/readers/mp3File.h"
#include "tests/kit/media/MediaTestSupport.h"
#include "tests/kit/media/readers/mp3FileTestAccess.h"

namespace {

using namespace Quarrytone;

// The MP3 and AIFF readers of the decoder's table follow the rules before
// while this lives.
class ScopedRulesBefore {
public:
    ScopedRulesBefore() : mp3(codecFactories()[candidateMp3]), aiff(codecFactories()[candidateAiff]) {
        codecFactories()[candidateMp3].create = [](int32_t) -> std::unique_ptr<musicCodec> {
            auto reader = std::make_unique<mp3File>();
            mp3FileTestAccess::indexEveryHeader(*reader, true);
            return reader;
        };
        codecFactories()[candidateAiff].create = [](int32_t) -> std::unique_ptr<musicCodec> {
            auto reader = std::make_unique<aiffFile>();
            reader->rateFromTopBitsOnly = true;
            return reader;
        };
    }
    ~ScopedRulesBefore() {
        codecFactories()[candidateMp3] = mp3;
        codecFactories()[candidateAiff] = aiff;
    }
    ScopedRulesBefore(const ScopedRulesBefore&) = delete;
    ScopedRulesBefore& operator=(const ScopedRulesBefore&) = delete;

private:
    codecSlot mp3;
    codecSlot aiff;
};

// What an open and a whole decode give, and what a metadata-only open reports.
struct Outcome {
    DecoderStatus status = DecoderOk;
    int32_t formatKind = -1;
    uint32_t rate = 0;
    int32_t duration = 0;
    std::vector<int16_t> samples;
    DecoderStatus metadataStatus = DecoderOk;
    int32_t metadataDuration = 0;
    uint32_t metadataRate = 0;
    std::string tags;

    bool operator==(const Outcome&) const = default;
};

std::string text(const char* s) { return s ? s : "(none)"; }

Outcome outcomeOf(const std::string& path) {
    Outcome o;
    FileDecoder decoder;
    o.status = decoder.open(path.c_str(), false, 0, 0, 0, nullptr);
    if (o.status == DecoderOk) {
        o.formatKind = decoder.formatKind();
        o.rate = decoder.sampleRate();
        o.samples = qt::test::decodeRest(decoder, 4096);
        o.duration = decoder.durationFrames();
    }
    FileDecoder metadata;
    o.metadataStatus = metadata.open(path.c_str(), true, 0, 0, 0, nullptr);
    if (o.metadataStatus == DecoderOk) {
        o.metadataDuration = metadata.durationFrames();
        o.metadataRate = metadata.sampleRate();
        metadata.readTags(false, 65536);
        o.tags = text(metadata.title(false)) + "|" + text(metadata.artist(false)) + "|" + text(metadata.album(false)) +
                 "|" + std::to_string(metadata.trackNumber()) + "|" + std::to_string(metadata.pictureSize());
    }
    return o;
}

TEST(FileDecoderRulesBefore, FilesTheNewRulesDoNotReachDecodeAsBefore) {
    const char* names[] = {
        // MP3: lame and ffmpeg, CBR and VBR, mono, CRC, 32 and 48 kHz, tags at
        // either end, MPEG audio inside RIFF and QuickTime.
        "cbr.mp3", "cbr_t.mp3", "vbr.mp3", "mono.mp3", "crc.mp3", "r32.mp3", "r48.mp3", "lame.mp3",
        "lame_cbr_id3_3s.mp3", "lame_vbr_id3_3s.mp3", "tagged_v23.mp3", "tagged_v24.mp3", "lame_v1.mp3",
        "lame_v2.mp3", "lr48_cbr.mp3", "lr48_vbr.mp3", "lr44_cbr.mp3", "trail_3.mp3", "trail_120.mp3", "mp3in.wav",
        "qt.mov",
        // AIFF and AIFC.
        "sox_s16_stereo.aiff", "sox_s24_stereo.aiff", "sox_s32_stereo.aiff", "sox_s24_mono.aiff", "sox_none.aifc",
        "ffmpeg_sowt.aifc", "sox_s16_stereo_3s.aiff", "sox_s24_stereo_3s.aiff", "lr48.aiff",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const auto path = qt::test::mediaFixture(name);
        if (path.empty()) return;
        const Outcome now = outcomeOf(path);
        ASSERT_EQ(now.status, DecoderOk);
        ASSERT_FALSE(now.samples.empty());
        Outcome before;
        {
            ScopedRulesBefore rules;
            before = outcomeOf(path);
        }
        EXPECT_EQ(now.formatKind, before.formatKind);
        EXPECT_EQ(now.rate, before.rate);
        EXPECT_EQ(now.duration, before.duration);
        EXPECT_EQ(now.metadataStatus, before.metadataStatus);
        EXPECT_EQ(now.metadataDuration, before.metadataDuration);
        EXPECT_EQ(now.metadataRate, before.metadataRate);
        EXPECT_EQ(now.tags, before.tags);
        EXPECT_TRUE(now.samples == before.samples) << "the samples differ";
    }
    // The seams do restore the rules before: files the new rules reach differ.
    for (const char* name : {"trail_ape_cover_3.mp3", "junk_inside.mp3"}) {
        SCOPED_TRACE(name);
        const auto path = qt::test::mediaFixture(name);
        if (path.empty()) return;
        const Outcome now = outcomeOf(path);
        ScopedRulesBefore rules;
        EXPECT_FALSE(now == outcomeOf(path));
    }
}

}  // namespace
