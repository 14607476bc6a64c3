/*
 * Tests the non-owning AudioBuffer views in both layouts, the interleave and deinterleave helpers,
 * AudioBus copy and clear, bus lists and format matching. The Planar helper owns per-channel
 * vectors filled with a running count and hands out planar views over them, so expected arrays can
 * be written out by hand. Most tests build views over local arrays, run one operation and compare
 * the raw storage. The cases include sizes that disagree, views that share or overlap memory, and
 * null buffers. One test puts the copy, clear, interleaving and matching calls under an allocation
 * counter and requires a count of zero.
 */
#include "loomwire/AudioBuffer.h"
#include "loomwire/AudioBus.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

using namespace loomwire;

namespace {

// Planar storage with its own channel pointer array.
struct Planar {
    // Each sample takes the next value after first, and the count carries across channels:
    // Planar(2, 3) gives L = 1,2,3 and R = 4,5,6, and with first = 100 the values start at 101.
    // pointers is filled in channel order, so pointers[i] names samples[i].
    Planar(uint32_t channels, uint32_t frames, float first = 0.0f) : samples(channels, std::vector<float>(frames)) {
        float v = first;
        for (auto& ch : samples) {
            // The increment comes before the store, so the first sample is first + 1, not first.
            for (auto& s : ch) s = (v += 1.0f);
            pointers.push_back(ch.data());
        }
    }
    // With no channels the frame count is 0, so samples[0] is never read. The view points into
    // this object's vectors and is only usable while they live.
    AudioBuffer<float> view(uint32_t rate = 48000) {
        return AudioBuffer<float>(static_cast<uint32_t>(samples.size()),
                                  static_cast<uint32_t>(samples.empty() ? 0 : samples[0].size()), false, rate,
                                  pointers.data());
    }
    std::vector<std::vector<float>> samples;
    std::vector<float*> pointers;
};

}  // namespace

// The constructor without a channel-pointer array makes an interleaved view. Its stride equals the
// channel count, channel c starts at data + c, and frame n of channel c is at n * stride. For
// example, channel 1, frame 2 is data[1 + 4] = 5. A channel past the end gives null, and an
// interleaved view has no pointer array.
TEST(AudioBuffer, InterleavedAndPlanarViews) {
    std::array<float, 6> data{0, 1, 2, 3, 4, 5};  // frames (0,1) (2,3) (4,5)
    AudioBuffer<float> inter(2, 3, 44100, data.data());
    EXPECT_EQ(inter.getNumberOfChannels(), 2u);
    EXPECT_EQ(inter.getNumberOfFrames(), 3u);
    EXPECT_EQ(inter.getSampleRate(), 44100u);
    EXPECT_TRUE(inter.isInterleaved());
    EXPECT_FALSE(inter.isMono());
    EXPECT_EQ(inter.getStride(), 2u);
    EXPECT_EQ(inter.getWritePointer(), data.data());
    EXPECT_EQ(inter.getReadPointer(1), data.data() + 1);
    EXPECT_EQ(inter.getReadPointer(1)[2 * inter.getStride()], 5.0f);
    EXPECT_EQ(inter.getReadPointer(2), nullptr);
    EXPECT_EQ(inter.getChannelPointers(), nullptr);
    EXPECT_TRUE(inter.isValid());

    // Planar(1, 4) holds 1..4. A one-channel planar view counts as mono with stride 1, and
    // getWritePointer() with no argument gives channel 0.
    Planar p(1, 4);
    AudioBuffer<float> mono = p.view(22050);
    EXPECT_TRUE(mono.isMono());
    EXPECT_FALSE(mono.isInterleaved());
    EXPECT_EQ(mono.getStride(), 1u);
    EXPECT_EQ(mono.getWritePointer(0), p.samples[0].data());
    EXPECT_EQ(mono.getWritePointer(), p.samples[0].data());
    EXPECT_EQ(mono.getChannelPointers(), p.pointers.data());
    EXPECT_EQ(mono.getReadPointer(1), nullptr);
    // The write shows up in p.samples, so the view uses the vector's memory and does not keep its
    // own copy.
    mono.getWritePointer(0)[3] = -1.0f;
    EXPECT_EQ(p.samples[0][3], -1.0f);

    // Interleaved through the channel-pointer constructor: pointer 0 is the block.
    float* block[1] = {data.data()};
    AudioBuffer<float> viaPointers(2, 3, true, 44100, block);
    EXPECT_TRUE(viaPointers.isInterleaved());
    EXPECT_EQ(viaPointers.getReadPointer(1), data.data() + 1);

    AudioBuffer<float> empty;
    EXPECT_EQ(empty.getWritePointer(), nullptr);
    // One null channel pointer in a planar view is enough to make it invalid.
    float* missing[2] = {data.data(), nullptr};
    EXPECT_FALSE(AudioBuffer<float>(2, 3, false, 44100, missing).isValid());
}

