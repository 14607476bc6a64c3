// AECNode: bus handling, equivalence with direct EchoCanceller calls, long
// blocks, the factory row, and the audio-thread rules.
#include "extension/AECNode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "extension/NodeCatalogue.h"
#include "extension/QuarrytoneNodeFactory.h"
#include "extension/NodeTestSupport.h"
#include "support/AllocationCounter.h"
#include "tests/kit/aec/EchoCancellerTestAccess.h"

namespace loomwire::extensions::quarrytone {
namespace {

using qt::test::fillNoise;
using qt::test::InterleavedBlock;
using qt::test::PlanarBlock;

// Runs the node on one microphone, one loudspeaker and one output buffer.
bool runNode(AECNode& node, AudioBuffer<float>& microphone, AudioBuffer<float>& loudspeaker,
             AudioBuffer<float>& output) {
    // Input bus 0 is the microphone and bus 1 is the loudspeaker; output bus 0 receives the
    // cancelled signal.
    AudioBusList inputs{AudioBus(&microphone), AudioBus(&loudspeaker)};
    AudioBusList outputs{AudioBus(&output)};
    return node.process(inputs, outputs);
}

// An echo-like pair: the loudspeaker as noise, the microphone a delayed, scaled
// copy plus a little noise of its own.
void fillEchoPair(std::vector<float>& loudspeaker, std::vector<float>& microphone, uint32_t seed) {
    fillNoise(loudspeaker, seed);
    std::vector<float> near(microphone.size());
    fillNoise(near, seed + 100);
    // The echo is the loudspeaker delayed by 20 samples and scaled by 0.6, so microphone[25] = 0.6
    // × loudspeaker[5] + 0.01 × near[25]. The first 20 samples hold near noise only.
    for (std::size_t t = 0; t < microphone.size(); ++t)
        microphone[t] = (t >= 20 ? 0.6f * loudspeaker[t - 20] : 0.0f) + 0.01f * near[t];
}

// Builds the reference result from one `EchoCanceller.process` call over whole vectors. The
// canceller keeps its state, so repeated calls on the same reference continue adapting, just as
// the node does.
std::vector<float> direct(Quarrytone::EchoCanceller& canceller, const std::vector<float>& loudspeaker,
                          const std::vector<float>& microphone, uint32_t sampleRate) {
    std::vector<float> out(microphone.size());
    // The rate is set before processing to match what the node does with the microphone bus's
    // rate.
    canceller.sampleRate = sampleRate;
    canceller.process(loudspeaker.data(), microphone.data(), out.data(), static_cast<uint32_t>(out.size()));
    return out;
}

TEST(AECNodeFactory, CreatesTheNodeAndTheCatalogueEntryReadsAsPublished) {
    QuarrytoneNodeFactory factory;
    // The factory must make a processor with 2 inputs and 1 output for type "AEC", and that node
    // exposes no properties, configurations or actions.
    const std::unique_ptr<Node> node = qt::test::expectFactoryMakesProcessor(factory, "AEC", "AECNode", 2, 1);
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->getProperties().empty());
    EXPECT_TRUE(node->getConfigurations().empty());
    EXPECT_TRUE(node->getActions().empty());

