#pragma once
// Inputs for holding a vectorised loop to its plain form: random floats of every
// magnitude with 0, -0, subnormals, the extremes, infinities, NaN and rounding
// ties spread through them, and a comparison that is bit-exact except that any
// NaN matches any NaN (which operand's payload an operation passes on is not
// part of the arithmetic).

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace qt::test {

inline std::vector<float> awkwardFloats(size_t count, uint32_t seed) {
    const float specials[] = {0.0f,
                              -0.0f,
                              std::numeric_limits<float>::denorm_min(),
                              -std::numeric_limits<float>::denorm_min(),
                              1e-40f,
                              -3e-39f,
                              std::numeric_limits<float>::min(),
                              std::numeric_limits<float>::max(),
                              -std::numeric_limits<float>::max(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(),
                              -std::numeric_limits<float>::quiet_NaN(),
                              0.5f,
                              -0.5f,
                              1.5f,
                              8388608.5f,
                              3e9f};
    constexpr size_t kSpecials = sizeof(specials) / sizeof(specials[0]);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-30, 30);
    std::uniform_int_distribution<int> pick(0, 5);
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i) {
        values[i] = pick(rng) == 0 ? specials[(i * 7 + seed) % kSpecials] : std::ldexp(mantissa(rng), exponent(rng));
    }
    return values;
}

inline bool sameFloat(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The number of positions where the two arrays differ by sameFloat.
inline int floatMismatches(const float* a, const float* b, size_t count) {
    int mismatches = 0;
    for (size_t i = 0; i < count; ++i) mismatches += sameFloat(a[i], b[i]) ? 0 : 1;
    return mismatches;
}

inline int floatMismatches(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return static_cast<int>(a.size() > b.size() ? a.size() : b.size());
    return floatMismatches(a.data(), b.data(), a.size());
}

}  // namespace qt::test
