/*
 * Cuts interleaved stereo float input, held as pool-buffer slices in a BufferSliceList, into
 * windowed frames of N = 2^log2Size frames, transforms each channel of a channel pair, and after
 * the caller's processing turns spectra back into time and overlap-adds them into per-pair slot
 * buffers. Per hop the order is: addInterleaved or addSlice to queue input, toFrequency for pair 0
 * and then the other pairs, toTime for pair 0 and then the other pairs, and advance to drop the
 * hop from the input. Pair 0's calls make the shared choices: the input range, the slot the new
 * frame goes to and the delivery gains. The other pairs reuse them. setPlaybackRatio precomputes
 * interpolation taps and weights that let toTime replay each frame at another speed (playFrame).
 * When such frames are being delivered, the output is divided by the summed window weights
 * (deliveryGains).
 */
#include "kit/timestretch/spectralFramer.h"

#include <algorithm>
#include <bit>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "kit/foundation/BufferPool.h"
#include "kit/foundation/KitGlobals.h"
#include "kit/foundation/Platform.h"
#include "kit/foundation/SampleUtilities.h"
#include "kit/foundation/AlignedMemory.h"

#include "kit/foundation/SimdHelpers.h"
#include "kit/foundation/VectorPath.h"

namespace Quarrytone {

namespace {

constexpr int32_t kBytesPerFrame = 8;  // interleaved stereo float
constexpr int32_t kInitialEntries = 256;
constexpr size_t kSlotAlignment = 128;
constexpr size_t kWindowAlignment = 16;
// The most frames one pool buffer takes.
constexpr int32_t kMaxFramesPerBuffer = static_cast<int32_t>(BufferPool::kMaxRequestBytes / kBytesPerFrame);

// An out-of-range size falls back to kDefaultLogSize instead of clamping, so log size 0 or 40 both
// give the default. The constructor runs it for both the fft member and the frame size, so the two
// always agree.
int32_t effectiveLogSize(uint32_t logSize) {
    if (logSize < static_cast<uint32_t>(spectralFramer::kMinLogSize) ||
        logSize > static_cast<uint32_t>(spectralFramer::kMaxLogSize)) {
        return spectralFramer::kDefaultLogSize;
    }
    return static_cast<int32_t>(logSize);
}

inline float finiteOrZero(float value) {
    return std::isfinite(value) ? value : 0.0f;
}

// The loops below have a plain form, an SSE2 form and an AVX2 form doing the same
// float operations (products of the same two values, sums in the same order), so
// all give identical results; vectorPath() picks the widest the machine has, and
// each narrower form goes on where the wider one stopped. Frame and spectrum sizes
// are multiples of 16.

#if QT_SIMD_SSE2
using simd::finiteOrZero4;
#endif

#if QT_SIMD_AVX2
using simd::finiteOrZero8;

// Each AVX2 helper returns the index it stopped at, the largest multiple of 8 not above count. The
// SSE2 and scalar loops of the caller start from there.
QT_TARGET_AVX2 int32_t copyFiniteAvx2(const float* __restrict source, float* __restrict destination, int32_t count) {
    int32_t i = 0;
    for (; i + 8 <= count; i += 8) _mm256_storeu_ps(destination + i, finiteOrZero8(_mm256_loadu_ps(source + i)));
    return i;
}

QT_TARGET_AVX2 int32_t clearNonFiniteAvx2(float* values, int32_t count) {
    int32_t i = 0;
    for (; i + 8 <= count; i += 8) _mm256_storeu_ps(values + i, finiteOrZero8(_mm256_loadu_ps(values + i)));
    return i;
}

QT_TARGET_AVX2 int32_t addIntoAvx2(const float* __restrict tail, float* __restrict output, int32_t count) {
    int32_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(output + i, _mm256_add_ps(_mm256_loadu_ps(output + i), _mm256_loadu_ps(tail + i)));
    return i;
}

// windowStereoFrame for eight values of q: the eight frames' (L 2q, R 2q, L 2q+1,
// R 2q+1) rows transposed within each half, then put back into q order.
QT_TARGET_AVX2 int32_t windowStereoFrameAvx2(const float* __restrict frames, const float* __restrict windowFirst,
                                             const float* __restrict windowSecond, float* __restrict firstL,
                                             float* __restrict secondL, float* __restrict firstR,
                                             float* __restrict secondR, int32_t frameSize) {
    // With N a power of two, (q + N/4) & (N/2 - 1) is (q + N/4) mod N/2, a circular shift of the
    // frame by N/2 frames that puts the window's peak at complex index 0. For N = 16: q = 0 goes
    // to j = 4, and q = 5 goes to j = 1.
    const int32_t halfMask = frameSize / 2 - 1;
    const int32_t quarter = frameSize / 4;
    int32_t q = 0;
    for (; q + 8 <= frameSize / 2; q += 8) {
        const int32_t j = (q + quarter) & halfMask;
        __m256 evenL = _mm256_loadu_ps(frames + 4 * q);
        __m256 evenR = _mm256_loadu_ps(frames + 4 * q + 8);
        __m256 oddL = _mm256_loadu_ps(frames + 4 * q + 16);
        __m256 oddR = _mm256_loadu_ps(frames + 4 * q + 24);
        simd::transposeHalves(evenL, evenR, oddL, oddR);
        const __m256 wFirst = _mm256_loadu_ps(windowFirst + j);
        const __m256 wSecond = _mm256_loadu_ps(windowSecond + j);
        _mm256_storeu_ps(firstL + j, _mm256_mul_ps(simd::fromHalvesOrder(evenL), wFirst));
        _mm256_storeu_ps(firstR + j, _mm256_mul_ps(simd::fromHalvesOrder(evenR), wFirst));
        _mm256_storeu_ps(secondL + j, _mm256_mul_ps(simd::fromHalvesOrder(oddL), wSecond));
        _mm256_storeu_ps(secondR + j, _mm256_mul_ps(simd::fromHalvesOrder(oddR), wSecond));
    }
    return q;
}

// The scale is folded into the window before the product, in the same order as the scalar (window
// x scale) x value, so every path gives the same bits.
QT_TARGET_AVX2 int32_t windowStereoSlotAvx2(const float* __restrict firstL, const float* __restrict secondL,
                                            const float* __restrict firstR, const float* __restrict secondR,
                                            const float* __restrict windowFirst,
                                            const float* __restrict windowSecond, float scale,
                                            float* __restrict slot, int32_t frameSize) {
    const int32_t halfMask = frameSize / 2 - 1;
    const int32_t quarter = frameSize / 4;
    const __m256 factor = _mm256_set1_ps(scale);
    int32_t q = 0;
    for (; q + 8 <= frameSize / 2; q += 8) {
        const int32_t j = (q + quarter) & halfMask;
        const __m256 wFirst = _mm256_mul_ps(_mm256_loadu_ps(windowFirst + j), factor);
        const __m256 wSecond = _mm256_mul_ps(_mm256_loadu_ps(windowSecond + j), factor);
        __m256 row0 = simd::toHalvesOrder(_mm256_mul_ps(wFirst, _mm256_loadu_ps(firstL + j)));
        __m256 row1 = simd::toHalvesOrder(_mm256_mul_ps(wFirst, _mm256_loadu_ps(firstR + j)));
        __m256 row2 = simd::toHalvesOrder(_mm256_mul_ps(wSecond, _mm256_loadu_ps(secondL + j)));
        __m256 row3 = simd::toHalvesOrder(_mm256_mul_ps(wSecond, _mm256_loadu_ps(secondR + j)));
        simd::transposeHalves(row0, row1, row2, row3);
        _mm256_storeu_ps(slot + 4 * q, row0);
        _mm256_storeu_ps(slot + 4 * q + 8, row1);
        _mm256_storeu_ps(slot + 4 * q + 16, row2);
        _mm256_storeu_ps(slot + 4 * q + 24, row3);
    }
    return q;
}

// unpackStereoFrame for eight values of q.
QT_TARGET_AVX2 int32_t unpackStereoFrameAvx2(const float* __restrict firstL, const float* __restrict secondL,
                                             const float* __restrict firstR, const float* __restrict secondR,
                                             float* __restrict frame, int32_t frameSize) {
    // Non-finite values are zeroed before the transpose, as in unpackStereoFrame's other paths.
    const int32_t halfMask = frameSize / 2 - 1;
    const int32_t quarter = frameSize / 4;
    int32_t q = 0;
    for (; q + 8 <= frameSize / 2; q += 8) {
        const int32_t j = (q + quarter) & halfMask;
        __m256 row0 = simd::toHalvesOrder(finiteOrZero8(_mm256_loadu_ps(firstL + j)));
        __m256 row1 = simd::toHalvesOrder(finiteOrZero8(_mm256_loadu_ps(firstR + j)));
        __m256 row2 = simd::toHalvesOrder(finiteOrZero8(_mm256_loadu_ps(secondL + j)));
        __m256 row3 = simd::toHalvesOrder(finiteOrZero8(_mm256_loadu_ps(secondR + j)));
        simd::transposeHalves(row0, row1, row2, row3);
        _mm256_storeu_ps(frame + 4 * q, row0);
        _mm256_storeu_ps(frame + 4 * q + 8, row1);
        _mm256_storeu_ps(frame + 4 * q + 16, row2);
        _mm256_storeu_ps(frame + 4 * q + 24, row3);
    }
    return q;
}

// Two output frames' sums of products of playFrame, one per 128-bit half:
// the halves of the first eight products added, then the last four.
QT_TARGET_AVX2 inline __m256 playedPairAvx2(const float* at0, const float* tap0, const float* at1,
                                            const float* tap1) {
    // Each of at0 and at1 holds six stereo frames (12 floats), and each tap row holds six taps
    // duplicated for L and R. Per half, products i and i + 4 are added first and products 8..11
    // after, which is the scalar order.
    const __m256 first = _mm256_mul_ps(_mm256_loadu_ps(at0), _mm256_loadu_ps(tap0));
    const __m256 second = _mm256_mul_ps(_mm256_loadu_ps(at1), _mm256_loadu_ps(tap1));
    const __m256 tail = _mm256_mul_ps(_mm256_loadu2_m128(at1 + 8, at0 + 8), _mm256_loadu2_m128(tap1 + 8, tap0 + 8));
    const __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_permute2f128_ps(first, second, 0x20),
                                                   _mm256_permute2f128_ps(first, second, 0x31)),
                                     tail);
    // Adding lanes 2 and 3 onto lanes 0 and 1 leaves L in lane 0 and R in lane 1 of each half,
    // like slot = sum[0] + sum[2] and sum[1] + sum[3].
    return _mm256_add_ps(sum, _mm256_permute_ps(sum, _MM_SHUFFLE(3, 2, 3, 2)));
}

