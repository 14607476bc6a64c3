// The decoder front-end over AAC: MP4/M4A variants and ADTS from ffmpeg, four-stem
// files, Apple Lossless, sources still arriving in memory, tags from iTunes-style
// atoms, and no allocation while decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/decoder/FileDecoderInternals.h"
#include "kit/media/readers/MemoryAudio.h"
#include "kit/media/readers/aacFile.h"
#include "tests/kit/media/AacTestSupport.h"
#include "tests/support/AllocationCounter.h"

using namespace Quarrytone;
using qt::test::decodeRest;
using qt::test::mediaFixture;
using qt::test::readFileBytes;

namespace {

// The whole decode of a file (4,096 frames asked per call); empty when it does
// not open.
std::vector<int16_t> decodeFile(const std::string& path, int32_t stemIndex = 0, FileDecoder* out = nullptr) {
    FileDecoder local;
    FileDecoder& decoder = out != nullptr ? *out : local;
    if (decoder.open(path.c_str(), false, 0, 0, stemIndex, nullptr) != DecoderOk) return {};
    int32_t status = 1;
    std::vector<int16_t> samples = decodeRest(decoder, 4096, &status);
    EXPECT_EQ(status, 0) << path;
    return samples;
}

// The frame of the strongest tone of one channel, over `frames` frames from `first`.
double toneOf(const std::vector<int16_t>& samples, int channel, size_t first, size_t frames, double rate) {
    // A Goertzel scan over 5 Hz steps from 100 to 1,000 Hz.
    double bestHz = 0, bestPower = -1;
    for (double hz = 100; hz <= 1000; hz += 5) {
        const double w = 2 * 3.141592653589793 * hz / rate;
        const double c = 2 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (size_t i = 0; i < frames; ++i) {
            const double s0 = samples[2 * (first + i) + channel] + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
        if (power > bestPower) bestPower = power, bestHz = hz;
    }
    return bestHz;
}

}  // namespace

TEST(FileDecoderCompressed, AacContainersDecodeTheSameStream) {
    // One encode (left 440 Hz, right 660 Hz) in every container and header
    // variant: the samples are the same, AAC frame 0 silent, frame 1 not, and
    // the tones where they belong.
    const auto reference = mediaFixture("s.m4a");
    if (reference.empty()) return;
    FileDecoder first;
    const std::vector<int16_t> expected = decodeFile(reference, 0, &first);
    ASSERT_EQ(first.formatKind(), 1);
    EXPECT_EQ(first.sampleRate(), 44100u);
    EXPECT_EQ(first.framesPerChunk(), 1024u);
    EXPECT_EQ(first.durationFrames(), int32_t(expected.size() / 2));
    EXPECT_EQ(expected.size() / 2 % 1024, 0u);
    EXPECT_NEAR(first.durationSeconds(), 3.0, 0.1);
    for (size_t i = 0; i < 2 * 1024; ++i) ASSERT_EQ(expected[i], 0) << i;
    EXPECT_TRUE(std::any_of(expected.begin() + 2 * 1024, expected.begin() + 2 * 2048, [](int16_t s) { return s != 0; }));
    EXPECT_EQ(toneOf(expected, 0, 22050, 44100, 44100), 440);
    EXPECT_EQ(toneOf(expected, 1, 22050, 44100, 44100), 660);

    // faststart ("moov" first), a 44,100 movie time scale, a version-1 movie
    // header, the ADTS copy of the same frames, and that copy behind an ID3 tag.
    for (const char* name : {"s_faststart.m4a", "ts44100.m4a", "mvhd1.m4a", "copy.aac", "s.aac", "id3.aac"}) {
        SCOPED_TRACE(name);
        const auto path = mediaFixture(name);
        if (path.empty()) return;
        FileDecoder decoder;
        EXPECT_EQ(decodeFile(path, 0, &decoder), expected);
        EXPECT_EQ(decoder.sampleRate(), 44100u);
        EXPECT_EQ(decoder.durationFrames(), first.durationFrames());
    }
    // An M4A or an ADTS file named .mp3 opens as AAC once the MP3 reader refuses it.
    for (const char* name : {"s.m4a", "s.aac"}) {
        const auto renamed = qt::test::scratchDir() / (std::string(name) + ".mp3");
        std::filesystem::copy_file(mediaFixture(name), renamed, std::filesystem::copy_options::overwrite_existing);
        FileDecoder decoder;
        EXPECT_EQ(decodeFile(renamed, 0, &decoder), expected) << name;
        EXPECT_EQ(decoder.formatKind(), 1) << name;
    }
}

TEST(FileDecoderCompressed, AacAt48kHzAndLowRates) {
    const auto m4a = mediaFixture("s48.m4a");
    const auto adts = mediaFixture("s48.aac");
    const auto mono = mediaFixture("mono22.aac");
    if (m4a.empty() || adts.empty() || mono.empty()) return;
    FileDecoder decoder;
    const std::vector<int16_t> samples = decodeFile(m4a, 0, &decoder);
    EXPECT_EQ(decoder.sampleRate(), 48000u);
    EXPECT_EQ(samples, decodeFile(adts));
    EXPECT_EQ(toneOf(samples, 0, 24000, 48000, 48000), 440);
    EXPECT_EQ(toneOf(samples, 1, 24000, 48000, 48000), 660);
    // 22,050 Hz AAC-LC plays at its own rate, 1,024 frames per AAC frame, mono
    // in both channels; AAC frame 0 is silent, frame 1 is not.
    FileDecoder low;
    const std::vector<int16_t> mono22 = decodeFile(mono, 0, &low);
    EXPECT_EQ(low.sampleRate(), 22050u);
    EXPECT_EQ(low.framesPerChunk(), 1024u);
    EXPECT_EQ(low.durationFrames(), int32_t(mono22.size() / 2));
    ASSERT_GT(mono22.size(), 2u * 3 * 22050);
    for (size_t i = 0; i < 2 * 1024; ++i) ASSERT_EQ(mono22[i], 0) << i;
    EXPECT_TRUE(std::any_of(mono22.begin() + 2 * 1024, mono22.begin() + 2 * 2048, [](int16_t s) { return s != 0; }));
    for (size_t f = 0; f < mono22.size() / 2; ++f) ASSERT_EQ(mono22[2 * f], mono22[2 * f + 1]) << f;
    EXPECT_EQ(toneOf(mono22, 0, 11025, 22050, 22050), 440);
}

TEST(FileDecoderCompressed, VideoFirstFilePlaysItsAudioTrack) {
    // Track 0 is 50 fps video (150 samples), track 1 the AAC (about 131 frames):
    // the duration is the audio's, not the video's count x 1,024.
    const auto path = mediaFixture("video.mp4");
    const auto reference = mediaFixture("s.m4a");
    if (path.empty() || reference.empty()) return;
    FileDecoder decoder;
    const std::vector<int16_t> samples = decodeFile(path, 0, &decoder);
    ASSERT_EQ(decoder.formatKind(), 1);
    const auto* aac = dynamic_cast<const aacFile*>(decoder.internals->codec);
    ASSERT_NE(aac, nullptr);
    EXPECT_EQ(aacFileTestAccess::trackIndex(*aac), 1);
    EXPECT_EQ(aac->trackLayout, 0);
    EXPECT_EQ(decoder.durationFrames(), int32_t(samples.size() / 2));
    EXPECT_LT(decoder.durationFrames(), 150 * 1024);
    EXPECT_EQ(samples, decodeFile(reference));
}

TEST(FileDecoderCompressed, AppleLosslessGoesToThePlatformDecoder) {
    // The AAC reader refuses it with the platform decoder's hint, which cannot
    // open it on this platform; a metadata-only open takes the "stts" total.
    const auto path = mediaFixture("alac.m4a");
    if (path.empty()) return;
    FileDecoder decoder;
    EXPECT_EQ(decoder.open(path.c_str(), false, 0, 0, 0, nullptr), DecoderUnknownFormat);
    ASSERT_EQ(decoder.open(path.c_str(), true, 0, 0, 0, nullptr), DecoderOk);
    EXPECT_EQ(decoder.formatKind(), 1);
    EXPECT_EQ(decoder.durationFrames(), 44100);
    EXPECT_EQ(decoder.sampleRate(), 44100u);
    int16_t out[2 * 4096];
    EXPECT_EQ(decoder.decode(out, 4096), -3);
}

TEST(FileDecoderCompressed, FourStemFile) {
    // Five tracks (the mix and four stems) and a "stem" atom with the JSON.
    const auto path = mediaFixture("stems.m4a");
    if (path.empty()) return;
    const std::vector<uint8_t> bytes = readFileBytes(path);
    // The JSON as the fixture wrote it: the payload of the file's last atom.
    std::string injected;
    for (size_t p = bytes.size() - 8; p > 0; --p) {
        const size_t size = size_t(bytes[p]) << 24 | size_t(bytes[p + 1]) << 16 | size_t(bytes[p + 2]) << 8 | bytes[p + 3];
        if (std::memcmp(bytes.data() + p + 4, "stem", 4) == 0 && p + size == bytes.size()) {
            injected.assign(reinterpret_cast<const char*>(bytes.data() + p + 8), size - 8);
            break;
        }
    }
    ASSERT_FALSE(injected.empty());

    std::vector<std::vector<int16_t>> stems;
    for (int32_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        FileDecoder decoder;
        stems.push_back(decodeFile(path, k, &decoder));
        ASSERT_FALSE(stems.back().empty());
        const auto* aac = dynamic_cast<const aacFile*>(decoder.internals->codec);
        ASSERT_NE(aac, nullptr);
        EXPECT_EQ(aac->trackLayout, 5);
        ASSERT_NE(decoder.stemsMetadata(), nullptr);
        EXPECT_EQ(std::string(decoder.stemsMetadata()), injected);
        EXPECT_EQ(toneOf(stems.back(), 0, 11025, 22050, 44100), 220 + 110 * k);
        EXPECT_EQ(toneOf(stems.back(), 1, 11025, 22050, 44100), 220 + 110 * k);
    }
    // A metadata-only open gives the text too.
    FileDecoder metadata;
    ASSERT_EQ(metadata.open(path.c_str(), true, 0, 0, 0, nullptr), DecoderOk);
    ASSERT_NE(metadata.stemsMetadata(), nullptr);
    EXPECT_EQ(std::string(metadata.stemsMetadata()), injected);
    EXPECT_EQ(metadata.durationFrames(), int32_t(stems[0].size() / 2));
    // Stems outside the tracks fail rather than play every track's chunks as one.
    for (const int32_t k : {-1, 5, 64}) {
        FileDecoder decoder;
        EXPECT_EQ(decoder.open(path.c_str(), false, 0, 0, k, nullptr), DecoderUnknownFormat) << k;
        EXPECT_EQ(decoder.stemsMetadata(), nullptr);
    }
    // Nor has a decoder before an open, or one in raw PCM mode.
    FileDecoder fresh;
    EXPECT_EQ(fresh.stemsMetadata(), nullptr);
    MemoryAudio* raw = MemoryAudio::createWithData(1, 44100, 4 * 1000);
    ASSERT_NE(raw, nullptr);
    MemoryAudio::setSize(raw, 1000);
    ASSERT_EQ(fresh.openMemoryObject(raw, false), DecoderOk);
    EXPECT_EQ(fresh.stemsMetadata(), nullptr);
    fresh.open("", false, 0, 0, 0, nullptr);
    MemoryAudio::releaseAndFree(raw);
    // An ordinary file has no stem metadata, whatever the stem index.
    const auto plain = mediaFixture("s.m4a");
    FileDecoder ordinary;
    ASSERT_EQ(ordinary.open(plain.c_str(), false, 0, 0, 1, nullptr), DecoderOk);
    EXPECT_EQ(ordinary.stemsMetadata(), nullptr);
    EXPECT_EQ(decodeRest(ordinary, 4096), decodeFile(plain));
}

TEST(FileDecoderCompressed, StemJsonDecidesTheLayout) {
    // Five built tracks whose frames carry their track in the hundreds; the
    // stem atom's JSON decides whether the stem index chooses the track.
    const struct {
        const char* json;
        bool kept;        // stemsMetadata gives the text
        int32_t played;   // track played for stem index 3
    } cases[] = {
        {R"({"stems":[{},{},{},{}]})", true, 3},
        {R"({"STEMS":[1,2,3,4,5,6]})", true, 3},
        {R"({"Stems":[1,2,3]})", true, 3},  // fewer than four: still a stems file to the reader
        {R"({"stems":{"a":1}})", false, 0},
        {R"({"stems":[1,2,3,4])", false, 0},  // does not parse
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        qt::test::Mp4Layout layout;
        layout.tracks.clear();
        for (uint32_t t = 0; t < 5; ++t) {
            qt::test::Mp4TrackLayout track;
            track.frames = 12;
            track.perChunk = 4;
            track.firstNumber = 100 * t;
            layout.tracks.push_back(track);
        }
        layout.moovExtra = qt::test::box("udta", qt::test::box("stem", qt::test::textBytes(c.json)));
        qt::fuzz::FakeFlowScript script;
        auto file = qt::test::fakeAacFile(script, 3);
        qt::test::FakeByteSource source(qt::test::mp4File(layout));
        const qt::test::AacOpen opened = qt::test::openAac(*file, source);
        ASSERT_TRUE(opened.ok);
        EXPECT_EQ(file->trackLayout, c.kept ? 5 : 0);
        EXPECT_EQ(file->stemsJson != nullptr, c.kept);
        if (c.kept) {
            EXPECT_STREQ(file->stemsJson, c.json);
        }
        int32_t position = 0;
        ASSERT_EQ(file->seek(3 * 1024, true, &position), CodecDone);
        std::vector<int16_t> out(2 * 1024);
        int32_t n = 1024;
        ASSERT_EQ(file->decode(out.data(), &n), CodecDone);
        EXPECT_EQ(out[0], int16_t(100 * c.played + 3 + 1));
    }
}

namespace {

// A source standing in for a download of `bytes` named .aac (the hint puts the
// AAC reader first), arriving up to `readable` bytes; its length is declared, or
// unknown until it is complete.
struct ArrivingSource {
    qt::test::FakeByteSource source;
    FileDecoder decoder;
    size_t size;

