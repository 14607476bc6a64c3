// The per-bin loops of the transforms on every vector path: the SSE2 and AVX2 forms
// give the plain form's bits on random values and on 0, -0, subnormals, the
// largest floats, infinities and NaN (support/AwkwardFloats.h).

#include "kit/timestretch/FFTLoops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <vector>

#include "kit/timestretch/FFT.h"
#include "support/AwkwardFloats.h"
#include "support/VectorPathCap.h"

using namespace Quarrytone;
using qt::test::VectorPathCap;

namespace {

using qt::test::awkwardFloats;
using qt::test::floatMismatches;
using qt::test::sameFloat;

// Counts that exercise the AVX2 body, the SSE2 rest and the plain tail.
constexpr int32_t kCounts[] = {0, 3, 4, 13, 1024, 1037};

}  // namespace

// Each loop runs once under a scalar cap to give the reference, and that reference is itself
// spot-checked against the formulas. The loops then run again under the SSE2 and AVX2 caps, and
// every output must match the reference with zero float mismatches. Counts of 0 and 3 check that
// empty and short inputs give the same bits on every path.
TEST(FFTLoops, EveryVectorPathGivesThePlainBits) {
    if (machineVectorPath() != VectorPath::avx2) {
        std::printf("note: this machine has no AVX2; the AVX2 cap runs the SSE2 forms\n");
    }
    // As the fast-angle tests in FFTTest show, piValue 0.5 gives angles in turns, 1 gives
    // half-turns and 0 gives radians, so all three unit conversions are covered.
    for (float piValue : {0.5f, 1.0f, 0.0f}) {
        const fftLoops::AngleUnit unit(piValue);
        for (int32_t count : kCounts) {
            SCOPED_TRACE(::testing::Message() << "piValue " << piValue << " count " << count);
            const size_t n = static_cast<size_t>(count);
            // The inputs hold 2n + 8 values, so deinterleave and binsToPolar, which read a[2k] and
            // a[2k+1] for every k below n, stay inside them. The seeds depend on the count, and a
            // and b get different streams.
            const std::vector<float> a = awkwardFloats(2 * n + 8, 1u + static_cast<uint32_t>(count));
            const std::vector<float> b = awkwardFloats(2 * n + 8, 2u + static_cast<uint32_t>(count));
            struct Results {
                std::vector<float> pairs, real, imaginary, magnitude, phase, bins;
            };
            // The cap lives only for one call of run, so all four loops in that call take the same
            // path. The outputs start zeroed, so runs on different paths begin from the same bits.
            auto run = [&](VectorPath path) {
                VectorPathCap cap(path);
                Results r;
                r.pairs.assign(2 * n, 0.0f);
                fftLoops::interleave(a.data(), b.data(), r.pairs.data(), count);
                r.real.assign(n, 0.0f);
                r.imaginary.assign(n, 0.0f);
                // The scale of 2 multiplies both the real and the imaginary half, as the
                // spot-check of real[k] against a[2k] * 2 requires.
                fftLoops::deinterleave(a.data(), r.real.data(), r.imaginary.data(), count, 2.0f);
                r.magnitude.assign(n, 0.0f);
                r.phase.assign(n, 0.0f);
                fftLoops::binsToPolar(a.data(), r.magnitude.data(), r.phase.data(), count, unit);
                r.bins.assign(2 * n, 0.0f);
                fftLoops::polarToBins(a.data(), b.data(), r.bins.data(), count, unit);
                return r;
            };
            const Results plain = run(VectorPath::scalar);
            // The plain form is the definition: spot-check it against the formulas.
            for (size_t k = 0; k < n; ++k) {
                ASSERT_TRUE(sameFloat(plain.pairs[2 * k], a[k]));
                ASSERT_TRUE(sameFloat(plain.real[k], a[2 * k] * 2.0f));
                // binsToPolar is given no scale, yet its plain form is held to the doubled
                // components. Each bin's magnitude and phase therefore come from twice the input
                // pair.
                const float re = a[2 * k] * 2.0f, im = a[2 * k + 1] * 2.0f;
                ASSERT_TRUE(sameFloat(plain.magnitude[k], std::sqrt(re * re + im * im)));
                ASSERT_TRUE(sameFloat(plain.phase[k], fastArctangent(im, re, piValue)));
                // polarToBins takes magnitudes from a and phases from b. It turns each phase into
                // half-turns with unit.toHalfTurns and writes interleaved cosine and sine
                // products.
                const float u = b[k] * unit.toHalfTurns;
                ASSERT_TRUE(sameFloat(plain.bins[2 * k], a[k] * fastCosine(u)));
                ASSERT_TRUE(sameFloat(plain.bins[2 * k + 1], a[k] * fastSine(u)));
            }
            for (VectorPath path : {VectorPath::sse2, VectorPath::avx2}) {
                SCOPED_TRACE(qt::test::vectorPathName(path));
                const Results vector = run(path);
                // Any nonzero count on any of the six outputs fails this path, including on the
                // awkward values such as NaN and infinities.
                EXPECT_EQ(floatMismatches(vector.pairs, plain.pairs), 0);
                EXPECT_EQ(floatMismatches(vector.real, plain.real), 0);
                EXPECT_EQ(floatMismatches(vector.imaginary, plain.imaginary), 0);
                EXPECT_EQ(floatMismatches(vector.magnitude, plain.magnitude), 0);
                EXPECT_EQ(floatMismatches(vector.phase, plain.phase), 0);
                EXPECT_EQ(floatMismatches(vector.bins, plain.bins), 0);
            }
        }
    }
}

// The cap lowers the path only for its own scope; afterwards vectorPath reports the machine's path
// again. The x86-64 check compares enum values as integers, so it relies on their order.
TEST(FFTLoops, CapLowersThePathAndLiftsAgain) {
    const VectorPath machine = machineVectorPath();
    {
        VectorPathCap cap(VectorPath::scalar);
        EXPECT_EQ(vectorPath(), VectorPath::scalar);
    }
    EXPECT_EQ(vectorPath(), machine);
#if defined(__x86_64__)
    EXPECT_GE(static_cast<int>(machine), static_cast<int>(VectorPath::sse2));
#endif
}
