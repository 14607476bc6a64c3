/*
 * Tests AudioData, a planar sample store, together with the `interleaveChannels` and
 * `deinterleaveChannels` helpers. The checks cover zero-filled allocation for float and integer
 * types, channel pointers that are consecutive planes of one flat block, death on zero sizes or
 * failed allocation, and round trips that keep every sample in place. They also check that zero
 * frames or null arrays change nothing and that the accessors and conversions allocate nothing.
 */
#include "AudioData/AudioData.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "support/AllocationCounter.h"

namespace {

TEST(AudioData, NewStoreIsZeroFilledAndChannelsAreContiguousPlanes) {
    AudioData<float> store(2, 48000);
    EXPECT_EQ(store.getMaxNumberOfChannels(), 2u);
    EXPECT_EQ(store.getMaxNumberOfFrames(), 48000u);
    const float* data = store.getData();
    ASSERT_NE(data, nullptr);
    size_t nonZero = 0;
    // 2 channels × 48000 frames = 96000 samples, checked as one flat block.
    for (size_t i = 0; i < 96000; i++) nonZero += data[i] != 0.0f;
    EXPECT_EQ(nonZero, 0u);
    EXPECT_EQ(store.getChannelPointers()[0], store.getData());
    // Channel 1 starts exactly maxNumberOfFrames samples after channel 0, so the planes carry no
    // padding between them.
    EXPECT_EQ(store.getChannelPointers()[1], store.getData() + 48000);
}

TEST(AudioData, IntegerInstantiationsAreZeroFilledPlanes) {
    AudioData<int16_t> shorts(3, 10);
    AudioData<int32_t> ints(1, 48000);
    for (uint32_t c = 0; c < 3; c++) {
        // In a 10-frame store, plane c starts at offset c × 10; for example, channel 2 starts at
        // offset 20.
        EXPECT_EQ(shorts.getChannelPointers()[c], shorts.getData() + c * 10);
        for (uint32_t i = 0; i < 10; i++) EXPECT_EQ(shorts.getChannelPointers()[c][i], 0);
    }
    EXPECT_EQ(ints.getMaxNumberOfChannels(), 1u);
    EXPECT_EQ(ints.getChannelPointers()[0], ints.getData());
    for (uint32_t i = 0; i < 48000; i++) ASSERT_EQ(ints.getData()[i], 0);
}

TEST(AudioData, WritesThroughChannelPointersLandInTheFlatBlock) {
    AudioData<float> store(2, 4);
    store.getChannelPointers()[1][2] = 0.5f;
    // Channel 1, frame 2 of a 4-frame store is flat index 1 × 4 + 2 = 6.
    EXPECT_EQ(store.getData()[4 + 2], 0.5f);
}

TEST(AudioDataDeathTest, ZeroSizesAreCaughtWithTheirMessages) {
    // The death tests match the text of the failed check, so the abort message must name the
    // violated condition.
    EXPECT_DEATH({ AudioData<float> store(0, 48000); }, "maxNumberOfChannels > 0");
    EXPECT_DEATH({ AudioData<float> store(2, 0); }, "maxNumberOfFrames > 0");
}

TEST(AudioDataDeathTest, FailedAllocationAborts) {
#if defined(QT_SANITIZED_BUILD)
    GTEST_SKIP() << "the sanitizer runtime owns the allocator";
#else
    // 2^32 - 1 channels of 2^32 - 1 frames cannot be allocated anywhere.
    EXPECT_DEATH({ AudioData<float> store(0xFFFFFFFFu, 0xFFFFFFFFu); }, "out of memory");
    // 65536 int16 channels of 2^32 - 1 frames is about 2^49 bytes, so the integer instantiation
    // must fail the same way.
    EXPECT_DEATH({ AudioData<int16_t> store(65536, 0xFFFFFFFFu); }, "out of memory");
#endif
}

TEST(AudioDataInterleave, FloatRoundTripKeepsEveryChannelAndFrameOrder) {
    constexpr uint32_t channels = 3, frames = 5;
    AudioData<float> planes(channels, frames);
    // The value c × 100 + i encodes channel and frame (channel 2, frame 3 holds 203), so any
    // misplaced sample shows up.
    for (uint32_t c = 0; c < channels; c++)
        for (uint32_t i = 0; i < frames; i++) planes.getChannelPointers()[c][i] = float(c * 100 + i);

    std::vector<float> interleaved(channels * frames, -1.0f);
    // The return value is the number of frames moved.
    EXPECT_EQ(interleaveChannels(planes.getChannelPointers(), interleaved.data(), channels, frames),
              frames);
    // The interleaved layout puts frame i's channels side by side, at index i × channels + c.
    for (uint32_t i = 0; i < frames; i++)
        for (uint32_t c = 0; c < channels; c++)
            EXPECT_EQ(interleaved[i * channels + c], float(c * 100 + i));

    AudioData<float> back(channels, frames);
    EXPECT_EQ(deinterleaveChannels(interleaved.data(), back.getChannelPointers(), channels, frames),
              frames);
    for (uint32_t c = 0; c < channels; c++)
        for (uint32_t i = 0; i < frames; i++)
            EXPECT_EQ(back.getChannelPointers()[c][i], planes.getChannelPointers()[c][i]);
}

TEST(AudioDataInterleave, Int16RoundTripKeepsExtremes) {
    constexpr uint32_t channels = 2, frames = 4;
    // The int16 extremes show that the copy neither clips nor wraps values.
    const int16_t left[frames] = {-32768, -1, 0, 32767};
    const int16_t right[frames] = {1, 2, 3, 4};
    const int16_t* planes[channels] = {left, right};
    int16_t interleaved[channels * frames] = {};
    EXPECT_EQ(interleaveChannels(planes, interleaved, channels, frames), frames);
    // Frame-major order: left0, right0, left1, right1, and so on.
    const int16_t expected[] = {-32768, 1, -1, 2, 0, 3, 32767, 4};
    for (uint32_t i = 0; i < channels * frames; i++) EXPECT_EQ(interleaved[i], expected[i]);

    int16_t outLeft[frames] = {}, outRight[frames] = {};
    int16_t* outPlanes[channels] = {outLeft, outRight};
    EXPECT_EQ(deinterleaveChannels(interleaved, outPlanes, channels, frames), frames);
    for (uint32_t i = 0; i < frames; i++) {
        EXPECT_EQ(outLeft[i], left[i]);
        EXPECT_EQ(outRight[i], right[i]);
    }
}

TEST(AudioDataInterleave, ZeroFramesAndMissingArraysTouchNothing) {
    float a[2] = {7.0f, 7.0f}, b[2] = {8.0f, 8.0f};
    float* planes[2] = {a, b};
    float flat[4] = {9.0f, 9.0f, 9.0f, 9.0f};
    // Zero frames returns 0 and writes nothing, in both directions.
    EXPECT_EQ(interleaveChannels(planes, flat, 2, 0), 0u);
    EXPECT_EQ(deinterleaveChannels(flat, planes, 2, 0), 0u);
    // A null destination or null source array also returns 0.
    EXPECT_EQ(interleaveChannels(planes, nullptr, 2, 2), 0u);
    EXPECT_EQ(interleaveChannels(static_cast<const float* const*>(nullptr), flat, 2, 2), 0u);
    EXPECT_EQ(deinterleaveChannels(static_cast<const float*>(nullptr), planes, 2, 2), 0u);
    // One null channel pointer makes the whole call return 0. The later checks show that neither
    // `flat` nor `a` was written.
    float* withHole[2] = {a, nullptr};
    EXPECT_EQ(deinterleaveChannels(flat, withHole, 2, 2), 0u);
    for (float v : flat) EXPECT_EQ(v, 9.0f);
    EXPECT_EQ(a[0], 7.0f);
    EXPECT_EQ(b[1], 8.0f);

    int16_t s[2] = {5, 5};
    int16_t* sPlanes[1] = {s};
    int16_t sFlat[2] = {6, 6};
    // The int16 instantiation follows the same zero-frame rule.
    EXPECT_EQ(interleaveChannels(sPlanes, sFlat, 1, 0), 0u);
    EXPECT_EQ(deinterleaveChannels(sFlat, sPlanes, 1, 0), 0u);
    EXPECT_EQ(sFlat[0], 6);
    EXPECT_EQ(s[0], 5);
}

TEST(AudioDataInterleave, AccessorsAndInterleavingAllocateNothing) {
    AudioData<float> planes(2, 48000);
    AudioData<float> flat(2, 48000);
    // Allocations are counted only while `scope` lives. Both stores are created before it, so only
    // the conversions and accessors are measured.
    qt::test::AllocationScope scope;
    interleaveChannels(planes.getChannelPointers(), flat.getData(), 2, 48000);
    deinterleaveChannels(flat.getData(), planes.getChannelPointers(), 2, 48000);
    (void)planes.getData();
    (void)planes.getMaxNumberOfFrames();
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
