// The stretcher's vectorised steps held to their plain forms: phase propagation
// on arrays full of awkward values (support/AwkwardFloats.h), and whole renders
// (one pair through pushFrames, four pairs through render; pitch shifts among
// them, whose analysis angles have vector forms too) on every vector path and
// through fresh stretchers, which must all give the same bits.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

#include "TimeStretcherTestAccess.h"
#include "kit/foundation/BufferPool.h"
#include "kit/timestretch/TimeStretcher.h"
#include "support/AwkwardFloats.h"
#include "support/VectorPathCap.h"

using namespace Quarrytone;
using Access = Quarrytone::TimeStretcherTestAccess;
using Array = Quarrytone::TimeStretcherTestAccess::Array;
using qt::test::awkwardFloats;
using qt::test::floatMismatches;
using qt::test::VectorPathCap;

namespace {

// kN floats fill each internal array under test and kHalf of them are compared afterwards; kBlock
// is the frame count of every push and of every render entry.
constexpr int32_t kN = 2048;
constexpr int32_t kHalf = kN / 2;
constexpr int32_t kBlock = 512;

// Overwrites channel c of the chosen internal array with kN awkward floats; each array and channel
// gets its own seed, so inputs differ from one another yet repeat exactly for every path. The
// array must hold at least kN floats.
void fill(TimeStretcher& s, Array which, int c, uint32_t seed) {
    const std::vector<float> values = awkwardFloats(kN, seed);
    std::memcpy(Access::array(s, which, c), values.data(), kN * sizeof(float));
}

// Copies the first count floats out, so the results outlive the stretcher that held them.
std::vector<float> copyOf(TimeStretcher& s, Array which, int c, int32_t count) {
    const float* a = Access::array(s, which, c);
    return {a, a + count};
}

// Plucked tones over a steady low one, the channels different, with a stretch of
// subnormal, signed-zero and tiny samples in the middle.
std::vector<float> programme(int32_t frames) {
    // Interleaved stereo, two floats per frame, with t in seconds at 44100 frames a second.
    std::vector<float> out(static_cast<size_t>(frames) * 2);
    for (int32_t i = 0; i < frames; ++i) {
        const double t = i / 44100.0;
        // fmod restarts the decay every 0.25 s, so the 330 Hz pluck is struck again four times a
        // second; at t = 0.25 the envelope is back to exp(0) = 1.
        const double pluck = std::exp(-18.0 * std::fmod(t, 0.25)) * std::sin(2.0 * std::numbers::pi * 330.0 * t);
        const double tone = 0.2 * std::sin(2.0 * std::numbers::pi * 220.0 * t);
        out[2 * static_cast<size_t>(i)] = static_cast<float>(0.4 * pluck + tone);
        out[2 * static_cast<size_t>(i) + 1] = static_cast<float>(0.3 * pluck - 0.5 * tone);
    }
    // 4096 floats written from interleaved index 20000 cover both channels of frames 10000 to
    // 12047, so frames must be at least 12048.
    const std::vector<float> odd = awkwardFloats(4096, 77);
    for (size_t i = 0; i < odd.size(); ++i) {
        // Finite and tiny only: the framer turns non-finite input into 0 anyway.
        const float v = std::isfinite(odd[i]) && std::fabs(odd[i]) < 1e-30f ? odd[i] : 0.0f;
        // Anything non-finite or of magnitude 1e-30 or more becomes 0, leaving only subnormals,
        // signed zeros and tiny normals in this stretch.
        out[20000 + i] = v;
    }
    return out;
}

}  // namespace

// Every combination of lock start bin, shifting mode and factor is run once per vector path from
// identical inputs, and each path's arrays must match the first path's bit for bit.
TEST(TimeStretcherVectorPaths, PhasePropagationGivesThePlainBitsOnAwkwardValues) {
    // 0 and kHalf are the two ends of the lock range, with 36 an odd start between them.
    for (int32_t lock : {64, kHalf / 2, 0, 36, kHalf}) {
        for (bool shifting : {false, true}) {
            for (float factor : {1.0f, 1.25f, 0.793f}) {
                SCOPED_TRACE(::testing::Message() << "lock " << lock << " shifting " << shifting << " factor "
                                                  << factor);
                std::vector<std::vector<float>> results[3];
                int index = 0;
                for (VectorPath path : qt::test::allVectorPaths()) {
                    // A fresh stretcher for each path, so no state from one path's run can reach
                    // the next.
                    TimeStretcher s(44100, 0.75f);
                    Access::setLockStartBin(s, lock);
                    for (int c = 0; c < 2; ++c) {
                        // With shifting the source phase and magnitude arrays are filled and later
                        // compared instead of the plain ones.
                        fill(s, shifting ? Array::sourcePhase : Array::phase, c, 10u + c);
                        fill(s, shifting ? Array::sourceMagnitude : Array::magnitude, c, 20u + c);
                        fill(s, Array::previousPhase, c, 30u + c);
                        fill(s, Array::synthesisPhase, c, 40u + c);
                    }
                    {
                        // The cap covers only the propagation, so filling and copying happen the
                        // same way on every path.
                        VectorPathCap cap(path);
                        Access::propagatePhases(s, factor, shifting);
                    }
                    for (int c = 0; c < 2; ++c) {
                        // Three arrays per channel gives six results per path, compared by index
                        // below.
                        results[index].push_back(copyOf(s, shifting ? Array::sourcePhase : Array::phase, c, kHalf));
                        results[index].push_back(copyOf(s, Array::previousPhase, c, kHalf));
                        results[index].push_back(copyOf(s, Array::synthesisPhase, c, kHalf));
                    }
                    ++index;
                }
                // Index 0, the first path allVectorPaths yields, is the reference for the others.
                for (int path = 1; path < 3; ++path) {
                    for (size_t a = 0; a < results[0].size(); ++a) {
                        EXPECT_EQ(floatMismatches(results[path][a], results[0][a]), 0)
                            << "path " << path << " array " << a;
                    }
                }
            }
        }
    }
}