    ArrivingSource(const std::vector<uint8_t>& bytes, bool declared) : source(bytes), size(bytes.size()) {
        source.openTypeHint = typeHintAac;
        source.keepLog = false;
        source.complete = false;
        source.loading = true;
        source.lengthUnknown = !declared;
        if (!declared) source.length = 0;
        source.readableLimit = 0;
        decoder.internals->substituteSource = &source;
    }
    DecoderStatus open() { return decoder.open("download.aac", false, 0, 0, 0, nullptr); }
    void arrive(size_t readable) {
        source.readableLimit = int64_t(readable);
        if (source.lengthUnknown) source.length = int32_t(readable);
    }
    void complete() {
        source.readableLimit = INT64_MAX;
        source.length = int32_t(size);
        source.complete = true;
        source.loading = false;
        source.lengthUnknown = false;
    }
};

}  // namespace

TEST(FileDecoderCompressed, AdtsArrivingWithADeclaredSizePlaysToItsEnd) {
    // The ADTS table built while the file was arriving covers its first 256 KiB.
    // Once the source is complete the decoder opens it again and goes on; without
    // that the 20 s file would stop after about 16 s. (A memory object has no
    // name to hint at AAC: the MP3 reader goes first and the open waits for the
    // whole object, so a source named .aac stands in for a download here.)
    const auto path = mediaFixture("long20.aac");
    if (path.empty()) return;
    const std::vector<uint8_t> bytes = readFileBytes(path);
    ASSERT_GT(bytes.size(), 300000u);
    const std::vector<int16_t> linear = decodeFile(path);

    ArrivingSource arriving(bytes, true);
    arriving.arrive(100000);
    EXPECT_EQ(arriving.open(), DecoderBuffering);
    arriving.arrive(280000);
    ASSERT_EQ(arriving.open(), DecoderOk);
    FileDecoder& decoder = arriving.decoder;
    EXPECT_FALSE(decoder.internals->lengthUnknownAtOpen);
    EXPECT_FALSE(aacFileTestAccess::tableComplete(*dynamic_cast<const aacFile*>(decoder.internals->codec)));

    std::vector<int16_t> decoded, out(2 * 4096 + 8192);
    int waits = 0;
    for (int guard = 0; guard < 10000; ++guard) {
        const int32_t n = decoder.decode(out.data(), 4096);
        if (n == -1) {
            ++waits;
            arriving.complete();
            continue;
        }
        if (n <= 0) break;
        decoded.insert(decoded.end(), out.begin(), out.begin() + 2 * n);
    }
    EXPECT_GT(waits, 0);
    EXPECT_TRUE(aacFileTestAccess::tableComplete(*dynamic_cast<const aacFile*>(decoder.internals->codec)));
    EXPECT_EQ(decoded.size(), linear.size());
    EXPECT_EQ(decoded, linear);
}

TEST(FileDecoderCompressed, ArrivingAacOfUnknownSizeReopensAndContinues) {
    // An M4A whose "moov" follows the media data waits for "moov"; one with
    // "moov" first, in a memory object of unknown size, and an ADTS download of
    // unknown size (opened on its first 256 KiB) are decoded halfway, completed,
    // and go on bit-exactly with the linear decode.
    const auto m4a = mediaFixture("s.m4a");
    const auto faststart = mediaFixture("s_faststart.m4a");
    const auto adts = mediaFixture("long20.aac");
    if (m4a.empty() || faststart.empty() || adts.empty()) return;
    const auto decodeHalfThenRest = [](FileDecoder& decoder, const std::vector<int16_t>& linear,
                                       const std::function<void()>& complete) {
        std::vector<int16_t> decoded, out(2 * 4096 + 8192);
        while (decoded.size() < linear.size() / 2) {
            const int32_t n = decoder.decode(out.data(), 4096);
            if (n <= 0) {
                ADD_FAILURE() << "decode gave " << n << " after " << decoded.size() / 2 << " frames";
                return;
            }
            decoded.insert(decoded.end(), out.begin(), out.begin() + 2 * n);
        }
        complete();
        int32_t status = 1;
        const std::vector<int16_t> rest = decodeRest(decoder, 4096, &status);
        EXPECT_EQ(status, 0);
        decoded.insert(decoded.end(), rest.begin(), rest.end());
        EXPECT_EQ(decoded, linear);
    };
    // Appends the bytes of a file to a memory object piece by piece.
    struct Arrival {
        std::vector<uint8_t> bytes;
        MemoryAudio* object;
        size_t appended = 0;
        void upTo(size_t end) {
            qt::test::appendCopy(object, bytes.data() + appended, end - appended, end - appended);
            appended = end;
        }
    };

    {
        Arrival arrival{readFileBytes(m4a), nullptr};
        arrival.object = MemoryAudio::create(1, 0, int64_t(arrival.bytes.size()), false);
        FileDecoder decoder;
        arrival.upTo(arrival.bytes.size() / 2);
        EXPECT_EQ(decoder.openMemoryObject(arrival.object, false), DecoderBuffering);
        // The sample tables in "moov" not complete yet (the tags after them are not
        // waited for: the walk over an arriving source stops at the tables).
        size_t moov = 0;
        for (size_t p = 0; p + 8 <= arrival.bytes.size();) {
            const uint8_t* box = arrival.bytes.data() + p;
            if (std::memcmp(box + 4, "moov", 4) == 0) {
                moov = p;
                break;
            }
            p += size_t(box[0]) << 24 | size_t(box[1]) << 16 | size_t(box[2]) << 8 | box[3];
        }
        ASSERT_GT(moov, arrival.bytes.size() / 2);
        arrival.upTo(moov + 300);
        EXPECT_EQ(decoder.openMemoryObject(arrival.object, false), DecoderBuffering);
        arrival.upTo(arrival.bytes.size());
        ASSERT_EQ(decoder.openMemoryObject(arrival.object, false), DecoderOk);
        EXPECT_EQ(decodeRest(decoder, 4096), decodeFile(m4a));
        decoder.open("", false, 0, 0, 0, nullptr);
        MemoryAudio::releaseAndFree(arrival.object);
    }
    {
        Arrival arrival{readFileBytes(faststart), nullptr};
        arrival.object = MemoryAudio::create(1, 0, 0, false);
        FileDecoder decoder;
        arrival.upTo(1000);  // part of "moov"
        EXPECT_EQ(decoder.openMemoryObject(arrival.object, false), DecoderBuffering);
        arrival.upTo(arrival.bytes.size() * 4 / 5);
        ASSERT_EQ(decoder.openMemoryObject(arrival.object, false), DecoderOk);
        EXPECT_TRUE(decoder.internals->lengthUnknownAtOpen);
        decodeHalfThenRest(decoder, decodeFile(faststart), [&] {
            arrival.upTo(arrival.bytes.size());
            MemoryAudio::markComplete(arrival.object);
        });
        decoder.open("", false, 0, 0, 0, nullptr);
        MemoryAudio::releaseAndFree(arrival.object);
    }
    {
        const std::vector<uint8_t> bytes = readFileBytes(adts);
        ArrivingSource arriving(bytes, false);
        arriving.arrive(280000);
        ASSERT_EQ(arriving.open(), DecoderOk);
        EXPECT_TRUE(arriving.decoder.internals->lengthUnknownAtOpen);
        decodeHalfThenRest(arriving.decoder, decodeFile(adts), [&] { arriving.complete(); });
    }
}

TEST(FileDecoderCompressed, AacDecodeAllocatesNothingAfterTheFirstDecode) {
    for (const char* name : {"s.m4a", "s.aac"}) {
        SCOPED_TRACE(name);
        const auto path = mediaFixture(name);
        if (path.empty()) return;
        FileDecoder decoder;
        ASSERT_EQ(decoder.open(path.c_str(), false, 0, 0, 0, nullptr), DecoderOk);
        std::vector<int16_t> out(2 * 4096 + 8192);
        ASSERT_GT(decoder.decode(out.data(), 4096), 0);
        qt::test::AllocationScope scope;
        int32_t n;
        while ((n = decoder.decode(out.data(), 4096)) > 0) {
        }
        EXPECT_EQ(n, 0);
        EXPECT_EQ(scope.count(), 0u);
    }
}

TEST(FileDecoderCompressed, DecodeWholeFileOfAnM4a) {
    const auto path = mediaFixture("s.m4a");
    if (path.empty()) return;
    const std::vector<uint8_t> bytes = readFileBytes(path);
    void* block = std::malloc(bytes.size());
    std::memcpy(block, bytes.data(), bytes.size());
    MemoryAudio* pcm = FileDecoder::decodeWholeFile(block, int32_t(bytes.size()));
    ASSERT_NE(pcm, nullptr);
    const std::vector<int16_t> linear = decodeFile(path);
    ASSERT_EQ(MemoryAudio::size(pcm), linear.size() / 2);
    EXPECT_EQ(MemoryAudio::sampleRate(pcm), 44100u);
    EXPECT_EQ(std::memcmp(MemoryAudio::data(pcm), linear.data(), linear.size() * 2), 0);
    MemoryAudio::retain(pcm);
    MemoryAudio::releaseAndFree(pcm);
}

TEST(FileDecoderCompressed, ITunesAtomsThroughTheTagGetters) {
    const auto path = mediaFixture("itunes.m4a");
    if (path.empty()) return;
    FileDecoder decoder;
    ASSERT_EQ(decoder.open(path.c_str(), true, 0, 0, 0, nullptr), DecoderOk);
    EXPECT_EQ(decoder.formatKind(), 1);
    decoder.readTags(false, 65536);
    ASSERT_NE(decoder.title(false), nullptr);
    EXPECT_STREQ(decoder.title(false), "Quarry Caf\xC3\xA9");
    ASSERT_NE(decoder.artist(false), nullptr);
    EXPECT_STREQ(decoder.artist(false), "Stone Mason");
    ASSERT_NE(decoder.album(false), nullptr);
    EXPECT_STREQ(decoder.album(false), "Tests in Stone");
    EXPECT_EQ(decoder.trackNumber(), 5);
    EXPECT_EQ(decoder.bpm(), 120.0f);
    const auto* aac = dynamic_cast<const aacFile*>(decoder.internals->codec);
    ASSERT_NE(aac, nullptr);
    EXPECT_STREQ(aac->genre, "Rockfall");
    EXPECT_STREQ(aac->comment, "hewn by ffmpeg");
    // The picture: the PNG the recipe made, byte for byte (ffmpeg writes the
    // same bytes again).
    const auto png = qt::test::scratchDir() / "cover.png";
    ASSERT_EQ(qt::test::runCommand("ffmpeg -v error -f lavfi -i testsrc=size=32x24:rate=1:duration=1 -frames:v 1 "
                                   "-f image2 -c:v png -y '" + png.string() + "'"),
              0);
    const std::vector<uint8_t> cover = readFileBytes(png);
    ASSERT_GT(cover.size(), 8u);
    ASSERT_EQ(decoder.pictureSize(), int32_t(cover.size()));
    ASSERT_NE(decoder.picture(false), nullptr);
    EXPECT_EQ(std::memcmp(decoder.picture(false), cover.data(), cover.size()), 0);
}
