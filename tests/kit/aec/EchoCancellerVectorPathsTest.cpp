// The echo canceller's vectorised loops (ring split, spectrum product, error and
// filter step) held to their plain forms: a whole run on every vector path gives
// the same output and the same filter, bit for bit, at every filter length, with
// call sizes that make the rings wrap inside a sample pair, and with a stretch of
// awkward samples (support/AwkwardFloats.h) in both signals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "kit/aec/EchoCanceller.h"
#include "kit/aec/EchoCancellerTestAccess.h"
#include "support/AwkwardFloats.h"
#include "support/VectorPathCap.h"

namespace Quarrytone {
namespace {

using Access = EchoCancellerTestAccess;
using qt::test::awkwardFloats;
using qt::test::floatMismatches;
using qt::test::VectorPathCap;

struct Signals {
    std::vector<float> speaker;
    std::vector<float> microphone;
};

// Two tones and a noise-like sum of partials on the loudspeaker, its echo (two
// delayed, scaled copies) plus a quiet near voice on the microphone, and awkward
// samples (0, -0, subnormals, infinities, NaN, huge values) from 0.5 s on.
Signals makeSignals(uint32_t rate, double seconds) {
    const std::size_t count = static_cast<std::size_t>(seconds * rate);
    Signals s;
    s.speaker.resize(count);
    s.microphone.resize(count);
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    for (std::size_t t = 0; t < count; ++t) {
        const double x = static_cast<double>(t) / rate;
        s.speaker[t] = static_cast<float>(0.3 * std::sin(kTwoPi * 313.0 * x) + 0.2 * std::sin(kTwoPi * 1787.0 * x) +
                                          0.1 * std::sin(kTwoPi * 97.0 * x * (1.0 + x)));
    }
    for (std::size_t t = 0; t < count; ++t) {
        const float echo = (t >= 40 ? 0.5f * s.speaker[t - 40] : 0.0f) + (t >= 700 ? -0.2f * s.speaker[t - 700] : 0.0f);
        s.microphone[t] = echo + static_cast<float>(0.05 * std::sin(kTwoPi * 211.0 * static_cast<double>(t) / rate));
    }
    const std::vector<float> odd = awkwardFloats(3000, 19);
    const std::size_t at = rate / 2;
    for (std::size_t i = 0; i < odd.size() && at + 2 * i < count; ++i) {
        s.speaker[at + 2 * i] = odd[i];
        s.microphone[at + 2 * i + 1] = odd[(i + 1000) % odd.size()];
    }
    return s;
}

struct Result {
    std::vector<float> output;
    std::vector<float> filter;
};

Result runCanceller(const Signals& s, uint32_t rate, int32_t mode, uint32_t call) {
    EchoCanceller canceller;
    canceller.sampleRate = rate;
    canceller.filterLengthMode = mode;
    Result r;
    r.output.assign(s.microphone.size(), 0.0f);
    for (std::size_t start = 0; start < s.microphone.size(); start += call) {
        const uint32_t frames = static_cast<uint32_t>(std::min<std::size_t>(call, s.microphone.size() - start));
        canceller.process(s.speaker.data() + start, s.microphone.data() + start, r.output.data() + start, frames);
    }
    r.filter = Access::filter(canceller);
    return r;
}

}  // namespace

TEST(EchoCancellerVectorPaths, EveryPathGivesThePlainOutputAndFilter) {
    struct Case {
        uint32_t rate;
        int32_t mode;
        uint32_t call;
    };
    // 10 ms calls, and odd ones that leave an odd number of samples before the
    // rings' end (a pair that straddles the wrap).
    const Case cases[] = {{48000, 0, 480}, {48000, 1, 333}, {48000, 2, 480}, {48000, 3, 1001},
                          {16000, 0, 160}, {16000, 3, 77},  {8000, 1, 81}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz mode " << c.mode << " calls of " << c.call);
        const Signals s = makeSignals(c.rate, 2.0);
        Result plain;
        {
            VectorPathCap cap(VectorPath::scalar);
            plain = runCanceller(s, c.rate, c.mode, c.call);
        }
        // The run adapted: the filter is not all zero.
        int nonZero = 0;
        for (float v : plain.filter) nonZero += v != 0.0f ? 1 : 0;
        ASSERT_GT(nonZero, 0);
        for (VectorPath path : {VectorPath::sse2, VectorPath::avx2}) {
            SCOPED_TRACE(qt::test::vectorPathName(path));
            VectorPathCap cap(path);
            const Result r = runCanceller(s, c.rate, c.mode, c.call);
            EXPECT_EQ(floatMismatches(r.output, plain.output), 0);
            EXPECT_EQ(floatMismatches(r.filter, plain.filter), 0);
        }
    }
}

}  // namespace Quarrytone
