#include "kit/timestretch/formantWarp.h"
#include "kit/foundation/Float4.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace Quarrytone {

namespace {

// Keeps the gain finite where a bin's own level is (nearly) zero, and makes both
// sums strictly positive.
constexpr float tinyLevel = 0x1p-20f;


inline float cappedGain(float q) { return q < formantWarp::gainCap ? q : formantWarp::gainCap; }

}  // namespace

formantWarp::formantWarp(int32_t N)
    : gain(makeAlignedFloats(static_cast<size_t>(N > 0 ? N / 2 : 0))), binCount(N > 0 ? N / 2 : 0) {}

formantWarp::~formantWarp() = default;

void formantWarp::configure(int32_t cents, float amount) {
    if (cents > -50 && cents < 50) cents = 0;
    // NaN would make every derived value undefined (K = int(NaN) among them).
    float a = std::isnan(amount) ? 0.0f : amount;
    a = a < 0.0f ? 0.0f : (a > 1.0f ? 1.0f : a);

    const bool nowActive = (cents != 0 && a != 0.0f);
    if (!nowActive) {
        active = false;
        return;
    }
    if (!active) std::memset(gain.get(), 0, static_cast<size_t>(binCount) * sizeof(float));
    active = true;

    // The strength works on the log of the shift: with s = ratio^amount a smooth
    // envelope E comes out as E(j / ratio^(1 - amount)) after the move, so 0.5 is
    // half the shift in octaves whatever its direction. A plain product
    // amount x ratio would mean something only at amounts 0 and 1.
    const float s = exp2f(a * static_cast<float>(cents) / 1200.0f);

    const float quotient = static_cast<float>(binCount) / s;  // +inf when s underflows
    warped = (quotient < static_cast<float>(binCount)) ? static_cast<int32_t>(quotient) : binCount;

    const double stepValue = static_cast<double>(s) * 65536.0;
    step = (stepValue < static_cast<double>(INT32_MAX)) ? static_cast<int32_t>(stepValue) : INT32_MAX;

    // Whatever the rounding of B / s, the last warped read stays inside the bins.
    while (warped > 0 &&
           ((static_cast<int64_t>(warped - 1) * static_cast<int64_t>(step)) >> 16) >= binCount) {
        --warped;
    }

    const float x = 0.01f + 0.19f * a;
    const float d = 1.0f - x;
    const float d2 = d * d;
    const float d3 = d2 * d;
    const float d4 = d3 * d;
    const float rows[20] = {
        x,    x * d, x * d2, x * d3,  // input 0
        0.0f, x,     x * d,  x * d2,  // input 1
        0.0f, 0.0f,  x,      x * d,   // input 2
        0.0f, 0.0f,  0.0f,   x,       // input 3
        d,    d2,    d3,     d4,      // previous output
    };
    std::memcpy(coefficients, rows, sizeof rows);
}

void formantWarp::process(float* magnitudesL, float* magnitudesR) {
    if (!active || magnitudesL == nullptr || magnitudesR == nullptr) return;
    float* L = magnitudesL;
    float* R = magnitudesR;
    float* g = gain.get();
    const int32_t B = binCount;
    const int32_t K = warped;

    // 1. Gains: the level at the warped position over the bin's own level.
    int64_t position = 0;
    float inputSum = tinyLevel;
    const int32_t wholeBlocks = K & ~15;
    int32_t k = 0;
    for (; k < wholeBlocks; ++k) {
        const int32_t at = static_cast<int32_t>(position >> 16);
        const float w = L[at] + R[at];
        position += step;
        const float c = L[k] + R[k];
        inputSum += c;
        g[k] = cappedGain(w / (c > tinyLevel ? c : tinyLevel));
    }
    for (; k < K; ++k) {
        const int32_t at = static_cast<int32_t>(position >> 16);
        const float w = L[at] + R[at];
        position += step;
        const float c = L[k] + R[k];
        inputSum += c;
        g[k] = cappedGain(w / (c + tinyLevel));
    }
    for (; k < B; ++k) g[k] = 0.0f;

    // 2. Smoothing, four bins per step: y[0..3] = sum_j row_j g[j] + row_4 y.
    const v4 row0 = load4(coefficients);
    const v4 row1 = load4(coefficients + 4);
    const v4 row2 = load4(coefficients + 8);
    const v4 row3 = load4(coefficients + 12);
    const v4 row4 = load4(coefficients + 16);
    float y = 1.0f;
    float newSum = 4.0f * tinyLevel;
    k = 0;
    for (; k + 4 <= B; k += 4) {
        const v4 out = row0 * splat(g[k]) + row1 * splat(g[k + 1]) + row2 * splat(g[k + 2]) +
                       row3 * splat(g[k + 3]) + row4 * splat(y);
        const v4 l = load4(L + k) * out;
        const v4 r = load4(R + k) * out;
        store4(L + k, l);
        store4(R + k, r);
        newSum += l[0] + r[0];
        newSum += l[1] + r[1];
        newSum += l[2] + r[2];
        newSum += l[3] + r[3];
        y = out[3];
    }
    const float x = coefficients[0];
    const float d = coefficients[16];
    for (; k < B; ++k) {
        y = x * g[k] + d * y;
        L[k] *= y;
        R[k] *= y;
        newSum += L[k] + R[k];
    }

    // 3. Keep the total magnitude of the bins that survive the shift.
    const float scale = inputSum / newSum;
    for (k = 0; k + 4 <= B; k += 4) {
        store4(L + k, load4(L + k) * splat(scale));
        store4(R + k, load4(R + k) * splat(scale));
    }
    for (; k < B; ++k) {
        L[k] *= scale;
        R[k] *= scale;
    }
}

}  // namespace Quarrytone
