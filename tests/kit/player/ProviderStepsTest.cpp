// The provider steps on the test's thread: opens of real files and memory
// objects, and reads of scripted decoders (FakeCodec in the WAV slot) with the
// results' flags, stalls, cut durations, stems and pool buffers.

#include <cfloat>
#include <climits>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/kit/player/ThreadedPcmProviderTestSupport.h"

namespace {

using namespace qt::test;

// Runs the provider's open and read steps directly on the test's thread through StepProvider,
// checking each outcome against rows of a table. Open rows cover real files, bad paths and a
// memory object whose bytes arrive late; read rows give each decoder a FakeCodec script through
// ScriptedCodecs and record the provider's waits as lists of milliseconds with
// ScopedSleepRecorder, so timing shows up as data. Each row uses a fresh StepProvider. After every
// row the pool's bytes in use must be back at the figure taken before the loop, so any buffer a
// row leaves behind fails the test. The last fixture uses a pool of one block without housekeeping
// threads, so that a read gets buffers for only some of its stems.
constexpr int32_t kChunk = 1152;  // FakeCodec's chunk

// Adds nothing of its own; the point is the suite-wide warmed pool that PlayerTest sets up once.
class ProviderSteps : public PlayerTest {};

// Every open, including failed ones and the null path, must report these compressor and limiter
// defaults, no stems and an empty first stem name.
void expectDefaults(const pcmPairInfo& info) {
    EXPECT_EQ(info.compressorRatio, 1.5f);
    EXPECT_EQ(info.compressorAttack, 0.003f);
    EXPECT_EQ(info.compressorRelease, 0.3f);
    EXPECT_EQ(info.compressorHpCutoff, 1.0f);
    EXPECT_EQ(info.limiterRelease, 0.05f);
    EXPECT_EQ(info.compressorThreshold, 0.0f);
    EXPECT_EQ(info.limiterCeiling, 0.0f);
    EXPECT_EQ(info.compressorEnabled, 0);
    EXPECT_EQ(info.limiterEnabled, 0);
    EXPECT_EQ(info.stems, 0);
    EXPECT_EQ(info.stemNames[0][0], 0);
}

// ---- Opens ---------------------------------------------------------------------------

TEST_F(ProviderSteps, OpensOfFilesAndPathsThatFail) {
    // Per the table below, 512 counter frames open and 300 are rejected with code 2000, so both
    // lengths are written fresh in the test folder.
    const auto dir = testDir();
    const auto wav512 = counterWav("512.wav", 512);
    const auto wav300 = counterWav("300.wav", 300);
    writeBytes(dir / "empty.wav", {});
    const std::string text = "This is not a sound file at all, only some words in a row.\n";
    writeBytes(dir / "text.wav", std::vector<uint8_t>(text.begin(), text.end()));
    // One row per open; the path "<null>" becomes a nullptr, and a nonzero hls without the kit's
    // temporary folder is expected to fail with 1015.
    const struct {
        const char* name;
        std::string path;  // "<null>" for none
        uint8_t hls;
        uint8_t stems;
        int32_t errorCode;
        int32_t durationFrames;
    } rows[] = {
        {"512 frames open", wav512.string(), 0, 0, 0, 512},
        {"300 frames are too short", wav300.string(), 0, 0, 2000, 0},
        {"a missing file", (dir / "missing.wav").string(), 0, 0, 1006, 0},
        {"a directory", dir.string(), 0, 0, 1006, 0},
        {"an empty path", "", 0, 0, 1006, 0},
        {"an empty file", (dir / "empty.wav").string(), 0, 0, 1008, 0},
        {"text named .wav", (dir / "text.wav").string(), 0, 0, 1005, 0},
        {"a stream without the kit's temporary folder", wav512.string(), 1, 0, 1015, 0},
        {"a null path closes", "<null>", 0, 0, 0, 0},
        {"the stems switch on an ordinary file", wav512.string(), 0, 1, 0, 512},
    };
    // Baseline taken before any row; each provider is destroyed at the end of its iteration, so
    // the check after the loop catches a buffer left by any row.
    const int64_t idle = poolBytesInUse();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StepProvider provider;
        // The "<null>" sentinel is turned into a real null pointer here, since an empty string is
        // a separate row with its own code.
        pcmOpenParams params = openParams(row.path == "<null>" ? nullptr : row.path.c_str());
        params.isHls = row.hls;
        params.stems = row.stems;
        provider.open(params);
        EXPECT_EQ(provider.info.errorCode, row.errorCode);
        EXPECT_EQ(provider.info.durationFrames, row.durationFrames);
        expectDefaults(provider.info);
        // The count stays 1 whatever the outcome, even with the stems switch on.
        EXPECT_EQ(provider.control.decoderCount, 1);
        EXPECT_EQ(provider.control.state.load(), Quarrytone::providerIdle);
        // INT_MAX is the "no seek pending" value that every open leaves in the request.
        EXPECT_EQ(provider.request.seekFrame, INT_MAX);
        if (row.durationFrames > 0) {
            ASSERT_NE(provider.control.decoders, nullptr);
            EXPECT_EQ(provider.info.sampleRate, kRate);
            // The chunk size reported to callers is whatever the opened decoder reports.
            EXPECT_EQ(provider.info.framesPerChunk, provider.control.decoders[0]->framesPerChunk());
            EXPECT_EQ(provider.info.bufferedEnd, 1.0f);
            // The stems switch opens the first stem of whatever file it is given.
            EXPECT_EQ(provider.control.decoders[0]->internals->stemIndex, row.stems ? 1 : 0);
        } else {
            // A failed open or a close leaves no decoder array and a sample rate of 0.
            EXPECT_EQ(provider.control.decoders, nullptr);
            EXPECT_EQ(provider.info.sampleRate, 0u);
        }
    }
    EXPECT_EQ(poolBytesInUse(), idle);
}