// playFrame's interpolation for output frames from..to-1, four at a time;
// returns where it stopped.
QT_TARGET_AVX2 int32_t playFramesAvx2(const float* __restrict frame, const int32_t* __restrict bases,
                                      const float* __restrict taps, float* __restrict slot, int32_t from,
                                      int32_t to) {
    // bases[t] is a float offset into the padded frame, and frame t's taps start at 12t.
    int32_t t = from;
    for (; t + 4 <= to; t += 4) {
        const float* tap = taps + 12 * static_cast<int64_t>(t);
        const __m256 early = playedPairAvx2(frame + bases[t], tap, frame + bases[t + 1], tap + 12);
        const __m256 late = playedPairAvx2(frame + bases[t + 2], tap + 24, frame + bases[t + 3], tap + 36);
        // Lanes 0 1 of each half: frames t, t + 1 (early) and t + 2, t + 3 (late).
        const __m256 mixed = _mm256_shuffle_ps(early, late, _MM_SHUFFLE(1, 0, 1, 0));
        // As 64-bit pairs, mixed is (t, t+2, t+1, t+3). The permute restores the order t, t+1,
        // t+2, t+3 for one 32-byte store of four stereo frames.
        _mm256_storeu_ps(slot + 2 * t,
                         _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(mixed), _MM_SHUFFLE(3, 1, 2, 0))));
    }
    return t;
}
#endif

// destination[i] = source[i], with 0 for non-finite values.
void copyFinite(const float* __restrict source, float* __restrict destination, int32_t count) {
    // The AVX2 path runs first, SSE2 continues from where it stopped, and the scalar loop takes
    // the remainder. Any count works, including 0.
    int32_t i = 0;
    const VectorPath path = vectorPath();
#if QT_SIMD_AVX2
    if (path == VectorPath::avx2) i = copyFiniteAvx2(source, destination, count);
#endif
#if QT_SIMD_SSE2
    if (path >= VectorPath::sse2) {
        for (; i + 4 <= count; i += 4) _mm_storeu_ps(destination + i, finiteOrZero4(_mm_loadu_ps(source + i)));
    }
#endif
    for (; i < count; ++i) destination[i] = finiteOrZero(source[i]);
}

// values[i] = 0 where it is not finite.
void clearNonFinite(float* values, int32_t count) {
    int32_t i = 0;
    const VectorPath path = vectorPath();
#if QT_SIMD_AVX2
    if (path == VectorPath::avx2) i = clearNonFiniteAvx2(values, count);
#endif
#if QT_SIMD_SSE2
    if (path >= VectorPath::sse2) {
        for (; i + 4 <= count; i += 4) _mm_storeu_ps(values + i, finiteOrZero4(_mm_loadu_ps(values + i)));
    }
#endif
    for (; i < count; ++i) values[i] = finiteOrZero(values[i]);
}

// output[i] += tail[i].
void addInto(const float* __restrict tail, float* __restrict output, int32_t count) {
    int32_t i = 0;
    const VectorPath path = vectorPath();
#if QT_SIMD_AVX2
    if (path == VectorPath::avx2) i = addIntoAvx2(tail, output, count);
#endif
#if QT_SIMD_SSE2
    if (path >= VectorPath::sse2) {
        for (; i + 4 <= count; i += 4)
            _mm_storeu_ps(output + i, _mm_add_ps(_mm_loadu_ps(output + i), _mm_loadu_ps(tail + i)));
    }
#endif
    for (; i < count; ++i) output[i] += tail[i];
}