    // The catalogue strings are compared literally, and the factory's own type list must carry the
    // same display name.
    const NodeTypeInfo info = aecNodeTypeInfo();
    EXPECT_EQ(info.type, "AEC");
    EXPECT_EQ(info.displayName, "Acoustic Echo Cancellation");
    EXPECT_EQ(info.description, "Acoustic Echo Cancellation node for removing echo from microphone signals.");
    EXPECT_EQ(info.categories, std::vector<std::string>{"Effects"});
    const auto& types = factory.getNodeTypes();
    const auto found = std::find_if(types.begin(), types.end(), [](const NodeTypeInfo& t) { return t.type == "AEC"; });
    ASSERT_NE(found, types.end());
    EXPECT_EQ(found->displayName, info.displayName);
}

TEST(AECNodeSurface, DefaultsAndSettersReachTheCancellerUnchanged) {
    AECNode node;
    EXPECT_EQ(node.name, "AECNode");
    // The defaults are filter length mode 0, with protection and speed both at 0.5. The setters
    // store out-of-range values exactly as given.
    EXPECT_EQ(node.getFilterLengthMode(), 0);
    EXPECT_EQ(node.getDoubleTalkProtection(), 0.5f);
    EXPECT_EQ(node.getAdaptationSpeed(), 0.5f);
    node.setFilterLengthMode(9);
    node.setDoubleTalkProtection(3.0f);
    node.setAdaptationSpeed(0.01f);
    EXPECT_EQ(node.getFilterLengthMode(), 9);
    EXPECT_EQ(node.getDoubleTalkProtection(), 3.0f);
    EXPECT_EQ(node.getAdaptationSpeed(), 0.01f);
    // The canceller applies its limits on the next block.
    PlanarBlock mic(1, 64, 48000), speaker(1, 64, 48000), out(1, 64, 48000);
    ASSERT_TRUE(runNode(node, mic.buffer, speaker.buffer, out.buffer));
    EXPECT_EQ(node.getFilterLengthMode(), 9);
    // After one block the canceller's limits show: protection 3.0 becomes 1.0 and speed 0.01
    // becomes 0.1, while filter length mode 9 is kept.
    EXPECT_EQ(node.getDoubleTalkProtection(), 1.0f);
    EXPECT_EQ(node.getAdaptationSpeed(), 0.1f);
}

TEST(AECNodeBuses, ChannelCountTable) {
    // Each row gives the channel counts of the microphone, loudspeaker and output, then the
    // expected return value, whether the output changed, and whether the canceller ran.
    struct Case {
        uint32_t microphone, loudspeaker, output;
        bool result;
        bool outputTouched;
        bool cancellerRan;
    };
    // Inputs with 0 or 3 channels are refused before the canceller runs. An output with 0 or 3
    // channels is refused and left unchanged, although the canceller has already processed the
    // block.
    const Case cases[] = {
        {1, 1, 1, true, true, true},   {2, 1, 1, true, true, true},    {1, 2, 2, true, true, true},
        {2, 2, 2, true, true, true},   {3, 1, 1, false, false, false}, {1, 3, 1, false, false, false},
        {1, 1, 3, false, false, true}, {0, 1, 1, false, false, false}, {1, 0, 2, false, false, false},
        {2, 2, 0, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.microphone << "/" << c.loudspeaker << "/" << c.output);
        AECNode node;
        const uint32_t frames = 480;
        PlanarBlock mic(c.microphone, frames, 48000), speaker(c.loudspeaker, frames, 48000);
        PlanarBlock out(c.output, frames, 48000);
        for (uint32_t ch = 0; ch < c.microphone; ++ch) fillNoise(mic.channel(ch), 1 + ch);
        for (uint32_t ch = 0; ch < c.loudspeaker; ++ch) fillNoise(speaker.channel(ch), 11 + ch);
        // The 9.0 fill marks output samples the node never wrote.
        for (uint32_t ch = 0; ch < c.output; ++ch) std::fill(out.channel(ch).begin(), out.channel(ch).end(), 9.0f);
        node.kit().sampleRate = 16000u;  // the node writes the microphone's rate only when it runs on
        EXPECT_EQ(runNode(node, mic.buffer, speaker.buffer, out.buffer), c.result);
        bool untouched = true;
        for (uint32_t ch = 0; ch < c.output; ++ch)
            for (float v : out.channel(ch)) untouched = untouched && v == 9.0f;
        EXPECT_EQ(!untouched, c.outputTouched);
        Quarrytone::EchoCanceller& kit = node.kit();
        // A rate of 48000 after the call, rather than the preset 16000, is the evidence that the
        // canceller ran.
        EXPECT_EQ(static_cast<uint32_t>(kit.sampleRate) == 48000u, c.cancellerRan);
        // Ran means the canceller heard the block (480 frames at 48 kHz: six blocks
        // of 64 and two of 48).
        EXPECT_EQ(Quarrytone::EchoCancellerTestAccess::blocksProcessed(kit), c.cancellerRan ? 8u : 0u);
    }
}

TEST(AECNodeBuses, UnequalInputLengthsAreRefusedWithTheOutputUntouched) {
    // The loudspeaker is one frame short, one frame long, or empty. Any length that differs from
    // the microphone's is refused, and both output channels keep their 9.0 fill.
    for (uint32_t speakerFrames : {479u, 481u, 0u}) {
        SCOPED_TRACE(speakerFrames);
        AECNode node;
        PlanarBlock mic(1, 480, 48000), speaker(1, speakerFrames, 48000), out(2, 480, 48000);
        fillNoise(mic.channel(0), 1);
        std::fill(out.channel(0).begin(), out.channel(0).end(), 9.0f);
        std::fill(out.channel(1).begin(), out.channel(1).end(), 9.0f);
        EXPECT_FALSE(runNode(node, mic.buffer, speaker.buffer, out.buffer));
        for (uint32_t ch = 0; ch < 2; ++ch)
            for (float v : out.channel(ch)) ASSERT_EQ(v, 9.0f);
    }
}

TEST(AECNodeBuses, MissingBusesAndBuffersAreRefused) {
    AECNode node;
    PlanarBlock mic(1, 64, 48000), out(1, 64, 48000);
    // Three refusals in turn: only one input bus, a loudspeaker bus without a buffer, and no
    // output bus at all.
    AudioBusList oneInput{AudioBus(&mic.buffer)};
    AudioBusList outputs{AudioBus(&out.buffer)};
    EXPECT_FALSE(node.process(oneInput, outputs));
    AudioBusList nullSpeaker{AudioBus(&mic.buffer), AudioBus()};
    EXPECT_FALSE(node.process(nullSpeaker, outputs));
    AudioBusList inputs{AudioBus(&mic.buffer), AudioBus(&mic.buffer)};
    AudioBusList noOutputs;
    EXPECT_FALSE(node.process(inputs, noOutputs));
}

TEST(AECNodeBuses, ZeroFramesOnlyApplyTheSettings) {
    AECNode node;
    node.setAdaptationSpeed(5.0f);
    // Zero-frame inputs still return true and apply pending settings (speed 5.0 is clamped to
    // 1.0), yet write nothing into the 64-frame output.
    PlanarBlock mic(1, 0, 16000), speaker(2, 0, 16000), out(2, 64, 16000);
    std::fill(out.channel(0).begin(), out.channel(0).end(), 9.0f);
    EXPECT_TRUE(runNode(node, mic.buffer, speaker.buffer, out.buffer));
    EXPECT_EQ(node.getAdaptationSpeed(), 1.0f);
    for (float v : out.channel(0)) EXPECT_EQ(v, 9.0f);
}

TEST(AECNodeBuses, SetBusFormatsIsTheListMatcher) {
    AECNode node;
    // Zero fields are filled from known ones. The loudspeaker input becomes 48000 Hz with 512
    // frames and keeps its 1 channel, while the output also takes the 2 channels of input 0.
    AudioBusFormatList inputs{AudioBusFormat(48000, 2, 512), AudioBusFormat(0, 1, 0)};
    AudioBusFormatList outputs{AudioBusFormat(0, 0, 0)};
    ASSERT_TRUE(node.setBusFormats(inputs, outputs));
    EXPECT_EQ(*outputs.getFormat(0), AudioBusFormat(48000, 2, 512));
    EXPECT_EQ(*inputs.getFormat(1), AudioBusFormat(48000, 1, 512));
    // Two known but different rates (48000 and 44100) cannot be matched, so negotiation fails.
    AudioBusFormatList clash{AudioBusFormat(48000, 1, 512), AudioBusFormat(44100, 1, 512)};
    AudioBusFormatList out2{AudioBusFormat()};
    EXPECT_FALSE(node.setBusFormats(clash, out2));
}

// ---------------------------------------------------------------- equivalence

TEST(AECNodeEquivalence, MonoBusesEqualADirectCancellerCall) {
    // The canceller runs at the microphone's rate, whatever the loudspeaker bus says.
    for (uint32_t speakerRate : {16000u, 48000u}) {
        SCOPED_TRACE(speakerRate);
        AECNode node;
        Quarrytone::EchoCanceller reference;
        const uint32_t frames = 4800;
        // Only the loudspeaker bus's rate varies. The output must equal the reference run at 16000
        // either way, and the canceller must end at 16000.
        PlanarBlock mic(1, frames, 16000), speaker(1, frames, speakerRate), out(1, frames, 16000);
        fillEchoPair(speaker.channel(0), mic.channel(0), 3);
        // The same block is run three times: node and reference adapt in step, so each pass
        // compares a later filter state.
        for (int block = 0; block < 3; ++block) {
            ASSERT_TRUE(runNode(node, mic.buffer, speaker.buffer, out.buffer));
            EXPECT_EQ(out.channel(0), direct(reference, speaker.channel(0), mic.channel(0), 16000)) << block;
        }
        EXPECT_EQ(static_cast<uint32_t>(node.kit().sampleRate), 16000u);
    }
}

TEST(AECNodeEquivalence, StereoInputsAreTheSumOfTheirChannelsAndAStereoOutputRepeatsIt) {
    AECNode node;
    Quarrytone::EchoCanceller reference;
    const uint32_t frames = 2000;
    std::vector<float> speakerMono(frames), micMono(frames);
    fillEchoPair(speakerMono, micMono, 5);
    // Microphone: two identical halves; loudspeaker: interleaved, two different channels.
    PlanarBlock mic(2, frames, 48000), out(2, frames, 48000);
    InterleavedBlock speaker(2, frames, 48000);
    std::vector<float> other(frames);
    fillNoise(other, 77);
    // The microphone channels each hold half the signal. The loudspeaker channels are speakerMono
    // - other and other, so only their per-frame sum restores the echo source.
    for (uint32_t t = 0; t < frames; ++t) {
        mic.channel(0)[t] = mic.channel(1)[t] = 0.5f * micMono[t];
        speaker.at(0, t) = speakerMono[t] - other[t];
        speaker.at(1, t) = other[t];
    }
    std::vector<float> speakerSum(frames), micSum(frames);
    for (uint32_t t = 0; t < frames; ++t) {
        speakerSum[t] = speaker.at(0, t) + speaker.at(1, t);
        micSum[t] = mic.channel(0)[t] + mic.channel(1)[t];
    }
    ASSERT_TRUE(runNode(node, mic.buffer, speaker.buffer, out.buffer));
    // The node must feed the canceller the per-frame sum of each input's channels and write that
    // one result to both output channels.
    const std::vector<float> expected = direct(reference, speakerSum, micSum, 48000);
    EXPECT_EQ(out.channel(0), expected);
    EXPECT_EQ(out.channel(1), out.channel(0));
    // The 0.5 + 0.5 microphone is the 1.0 signal.
    for (uint32_t t = 0; t < frames; ++t) ASSERT_EQ(micSum[t], micMono[t]);
}

TEST(AECNodeEquivalence, InterleavedStereoOutputGetsTheSameSignalTwice) {
    AECNode node;
    Quarrytone::EchoCanceller reference;
    const uint32_t frames = 1000;
    PlanarBlock mic(1, frames, 48000), speaker(1, frames, 48000);
    InterleavedBlock out(2, frames, 48000);
    fillEchoPair(speaker.channel(0), mic.channel(0), 8);
    ASSERT_TRUE(runNode(node, mic.buffer, speaker.buffer, out.buffer));
    const std::vector<float> expected = direct(reference, speaker.channel(0), mic.channel(0), 48000);
    // The interleaved output also takes the same mono result in both channels of every frame.
    for (uint32_t t = 0; t < frames; ++t) {
        ASSERT_EQ(out.at(0, t), expected[t]);
        ASSERT_EQ(out.at(1, t), expected[t]);
    }
}

TEST(AECNodeEquivalence, OutputBufferOfAnotherLengthIsNeverOverrun) {
    const uint32_t frames = 600;
    for (uint32_t outputFrames : {400u, 800u}) {
        SCOPED_TRACE(outputFrames);
        AECNode node;
        Quarrytone::EchoCanceller reference;
        PlanarBlock mic(1, frames, 48000), speaker(1, frames, 48000), out(1, outputFrames, 48000);
        fillEchoPair(speaker.channel(0), mic.channel(0), 9);
        std::fill(out.channel(0).begin(), out.channel(0).end(), 9.0f);
        // A 400-frame output receives only the first 400 result samples. An 800-frame output
        // receives all 600, then zeros in place of the 9.0 fill, so nothing is written past either
        // buffer.
        ASSERT_TRUE(runNode(node, mic.buffer, speaker.buffer, out.buffer));
        const std::vector<float> expected = direct(reference, speaker.channel(0), mic.channel(0), 48000);
        for (uint32_t t = 0; t < outputFrames; ++t)
            ASSERT_EQ(out.channel(0)[t], t < frames ? expected[t] : 0.0f) << t;
    }
}

TEST(AECNodeEquivalence, LongBlockRunsInPiecesOf48000) {
    AECNode node;
    Quarrytone::EchoCanceller reference;
    // 100000 frames are processed as pieces of 48000, 48000 and 4000. The reference repeats that
    // split so its state changes at the same boundaries.
    const uint32_t frames = 100000;
    PlanarBlock mic(2, frames, 48000), speaker(1, frames, 48000), out(2, frames, 48000);
    std::vector<float> micMono(frames);
    fillEchoPair(speaker.channel(0), micMono, 12);
    for (uint32_t t = 0; t < frames; ++t) mic.channel(0)[t] = mic.channel(1)[t] = 0.5f * micMono[t];
    ASSERT_TRUE(runNode(node, mic.buffer, speaker.buffer, out.buffer));

    std::vector<float> expected(frames);
    for (uint32_t start = 0; start < frames; start += 48000) {
        // piece = min(48000, frames - start), which gives 48000, 48000, then 100000 - 96000 =
        // 4000.
        const uint32_t piece = std::min(48000u, frames - start);
        reference.process(speaker.channel(0).data() + start, micMono.data() + start, expected.data() + start, piece);
    }
    EXPECT_EQ(out.channel(0), expected);
    EXPECT_EQ(out.channel(1), expected);
}

TEST(AECNodeEquivalence, RemovesAnEchoInAHostBlockLoop) {
    AECNode node;
    // 282 blocks of 512 at 48 kHz are 144384 samples, about 3 s.
    const uint32_t rate = 48000, block = 512, blocks = 282;  // about 3 s
    std::vector<float> speakerAll(block * blocks), micAll(block * blocks);
    fillEchoPair(speakerAll, micAll, 21);
    PlanarBlock mic(1, block, rate), speaker(2, block, rate), out(1, block, rate);
    double micEnergy = 0, outEnergy = 0;
    for (uint32_t b = 0; b < blocks; ++b) {
        for (uint32_t t = 0; t < block; ++t) {
            mic.channel(0)[t] = micAll[b * block + t];
            // The loudspeaker arrives as two half-level channels whose sum is the echo source.
            speaker.channel(0)[t] = speaker.channel(1)[t] = 0.5f * speakerAll[b * block + t];
        }
        ASSERT_TRUE(runNode(node, mic.buffer, speaker.buffer, out.buffer));
        // Energy is measured only over the last third, from block 188 (2 × 282 / 3) onward, after
        // the filter has had time to adapt.
        if (b >= 2 * blocks / 3)
            for (uint32_t t = 0; t < block; ++t) {
                micEnergy += double(mic.channel(0)[t]) * mic.channel(0)[t];
                outEnergy += double(out.channel(0)[t]) * out.channel(0)[t];
            }
    }
    // The echo reduction must exceed 25 dB, meaning the output energy is below about 1/316 of the
    // microphone's.
    EXPECT_GT(10.0 * std::log10(micEnergy / outEnergy), 25.0);
}

// ---------------------------------------------------------------- audio-thread rules

TEST(AECNodeRealTime, ProcessAllocatesNothing) {
    AECNode node;
    // The 100000-frame buffers also exercise the piece-by-piece path, and the 3-channel `bad`
    // block makes the last two calls fail.
    PlanarBlock mic(2, 100000, 48000), speaker(2, 100000, 48000), out(2, 100000, 48000);
    fillNoise(mic.channel(0), 1);
    fillNoise(speaker.channel(1), 2);
    PlanarBlock monoMic(1, 512, 44100), monoSpeaker(1, 512, 44100), monoOut(1, 512, 44100);
    PlanarBlock bad(3, 512, 44100);
    // The bus lists are the host's, made before the audio runs.
    AudioBusList stereoIn{AudioBus(&mic.buffer), AudioBus(&speaker.buffer)}, stereoOut{AudioBus(&out.buffer)};
    AudioBusList monoIn{AudioBus(&monoMic.buffer), AudioBus(&monoSpeaker.buffer)}, monoOutList{AudioBus(&monoOut.buffer)};
    AudioBusList badIn{AudioBus(&bad.buffer), AudioBus(&monoSpeaker.buffer)}, badOut{AudioBus(&bad.buffer)};
    bool results[4];
    {
        // All four calls, the refused ones included, must allocate nothing while the scope is
        // open.
        qt::test::AllocationScope scope;
        results[0] = node.process(stereoIn, stereoOut);
        results[1] = node.process(monoIn, monoOutList);
        results[2] = node.process(monoIn, badOut);
        results[3] = node.process(badIn, monoOutList);
        EXPECT_EQ(scope.count(), 0u);
    }
    EXPECT_TRUE(results[0]);
    EXPECT_TRUE(results[1]);
    EXPECT_FALSE(results[2]);
    EXPECT_FALSE(results[3]);
}

// Control writes while the audio thread processes: the canceller's fields are
// atomics read once per call, so this must run clean under ThreadSanitizer.
TEST(AECNodeConcurrency, SettersWhileProcessing) {
    AECNode node;
    std::atomic<bool> done{false};
    std::thread control([&] {
        // The control thread cycles protection from -0.2 to 1.6 and speed from 0 to 1.6, values
        // outside the limits seen earlier. Every 200 iterations it sets filter length mode to (i /
        // 200) % 4; otherwise it writes back the current mode.
        for (int i = 0; !done.load(); ++i) {
            node.setDoubleTalkProtection(static_cast<float>(i % 7) * 0.3f - 0.2f);
            node.setAdaptationSpeed(static_cast<float>(i % 5) * 0.4f);
            node.setFilterLengthMode(i % 200 == 0 ? (i / 200) % 4 : node.getFilterLengthMode());
            (void)node.getAdaptationSpeed();
            (void)node.getDoubleTalkProtection();
            std::this_thread::yield();
        }
    });
    PlanarBlock mic(2, 256, 48000), speaker(1, 256, 48000), out(2, 256, 48000);
    fillNoise(mic.channel(0), 3);
    fillNoise(mic.channel(1), 4);
    fillNoise(speaker.channel(0), 5);
    bool finite = true;
    // 400 blocks run while the settings keep changing, and every sample of output channel 0 must
    // stay finite.
    for (int block = 0; block < 400; ++block) {
        EXPECT_TRUE(runNode(node, mic.buffer, speaker.buffer, out.buffer));
        for (float v : out.channel(0)) finite = finite && std::isfinite(v);
    }
    // `done` is set only after the loop, so the control thread writes settings throughout
    // processing.
    done = true;
    control.join();
    EXPECT_TRUE(finite);
}

}  // namespace
}  // namespace loomwire::extensions::quarrytone