// A memory object that is still arriving answers 7 until the bytes the
// format needs are there; the open waits 100 ms between tries.
TEST_F(ProviderSteps, AnObjectStillArrivingOpensOnceItsHeaderIsThere) {
    // One second of counter audio encoded as a complete WAV in memory.
    const std::vector<uint8_t> wav = wavBytes(counterSamples(48000), 2, kRate);
    // The object starts empty and incomplete, so the first tries of the open find no header.
    MemoryAudio* object = MemoryAudio::create(1, 0, int64_t(wav.size()), false);
    const std::string url = memoryUrl(MemoryAudio::audioFilePrefix, object);
    ScopedSleepRecorder sleeps;
    // Index 1 is the second sleep: the whole file arrives during it, so the third try succeeds and
    // exactly two 100 ms waits are recorded.
    sleeps.onSleep = [&](size_t index, uint32_t) {
        if (index == 1) appendCopy(object, wav.data(), wav.size(), wav.size());
    };
    {
        StepProvider provider;
        provider.open(openParams(url.c_str()));
        EXPECT_EQ(sleeps.waits(), (std::vector<uint32_t>{100, 100}));
        EXPECT_EQ(provider.info.errorCode, 0);
        EXPECT_EQ(provider.info.durationFrames, 48000);
        EXPECT_EQ(provider.info.sampleRate, kRate);
    }
    dropObject(object);
}

// Silence measured at 384 kHz: 6 s of it before the sound and 0.5 s after,
// whose ms values need more than 32 bits on the way. The searches leave the
// decoder where the open left it.
TEST_F(ProviderSteps, SilenceIsMeasuredInMillisecondsAt384kHz) {
    // At this rate 6 s is 2,304,000 frames; times 1000 that is 2,304,000,000, beyond the
    // 2,147,483,647 a signed 32-bit integer holds.
    constexpr uint32_t kHighRate = 384000;
    // 7.5 s in all (15/2), every sample zero except the one second filled below.
    std::vector<int16_t> samples(2 * size_t(kHighRate) * 15 / 2, 0);
    for (size_t f = 6 * size_t(kHighRate); f < 7 * size_t(kHighRate); ++f) {
        samples[2 * f] = int16_t(f % 2 ? 1000 : -1000);
        samples[2 * f + 1] = int16_t(f % 2 ? -1000 : 1000);
    }
    const auto path = writeBytes(testDir() / "late.wav", wavBytes(samples, 2, kHighRate));
    StepProvider provider;
    pcmOpenParams params = openParams(path.c_str());
    params.skipLeadingSilence = 1;
    params.measureTrailingSilence = 1;
    provider.open(params);
    ASSERT_EQ(provider.info.errorCode, 0);
    EXPECT_EQ(provider.info.sampleRate, kHighRate);
    EXPECT_EQ(provider.info.leadingSilenceMs, 6000.0);
    EXPECT_EQ(provider.info.soundEndMs, 7000.0);
    // Both searches must restore the decoder to frame 0, where the open left it.
    EXPECT_EQ(provider.control.decoders[0]->positionFrames(), 0);
}

// ---- Reads ---------------------------------------------------------------------------