// Both channels of one interleaved stereo frame of N frames, windowed into the
// split transform arrays: frames 2q and 2q + 1 go to complex index
// j = (q + N/4) mod N/2 of the first and second arrays. The window tables are in
// transform order (windowFirst[j] belongs to frame 2q, windowSecond[j] to 2q + 1).
void windowStereoFrame(const float* __restrict frames, const float* __restrict windowFirst,
                       const float* __restrict windowSecond, float* __restrict firstL, float* __restrict secondL,
                       float* __restrict firstR, float* __restrict secondR, int32_t frameSize) {
    const int32_t halfMask = frameSize / 2 - 1;
    const int32_t quarter = frameSize / 4;
    int32_t q = 0;
    const VectorPath path = vectorPath();
#if QT_SIMD_AVX2
    if (path == VectorPath::avx2)
        q = windowStereoFrameAvx2(frames, windowFirst, windowSecond, firstL, secondL, firstR, secondR, frameSize);
#endif
#if QT_SIMD_SSE2
    // Four values of q at a time: the four frames' (L 2q, R 2q, L 2q+1, R 2q+1)
    // rows transposed into one vector per array.
    if (path >= VectorPath::sse2) {
        // q and N/4 are both multiples of four (N is a multiple of 16), so the four indices from j
        // do not wrap past N/2.
        for (; q + 4 <= frameSize / 2; q += 4) {
            const int32_t j = (q + quarter) & halfMask;
            __m128 evenL = _mm_loadu_ps(frames + 4 * q);
            __m128 evenR = _mm_loadu_ps(frames + 4 * q + 4);
            __m128 oddL = _mm_loadu_ps(frames + 4 * q + 8);
            __m128 oddR = _mm_loadu_ps(frames + 4 * q + 12);
            // Before the transpose, the rows are frames 2q..2q+3 as (L even, R even, L odd, R
            // odd). After it, each vector holds one of those four values for q..q+3.
            _MM_TRANSPOSE4_PS(evenL, evenR, oddL, oddR);
            const __m128 wFirst = _mm_loadu_ps(windowFirst + j);
            const __m128 wSecond = _mm_loadu_ps(windowSecond + j);
            _mm_storeu_ps(firstL + j, _mm_mul_ps(evenL, wFirst));
            _mm_storeu_ps(firstR + j, _mm_mul_ps(evenR, wFirst));
            _mm_storeu_ps(secondL + j, _mm_mul_ps(oddL, wSecond));
            _mm_storeu_ps(secondR + j, _mm_mul_ps(oddR, wSecond));
        }
    }
#endif
    // frames[4q..4q+3] are L and R of frame 2q, then L and R of frame 2q + 1.
    for (; q < frameSize / 2; ++q) {
        const int32_t j = (q + quarter) & halfMask;
        firstL[j] = frames[4 * q] * windowFirst[j];
        firstR[j] = frames[4 * q + 1] * windowFirst[j];
        secondL[j] = frames[4 * q + 2] * windowSecond[j];
        secondR[j] = frames[4 * q + 3] * windowSecond[j];
    }
}

// Frame 2q of the interleaved stereo frame gets op(first[j]) of L and R, frame
// 2q + 1 op(second[j]), j = (q + N/4) mod N/2, from q = `from` on; the four
// values of each q in the vector path by vectorOp(values, j, second), where
// `second` says whether they come from the second arrays.
template <typename VectorOp, typename ScalarOp>
void interleaveSplit(const float* __restrict firstL, const float* __restrict secondL,
                     const float* __restrict firstR, const float* __restrict secondR, float* __restrict frame,
                     int32_t frameSize, int32_t from, [[maybe_unused]] VectorOp vectorOp, ScalarOp scalarOp) {
    const int32_t halfMask = frameSize / 2 - 1;
    const int32_t quarter = frameSize / 4;
    int32_t q = from;
#if QT_SIMD_SSE2
    if (vectorPath() >= VectorPath::sse2) {
        for (; q + 4 <= frameSize / 2; q += 4) {
            const int32_t j = (q + quarter) & halfMask;
            __m128 row0 = vectorOp(_mm_loadu_ps(firstL + j), j, false);
            __m128 row1 = vectorOp(_mm_loadu_ps(firstR + j), j, false);
            __m128 row2 = vectorOp(_mm_loadu_ps(secondL + j), j, true);
            __m128 row3 = vectorOp(_mm_loadu_ps(secondR + j), j, true);
            _MM_TRANSPOSE4_PS(row0, row1, row2, row3);
            _mm_storeu_ps(frame + 4 * q, row0);
            _mm_storeu_ps(frame + 4 * q + 4, row1);
            _mm_storeu_ps(frame + 4 * q + 8, row2);
            _mm_storeu_ps(frame + 4 * q + 12, row3);
        }
    }
#endif
    for (; q < frameSize / 2; ++q) {
        const int32_t j = (q + quarter) & halfMask;
        frame[4 * q] = scalarOp(firstL[j], j, false);
        frame[4 * q + 1] = scalarOp(firstR[j], j, false);
        frame[4 * q + 2] = scalarOp(secondL[j], j, true);
        frame[4 * q + 3] = scalarOp(secondR[j], j, true);
    }
}

// The inverse of windowStereoFrame for synthesis: slot frame 2q gets
// (window x scale) x first[j] of L and R, frame 2q + 1 the same of second[j].
void windowStereoSlot(const float* __restrict firstL, const float* __restrict secondL,
                      const float* __restrict firstR, const float* __restrict secondR,
                      const float* __restrict windowFirst, const float* __restrict windowSecond, float scale,
                      float* __restrict slot, int32_t frameSize) {
    int32_t q = 0;
#if QT_SIMD_AVX2
    if (vectorPath() == VectorPath::avx2)
        q = windowStereoSlotAvx2(firstL, secondL, firstR, secondR, windowFirst, windowSecond, scale, slot, frameSize);
#endif
    // Starts at the q where the AVX2 loop stopped. In a build without SSE2 the vector lambda is
    // never called.
    interleaveSplit(
        firstL, secondL, firstR, secondR, slot, frameSize, q,
        [&](auto values, int32_t j, bool second) {
#if QT_SIMD_SSE2
            // The window is multiplied by the scale before the value, matching the scalar lambda's
            // (window x scale) x value.
            const __m128 w = _mm_mul_ps(_mm_loadu_ps((second ? windowSecond : windowFirst) + j), _mm_set1_ps(scale));
            return _mm_mul_ps(w, values);
#else
            return values;
#endif
        },
        [&](float value, int32_t j, bool second) { return (second ? windowSecond : windowFirst)[j] * scale * value; });
}

// The inverse transforms of both channels (split arrays) into the frame in
// order as stereo pairs: frame 2q gets first[j] of L and R, frame 2q + 1
// second[j], j = (q + N/4) mod N/2; non-finite values become 0.
void unpackStereoFrame(const float* __restrict firstL, const float* __restrict secondL,
                       const float* __restrict firstR, const float* __restrict secondR, float* __restrict frame,
                       int32_t frameSize) {
    int32_t q = 0;
#if QT_SIMD_AVX2
    if (vectorPath() == VectorPath::avx2) q = unpackStereoFrameAvx2(firstL, secondL, firstR, secondR, frame, frameSize);
#endif
    interleaveSplit(
        firstL, secondL, firstR, secondR, frame, frameSize, q,
        [](auto values, int32_t, bool) {
#if QT_SIMD_SSE2
            return finiteOrZero4(values);
#else
            return values;
#endif
        },
        [](float value, int32_t, bool) { return finiteOrZero(value); });
}

// Both channels of interleaved stereo frames 0..count-1 times gains[i].
void scaleFrames(float* frames, const float* gains, int32_t count) {
    // Two gains are loaded as one 64-bit value and duplicated to g0 g0 g1 g1, matching L R L R of
    // two frames.
    int32_t i = 0;
#if QT_SIMD_SSE2
    if (vectorPath() >= VectorPath::sse2) {
        for (; i + 2 <= count; i += 2) {
            const __m128 pair = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(gains + i)));
            const __m128 gain = _mm_unpacklo_ps(pair, pair);
            _mm_storeu_ps(frames + 2 * i, _mm_mul_ps(_mm_loadu_ps(frames + 2 * i), gain));
        }
    }
