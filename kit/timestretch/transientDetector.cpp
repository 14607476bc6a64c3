#include "kit/timestretch/transientDetector.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kit/foundation/SimdHelpers.h"
#include "kit/foundation/VectorPath.h"

namespace Quarrytone {

namespace {

// A bin whose summed magnitude is at or below this level is silent.
constexpr float silenceLevel = 1e-8f;
// Above this share of rising bins the frame is percussive.
constexpr float percussiveShare = 0.35f;
constexpr float onsetPeakValue = 0.5f;

inline float finiteOrZero(float v) { return std::isfinite(v) ? v : 0.0f; }

}  // namespace

// ---- runningPercentile ------------------------------------------------------

runningPercentile::runningPercentile(float percent) {
    // In double and limited before the conversion, so that any percent is defined.
    const double r = static_cast<double>(windowSize) * static_cast<double>(percent) / 100.0;
    if (!(r >= 0.0)) {
        rankIndex = 0;
    } else if (r >= static_cast<double>(windowSize - 1)) {
        rankIndex = windowSize - 1;
    } else {
        rankIndex = static_cast<int32_t>(r);
    }
    reset();
}

void runningPercentile::reset() {
    writeIndex = windowSize - 1;
    for (int32_t i = 0; i < windowSize; ++i) {
        ring[i] = 0.0f;
        sorted[i] = 0.0f;
    }
}

float runningPercentile::push(float value) {
    constexpr int32_t last = windowSize - 1;
    // A NaN compares false with everything and would never be found again when it
    // leaves the window, which would corrupt the ordering for good.
    const float x = std::isnan(value) ? 0.0f : value;

    // The oldest value leaves the ordered copy.
    const float oldest = ring[writeIndex];
    int32_t at = last;
    for (int32_t i = 0; i < last; ++i) {
        if (sorted[i] >= oldest) {
            at = i;
            break;
        }
    }
    for (int32_t i = at; i < last; ++i) sorted[i] = sorted[i + 1];
    sorted[last] = 0.0f;

    // The new value takes its place in the order.
    at = last;
    for (int32_t i = 0; i < last; ++i) {
        if (sorted[i] >= x) {
            at = i;
            break;
        }
    }
    for (int32_t i = last; i > at; --i) sorted[i] = sorted[i - 1];
    sorted[at] = x;

    ring[writeIndex] = x;
    writeIndex = (writeIndex + 1 == static_cast<uint32_t>(windowSize)) ? 0 : writeIndex + 1;
    return sorted[rankIndex];
}

// ---- transientDetector ------------------------------------------------------

transientDetector::transientDetector(uint32_t N)
    : p85(85.0f), p90(90.0f), previous(makeAlignedFloats(N / 4)), binCount(static_cast<int32_t>(N / 4)) {}

transientDetector::~transientDetector() = default;

#if QT_SIMD_SSE2
// analyse's bin loop for whole groups of eight bins: lanes 0..3 and 4..7 of the
// partial sums in two vectors, the counts as the scalar loop makes them.
// Returns the first bin it left.
int32_t transientDetector::sumBinsSse2(const float* magnitudesL, const float* magnitudesR, float* prev, float factor,
                                       float* lanes, int32_t& nonSilent, int32_t& rising) const {
    const __m128 sign = simd::signBit4();
    const __m128 silence = _mm_set1_ps(silenceLevel);
    const __m128 rise = _mm_set1_ps(factor);
    __m128 low = _mm_setzero_ps();
    __m128 high = _mm_setzero_ps();
    __m128i quiet = _mm_setzero_si128();
    __m128i risen = _mm_setzero_si128();
    __m128 bin = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
    const __m128 four = _mm_set1_ps(4.0f);
    const auto magnitude = [&](const float* channel, int32_t k) {
        if (channel == nullptr) return _mm_setzero_ps();
        return simd::finiteOrZero4(_mm_andnot_ps(sign, _mm_loadu_ps(channel + k)));
    };
    const auto level = [&](int32_t k) {
        const __m128 l = magnitude(magnitudesL, k);
        const __m128 r = magnitude(magnitudesR, k);
        const __m128 m = simd::finiteOrZero4(_mm_add_ps(l, r));
        // Each true compare is -1: the counts go down, and are negated below.
        quiet = _mm_add_epi32(quiet, _mm_castps_si128(_mm_cmpgt_ps(m, silence)));
        risen = _mm_add_epi32(risen, _mm_castps_si128(_mm_cmpge_ps(m, _mm_mul_ps(_mm_loadu_ps(prev + k), rise))));
        _mm_storeu_ps(prev + k, m);
        const __m128 weighted = _mm_mul_ps(m, bin);
        bin = _mm_add_ps(bin, four);
        return weighted;
    };
    int32_t k = 0;
    for (; k + 8 <= binCount; k += 8) {
        low = _mm_add_ps(low, level(k));
        high = _mm_add_ps(high, level(k + 4));
    }
    _mm_storeu_ps(lanes, low);
    _mm_storeu_ps(lanes + 4, high);
    alignas(16) int32_t counts[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(counts), quiet);
    nonSilent -= counts[0] + counts[1] + counts[2] + counts[3];
    _mm_store_si128(reinterpret_cast<__m128i*>(counts), risen);
    rising -= counts[0] + counts[1] + counts[2] + counts[3];
    return k;
}
#endif

float transientDetector::analyse(const float* magnitudesL, const float* magnitudesR, bool& silent,
                                 bool& percussive) {
    if (firstFrame) {
        firstFrame = false;
        secondFrame = true;
        percussive = true;
        return 1.0f;
    }
    // The second frame has no meaningful predecessor: every bin counts as rising.
    const float factor = secondFrame ? 0.0f : transientDetector::riseFactor;
    secondFrame = false;

    float* prev = previous.get();
    int32_t nonSilent = 0;
    int32_t rising = 0;
    // The weighted sum runs in eight interleaved partial sums (lane i adds bins
    // i, i + 8, i + 16, ...), added pairwise at the end: the same order on every
    // vector path, and no chain of dependent additions through every bin.
    float lanes[kLanes] = {};
    int32_t k = 0;
#if QT_SIMD_SSE2
    if (vectorPath() >= VectorPath::sse2) {
        k = sumBinsSse2(magnitudesL, magnitudesR, prev, factor, lanes, nonSilent, rising);
    }
#endif
    for (; k < binCount; ++k) {
        const float l = magnitudesL != nullptr ? finiteOrZero(std::fabs(magnitudesL[k])) : 0.0f;
        const float r = magnitudesR != nullptr ? finiteOrZero(std::fabs(magnitudesR[k])) : 0.0f;
        const float m = finiteOrZero(l + r);
        if (m > silenceLevel) ++nonSilent;
        if (m >= prev[k] * factor) ++rising;
        lanes[k % kLanes] += m * static_cast<float>(k);
        prev[k] = m;
    }
    const float weightedSum =
        finiteOrZero(((lanes[0] + lanes[4]) + (lanes[2] + lanes[6])) + ((lanes[1] + lanes[5]) + (lanes[3] + lanes[7])));

    silent = (nonSilent == 0);
    const float ratio =
        silent ? 0.0f : static_cast<float>(rising) / static_cast<float>(nonSilent);

    const float diff = finiteOrZero(weightedSum - previousSum);
    const float level85 = p85.push(weightedSum);
    const float level90 = p90.push(diff);
    const float onset = (weightedSum - level85 > 0.0f) ? finiteOrZero(diff - level90) : 0.0f;

    float peak = 0.0f;
    if (onset < previousOnsetValue) {
        if (riseCount > 3 && previousOnsetValue > 0.0f) peak = onsetPeakValue;
        riseCount = 0;
    } else {
        ++riseCount;
    }
    previousOnsetValue = onset;
    previousSum = weightedSum;

    if (ratio > percussiveShare) {
        percussive = true;
        return ratio;
    }
    percussive = false;
    return peak;
}

void transientDetector::reset() {
    if (firstFrame) return;
    p85.reset();
    p90.reset();
    previousOnsetValue = 0.0f;
    previousSum = 0.0f;
    firstFrame = true;
}

}  // namespace Quarrytone