// Interleaving alternates L and R frame by frame and returns the 5 frames copied. back starts at
// 101..110, so the deinterleave must overwrite every sample before the vectors equal source.
TEST(AudioBuffer, InterleaveDeinterleaveRoundTrip) {
    Planar source(2, 5);  // L = 1..5, R = 6..10
    std::array<float, 10> scratch{};
    AudioBuffer<float> src = source.view();
    AudioBuffer<float> inter(2, 5, 48000, scratch.data());
    EXPECT_EQ(interleave(src, inter), 5u);
    EXPECT_EQ(scratch, (std::array<float, 10>{1, 6, 2, 7, 3, 8, 4, 9, 5, 10}));

    Planar back(2, 5, 100.0f);
    AudioBuffer<float> dst = back.view();
    EXPECT_EQ(deinterleave(inter, dst), 5u);
    EXPECT_EQ(back.samples, source.samples);
}

TEST(AudioBuffer, InterleaveCopiesTheCommonPartOnly) {
    // 3 planar channels x 4 frames into a 2-channel interleaved view of 3 frames.
    Planar source(3, 4);
    std::array<float, 8> scratch;
    scratch.fill(-1.0f);
    AudioBuffer<float> inter(2, 3, 48000, scratch.data());
    // Only the common 2 channels x 3 frames are copied. Channel 0 gives 1,2,3 and channel 1 gives
    // 5,6,7, while channel 2 (9..12) and frame 3 are dropped. The view covers 6 of the 8 slots, so
    // the last two keeping -1 also shows nothing is written past the view.
    EXPECT_EQ(interleave(source.view(), inter), 3u);
    EXPECT_EQ(scratch, (std::array<float, 8>{1, 5, 2, 6, 3, 7, -1, -1}));

    // Mono source into a stereo interleaved view: channel 1 stays untouched.
    Planar mono(1, 2);
    std::array<float, 4> two;
    two.fill(-1.0f);
    AudioBuffer<float> stereo(2, 2, 48000, two.data());
    interleave(mono.view(), stereo);
    EXPECT_EQ(two, (std::array<float, 4>{1, -1, 2, -1}));

    // Zero frames or zero channels copy nothing.
    AudioBuffer<float> none(2, 0, 48000, two.data());
    EXPECT_EQ(interleave(mono.view(), none), 0u);
    // A default AudioBuffer has no channels or frames, so deinterleave returns 0 and leaves stereo
    // alone.
    EXPECT_EQ(deinterleave(AudioBuffer<float>(), stereo), 0u);
}

TEST(AudioBuffer, DeinterleaveIntoAMonoBusViewedAsStereoKeepsChannelOne) {
    // The mono-or-stereo view path: both channel pointers name the same memory.
    std::array<float, 3> monoBus{};
    float* twice[2] = {monoBus.data(), monoBus.data()};
    AudioBuffer<float> view(2, 3, false, 48000, twice);
    std::array<float, 6> inter{1, 10, 2, 20, 3, 30};
    // Both channel pointers name monoBus. Channel 0 writes 1,2,3 and channel 1 then writes
    // 10,20,30 over the same memory, and the result shows channel 1's values are the ones kept.
    deinterleave(AudioBuffer<float>(2, 3, 48000, inter.data()), view);
    EXPECT_EQ(monoBus, (std::array<float, 3>{10, 20, 30}));
    // Interleaving the same view duplicates the mono channel.
    std::array<float, 6> out{};
    AudioBuffer<float> outView(2, 3, 48000, out.data());
    interleave(view, outView);
    EXPECT_EQ(out, (std::array<float, 6>{10, 10, 20, 20, 30, 30}));
}