#endif
    for (; i < count; ++i) {
        frames[2 * i] *= gains[i];
        frames[2 * i + 1] *= gains[i];
    }
}

// N stereo frames, zeroed so that a new slot adds silence until a frame is written into it.
float* newSlotBuffer(int32_t frameSize) {
    const size_t bytes = static_cast<size_t>(frameSize) * kBytesPerFrame;
    auto* buffer = static_cast<float*>(alignedAllocateOrDie(kSlotAlignment, bytes));
    std::memset(buffer, 0, bytes);
    return buffer;
}

// Hands back to the pool each buffer pointer the entry carries, one per channel pair.
void releaseEntry(const BufferSlice& entry) {
    for (float* buffer : entry.buffers) BufferPool::release(buffer);
}

}  // namespace

// Periodic Hann window: table[i] = 0.5(1 - cos(2 pi i / N)), table[N/2] = 1, and the second half
// mirrors the first. It returns 1.5 x (sum of the whole table) / N. For N = 4 the table is 0, 0.5,
// 1, 0.5, and the return is (1.5 + 1.5) / 4 = 0.75. Null, odd or size below 2 returns 0 and writes
// nothing.
double makeHannWindow(float* table, int32_t frameSize) {
    if (table == nullptr || frameSize < 2 || (frameSize & 1) != 0) return 0.0;
    const int32_t half = frameSize / 2;
    const double step = 2.0 * std::numbers::pi / static_cast<double>(frameSize);
    double sum = 0.0;
    for (int32_t i = 0; i < half; ++i) {
        const double value = 0.5 * (1.0 - std::cos(step * static_cast<double>(i)));
        table[i] = static_cast<float>(value);
        sum += value;
    }
    table[half] = 1.0f;
    for (int32_t i = 1; i < half; ++i) table[frameSize - i] = table[i];
    return (3.0 * sum + 1.5) / static_cast<double>(frameSize);
}

// Returns the shared window for 2^logSize and its scale, building it on first use in the global
// cache. A mismatched or out-of-range size gives a null window and 0. logSize of at least 1 means
// an even size of at least 2, so makeHannWindow returns a non-zero scale, which the wait below
// relies on.
float spectralFramer::windowForSize(int32_t logSize, uint32_t frameSize, const float*& window) {
    window = nullptr;
    if (logSize < 1 || logSize >= kHannWindowSizes || frameSize != (1u << logSize)) return 0.0f;
    HannWindowCache& cache = kitGlobals.hannWindowCache;

    if (cache.windows[logSize].load(std::memory_order_acquire) == nullptr) {
        const size_t bytes = static_cast<size_t>(frameSize) * sizeof(float);
        auto* table = static_cast<float*>(
            alignedAllocateOrDie(kWindowAlignment, bytes < kWindowAlignment ? kWindowAlignment : bytes));
        const double scale = makeHannWindow(table, static_cast<int32_t>(frameSize));
        // Threads that race here each compute the same value from the same size, so a second store
        // writes the same scale.
        cache.scales[logSize].store(static_cast<float>(scale), std::memory_order_release);
        // The scale is stored before the table is published, so whoever sees the
        // pointer also sees a non-zero scale.
        float* expected = nullptr;
        // Only the first compare-exchange publishes its table; a thread that loses frees its own
        // table and reads the published one below.
        if (!cache.windows[logSize].compare_exchange_strong(expected, table, std::memory_order_acq_rel,
                                                            std::memory_order_acquire)) {
            std::free(table);  // another thread published first; use its table
        }
    }

    float scale = cache.scales[logSize].load(std::memory_order_acquire);
    // Spins until a non-zero scale for this size is visible, so the caller never gets a zero scale
    // with a published window.
    while (scale == 0.0f) {
        sleepMs(0);
        scale = cache.scales[logSize].load(std::memory_order_acquire);
    }
    window = cache.windows[logSize].load(std::memory_order_acquire);
    return scale;
}

spectralFramer::spectralFramer(uint32_t logSize, uint32_t overlap)
    : input(nullptr), state(nullptr), fft(effectiveLogSize(logSize)) {
    // Every stretcher feeds its framer from pool buffers: make sure the pool runs.
    BufferPool::start();

    // calloc leaves every State field zero, null or false, including channelPairs, activeSlots and
    // the slot buffer pointers; free slots are then marked explicitly.
    state = static_cast<State*>(std::calloc(1, sizeof(State)));
    if (state == nullptr) std::abort();
    for (int32_t& slot : state->slotStates) slot = kFreeSlot;

    const int32_t log2Size = effectiveLogSize(logSize);
    const int32_t frameSize = 1 << log2Size;
    state->log2Size = log2Size;
    state->frameSize = frameSize;
    // The overlap, meaning slots per channel pair, is clamped to kMinOverlap..kMaxOverlap.
    uint32_t slotsPerPair = overlap < static_cast<uint32_t>(kMinOverlap) ? kMinOverlap : overlap;
    if (slotsPerPair > static_cast<uint32_t>(kMaxOverlap)) slotsPerPair = kMaxOverlap;
    state->overlap = static_cast<int32_t>(slotsPerPair);

    input = new BufferSliceList(kBytesPerFrame, kInitialEntries);
    // outputScale = 1 / (3N^2). toTime's scale 4H x outputScale = 4H / (3N^2) is 1/(2N) times 8H /
    // (3N), the inverse of the Hann-squared overlap sum 3N / (8H). For N = 1024 and H = 256 the
    // weight is 2/3.
    const int64_t squared = static_cast<int64_t>(frameSize) * frameSize * 3;
    state->outputScale = 1.0 / static_cast<double>(squared);
    windowForSize(log2Size, static_cast<uint32_t>(frameSize), state->window);
    state->gather = newSlotBuffer(frameSize);
    const size_t halfBytes = static_cast<size_t>(frameSize / 2) * sizeof(float);
    state->windowFirst = static_cast<float*>(alignedAllocateOrDie(kWindowAlignment, halfBytes));
    state->windowSecond = static_cast<float*>(alignedAllocateOrDie(kWindowAlignment, halfBytes));
    // The window is copied into transform order so that the windowing loops index it by j. For N =
    // 16, q = 0 gives windowFirst[4] = window[0] and windowSecond[4] = window[1].
    for (int32_t q = 0; q < frameSize / 2; ++q) {
        const int32_t j = (q + frameSize / 4) & (frameSize / 2 - 1);
        state->windowFirst[j] = state->window[2 * q];
        state->windowSecond[j] = state->window[2 * q + 1];
    }

    const auto frames = static_cast<size_t>(frameSize);
    state->grainRatio = 1.0f;
    state->grainBase = static_cast<int32_t*>(alignedAllocateOrDie(kWindowAlignment, frames * sizeof(int32_t)));
    // 13 floats per frame: 12 taps for each output frame (six stereo pairs), then the N grain
    // weights, which start at offset 12N.
    state->grainTaps = static_cast<float*>(alignedAllocateOrDie(kWindowAlignment, 13 * frames * sizeof(float)));
    state->slotWeights = static_cast<float*>(
        alignedAllocateOrDie(kWindowAlignment, static_cast<size_t>(state->overlap) * frames * sizeof(float)));
    state->weightSum = static_cast<float*>(alignedAllocateOrDie(kWindowAlignment, frames * sizeof(float)));
    // N + 8 stereo frames: three frames of circular padding before the frame and five after it,
    // for playFrame's six-frame reads.
    state->unpacked = static_cast<float*>(alignedAllocateOrDie(kWindowAlignment, 2 * (frames + 8) * sizeof(float)));
    std::memset(state->slotWeights, 0, static_cast<size_t>(state->overlap) * frames * sizeof(float));
    // Zeroed keys start invalid, so the first deliveryGains call for each slot computes its gains.
    state->gainKeys = static_cast<GainKey*>(std::calloc(static_cast<size_t>(state->overlap), sizeof(GainKey)));
    if (state->gainKeys == nullptr) std::abort();
    state->gainCache = static_cast<float*>(
        alignedAllocateOrDie(kWindowAlignment, static_cast<size_t>(state->overlap) * frames * sizeof(float)));

    // channelPairs is still 0 from calloc, so this call differs from it and allocates the first
    // pair's overlap slot buffers.
    setChannelPairs(1, false);
}