// Scripted reads: each row opens one decoder (or four, stems 1 to 4) over a
// small WAV (complete) or a memory object that is still arriving (an
// unfinished download), with FakeCodec scripts, then serves requests. The
// pool is back at its baseline after every row.
class ProviderStepsReads : public PlayerTest {
public:  // the table's rows reach the fixture
    // Both sources carry 2000 counter frames; the memory object is sized four times larger and
    // marked incomplete, so it stays an unfinished download.
    void SetUp() override {
        wav = counterWav("s.wav", 2000);
        const std::vector<uint8_t> bytes = wavBytes(counterSamples(2000), 2, kRate);
        arriving = MemoryAudio::create(1, 0, int64_t(bytes.size()) * 4, false);
        appendCopy(arriving, bytes.data(), bytes.size(), bytes.size());
        arrivingUrl = memoryUrl(MemoryAudio::audioFilePrefix, arriving);
        // Every FakeCodec created from now on starts from this prototype: a stated duration of
        // 441000 frames in chunks of 1152.
        codecs.prototype.duration = 441000;
        codecs.prototype.chunk = kChunk;
    }
    // Drops the fixture's reference to the arriving object after each test.
    void TearDown() override { dropObject(arriving); }

    // Opens `count` decoders (stem indexes 1..count when more than one).
    void openDecoders(StepProvider& p, bool unfinished, int count = 1) {
        // The array is zero-initialised, so slots not yet opened hold null.
        p.control.decoders = new FileDecoder*[size_t(count)]();
        p.control.decoderCount = count;
        const std::string path = unfinished ? arrivingUrl : wav.string();
        for (int s = 0; s < count; ++s) {
            p.control.decoders[s] = new FileDecoder();
            // A single decoder opens with stem index 0; more than one get 1..count. The ASSERT
            // returns only from this helper.
            ASSERT_EQ(p.control.decoders[s]->open(path.c_str(), false, 0, 0, count > 1 ? s + 1 : 0, nullptr), 0);
        }
    }
    // The FakeCodec samples of frames [first, first + frames) in a buffer.
    static ::testing::AssertionResult holdsFrames(const int16_t* data, int32_t first, int32_t frames) {
        // FakeCodec writes sampleOf(frame) on the left and its negation on the right.
        for (int32_t i = 0; i < frames; ++i) {
            const int16_t expected = FakeCodecScript::sampleOf(first + i);
            if (data[2 * i] != expected || data[2 * i + 1] != -expected)
                return ::testing::AssertionFailure() << "frame " << i << " holds " << data[2 * i];
        }
        return ::testing::AssertionSuccess();
    }
    static ::testing::AssertionResult silent(const int16_t* data, int32_t from, int32_t to) {
        // Checks interleaved samples of frames [from, to), both channels.
        for (int32_t i = 2 * from; i < 2 * to; ++i)
            if (data[i] != 0) return ::testing::AssertionFailure() << "sample " << i << " is " << data[i];
        return ::testing::AssertionSuccess();
    }
    // Serves `count` reads of `frames` frames, releasing each; the read (1-based)
    // whose result first has `flag` set, or 0.
    static int readsUntil(StepProvider& p, int count, int32_t frames, uint8_t pcmReadResult::*flag) {
        // INT_MAX means no seek, so each read carries on from where the last ended; releasing each
        // result keeps the pool from filling across many reads.
        for (int i = 1; i <= count; ++i) {
            p.serve(INT_MAX, frames);
            // The flag is read through the pointer to member, so one helper serves stalled, error
            // or any other byte flag.
            const bool set = p.result.*flag != 0;
            p.release();
            if (set) return i;
        }
        return 0;
    }

    // Paths and sources rebuilt in SetUp for every test of the fixture.
    std::filesystem::path wav;
    MemoryAudio* arriving = nullptr;
    std::string arrivingUrl;
    // Holds the prototype, per-key prototypes, and the scripts of the codecs created so far, which
    // rows read back.
    ScriptedCodecs codecs;
};