// Six settings are rendered on the scalar path as reference, then again on the other paths through
// new stretchers; every output float must match.
TEST(TimeStretcherVectorPaths, RendersAreIdenticalOnEveryPathAndThroughFreshStretchers) {
    constexpr int32_t kFrames = 120000;
    const std::vector<float> input = programme(kFrames);
    struct Setting {
        float minimumRate;
        float rate;
        int32_t cents;
        uint8_t soundMode;
    };
    // Rates below and above 1, pitch shifts up and down at rate 1, a lower minimum rate of 0.5
    // with rate 0.6, and rate 1.7 with a -50 cent shift, across both sound modes.
    const Setting settings[] = {{0.75f, 0.8f, 0, 1}, {0.75f, 1.25f, 0, 1}, {0.75f, 1.0f, 300, 1},
                                {0.75f, 1.0f, -300, 0}, {0.5f, 0.6f, 0, 1}, {0.75f, 1.7f, -50, 0}};
    // Pushes 512 frames at a time and pulls whatever is ready after each push; 234 whole blocks
    // cover 119808 frames and the last 192 are never pushed.
    auto onePair = [&](const Setting& setting) {
        TimeStretcher s(44100, setting.minimumRate);
        s.soundMode = setting.soundMode;
        s.stretchRate = setting.rate;
        s.pitchCents = setting.cents;
        std::vector<float> output;
        for (int32_t start = 0; start + kBlock <= kFrames; start += kBlock) {
            s.pushFrames(input.data() + static_cast<size_t>(start) * 2, kBlock);
            const int32_t available = s.framesAvailable();
            if (available > 0) {
                const size_t at = output.size();
                output.resize(at + static_cast<size_t>(available) * 2);
                // Asking for exactly framesAvailable frames must succeed.
                EXPECT_TRUE(s.pullFrames(output.data() + at, available));
            }
        }
        return output;
    };
    // Four pairs, each a different stretch of the input, through render; the
    // detector then sums the pairs' magnitudes with addBuffer.
    auto fourPairs = [&](const Setting& setting) {
        // Each block gives pair p the input from frame start + p * 5000, so the four pairs carry
        // different audio.
        TimeStretcher s(44100, setting.minimumRate);
        s.setChannelPairs(4, false);
        s.soundMode = setting.soundMode;
        s.stretchRate = setting.rate;
        s.pitchCents = setting.cents;
        std::vector<float> output;
        // Starts stop at kFrames / 2, so the last block of pair 3 ends at frame 59392 + 15000 +
        // 512 = 74904, inside the input.
        for (int32_t start = 0; start + kBlock <= kFrames / 2; start += kBlock) {
            BufferSlice entry{{nullptr, nullptr, nullptr, nullptr}, 0, kBlock, start, 0.0f};
            for (int32_t p = 0; p < 4; ++p) {
                // kBlock * 8 bytes holds 512 stereo frames of 4-byte floats.
                entry.buffers[p] = BufferPool::acquire(kBlock * 8);
                EXPECT_NE(entry.buffers[p], nullptr);
                // Returning before the memcpy means nothing is copied through a null buffer; the
                // short output then fails the size assertion or the comparison.
                if (entry.buffers[p] == nullptr) return output;
                std::memcpy(entry.buffers[p], input.data() + static_cast<size_t>(start + p * 5000) * 2, kBlock * 8);
            }
            s.render(entry);
            // Output is gathered entry by entry and pair by pair within each entry, so the
            // reference and each path must produce entries in the same layout.
            for (int32_t e = 0; e < s.outputList.entryCount(); ++e) {
                const BufferSlice& out = s.outputList.entry(e);
                for (int32_t p = 0; p < 4; ++p) {
                    const float* frames = out.buffers[p] + out.startFrame * 2;
                    output.insert(output.end(), frames, frames + (out.endFrame - out.startFrame) * 2);
                }
            }
            // Dropping the list's whole length empties it, so the next block collects only new
            // entries.
            s.outputList.dropFront(s.outputList.lengthFrames());
        }
        return output;
    };
    for (const Setting& setting : settings) {
        SCOPED_TRACE(::testing::Message() << "rate " << setting.rate << " cents " << setting.cents << " mode "
                                          << static_cast<int>(setting.soundMode));
        std::vector<float> reference, referenceFour;
        {
            // The scalar reference is made once per setting for both render styles.
            VectorPathCap cap(VectorPath::scalar);
            reference = onePair(setting);
            referenceFour = fourPairs(setting);
        }
        // More than kFrames floats means more than 60000 stereo frames out, so a render that
        // stalls or stays empty fails here, before any comparison.
        ASSERT_GT(reference.size(), static_cast<size_t>(kFrames));
        ASSERT_GT(referenceFour.size(), static_cast<size_t>(kFrames));
        for (VectorPath path : {VectorPath::sse2, VectorPath::avx2, VectorPath::avx2}) {
            SCOPED_TRACE(qt::test::vectorPathName(path));
            // The cap is held for the whole loop body, so both renders run on this path.
            VectorPathCap cap(path);
            EXPECT_EQ(floatMismatches(onePair(setting), reference), 0);
            EXPECT_EQ(floatMismatches(fourPairs(setting), referenceFour), 0);
        }
    }
}