// All kMaxSlots buffers are freed, including surplus ones kept by setChannelPairs with keepMemory.
// The window belongs to the global cache and is not freed here.
spectralFramer::~spectralFramer() {
    delete input;
    for (int32_t i = 0; i < kMaxSlots; ++i) std::free(state->slotBuffers[i]);
    std::free(state->gather);
    std::free(state->windowFirst);
    std::free(state->windowSecond);
    std::free(state->grainBase);
    std::free(state->grainTaps);
    std::free(state->slotWeights);
    std::free(state->weightSum);
    std::free(state->gainKeys);
    std::free(state->gainCache);
    std::free(state->unpacked);
    std::free(state);
}

// Pair p uses slots p x overlap .. p x overlap + overlap - 1, and pairs are clamped to
// 1..kMaxPairs. When shrinking with keepMemory, the buffers past the new count stay allocated and
// activeSlots is lowered. A later grow starts at that lowered count, finds those buffers non-null
// and reuses them.
void spectralFramer::setChannelPairs(uint32_t pairs, bool keepMemory) {
    int32_t count = pairs == 0 ? 1 : (pairs > static_cast<uint32_t>(kMaxPairs) ? kMaxPairs : static_cast<int32_t>(pairs));
    if (count == state->channelPairs) return;

    const int32_t oldActive = state->activeSlots;
    const int32_t newActive = count * state->overlap;
    state->channelPairs = count;
    state->activeSlots = newActive;
    if (keepMemory && newActive < oldActive) return;  // surplus slots keep their buffers

    // Newly active slots start free, so they add nothing until toTime writes a frame into them.
    for (int32_t i = oldActive; i < newActive; ++i) {
        state->slotStates[i] = kFreeSlot;
        if (state->slotBuffers[i] == nullptr) state->slotBuffers[i] = newSlotBuffer(state->frameSize);
    }
    for (int32_t i = newActive; i < kMaxSlots; ++i) {
        std::free(state->slotBuffers[i]);
        state->slotBuffers[i] = nullptr;
        state->slotStates[i] = kFreeSlot;
    }
    state->allocatedSlots = newActive;
    if (state->currentSlot >= state->overlap) state->currentSlot = 0;
}

// kPrependMarker as startFrame queues the slice at the front, starting at frame 0. A slice with a
// negative start, an empty range or no first-pair buffer is dropped. Either way the caller's
// references are released, since the list holds its own.
void spectralFramer::addSlice(const BufferSlice& entry) {
    BufferSlice slice = entry;
    const bool toFront = slice.startFrame == kPrependMarker;
    if (toFront) slice.startFrame = 0;
    const bool acceptable = slice.startFrame >= 0 && slice.endFrame > slice.startFrame && slice.buffers[0] != nullptr;
    if (acceptable) {
        if (toFront) {
            input->prepend(slice);
        } else {
            input->append(slice);
        }
    }
    // The list took references of its own; the caller's pass to us and end here.
    releaseEntry(entry);
}

// Copies the samples into pool buffers of at most kMaxFramesPerBuffer frames each. For example,
// 2.5 times that size becomes three slices: full, full and half. If the pool fails midway, the
// chunks already queued stay and the call returns false.
bool spectralFramer::addInterleaved(const float* samples, int32_t frames) {
    if (samples == nullptr || frames <= 0) return false;
    int32_t done = 0;
    while (done < frames) {
        const int32_t count = frames - done < kMaxFramesPerBuffer ? frames - done : kMaxFramesPerBuffer;
        const size_t bytes = static_cast<size_t>(count) * kBytesPerFrame;
        float* buffer = BufferPool::acquire(bytes);
        if (buffer == nullptr) return false;
        std::memcpy(buffer, samples + static_cast<int64_t>(done) * 2, bytes);
        int32_t position = input->endPosition();
        // A list end position of INT32_MAX is recorded as position 0.
        if (position == INT32_MAX) position = 0;
        BufferSlice slice{};
        slice.buffers[0] = buffer;
        slice.startFrame = 0;
        slice.endFrame = count;
        slice.sourcePosition = position;
        slice.sourceFrames = 0.0f;
        addSlice(slice);
        done += count;
    }
    return true;
}

// How many more frames must be queued before a full frame can be analysed; 0 once N or more are
// queued.
int32_t spectralFramer::framesNeeded() const {
    const int32_t needed = state->frameSize - input->lengthFrames();
    return needed > 0 ? needed : 0;
}

// Copies the first N queued frames of channel pair `pair` into the gather buffer in list order,
// with non-finite samples as 0 and silence where an entry has no buffer for that pair. Callers
// first check that at least N frames are queued, or frames past the queued ones would keep old
// contents.
void spectralFramer::gatherFrame(int32_t pair) {
    const int32_t frameSize = state->frameSize;
    float* out = state->gather;
    int32_t done = 0;
    const int32_t entries = input->entryCount();
    for (int32_t e = 0; e < entries && done < frameSize; ++e) {
        const BufferSlice& entry = input->entry(e);
        int32_t count = entry.endFrame - entry.startFrame;
        if (count > frameSize - done) count = frameSize - done;
        float* destination = out + static_cast<int64_t>(done) * 2;
        const float* source = entry.buffers[pair];
        if (source == nullptr) {
            std::memset(destination, 0, static_cast<size_t>(count) * kBytesPerFrame);
        } else {
            copyFinite(source + static_cast<int64_t>(entry.startFrame) * 2, destination, count * 2);
        }
        done += count;
    }
}

// The same windowing and j mapping as windowStereoFrame, for one channel read every `stride`
// floats, followed by the forward transform.
void spectralFramer::analyseChannel(const float* source, int32_t stride, float* first, float* second, float piValue,
                                    bool rectangular) {
    const int32_t frameSize = state->frameSize;
    const int32_t halfMask = frameSize / 2 - 1;
    const int32_t quarter = frameSize / 4;
    const float* window = state->window;
    // Frames 2q and 2q + 1 share complex index (q + N/4) mod N/2.
    for (int32_t q = 0; q < frameSize / 2; ++q) {
        const int32_t j = (q + quarter) & halfMask;
        const int32_t f = 2 * q;
        first[j] = source[static_cast<int64_t>(f) * stride] * window[f];
        second[j] = source[static_cast<int64_t>(f + 1) * stride] * window[f + 1];
    }
    // Even frames go into `first` and odd frames into `second` before the transform; afterwards
    // the two arrays hold real and imaginary parts, or magnitudes and phases.
    transformForward(first, second, piValue, rectangular);
}