TEST_F(ProviderStepsReads, EveryOutcomeOfARead) {
    using Step = FakeCodecScript::Step;
    // Each row receives the fixture, a fresh provider and the row's sleep recorder.
    struct Row {
        const char* name;
        std::function<void(ProviderStepsReads&, StepProvider&, ScopedSleepRecorder&)> run;
    };
    const Row rows[] = {
        {"a read delivers frames and clears buffering; the request's stream fields reach the first decoder",
         [](auto& t, StepProvider& p, auto& sleeps) {
             t.openDecoders(p, false);
             // Preset to 1 so the test shows the read clears it.
             p.result.buffering = 1;
             p.request.hlsFailureLimit = 7;
             p.request.hlsPrefetchSeconds = 9;
             p.request.hlsAutoSwitch = 0;
             p.request.reopenDecoders = 1;
             // Seek to 3000 lands on a chunk start: 3000 % 1152 is 696, so 2304, and after 4096
             // frames the position is 6400.
             p.serve(3000, 4096);
             EXPECT_EQ(p.control.state.load(), Quarrytone::providerDone);
             EXPECT_EQ(p.result.dataReady, 1);
             EXPECT_EQ(p.result.buffering, 0);
             EXPECT_EQ(p.result.slice.sourcePosition, 3000 - 3000 % kChunk);
             EXPECT_EQ(p.result.slice.endFrame, 4096);
             EXPECT_EQ(p.result.slice.startFrame, 0);
             EXPECT_EQ(p.result.positionFrames, 3000 - 3000 % kChunk + 4096);
             EXPECT_TRUE(holdsFrames(p.stem(0), 3000 - 3000 % kChunk, 4096));
             EXPECT_EQ(p.result.bufferedEnd, 1.0f);
             // The serve consumes the reopen request by setting it back to 0.
             EXPECT_EQ(p.request.reopenDecoders, 0);
             FileDecoder& first = *p.control.decoders[0];
             EXPECT_EQ(first.hlsFailureLimit, 7);
             EXPECT_EQ(first.hlsPrefetchSeconds, 9);
             EXPECT_EQ(first.hlsAutoSwitch, 0);
             EXPECT_TRUE(sleeps.waits().empty());
         }},
        {"a seek without frames: no data, no flags, the position unchanged, every stem sought",
         [](auto& t, StepProvider& p, auto&) {
             t.openDecoders(p, false, 4);
             // Preset so the test can show a seek without frames leaves the position alone.
             p.result.positionFrames = 777;
             p.serve(1000, 0);
             EXPECT_EQ(p.control.state.load(), Quarrytone::providerDone);
             EXPECT_EQ(p.result.dataReady + p.result.buffering + p.result.error + p.result.stalled +
                           p.result.durationChanged, 0);
             EXPECT_EQ(p.result.positionFrames, 777);
             EXPECT_EQ(p.result.slice.buffers[0], nullptr);
             for (int s = 0; s < 4; ++s)
                 EXPECT_EQ(t.codecs.scripts[s].seeks.back(), (std::pair<int32_t, bool>{1000, false})) << s;
         }},
        {"a seek that fails in any stem fails, with the first stem's position",
         [](auto& t, StepProvider& p, auto&) {
             // The open's own seek to 0 takes the first answer.
             t.codecs.prototypes[3].seekResults = {Quarrytone::CodecDone, Quarrytone::CodecError};
             t.codecs.prototypes[3].duration = 441000;
             t.codecs.prototypes[3].chunk = kChunk;
             t.openDecoders(p, false, 4);
             // Cleared once the four codecs exist: the loop resets scripts and the prototype but
             // not these keyed prototypes, so later rows would inherit them.
             t.codecs.prototypes.clear();
             p.serve(5000, 4096);
             EXPECT_EQ(p.control.state.load(), Quarrytone::providerDone);
             EXPECT_EQ(p.result.dataReady, 0);
             EXPECT_EQ(p.result.slice.buffers[0], nullptr);
             // 5000 % 1152 is 392, so the first stem reports 4608, and no stem decodes anything.
             EXPECT_EQ(p.result.positionFrames, 5000 - 5000 % kChunk);
             EXPECT_EQ(t.codecs.scripts[0].decodes.size(), 0u);
         }},
        {"-1: buffering, and one 30 ms wait", [](auto& t, StepProvider& p, auto& sleeps) {
             // A single buffering answer with no frames.
             t.codecs.prototype.steps = {Step{Quarrytone::CodecBuffering, 0}};
             t.openDecoders(p, false);
             p.serve(INT_MAX, 4096);
             EXPECT_EQ(p.result.buffering, 1);
             EXPECT_EQ(p.result.dataReady, 0);
             EXPECT_EQ(p.result.error, 0);
             EXPECT_EQ(p.result.slice.buffers[0], nullptr);
             EXPECT_EQ(sleeps.waits(), (std::vector<uint32_t>{30}));
         }},
        {"a read that waits for 2500 frames tries again every 30 ms until it has them, in one slice",
         [](auto& t, StepProvider& p, auto& sleeps) {
             // Frames per answer: 0, 0, 1000, 0, 2000, then 0; the waits follow only the three
             // answers without frames, and 1000 plus 2000 reach the 2500 waited for.
             t.codecs.prototype.steps = {Step{Quarrytone::CodecBuffering, 0}, Step{Quarrytone::CodecBuffering, 0},
                                         Step{Quarrytone::CodecBuffering, 1000}, Step{Quarrytone::CodecBuffering, 0},
                                         Step{Quarrytone::CodecDone, 2000}, Step{Quarrytone::CodecBuffering, 0}};
             t.openDecoders(p, false);
             p.request.waitFrames = 2500;
             p.serve(0, 4096);
             EXPECT_EQ(sleeps.waits(), (std::vector<uint32_t>{30, 30, 30}));
             EXPECT_EQ(p.result.dataReady, 1);
             EXPECT_EQ(p.result.buffering, 0);
             EXPECT_EQ(p.result.slice.sourcePosition, 0);
             // The 3000 frames come back as one slice starting at 0.
             EXPECT_EQ(p.result.slice.endFrame, 3000);
             EXPECT_EQ(p.result.positionFrames, 3000);
             EXPECT_TRUE(holdsFrames(p.stem(0), 0, 3000));
             // Each try asks for what is still missing of the request; once it
             // has the frames it waited for it reads on without waiting (the
             // decoder takes at least a chunk), and stops at the first answer
             // without frames.
             const auto& decodes = t.codecs.scripts[0].decodes;
             ASSERT_EQ(decodes.size(), 6u);
             EXPECT_EQ(decodes[3], (std::pair<int32_t, int32_t>{1000, 3096}));
             EXPECT_EQ(decodes[5], (std::pair<int32_t, int32_t>{3000, kChunk}));
         }},
        {"a waiting read stops at the source's end and at an error, with what it has",
         [](auto& t, StepProvider& p, auto& sleeps) {
             // The first empty answer costs the one wait; the end of stream after 500 frames ends
             // the read with those 500.
             t.codecs.prototype.steps = {Step{Quarrytone::CodecBuffering, 0}, Step{Quarrytone::CodecBuffering, 500},
                                         Step{Quarrytone::CodecEndOfStream, 0}};
             t.openDecoders(p, false);
             p.request.waitFrames = 4096;
             p.serve(0, 4096);
             EXPECT_EQ(p.result.dataReady, 1);
             EXPECT_EQ(p.result.slice.endFrame, 500);
             EXPECT_EQ(sleeps.waits(), (std::vector<uint32_t>{30}));
             p.release();
             // Editing the live codec's script changes the answers of the already opened decoder.
             t.codecs.scripts[0].steps = {Step{Quarrytone::CodecBuffering, 0}, Step{Quarrytone::CodecError, 0}};
             p.serve(0, 4096);  // the seek leaves the end
             EXPECT_EQ(p.result.dataReady, 0);
             EXPECT_EQ(p.result.buffering, 0);
             EXPECT_EQ(p.result.slice.buffers[0], nullptr);
         }},
        {"an open that wants the worker ends a waiting read as one that found no data",
         [](auto& t, StepProvider& p, auto& sleeps) {
             // Fifty buffering answers keep the read waiting well past the interruption.
             t.codecs.prototype.steps.assign(50, Step{Quarrytone::CodecBuffering, 0});
             t.openDecoders(p, false);
             sleeps.onSleep = [&p](size_t index, uint32_t) {
                 // Set during the second wait; the recorded waits show the read still makes a
                 // third before it ends, done, buffering, without data.
                 if (index == 1) p.control.interruptWait.store(1);
             };
             p.request.waitFrames = 1000;
             p.serve(INT_MAX, 4096);
             EXPECT_EQ(p.control.state.load(), Quarrytone::providerDone);
             EXPECT_EQ(p.result.buffering, 1);
             EXPECT_EQ(p.result.dataReady, 0);
             EXPECT_EQ(p.result.slice.buffers[0], nullptr);
             EXPECT_EQ(sleeps.waits(), (std::vector<uint32_t>{30, 30, 30}));
         }},
        {"the pair's stop ends a waiting read without a result", [](auto& t, StepProvider& p, auto& sleeps) {
             t.codecs.prototype.steps.assign(50, Step{Quarrytone::CodecBuffering, 0});
             t.openDecoders(p, false);
             sleeps.onSleep = [&p](size_t index, uint32_t) {
                 // Set during the first wait: the read ends after that one wait and leaves the
                 // state at working with no result.
                 if (index == 0) p.stop.store(1);
             };
             p.request.waitFrames = 1000;
             p.serve(INT_MAX, 4096);
             EXPECT_EQ(p.control.state.load(), Quarrytone::providerWorking);
             EXPECT_EQ(p.result.slice.buffers[0], nullptr);
             EXPECT_EQ(sleeps.waits().size(), 1u);
             // Put back to idle since the interrupted read left the state at working.
             p.control.state.store(Quarrytone::providerIdle);
         }},
        {"-2: error and buffering", [](auto& t, StepProvider& p, auto& sleeps) {
             // This answer code must map to error code 3 with buffering set, and cost no wait.
             t.codecs.prototype.steps = {Step{-6, 0}};
             t.openDecoders(p, false);
             p.serve(INT_MAX, 4096);
             EXPECT_EQ(p.result.buffering, 1);
             EXPECT_EQ(p.result.error, 1);
             EXPECT_EQ(p.result.errorCode, 3);
             EXPECT_EQ(p.result.dataReady, 0);
             EXPECT_EQ(p.result.slice.buffers[0], nullptr);
             EXPECT_TRUE(sleeps.waits().empty());
         }},
        {"the first read of 0 frames cuts the duration to the position", [](auto& t, StepProvider& p, auto&) {
             t.openDecoders(p, false);
             // Reads frames 0 to 4096 first, so the empty answer that follows happens at position
             // 4096.
             p.serve(0, 4096);
             p.release();
             t.codecs.scripts[0].steps = {Step{Quarrytone::CodecDone, 0}};
             p.serve(INT_MAX, 4096);
             EXPECT_EQ(p.result.durationChanged, 1);
             EXPECT_EQ(p.result.durationFrames, 4096);
             // The expected value divides by 44100, the rate FakeCodec reports, giving about 92.9
             // ms.
             EXPECT_DOUBLE_EQ(p.result.durationMs, 4096.0 / 44100.0 * 1000.0);
             EXPECT_EQ(p.result.error + p.result.stalled + p.result.dataReady, 0);
             EXPECT_EQ(p.result.slice.buffers[0], nullptr);
             // The cut leaves no empty-read count behind.
             EXPECT_EQ(p.control.emptyReads, 0);
         }},
        {"reads of 0 frames of an unfinished source cut it at once, never stalled",
         [](auto& t, StepProvider& p, auto&) {
             t.codecs.prototype.steps = {Step{Quarrytone::CodecDone, 0}};
             t.openDecoders(p, true);
             p.serve(INT_MAX, 4096);
             // An incomplete object reports less than all of its bytes buffered.
             EXPECT_LT(p.result.bufferedEnd, 1.0f);
             EXPECT_EQ(p.result.durationChanged, 1);
             EXPECT_EQ(p.result.durationFrames, 0);
             EXPECT_EQ(p.result.error, 0);
             p.release();
             // After the cut to 0, two hundred more reads never set stalled.
             EXPECT_EQ(readsUntil(p, 200, 4096, &pcmReadResult::stalled), 0);
         }},
        {"a read that comes back short reads on, and the one that meets the end cuts the duration with its "
         "frames",
         [](auto& t, StepProvider& p, auto& sleeps) {
             // The stated duration promises more than the 5000 frames there are.
             t.codecs.prototype.audioFrames = 5000;
             t.openDecoders(p, false);
             // Two short answers of 1024 frames; the read keeps going until it has the 4096 asked
             // for.
             t.codecs.scripts[0].steps = {Step{Quarrytone::CodecDone, 1024}, Step{Quarrytone::CodecDone, 1024}};
             p.serve(0, 4096);
             EXPECT_EQ(p.result.slice.endFrame, 4096);
             EXPECT_TRUE(t.holdsFrames(p.stem(0), 0, 4096));
             EXPECT_EQ(p.result.durationChanged, 0);
             p.release();
             p.serve(INT_MAX, 4096);
             EXPECT_EQ(p.result.dataReady, 1);
             EXPECT_EQ(p.result.slice.sourcePosition, 4096);
             // Only 904 frames are left: 5000 minus 4096.
             EXPECT_EQ(p.result.slice.endFrame, 904);
             EXPECT_TRUE(t.holdsFrames(p.stem(0), 4096, 904));
             EXPECT_EQ(p.result.durationChanged, 1);
             EXPECT_EQ(p.result.durationFrames, 5000);
             EXPECT_EQ(p.result.error + p.result.stalled, 0);
             EXPECT_TRUE(sleeps.waits().empty());
         }},
        {"a source that ends before the duration it was opened with (an estimate) ends there without failing",
         [](auto& t, StepProvider& p, auto&) {
             t.codecs.prototype.audioFrames = 5000;
             t.openDecoders(p, false);
             // 8192 asked for and only 5000 there: one slice of 5000 and a duration cut to match.
             p.serve(0, 8192);
             EXPECT_EQ(p.result.dataReady, 1);
             EXPECT_EQ(p.result.slice.endFrame, 5000);
             EXPECT_EQ(p.result.error + p.result.stalled, 0);
             EXPECT_EQ(p.result.durationChanged, 1);
             EXPECT_EQ(p.result.durationFrames, 5000);
         }},
        {"decoder errors stall an unfinished download at the 102nd read",
         [](auto& t, StepProvider& p, auto&) {
             // Three hundred errors, more than the 102 reads this row makes.
             t.codecs.prototype.steps.assign(300, Step{Quarrytone::CodecError, 0});
             t.openDecoders(p, true);
             // The first 101 reads must not stall.
             EXPECT_EQ(readsUntil(p, 101, 4096, &pcmReadResult::stalled), 0);
             p.serve(INT_MAX, 4096);
             EXPECT_EQ(p.result.stalled, 1);
             EXPECT_EQ(p.result.errorCode, 3);  // the HTTP client's code of a body that stopped
             EXPECT_EQ(p.result.durationChanged + p.result.error + p.result.dataReady, 0);
         }},
        {"decoder errors on a complete source end it at the 102nd read, as an error",
         [](auto& t, StepProvider& p, auto&) {
             t.codecs.prototype.steps.assign(300, Step{Quarrytone::CodecError, 0});
             t.openDecoders(p, false);
             // On a complete source the first 101 errors set no error flag.
             EXPECT_EQ(readsUntil(p, 101, 4096, &pcmReadResult::error), 0);
             p.serve(INT_MAX, 4096);
             EXPECT_EQ(p.result.error, 1);
             // The duration is cut to 0 when the complete source gives up.
             EXPECT_EQ(p.result.errorCode, 1014);
             EXPECT_EQ(p.result.durationChanged, 1);
             EXPECT_EQ(p.result.durationFrames, 0);
             EXPECT_EQ(p.result.stalled, 0);
         }},
        {"a stem that delivers 3096 frames fewer is padded, and its next read is aligned",
         [](auto& t, StepProvider& p, auto&) {
             FakeCodecScript shortStem = t.codecs.prototype;
             // Keyed prototype 3 turns out to be stem(2), scripts[2]: it answers 1000 frames once
             // and then falls back to the defaults.
             shortStem.steps = {Step{Quarrytone::CodecDone, 1000}};
             t.codecs.prototypes[3] = shortStem;
             t.openDecoders(p, false, 4);
             t.codecs.prototypes.clear();
             p.serve(0, 4096);
             ASSERT_EQ(p.result.dataReady, 1);
             ASSERT_EQ(p.result.slice.endFrame, 4096);
             for (int s : {0, 1, 3}) EXPECT_TRUE(holdsFrames(p.stem(s), 0, 4096)) << s;
             EXPECT_TRUE(holdsFrames(p.stem(2), 0, 1000));
             // The missing 3096 frames, 1000 to 4096, are zero in both channels.
             EXPECT_TRUE(silent(p.stem(2), 1000, 4096));
             // The short stem is sought to the slice end with the flag true, so the next read
             // starts all four stems at 4096.
             EXPECT_EQ(t.codecs.scripts[2].seeks.back(), (std::pair<int32_t, bool>{4096, true}));
             p.release();
             p.serve(INT_MAX, 4096);
             ASSERT_EQ(p.result.slice.sourcePosition, 4096);
             for (int s = 0; s < 4; ++s) EXPECT_TRUE(holdsFrames(p.stem(s), 4096, 4096)) << s;
         }},
        {"stems whose readers deliver chunks of different sizes get room for the largest",
         [](auto& t, StepProvider& p, auto&) {
             FakeCodecScript wide = t.codecs.prototype;
             // FakeCodec otherwise uses 1152-frame chunks; this stem's 8192 is far beyond the
             // request.
             wide.chunk = 8192;  // a whole chunk beyond a 24-frame request
             t.codecs.prototypes[3] = wide;
             t.openDecoders(p, false, 4);
             t.codecs.prototypes.clear();
             for (int i = 0; i < 3; ++i) {
                 p.serve(INT_MAX, 24);
                 ASSERT_EQ(p.result.dataReady, 1);
                 // A 24-frame request grows to one 1152-frame chunk, so three reads cover frames
                 // 0, 1152 and 2304.
                 EXPECT_EQ(p.result.slice.endFrame, kChunk);
                 for (int s = 0; s < 4; ++s) EXPECT_TRUE(holdsFrames(p.stem(s), i * kChunk, kChunk)) << s;
                 p.release();
             }
         }},
        {"no pool buffer for a read: no data, done, the position after the seek",
         [](auto& t, StepProvider& p, auto&) {
             t.openDecoders(p, false);
             p.serve(5000, 5000000);  // 20 MB: more than a pool buffer holds
             EXPECT_EQ(p.control.state.load(), Quarrytone::providerDone);
             EXPECT_EQ(p.result.dataReady, 0);
             EXPECT_EQ(p.result.slice.buffers[0], nullptr);
             // The seek still happens first: 5000 becomes 4608, and no decode is attempted.
             EXPECT_EQ(p.result.positionFrames, 5000 - 5000 % kChunk);
             EXPECT_EQ(t.codecs.scripts[0].decodes.size(), 0u);
         }},
        {"a provider without decoders answers with nothing", [](auto&, StepProvider& p, auto&) {
             // Preset so the test shows the empty answer resets it to 0.
             p.result.bufferedEnd = 0.5f;
             p.serve(0, 4096);
             EXPECT_EQ(p.control.state.load(), Quarrytone::providerDone);
             EXPECT_EQ(p.result.dataReady, 0);
             EXPECT_EQ(p.result.bufferedEnd, 0.0f);
             EXPECT_EQ(p.result.slice.buffers[0], nullptr);
         }},
    };
    // Each row starts from the same pool figure and a freshly reset prototype and script list.
    const int64_t idle = poolBytesInUse();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        codecs.scripts.clear();
        codecs.prototype = FakeCodecScript{};
        codecs.prototype.duration = 441000;
        codecs.prototype.chunk = kChunk;
        ScopedSleepRecorder sleeps;
        {
            StepProvider provider;
            row.run(*this, provider, sleeps);
            // Gives back any result the row left held before the provider goes out of scope and
            // the pool is checked.
            provider.release();
        }
        EXPECT_EQ(poolBytesInUse(), idle);
    }
}