TEST(AudioBus, CopyFromAnotherBufferSilencesWhatTheSourceLacks) {
    // The source is 2 channels x 4 frames and dest is 3 x 6, preset to 101..118. The common 2 x 4
    // block is copied and everything else becomes zero: frames 4 and 5 of the first two channels,
    // and all of channel 2.
    Planar source(2, 4);  // L 1..4, R 5..8
    Planar dest(3, 6, 100.0f);
    AudioBuffer<float> src = source.view(), dst = dest.view();
    AudioBus in(&src), out(&dst);
    out.copyFrom(in);
    EXPECT_EQ(dest.samples[0], (std::vector<float>{1, 2, 3, 4, 0, 0}));
    EXPECT_EQ(dest.samples[1], (std::vector<float>{5, 6, 7, 8, 0, 0}));
    EXPECT_EQ(dest.samples[2], (std::vector<float>(6, 0.0f)));

    // Longer, wider source into a smaller destination: the common part only.
    Planar small(1, 2, 50.0f);
    AudioBuffer<float> smallView = small.view();
    AudioBus smallBus(&smallView);
    // Only 1 channel x 2 frames fit, and since the source covers the whole destination nothing is
    // zeroed.
    smallBus.copyFrom(in);
    EXPECT_EQ(small.samples[0], (std::vector<float>{1, 2}));

    // Interleaved destination from a planar source.
    std::array<float, 8> inter{};
    AudioBuffer<float> interView(2, 4, 48000, inter.data());
    AudioBus interBus(&interView);
    // copyFrom also converts the layout: a planar source into an interleaved destination gives L/R
    // pairs.
    interBus.copyFrom(in);
    EXPECT_EQ(inter, (std::array<float, 8>{1, 5, 2, 6, 3, 7, 4, 8}));

    // Null buffers: a null source silences, a null destination is left alone.
    AudioBus nothing;
    out.copyFrom(nothing);
    EXPECT_EQ(dest.samples[0], (std::vector<float>(6, 0.0f)));
    nothing.copyFrom(in);
    // Copying into a bus with no buffer must not fail, and the bus still has no buffer afterwards.
    EXPECT_EQ(nothing.buffer, nullptr);
}

