/*
 * Produces a grain's raised-cosine window sample by sample: start seeds 32 values and the 16
 * latest cosine terms, nextWindow hands values out of the look-ahead in any call sizes, and refill
 * extends the 8-step recurrence from the saved terms once all 32 are used. start must run before
 * nextWindow; remaining caps the total.
 */
#include "kit/vocal/GrainResynth.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Quarrytone {

namespace {
constexpr float twoPi = 6.2831855f;  // 2 pi rounded to float, as the window uses
}

void GrainResynth::start(float grainLength, float gain, float fraction) {
    lookAheadCursor = 0;
    // A failed start leaves remaining 0, so nextWindow returns 0 at once.
    if (!std::isfinite(grainLength) || grainLength < 1.0f || !std::isfinite(fraction)) {
        remaining = 0;
        halfGain = 0.0f;
        cosineStep = 2.0;
        std::memset(recurrence, 0, sizeof recurrence);
        std::memset(lookAhead, 0, sizeof lookAhead);
        return;
    }
    const double w = double(twoPi) / double(grainLength);
    halfGain = gain * 0.5f;
    cosineStep = 2.0 * std::cos(8.0 * w);
    // For example, length 100 and fraction 0.25 give floor(99.75) = 99 values, starting at phase
    // 0.75 w.
    const float count = std::floor(grainLength - fraction);
    remaining = count > 0.0f ? static_cast<int32_t>(count) : 0;

    const double phase = fraction == 0.0f ? 0.0 : double(1.0f - fraction) * w;
    const double h = double(halfGain);
    double y[lookAheadSize];
    y[0] = -h * std::cos(phase);
    y[1] = -h * std::cos(phase + w);
    const double twoCosW = 2.0 * std::cos(w);
    // Fills y[2..15] using cos(a + w) = 2 cos w cos a - cos(a - w).
    for (int32_t n = 1; n < recurrenceSize - 1; n++) y[n + 1] = twoCosW * y[n] - y[n - 1];
    for (int32_t n = recurrenceSize; n < lookAheadSize; n++) y[n] = cosineStep * y[n - 8] - y[n - 16];
    for (int32_t n = 0; n < lookAheadSize; n++) lookAhead[n] = static_cast<float>(h + y[n]);
    // Keeps y[16..31], the 16 latest terms that both lags of the 8-step recurrence need.
    std::memcpy(recurrence, y + recurrenceSize, sizeof recurrence);
}

void GrainResynth::refill() {
    // y holds the last 16 values followed by the 32 new ones.
    double y[recurrenceSize + lookAheadSize];
    std::memcpy(y, recurrence, sizeof recurrence);
    const double c = cosineStep;
    for (int32_t n = recurrenceSize; n < recurrenceSize + lookAheadSize; n++)
        y[n] = c * y[n - 8] - y[n - 16];
    const double h = double(halfGain);
    for (int32_t n = 0; n < lookAheadSize; n++) lookAhead[n] = static_cast<float>(h + y[recurrenceSize + n]);
    // y[32..47] become the saved terms for the next refill.
    std::memcpy(recurrence, y + lookAheadSize, sizeof recurrence);
    lookAheadCursor = 0;
}

int32_t GrainResynth::nextWindow(float* output, int32_t count) {
    const int32_t m = std::max(0, std::min(count, remaining));
    remaining -= m;
    for (int32_t done = 0; done < m;) {
        // For example, calls of 20 and then 20: the second call copies 12, refills, then copies 8.
        if (lookAheadCursor >= lookAheadSize) refill();
        const int32_t take = std::min(lookAheadSize - lookAheadCursor, m - done);
        std::memcpy(output + done, lookAhead + lookAheadCursor, sizeof(float) * size_t(take));
        lookAheadCursor += take;
        done += take;
    }
    return m;
}

}  // namespace Quarrytone