// A request that is not committed is not served; a committed one is served once.
TEST_F(ProviderStepsReads, OnlyACommittedRequestIsServed) {
    StepProvider p;
    openDecoders(p, false);
    // None of these states is served: each stays as stored and no buffer is taken.
    for (int32_t state : {0, 1, 3, 4, 5}) {
        p.control.state.store(state);
        p.request.frames = 4096;
        Quarrytone::serveProviderRead(&p.stop, &p.control, &p.request, &p.result);
        EXPECT_EQ(p.control.state.load(), state);
        EXPECT_EQ(p.result.slice.buffers[0], nullptr);
    }
    // No decode happened across all five attempts.
    EXPECT_TRUE(codecs.scripts[0].decodes.empty());
}

// Opens, stalls and opens again: the provider serves after every open, and
// neither buffers nor decoders are left behind.
TEST_F(ProviderStepsReads, OpenStallAndReopenCyclesLeakNothing) {
    using Step = FakeCodecScript::Step;
    // Repeats three times so a buffer or decoder lost once per cycle would add up.
    const int64_t idle = poolBytesInUse();
    StepProvider p;
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        // Exactly 102 errors, so the stall comes with the last scripted answer.
        codecs.prototype.steps.assign(102, Step{Quarrytone::CodecError, 0});
        p.open(openParams(arrivingUrl.c_str()));
        ASSERT_EQ(p.info.errorCode, 0);
        EXPECT_EQ(p.control.state.load(), Quarrytone::providerIdle);
        EXPECT_EQ(p.result.stalled, 0);
        EXPECT_EQ(readsUntil(p, 102, 4096, &pcmReadResult::stalled), 102);
        // The provider's release would finish it.
        p.control.state.store(Quarrytone::providerFinished);
        // The WAV's codec must decode normally, so the next codec gets no scripted steps.
        codecs.prototype.steps.clear();
        p.open(openParams(wav.c_str()));
        EXPECT_EQ(p.control.state.load(), Quarrytone::providerIdle);
        // A result left held: the next open gives its buffers back.
        p.serve(0, 4096);
        EXPECT_EQ(p.result.dataReady, 1);
        EXPECT_GT(poolBytesInUse(), idle);
    }
    p.open(openParams(nullptr));
    EXPECT_EQ(p.control.decoders, nullptr);
    EXPECT_EQ(p.control.state.load(), Quarrytone::providerIdle);
    EXPECT_EQ(poolBytesInUse(), idle);
    // Two codecs per cycle: one for the arriving object, one for the WAV.
    EXPECT_EQ(codecs.created(), 6u);
}

