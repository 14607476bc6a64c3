/*
 * Checks Param, which converts to and from its plain value like an ordinary field, and its
 * writeBack, which the tests expect to store a corrected value only when the caller's earlier
 * reading is still current and the correction differs from it. A control-side write made after
 * that reading therefore survives an audio-side write-back.
 */
#include "kit/foundation/Param.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

using Quarrytone::Param;

TEST(Param, ReadsAndWritesLikeThePlainField) {
    Param<float> mix = 0.25f;
    float seen = mix;
    EXPECT_EQ(seen, 0.25f);
    mix = 0.5f;
    EXPECT_EQ(static_cast<float>(mix), 0.5f);
    Param<bool> enabled;
    EXPECT_FALSE(enabled);
    enabled = true;
    EXPECT_TRUE(enabled);
}

TEST(Param, WriteBackOnlyWhenTheClampChangedTheValue) {
    Param<float> f = 5.0f;
    EXPECT_FALSE(f.writeBack(5.0f, 5.0f));  // unchanged: no store
    EXPECT_TRUE(f.writeBack(5.0f, 1.0f));
    EXPECT_EQ(static_cast<float>(f), 1.0f);
}

TEST(Param, NewerControlWriteWinsOverWriteBack) {
    Param<float> f = 5.0f;
    float seen = f;   // the audio side reads 5
    f = 0.3f;         // the control side writes meanwhile
    EXPECT_FALSE(f.writeBack(seen, 1.0f));
    EXPECT_EQ(static_cast<float>(f), 0.3f);
}

// NaN never compares equal to itself under float comparison, yet writeBack must still recognise
// the NaN it read as current and replace it.
TEST(Param, NaNSeenCanBeReplaced) {
    Param<float> f = std::nanf("");
    float seen = f;
    EXPECT_TRUE(f.writeBack(seen, 0.0f));
    EXPECT_EQ(static_cast<float>(f), 0.0f);
}

TEST(ParamConcurrency, ControlWritesWhileAudioClamps) {
    Param<float> f = 0.0f;
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        while (!stop.load()) {
            float seen = f;
            float clamped = std::fmin(std::fmax(seen, 0.0f), 1.0f);
            f.writeBack(seen, clamped);
        }
    });
    // The audio thread clamps values of 0, 1 and 2 into [0, 1] while these writes run. The final
    // 0.75 is already in range, so a stale clamp of an older reading must fail rather than
    // overwrite it.
    for (int i = 0; i < 20000; ++i) f = static_cast<float>(i % 3);
    f = 0.75f;
    stop = true;
    audio.join();
    EXPECT_EQ(static_cast<float>(f), 0.75f);
}