void spectralFramer::transformForward(float* first, float* second, float piValue, bool rectangular) {
    if (rectangular) {
        realFFT(fft, first, second, true);
    } else {
        polarFFT(fft, first, second, true, piValue);
    }
    // Clearing non-finite bins keeps NaN or infinity out of whatever the caller does to the
    // spectrum.
    clearNonFinite(first, state->frameSize / 2);
    clearNonFinite(second, state->frameSize / 2);
}

bool spectralFramer::toFrequency(float* realOrMagnitudeL, float* realOrMagnitudeR, float* imaginaryOrPhaseL,
                                 float* imaginaryOrPhaseR, float piValue, bool rectangular, int32_t pair) {
    // Returns false without touching the input for a pair outside the active count, a null array,
    // or fewer than N queued frames.
    if (pair < 0 || pair >= state->channelPairs) return false;
    if (realOrMagnitudeL == nullptr || realOrMagnitudeR == nullptr || imaginaryOrPhaseL == nullptr ||
        imaginaryOrPhaseR == nullptr) {
        return false;
    }
    const int32_t frameSize = state->frameSize;
    if (input->lengthFrames() < frameSize) return false;
    // The owner may walk the same range after us; keep the list's selection on it.
    if (pair == 0) {
        // Pair 0 selects frames 0..N-1; the later pairs rewind to that same selection, so pair 0
        // must be analysed first for each hop.
        if (!input->selectRange(0, frameSize)) return false;
    } else {
        input->rewindRange();
    }
    gatherFrame(pair);
    windowStereoFrame(state->gather, state->windowFirst, state->windowSecond, realOrMagnitudeL, imaginaryOrPhaseL,
                      realOrMagnitudeR, imaginaryOrPhaseR, frameSize);
    // Each channel is transformed in place: L into realOrMagnitudeL/imaginaryOrPhaseL, R into the
    // R arrays.
    transformForward(realOrMagnitudeL, imaginaryOrPhaseL, piValue, rectangular);
    transformForward(realOrMagnitudeR, imaginaryOrPhaseR, piValue, rectangular);
    return true;
}

bool spectralFramer::toFrequencyMono(float* magnitudeOrReal, float* phaseOrImaginary, float piValue,
                                     bool rectangular) {
    if (magnitudeOrReal == nullptr || phaseOrImaginary == nullptr) return false;
    const int32_t frameSize = state->frameSize;
    if (input->lengthFrames() < frameSize) return false;
    if (!input->selectRange(0, frameSize)) return false;
    gatherFrame(0);
    float* mixed = state->gather;
    // Folded into the first N floats of the gather buffer; frame i's pair is read
    // before slot i is written.
    for (int32_t i = 0; i < frameSize; ++i) mixed[i] = 0.5f * mixed[2 * i] + 0.5f * mixed[2 * i + 1];
    analyseChannel(mixed, 1, magnitudeOrReal, phaseOrImaginary, piValue, rectangular);
    return true;
}

// Index 0 of both arrays is zeroed before the inverse transform, so whatever those bins hold never
// reaches the output.
void spectralFramer::transformInverse(float* first, float* second, float piValue, bool rectangular) {
    first[0] = 0.0f;
    second[0] = 0.0f;
    if (rectangular) {
        realFFT(fft, first, second, false);
    } else {
        polarFFT(fft, first, second, false, piValue);
    }
}

// Turns a pair's spectra into a frame in one of its slots, then writes `frames` output frames (the
// hop H; N/4 when 0 or less). The new frame's first frames plus the pending tails of the pair's
// other busy slots make up that output. Returns the overlap, or 0 for a bad pair or a null array.
int32_t spectralFramer::toTime(float* realOrMagnitudeL, float* realOrMagnitudeR, float* imaginaryOrPhaseL,
                               float* imaginaryOrPhaseR, float* output, float piValue, int32_t frames,
                               bool rectangular, int32_t pair) {
    if (pair < 0 || pair >= state->channelPairs) return 0;
    if (realOrMagnitudeL == nullptr || realOrMagnitudeR == nullptr || imaginaryOrPhaseL == nullptr ||
        imaginaryOrPhaseR == nullptr) {
        return 0;
    }
    const int32_t frameSize = state->frameSize;
    const int32_t overlap = state->overlap;
    const int32_t hop = frames <= 0 ? frameSize / 4 : frames;
    int32_t* states = state->slotStates;

    if (pair == 0) {
        // The first free slot of pair 0; when all are busy, the one furthest
        // along (the first of equals), whose remaining tail is dropped.
        int32_t chosen = -1;
        // Slot state is the next frame to deliver; negative means free.
        for (int32_t i = 0; i < overlap; ++i) {
            if (states[i] < 0) {
                chosen = i;
                break;
            }
        }
        // With every slot busy, the one furthest along is reused and its undelivered tail is lost.
        if (chosen < 0) {
            chosen = 0;
            for (int32_t i = 1; i < overlap; ++i) {
                if (states[i] > states[chosen]) chosen = i;
            }
        }
        // The new frame's frames 0..H-1 go out in this call, so delivery resumes at H. With H >= N
        // the whole frame goes out now and the slot is free again. The same slot index is claimed
        // for every pair.
        const int32_t start = hop >= frameSize ? kFreeSlot : hop;
        for (int32_t p = 0; p < state->channelPairs; ++p) states[p * overlap + chosen] = start;
        state->currentSlot = chosen;
    }

    const int32_t base = pair * overlap;
    const int32_t current = state->currentSlot;
    float* slot = state->slotBuffers[base + current];
    // Only the polar path replays frames at another speed; rectangular spectra always take the
    // plain path.
    const bool resampled = state->grainRatio != 1.0f && !rectangular;
    if (resampled) {
        if (state->grainRatio > 1.0f) {
            // Whatever would land at or above N/2 once played faster.
            const int32_t half = frameSize / 2;
            // Bins from N/2 / ratio up are cleared. For N = 1024 at ratio 2, magnitudes 256..511
            // go to 0.
            const auto cutoff = static_cast<int32_t>(static_cast<float>(half) / state->grainRatio);
            if (cutoff < half) {
                const auto bytes = static_cast<size_t>(half - cutoff) * sizeof(float);
                std::memset(realOrMagnitudeL + cutoff, 0, bytes);
                std::memset(realOrMagnitudeR + cutoff, 0, bytes);
            }
        }
        transformInverse(realOrMagnitudeL, imaginaryOrPhaseL, piValue, rectangular);
        transformInverse(realOrMagnitudeR, imaginaryOrPhaseR, piValue, rectangular);
        // Huge finite input can overflow a magnitude once the frame is raised
        // (or the transform's sums): playFrame plays such values as silence,
        // as the forward transform treats them.
        playFrame(realOrMagnitudeL, imaginaryOrPhaseL, realOrMagnitudeR, imaginaryOrPhaseR, slot);
        // Pair 0 marks the slot as replayed: weight scale 0, weights read from the current grain
        // weights, and the tag set to the generation they belong to.
        if (pair == 0) {
            state->slotOwnWeights[current] = false;
            state->slotWeightScale[current] = 0.0f;
            state->slotTags[current] = state->weightGeneration;
        }
    } else {
        // 4H / (3N^2); see outputScale.
        const float scale = static_cast<float>(4.0 * static_cast<double>(hop) * state->outputScale);
        transformInverse(realOrMagnitudeL, imaginaryOrPhaseL, piValue, rectangular);
        transformInverse(realOrMagnitudeR, imaginaryOrPhaseR, piValue, rectangular);
        windowStereoSlot(realOrMagnitudeL, imaginaryOrPhaseL, realOrMagnitudeR, imaginaryOrPhaseR, state->windowFirst,
                         state->windowSecond, scale, slot, frameSize);
        // Hann squared at hop H overlap-adds to 3N / (8H).
        if (pair == 0) {
            const auto plain = static_cast<float>(8.0 * static_cast<double>(hop) / (3.0 * frameSize));
            state->slotWeightScale[current] = plain;
            // Plain slots are tagged with bit 32 set and the weight's bits, so a plain slot at one
            // hop keeps the same tag and the gain cache can match it.
            state->slotTags[current] = uint64_t{1} << 32 | std::bit_cast<uint32_t>(plain);
        }
    }

    // At most N frames come from the new frame; for H > N the remainder of the output is zeroed.
    const int32_t fresh = hop < frameSize ? hop : frameSize;
    // The weight sums of the frames delivered now, made with pair 0 while the
    // normalisation is on.
    // The division goes on while any frame played at another speed is still
    // being delivered (a return to ratio 1 leaves their tails in the slots).
    if (pair == 0) {
        // Normalisation is on while any busy slot of pair 0 holds a replayed frame (weight scale
        // 0). Tails left after a return to ratio 1 keep it on until they are delivered.
        bool resampledTail = false;
        for (int32_t i = 0; i < overlap; ++i) {
            resampledTail = resampledTail || (states[i] >= 0 && state->slotWeightScale[i] == 0.0f);
        }
        state->normalising = resampledTail && !rectangular;
    }
    const bool normalise = state->normalising;
    // Pair 0 computes the gains before its slot positions advance below, so they cover the same
    // ranges that are added into the output. The other pairs reuse them.
    if (pair == 0 && normalise) state->gains = deliveryGains(current, hop, fresh);
    if (output != nullptr) {
        std::memcpy(output, slot, static_cast<size_t>(fresh) * kBytesPerFrame);
        if (hop > fresh) std::memset(output + static_cast<int64_t>(fresh) * 2, 0, static_cast<size_t>(hop - fresh) * kBytesPerFrame);
    }
    // Each pair keeps its own positions. A slot adds min(N - position, H) frames at the start of
    // the output and frees itself at N. With N = 1024 and H = 256 a slot delivers at 0, 256, 512
    // and 768, then frees.
    for (int32_t i = 0; i < overlap; ++i) {
        if (i == current) continue;
        const int32_t position = states[base + i];
        if (position < 0) continue;
        const int32_t count = frameSize - position < hop ? frameSize - position : hop;
        if (output != nullptr && count > 0) {
            addInto(state->slotBuffers[base + i] + static_cast<int64_t>(position) * 2, output, count * 2);
        }
        const int32_t next = position + count;
        states[base + i] = next >= frameSize ? kFreeSlot : next;
    }
    // Only the first `fresh` frames are scaled; those are the frames the gains were computed for.
    if (normalise && output != nullptr) scaleFrames(output, state->gains, fresh);
    return overlap;
}

