#include "kit/vocal/PitchTracker.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "kit/foundation/Float4.h"

namespace Quarrytone {

namespace {

// Fast average coefficient per lag: W[t] = 1 - 2^(-16/t), W[0] = 1. The memory of
// lag t halves after t/16 updates (t/2 decimated samples), so short lags forget
// quickly and long lags, which need several periods to mean anything, slowly.
const std::array<float, 512> fastWeights = [] {
    std::array<float, 512> w{};
    w[0] = 1.0f;
    for (int t = 1; t < 512; ++t) w[t] = static_cast<float>(1.0 - std::exp2(-16.0 / t));
    return w;
}();

inline float finiteOrZero(float x) { return std::isfinite(x) ? x : 0.0f; }

inline uint32_t bitsOf(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

inline float floatOf(uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

constexpr float noMinimum = 1048576.0f;  // 2^20: its 9 low bits are 0

}  // namespace

void PitchTracker::init(float sampleRate) {
    std::memset(static_cast<void*>(this), 0, sizeof *this);
    fast = {100.0f, 0.0f, 100};
    slow = fast;
    held = fast;
    setSampleRate(sampleRate);
    pitchHz = 440.0f;
    pitchNote = 69.0f;
    pitchLocked = false;
    missCount = 10;
    minimumLag = 1;
    maximumLag = maxSearchLag;
    gainTarget = 1.0f;
    gain = 1.0f;
}

void PitchTracker::setSampleRate(float sampleRate) {
    // The corrector clamps its rate before it gets here; a rate that is not a
    // positive number would only make the integer conversions below undefined.
    if (!(sampleRate > 0.0f) || !std::isfinite(sampleRate)) sampleRate = 48000.0f;
    rate = sampleRate;
    averageCoefficient = 1.0f - std::pow(0.1f, 800.0f / sampleRate);
    const float ratio = std::floor(sampleRate / 22000.0f);
    factor = ratio < 1.0f ? 1 : (ratio > 16.0f ? maxDecimationFactor : static_cast<int32_t>(ratio));
    decimatedSampleRate = sampleRate / static_cast<float>(factor);
    smoothingCoefficient = 0.08f / static_cast<float>(factor);
    previousInput = 0.0f;
    highPass = 0.0f;
    lowPass = 0.0f;
    chunkSize = decimatedChunk * factor;
    countdown = 0;
    bufferedCount = 0;
}

void PitchTracker::setRange(float lowHz, float highHz) {
    // fmax/fmin take the bound when the other side is not a number.
    float low = std::fmax(lowHz, 1.0f);
    float high = std::fmax(highHz, 300.0f);
    if (2.0f * low > high) high = 2.0f * low;
    minimumLag = static_cast<int32_t>(std::floor(std::fmax(decimatedSampleRate / high, 1.0f)));
    maximumLag = static_cast<int32_t>(
        std::floor(std::fmin(decimatedSampleRate / low, static_cast<float>(maxSearchLag))));
}

void PitchTracker::analyseMono(const float* input, int32_t count) {
    if (input == nullptr) return;
    while (count > 0) {
        const int32_t n = count < chunkSize ? count : chunkSize;
        decimate(input, n, 1);
        updateLags();
        input += n;
        count -= n;
    }
}

void PitchTracker::analyseStereo(const float* interleaved, int32_t count) {
    if (interleaved == nullptr) return;
    while (count > 0) {
        const int32_t n = count < chunkSize ? count : chunkSize;
        decimate(interleaved, n, 2);
        updateLags();
        interleaved += 2 * static_cast<ptrdiff_t>(n);
        count -= n;
    }
}

void PitchTracker::decimate(const float* input, int32_t count, int32_t stride) {
    const float gainStep = (gainTarget - gain) / 512.0f;
    float peak = 0.02f;
    for (int32_t i = 0; i < count; ++i) {
        const float* frame = input + static_cast<ptrdiff_t>(i) * stride;
        float x = finiteOrZero(frame[0]);
        if (stride == 2) x = finiteOrZero(x + finiteOrZero(frame[1]));  // the sum may overflow
        const float magnitude = std::fabs(x);
        if (magnitude > peak) peak = magnitude;
        highPass = 0.98f * highPass + (x - previousInput);
        previousInput = x;
        lowPass += (highPass - lowPass) * smoothingCoefficient;
        if (--countdown <= 0) {
            if (bufferedCount < inputBufferSize) inputBuffer[bufferedCount++] = finiteOrZero(lowPass * gain);
            gain += gainStep;
            countdown = factor;
        }
    }
    gainTarget = 0.33f / peak;
    if (gainTarget < 1.0f) gainTarget = 1.0f;
    // Only absurdly large finite input can overflow the emphasis filter; start it
    // afresh then instead of carrying an infinity forever.
    if (!std::isfinite(highPass) || !std::isfinite(lowPass)) {
        previousInput = 0.0f;
        highPass = 0.0f;
        lowPass = 0.0f;
    }
}

void PitchTracker::updateLags() {
    const float c = averageCoefficient;
    const v4 coefficient = splat(c);
    int32_t used = 0;
    for (; used + 8 <= bufferedCount; used += 8) {
        const float* group = inputBuffer + used;  // oldest first
        historyGroupIndex = (historyGroupIndex - 2) & (historyGroups - 1);
        const int32_t base = 4 * historyGroupIndex;
        float largest = 0.0f;
        for (int32_t k = 0; k < 8; ++k) {
            const float x = group[7 - k];
            const int32_t at = (base + k) & (historySize - 1);
            history[at] = x;
            history[at + historySize] = x;
            const float m = std::fabs(x);
            if (m > largest) largest = m;
        }
        level *= 0.99f;

        // Reading forward from `base` goes back in time; sample j of the group
        // (0 newest) delayed by t sits at base + j + t, at most 504 + 7 + 503 < 1024.
        const float* h = history + base;
        v4 x[8];
        for (int32_t j = 0; j < 8; ++j) x[j] = splat(h[j]);
        for (int32_t t = 0; t < lagCount; t += 4) {
            v4 d = x[0] - load4(h + t);
            v4 sum = d * d;
            for (int32_t j = 1; j < 8; ++j) {
                d = x[j] - load4(h + j + t);
                sum += d * d;
            }
            const v4 s = load4(slowAverage + t);
            store4(slowAverage + t, s + (sum - s) * coefficient);
            const v4 f = load4(fastAverage + t);
            store4(fastAverage + t, f + (sum - f) * load4(fastWeights.data() + t));
        }
        if (largest > level) level = largest;
    }
    const int32_t left = bufferedCount - used;
    if (used > 0 && left > 0) std::memmove(inputBuffer, inputBuffer + used, sizeof(float) * left);
    bufferedCount = left;
}

float PitchTracker::findMinimum(const float* y, int32_t minLag, int32_t maxLag,
                                PitchCandidate& candidate) {
    // The search runs over whole groups of 16 lags from minLag, so it may end a
    // little before or after maxLag. Above lag 503 the averages are 0 and a drop to
    // that 0 is not a period: no minimum is taken there (it would also overflow the
    // 9-bit lag packing from 512 on).
    int32_t groups = (maxLag + 15 - minLag) / 16;
    if (groups < 0) groups = 0;
    int32_t first = minLag < 1 ? 1 : minLag;
    int32_t end = minLag + 16 * groups;  // exclusive
    if (end > maxSearchLag + 1) end = maxSearchLag + 1;

    float best = noMinimum;
    for (int32_t t = first; t < end; ++t) {
        const float previous = y[t - 1];
        const float here = y[t];
        const float next = y[t + 1];
        float v = here - 0.06f * std::fabs(previous - next) + 0.00005f * static_cast<float>(t);
        if (!(previous > here && next >= here)) v += 4294967296.0f;
        // The lag rides in the value's 9 low bits, so one float minimum picks
        // both the best value and, among equal upper bits, the smaller lag.
        const float packed = floatOf((bitsOf(v) & ~uint32_t{0x1FF}) | static_cast<uint32_t>(t));
        if (packed < best) best = packed;
    }
    candidate.lagIndex = static_cast<int32_t>(bitsOf(best) & 0x1FF);
    return best;
}

float PitchTracker::parabolicPeak(float a, float b, float c, int32_t i) {
    const float denominator = a + c - 2.0f * b;
    if (denominator == 0.0f) return static_cast<float>(i);
    return static_cast<float>(i) + 0.5f * (a - c) / denominator;
}

void PitchTracker::evaluateCandidates() {
    struct Side {
        PitchCandidate* candidate;
        const float* y;
        float offset;
    };
    const Side sides[2] = {{&fast, fastAverage, 0.012f}, {&slow, slowAverage, 0.01f}};
    for (const Side& side : sides) {
        PitchCandidate& candidate = *side.candidate;
        const float packed = findMinimum(side.y, minimumLag, maximumLag, candidate);
        const int32_t i = candidate.lagIndex;
        float u = i != 0 ? packed : 0.9f;
        u = std::fmax(u, 0.0f) - 0.00005f * static_cast<float>(i);
        u = std::fmax(u, 0.0f);
        candidate.score = level / (u + side.offset);
        candidate.lag = i == 0 ? parabolicPeak(side.y[0], side.y[0], side.y[1], 0)
                               : parabolicPeak(side.y[i - 1], side.y[i], side.y[i + 1], i);
    }
}

float PitchTracker::decide() {
    held.score *= 0.994f;
    evaluateCandidates();

    float threshold = 7.5f;
    if (pitchLocked) threshold = std::fmax(7.5f, 0.7f * held.score);

    // Candidates that disagree lose: r near 2 (an octave) costs about 30.
    const float larger = fast.lag > slow.lag ? fast.lag : slow.lag;
    const float smaller = fast.lag > slow.lag ? slow.lag : fast.lag;
    const float r = (larger + 0.1f) / (smaller + 0.1f);
    const float penalty = 30.0f * (r - 1.0f) * (r - 1.0f);
    const float fastScore = fast.score - penalty;
    const float slowScore = slow.score - penalty;
    fast.score = fastScore > 0.0f ? fastScore : 0.0f;  // a NaN counts as 0 too
    slow.score = slowScore > 0.0f ? slowScore : 0.0f;

    const PitchCandidate& best = slow.score > fast.score ? slow : fast;
    if (best.score > threshold && best.lag > 0.0f) {
        held = best;
        accepted = held.lag;
        pitchHz = decimatedSampleRate / accepted;
        pitchNote = 69.0f + 12.0f * std::log2(pitchHz / 440.0f);
        pitchLocked = true;
        missCount = 0;
    } else {
        if (missCount < INT32_MAX) ++missCount;
        if (missCount > 64 || held.score < 6.0f) pitchLocked = false;
    }
    return accepted;
}

}  // namespace Quarrytone