// In each case the result must match reading the whole source before any of it is overwritten.
// This holds for a self-copy, for a second view over the same memory, and for views that overlap
// in part.
TEST(AudioBus, CopyFromItselfAndFromOverlappingViews) {
    Planar p(2, 4);
    AudioBuffer<float> view = p.view();
    AudioBus bus(&view);
    const auto before = p.samples;
    bus.copyFrom(bus);
    EXPECT_EQ(p.samples, before);

    // A second view of the same memory (another AudioBuffer object).
    AudioBuffer<float> sameMemory = p.view();
    AudioBus alias(&sameMemory);
    bus.copyFrom(alias);
    EXPECT_EQ(p.samples, before);

    // Interleaved views shifted by one frame over one array: like memmove.
    std::array<float, 10> data{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    AudioBuffer<float> early(2, 4, 48000, data.data()), late(2, 4, 48000, data.data() + 2);
    AudioBus earlyBus(&early), lateBus(&late);
    // early covers data[0..7] and late covers data[2..9], one stereo frame later. Copying early
    // into late shifts the first four frames one frame right, giving 1,2,1,2,3,4,5,6,7,8. A naive
    // forward copy would have read frames it had already overwritten.
    lateBus.copyFrom(earlyBus);
    EXPECT_EQ(data, (std::array<float, 10>{1, 2, 1, 2, 3, 4, 5, 6, 7, 8}));
    // Now late holds 1..8, and copying it into early moves those values one frame left. Only the
    // last frame (7,8) keeps its old place.
    earlyBus.copyFrom(lateBus);
    EXPECT_EQ(data, (std::array<float, 10>{1, 2, 3, 4, 5, 6, 7, 8, 7, 8}));

    // Planar views of one channel shifted by one sample.
    std::array<float, 5> channel{1, 2, 3, 4, 5};
    float* a[1] = {channel.data()};
    float* b[1] = {channel.data() + 1};
    AudioBuffer<float> va(1, 4, false, 48000, a), vb(1, 4, false, 48000, b);
    AudioBus busA(&va), busB(&vb);
    // vb starts one sample after va, so the copy is an overlapping forward move: 1,2,3,4 lands in
    // slots 1..4 and slot 0 keeps 1.
    busB.copyFrom(busA);
    EXPECT_EQ(channel, (std::array<float, 5>{1, 1, 2, 3, 4}));
}

TEST(AudioBus, CopyFromADuplicatedMonoSourceFillsBothChannels) {
    // The echo canceller's output: a 2-channel view whose pointers both name one mono block.
    std::array<float, 3> mono{0.25f, -0.5f, 1.0f};
    float* twice[2] = {mono.data(), mono.data()};
    AudioBuffer<float> view(2, 3, false, 48000, twice);
    Planar dest(2, 3, 9.0f);
    AudioBuffer<float> destView = dest.view();
    AudioBus out(&destView);
    // dest starts at 10..15. Each destination channel must take the mono block, channel 1 through
    // the second pointer to the same memory.
    out.copyFrom(AudioBus(&view));
    EXPECT_EQ(dest.samples[0], (std::vector<float>{0.25f, -0.5f, 1.0f}));
    EXPECT_EQ(dest.samples[1], dest.samples[0]);
}

TEST(AudioBus, ClearSilencesEveryChannelAndFrame) {
    // Planar(2, 5, 1.0f) fills 2..11, so none of the samples starts at zero.
    Planar p(2, 5, 1.0f);
    AudioBuffer<float> view = p.view();
    AudioBus bus(&view);
    bus.clear();
    for (const auto& ch : p.samples) EXPECT_EQ(ch, std::vector<float>(5, 0.0f));
    std::array<float, 6> inter{1, 2, 3, 4, 5, 6};
    AudioBuffer<float> interView(2, 3, 48000, inter.data());
    // A temporary bus over an interleaved view clears all six samples, both channels of every
    // frame.
    AudioBus(&interView).clear();
    EXPECT_EQ(inter, (std::array<float, 6>{}));
    AudioBus().clear();  // no buffer: nothing happens
}

// getBus returns null for any index at or past size(), including the largest uint32_t value, and
// for an empty list.
TEST(AudioBus, ListGetBusIsBoundsChecked) {
    Planar p(1, 2);
    AudioBuffer<float> v = p.view();
    AudioBusList list{AudioBus(&v)};
    ASSERT_NE(list.getBus(0), nullptr);
    EXPECT_EQ(list.getBus(0)->buffer, &v);
    EXPECT_EQ(list.getBus(1), nullptr);
    EXPECT_EQ(list.getBus(0xFFFFFFFFu), nullptr);
    EXPECT_EQ(AudioBusList().getBus(0), nullptr);
    EXPECT_EQ(list.size(), 1u);
}

// The buffers, buses and formats are all built before scope, so only the calls under test can add
// to its count. Copying, self-copy, interleaving both ways, clearing and format matching must all
// finish with zero allocations.
TEST(AudioBusAllocation, CopyClearAndInterleavingAllocateNothing) {
    Planar source(2, 512), dest(2, 512);
    std::vector<float> scratch(1024);
    AudioBuffer<float> src = source.view(), dst = dest.view();
    AudioBuffer<float> inter(2, 512, 48000, scratch.data());
    AudioBus in(&src), out(&dst);
    AudioBusFormat a(48000, 2, 512), b;
    qt::test::AllocationScope scope;
    out.copyFrom(in);
    out.copyFrom(out);
    interleave(dst, inter);
    deinterleave(inter, dst);
    out.clear();
    AudioBusFormat::matchBusFormats(a, b);
    EXPECT_EQ(scope.count(), 0u);
}

// Each case gives in, out, whether matching succeeds, and the format both sides must hold
// afterwards. A 0 field counts as unset and takes the other side's value, and fields set on both
// sides must be equal. For example, {48000, 0, 512} with {0, 2, 0} gives {48000, 2, 512} on both
// sides. The last case fails on 2 against 1 channels even though rate and frames could be filled
// in.
TEST(AudioBusFormat, MatchFillsUnsetFieldsAndRefusesDisagreement) {
    struct Case {
        AudioBusFormat in, out;
        bool ok;
        AudioBusFormat matched;
    };
    const Case cases[] = {
        {{48000, 2, 512}, {0, 0, 0}, true, {48000, 2, 512}},
        {{0, 0, 0}, {44100, 1, 64}, true, {44100, 1, 64}},
        {{48000, 0, 512}, {0, 2, 0}, true, {48000, 2, 512}},
        {{48000, 2, 512}, {48000, 2, 512}, true, {48000, 2, 512}},
        {{0, 0, 0}, {0, 0, 0}, true, {0, 0, 0}},
        {{48000, 2, 512}, {44100, 2, 512}, false, {}},
        {{48000, 1, 512}, {48000, 2, 512}, false, {}},
        {{48000, 2, 512}, {48000, 2, 256}, false, {}},
        {{48000, 2, 0}, {0, 1, 0}, false, {}},
    };
    for (const auto& c : cases) {
        AudioBusFormat in = c.in, out = c.out;
        EXPECT_EQ(AudioBusFormat::matchBusFormats(in, out), c.ok) << c.in.toString() << " / " << c.out.toString();
        if (c.ok) {
            EXPECT_EQ(in, c.matched);
            EXPECT_EQ(out, c.matched);
        } else {
            EXPECT_EQ(in, c.in);  // a refusal changes nothing
            EXPECT_EQ(out, c.out);
        }
    }
    // A channel count of zero makes a format incomplete.
    EXPECT_EQ(AudioBusFormat(48000, 2, 512).toString(), "48000 Hz, 2 ch, 512 frames");
    EXPECT_TRUE(AudioBusFormat(1, 1, 1).isComplete());
    EXPECT_FALSE(AudioBusFormat(1, 0, 1).isComplete());
}

// Rate and frames are shared by every bus in both lists, so 48000 and 256 from ins[0] reach ins[1]
// and outs[0]. Channel counts are paired by index: outs[0] takes 1 channel from ins[0], and ins[1]
// keeps its own 2.
TEST(AudioBusFormat, ListMatchSharesRateAndFramesAndPairsChannels) {
    AudioBusFormatList ins{{48000, 1, 256}, {0, 2, 0}}, outs{{0, 0, 0}};
    EXPECT_TRUE(AudioBusFormatList::matchBusFormats(ins, outs));
    EXPECT_EQ(*ins.getFormat(1), AudioBusFormat(48000, 2, 256));
    EXPECT_EQ(*outs.getFormat(0), AudioBusFormat(48000, 1, 256));

    AudioBusFormatList badRateIns{{48000, 1, 256}, {44100, 1, 256}}, anyOuts{{}};
    // Two input buses with different rates fail the match, and the failure leaves the output list
    // unchanged.
    EXPECT_FALSE(AudioBusFormatList::matchBusFormats(badRateIns, anyOuts));
    EXPECT_EQ(*anyOuts.getFormat(0), AudioBusFormat());  // unchanged

    AudioBusFormatList stereoIn{{48000, 2, 128}}, monoOut{{48000, 1, 128}};
    // A paired channel count of 2 against 1 is refused, as are 128 frames against 64 below.
    EXPECT_FALSE(AudioBusFormatList::matchBusFormats(stereoIn, monoOut));
    AudioBusFormatList framesIn{{48000, 2, 128}}, framesOut{{0, 2, 64}};
    EXPECT_FALSE(AudioBusFormatList::matchBusFormats(framesIn, framesOut));

    AudioBusFormatList empty1, empty2;
    // Two empty lists have nothing to disagree on and match.
    EXPECT_TRUE(AudioBusFormatList::matchBusFormats(empty1, empty2));
}