// One gain row per slot, cached by the hop, the weight generation and every slot's position and
// tag. An unchanged key returns the row without recomputing. Otherwise the row is 1 / (sum of the
// window weights overlapping each delivered frame).
const float* spectralFramer::deliveryGains(int32_t current, int32_t hop, int32_t fresh) {
    const int32_t frameSize = state->frameSize;
    const int32_t overlap = state->overlap;
    const int32_t* states = state->slotStates;
    GainKey& key = state->gainKeys[current];
    float* gains = state->gainCache + static_cast<int64_t>(current) * frameSize;
    bool same = key.valid && key.hop == hop && key.generation == state->weightGeneration;
    for (int32_t i = 0; i < overlap; ++i) {
        // The new frame counts at position 0, and free slots count as -1 with tag 0, so slots
        // freed between calls still match.
        const int32_t position = i == current ? 0 : (states[i] < 0 ? -1 : states[i]);
        const uint64_t tag = position < 0 ? 0 : state->slotTags[i];
        same = same && key.positions[i] == position && key.tags[i] == tag;
        key.positions[i] = position;
        key.tags[i] = tag;
    }
    key.valid = true;
    key.hop = hop;
    key.generation = state->weightGeneration;
    if (same) return gains;

    // The sums: the new frame's weights, then the other slots' in slot order.
    float* sums = state->weightSum;
    auto addWeights = [&](int32_t i, int32_t position, int32_t count, bool first) {
        const float plain = state->slotWeightScale[i];
        const float* own = state->slotWeights + static_cast<int64_t>(i) * frameSize;
        // Slots whose frames were made before a ratio change read their own copied weights; the
        // others read the current grain weights.
        const float* weights = (state->slotOwnWeights[i] ? own : state->grainTaps + 12 * static_cast<int64_t>(frameSize)) + position;
        const float* window = state->window + position;
        for (int32_t k = 0; k < count; ++k) {
            // Plain slots contribute window squared times their weight scale.
            const float w = plain > 0.0f ? window[k] * window[k] * plain : weights[k];
            sums[k] = first ? w : sums[k] + w;
        }
    };
    addWeights(current, 0, fresh, true);
    for (int32_t i = 0; i < overlap; ++i) {
        const int32_t position = states[i];
        if (i == current || position < 0) continue;
        const int32_t count = frameSize - position < hop ? frameSize - position : hop;
        if (count > 0) addWeights(i, position, count, false);
    }
    // Half the steady sum at this hop is the least divisor: the first frames
    // after a start fade in as they are instead of being raised.
    const auto least = static_cast<float>(0.5 * state->grainWeightSum / static_cast<double>(hop));
    for (int32_t k = 0; k < fresh; ++k) gains[k] = 1.0f / std::max(sums[k], least);
    return gains;
}