// A pool of one block without its housekeeping threads: the first stem gets a
// buffer, the second does not, and the first goes back.
class ProviderStepsPool : public ::testing::Test {
protected:
    // A fresh pool of one block whose housekeeping threads never add a second.
    void SetUp() override { useFreshSeamPool(); }
};

TEST_F(ProviderStepsPool, AReadThatGetsOnlySomeStemBuffersGivesThemBack) {
    ScriptedCodecs codecs;
    codecs.prototype.duration = 4410000;
    const auto wav = counterWav("s.wav", 2000);
    StepProvider p;
    p.control.decoders = new FileDecoder*[4]();
    p.control.decoderCount = 4;
    for (int s = 0; s < 4; ++s) {
        p.control.decoders[s] = new FileDecoder();
        // Four stems over the same file, indexes 1 to 4.
        ASSERT_EQ(p.control.decoders[s]->open(wav.c_str(), false, 0, 0, s + 1, nullptr), 0);
    }
    // 2,500,000 frames times 4 bytes is 10 MB per stem, so only the first stem's buffer fits in
    // the block.
    p.serve(INT_MAX, 2500000);  // 10 MB a stem: one fits the block
    EXPECT_EQ(p.control.state.load(), Quarrytone::providerDone);
    EXPECT_EQ(p.result.dataReady, 0);
    // A read that cannot get every stem buffer publishes none of them.
    for (float* buffer : p.result.slice.buffers) EXPECT_EQ(buffer, nullptr);
    // The buffer the first stem got is back in the pool.
    EXPECT_TRUE(poolIsIdle());
    // The read gives up before any decode.
    EXPECT_TRUE(codecs.scripts[0].decodes.empty());
}

}  // namespace