// The ratio is clamped to 0.25..4, and NaN plays at 1; an unchanged ratio returns at once.
// Otherwise output frame t reads the inverse frame at N/2 + p(t - N/2) through a six-frame
// interpolation. The new taps, per-frame bases and weights are then stored, and the generation
// moves on so that cached gains are rebuilt.
void spectralFramer::setPlaybackRatio(float ratio) {
    const float p = std::isnan(ratio) ? 1.0f : std::clamp(ratio, 0.25f, 4.0f);
    if (p == state->grainRatio) return;
    // Frames still in the slots keep the weights they were made with.
    const int32_t n = state->frameSize;
    // Busy replayed slots still using the shared grain weights get their own copy first, since the
    // shared weights are about to change.
    for (int32_t i = 0; i < state->overlap; ++i) {
        if (state->slotStates[i] < 0 || state->slotWeightScale[i] != 0.0f || state->slotOwnWeights[i]) continue;
        std::memcpy(state->slotWeights + static_cast<int64_t>(i) * n, state->grainTaps + 12 * static_cast<int64_t>(n),
                    static_cast<size_t>(n) * sizeof(float));
        state->slotOwnWeights[i] = true;
    }
    state->grainRatio = p;
    ++state->weightGeneration;
    // At ratio 1 the taps are not used (toTime takes the plain path), so they are left as they
    // are.
    if (p == 1.0f) return;
    const double centre = 0.5 * static_cast<double>(n);
    const double step = 2.0 * std::numbers::pi / static_cast<double>(n);
    const double scale = 0.5 / static_cast<double>(n);
    float* taps = state->grainTaps;
    float* weights = taps + 12 * static_cast<int64_t>(n);
    int32_t first = n;
    int32_t end = 0;
    double sum = 0.0;
    double squares = 0.0;
    for (int32_t t = 0; t < n; ++t) {
        const double position = centre + static_cast<double>(p) * (static_cast<double>(t) - centre);
        // The frame read there carries the analysis window at that position;
        // the synthesis window at t makes the weight.
        double synthesis = 0.0;
        double weight = 0.0;
        // Only positions strictly inside the frame get a weight. At p = 2 and N = 1024, t = 256
        // maps to 0 and t = 768 maps to 1024, so only t = 257..767 are played.
        if (position > 0.0 && position < static_cast<double>(n)) {
            synthesis = static_cast<double>(state->window[t]);
            weight = (0.5 - 0.5 * std::cos(step * position)) * synthesis;
        }
        const double whole = std::floor(position);
        const double x = position - whole;
        // Lagrange basis on the frames whole-2 .. whole+3.
        const double a = x + 2.0, b = x + 1.0, c = x, d = x - 1.0, e = x - 2.0, f = x - 3.0;
        // At x = 0 every term but basis[2] has the factor c = 0, and basis[2] = 1, so the taps
        // pick frame `whole` alone.
        const double basis[6] = {-b * c * d * e * f / 120.0, a * c * d * e * f / 24.0, -a * b * d * e * f / 12.0,
                                 a * b * c * e * f / 12.0,   -a * b * c * d * f / 24.0, a * b * c * d * e / 120.0};
        for (int32_t k = 0; k < 6; ++k) {
            // Each tap includes the synthesis window and 0.5 / N, and is stored twice, once for L
            // and once for R.
            const auto tap = static_cast<float>(basis[k] * synthesis * scale);
            taps[12 * static_cast<int64_t>(t) + 2 * k] = tap;
            taps[12 * static_cast<int64_t>(t) + 2 * k + 1] = tap;
        }
        // The base is a float offset into the padded frame at frame whole - 2. A positive weight
        // means whole is in 0..N-1, so the reads run from frame -2 to N + 3, inside the padding.
        state->grainBase[t] = weight > 0.0 ? 2 * (static_cast<int32_t>(whole) - 2) : 0;
        weights[t] = static_cast<float>(weight);
        if (weight > 0.0) {
            first = std::min(first, t);
            end = t + 1;
        }
        sum += weight;
        squares += weight * weight;
    }
    // When no frame gets a weight, first stays N and end 0, so the played range is empty and
    // playFrame clears the whole slot.
    state->grainFirst = first < end ? first : 0;
    state->grainEnd = end;
    state->grainWeightSum = sum;
    state->grainSquareSum = squares;
}

// sqrt(sum^2 / (squares x hop)), never below 1. It is 1 at ratio 1, for a hop of 0 or less, or
// when no weights exist.
float spectralFramer::unrelatedGain(int32_t hop) const {
    if (state->grainRatio == 1.0f || hop <= 0 || state->grainSquareSum <= 0.0) return 1.0f;
    const double power = state->grainWeightSum * state->grainWeightSum / (state->grainSquareSum * hop);
    return static_cast<float>(std::sqrt(std::max(power, 1.0)));
}

// Every slot frame outside grainFirst..grainEnd-1 is zeroed, and each frame inside is written, so
// the whole slot is replaced.
void spectralFramer::playFrame(const float* firstL, const float* secondL, const float* firstR,
                               const float* secondR, float* slot) {
    const int32_t n = state->frameSize;
    const int32_t from = state->grainFirst;
    const int32_t to = state->grainEnd;
    std::memset(slot, 0, static_cast<size_t>(from) * kBytesPerFrame);
    std::memset(slot + static_cast<int64_t>(to) * 2, 0, static_cast<size_t>(n - to) * kBytesPerFrame);
    // The frame in order as stereo pairs, three pairs of the periodic frame
    // before frame 0 and five after frame N - 1.
    float* u = state->unpacked;
    float* frame = u + 6;
    unpackStereoFrame(firstL, secondL, firstR, secondR, frame, n);
    // Circular padding: frames N-3..N-1 go before frame 0, and frames 0..4 after frame N-1.
    std::memcpy(u, frame + 2 * (n - 3), 6 * sizeof(float));
    std::memcpy(frame + 2 * n, frame, 10 * sizeof(float));
    const int32_t* bases = state->grainBase;
    const float* taps = state->grainTaps;
    int32_t t = from;
    const VectorPath path = vectorPath();
#if QT_SIMD_AVX2
    if (path == VectorPath::avx2) t = playFramesAvx2(frame, bases, taps, slot, from, to);
#endif
    for (; t < to; ++t) {
        const float* at = frame + bases[t];
        const float* tap = taps + 12 * static_cast<int64_t>(t);
#if QT_SIMD_SSE2
        if (path >= VectorPath::sse2) {
            __m128 sum = _mm_mul_ps(_mm_loadu_ps(at), _mm_loadu_ps(tap));
            sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(at + 4), _mm_loadu_ps(tap + 4)));
            sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(at + 8), _mm_loadu_ps(tap + 8)));
            // Adding the high pair onto the low pair gives L and R in lanes 0 and 1 in the scalar
            // order, and the two are stored as one stereo frame.
            sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
            _mm_storel_pi(reinterpret_cast<__m64*>(slot + 2 * t), sum);
            continue;
        }
#endif
        float sum[4];
        for (int32_t i = 0; i < 4; ++i) sum[i] = at[i] * tap[i] + at[i + 4] * tap[i + 4] + at[i + 8] * tap[i + 8];
        slot[2 * t] = sum[0] + sum[2];
        slot[2 * t + 1] = sum[1] + sum[3];
    }
}

// Drops H frames from the front of the input, or N/4 when H is 0 or less. This should match the
// hop given to toTime.
void spectralFramer::advance(int32_t frames) {
    input->dropFront(frames <= 0 ? state->frameSize / 4 : frames);
}

// Slot buffers keep their contents; that does no harm, because every slot is fully overwritten
// when toTime next uses it.
void spectralFramer::reset() {
    input->clear();
    for (int32_t i = 0; i < state->activeSlots; ++i) state->slotStates[i] = kFreeSlot;
    state->currentSlot = 0;
}

// Converts only the undelivered part of each busy slot, in place, from its position to N. This
// covers all active slots of all pairs.
void spectralFramer::convertBusySlots(bool toSumDifference) {
    const int32_t frameSize = state->frameSize;
    for (int32_t i = 0; i < state->activeSlots; ++i) {
        const int32_t position = state->slotStates[i];
        if (position < 0 || state->slotBuffers[i] == nullptr) continue;
        float* tail = state->slotBuffers[i] + static_cast<int64_t>(position) * 2;
        const auto count = static_cast<uint32_t>(frameSize - position);
        if (toSumDifference) {
            stereoToSumDifference(tail, tail, count);
        } else {
            sumDifferenceToStereo(tail, tail, count);
        }
    }
}

// Any index outside 0..kMaxSlots-1 reads as a free slot; slotBuffer gives null for it.
int32_t spectralFramer::slotState(int32_t slot) const {
    if (slot < 0 || slot >= kMaxSlots) return kFreeSlot;
    return state->slotStates[slot];
}

const float* spectralFramer::slotBuffer(int32_t slot) const {
    if (slot < 0 || slot >= kMaxSlots) return nullptr;
    return state->slotBuffers[slot];
}

}  // namespace Quarrytone
