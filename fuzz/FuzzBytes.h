#pragma once
// Reading a fuzzer's bytes as a script: small fixed-size reads that yield zeros
// once the input is used up, so every byte string is a valid script.

#include <strings.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace qt::fuzz {

// A text a harness opens as a source, kept off the network: an http:// or
// https:// URL (any case) becomes a local path that does not exist, so no fuzz
// run ever resolves a name or connects anywhere.
inline std::string offlinePath(std::string text) {
    for (const char* scheme : {"http://", "https://"})
        if (strncasecmp(text.c_str(), scheme, std::strlen(scheme)) == 0) return "/nonexistent/" + text;
    return text;
}

// What a harness run found.
struct FuzzOutcome {
    bool ok = true;
    std::string failure;  // what broke, with the state at that moment
};

class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data(data), size(size) {}

    bool empty() const { return position >= size; }
    size_t remaining() const { return empty() ? 0 : size - position; }

    uint8_t byte() { return empty() ? 0 : data[position++]; }
    uint16_t u16() { return uint16_t(byte() | (uint16_t(byte()) << 8)); }
    uint32_t u32() { return uint32_t(u16()) | (uint32_t(u16()) << 16); }
    uint64_t u64() { return uint64_t(u32()) | (uint64_t(u32()) << 32); }
    float f32() {
        const uint32_t bits = u32();
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    double f64() {
        const uint64_t bits = u64();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    // Up to `count` bytes as text.
    std::string text(size_t count) {
        std::string s;
        while (count-- > 0 && !empty()) s.push_back(char(byte()));
        return s;
    }
    // Copies up to `count` raw floats; returns how many were available.
    size_t floats(float* out, size_t count) {
        const size_t available = remaining() / sizeof(float);
        const size_t n = count < available ? count : available;
        if (n > 0) std::memcpy(out, data + position, n * sizeof(float));
        position += n * sizeof(float);
        return n;
    }

private:
    const uint8_t* data;
    size_t size;
    size_t position = 0;
};

// A small deterministic generator for signals that the script only seeds.
struct SignalNoise {
    uint32_t state;
    explicit SignalNoise(uint32_t seed) : state(seed * 2654435761u + 0x9e3779b9u) {}
    // Uniform in [-1, 1).
    float next() {
        state = state * 1664525u + 1013904223u;
        return float(int32_t(state)) * (1.0f / 2147483648.0f);
    }
};

// Sample rates worth hitting often; a script may also give any 32-bit value.
inline uint32_t pickRate(uint8_t selector, uint32_t raw) {
    static const uint32_t rates[] = {0u,     1u,     2u,     199u,   8000u,  11025u,    22050u,
                                     32000u, 44100u, 48000u, 96000u, 192000u, 384000u, 4294967295u};
    constexpr size_t n = sizeof rates / sizeof rates[0];
    if (selector % 16 < n) return rates[selector % 16];
    return raw;
}

// Float values worth hitting often.
inline float pickFloat(uint8_t selector) {
    static const float values[] = {0.0f,   -0.0f,     1.0f,      -1.0f,   0.5f,    2.0f,     4.0f,
                                   10.0f,  20.0f,     100.0f,    1000.0f, 20000.0f, 1e9f,     -1e9f,
                                   1e30f,  -1e30f,    3.4e38f,   -3.4e38f, 1e-40f,  -96.0f,   24.0f,
                                   -40.0f, 0.015625f, 0.005f,    250.0f,  40.0f,   8000.0f,  0.01f,
                                   std::numeric_limits<float>::quiet_NaN(),
                                   std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(),
                                   4294967296.0f};
    return values[selector % (sizeof values / sizeof values[0])];
}

inline bool allFiniteWithin(const float* samples, size_t count, float limit) {
    for (size_t i = 0; i < count; ++i) {
        if (!(samples[i] >= -limit && samples[i] <= limit)) return false;
    }
    return true;
}

inline bool allFinite(const float* samples, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (!(samples[i] - samples[i] == 0.0f)) return false;
    }
    return true;
}

// To look past a known fault, two variables narrow a harness's finite-output
// check: QT_FUZZ_FINITE_RATES=LOW:HIGH to scripts whose sample rates all lie in
// LOW..HIGH, QT_FUZZ_HUGE_SAMPLES=LIMIT to scripts up to their first block with a
// sample above LIMIT in magnitude or not finite.
template <typename Limits>
Limits limitsFromEnvironment() {
    Limits limits;
    if (const char* range = std::getenv("QT_FUZZ_FINITE_RATES")) {
        unsigned long low = 0, high = 0;
        if (std::sscanf(range, "%lu:%lu", &low, &high) == 2) {
            limits.finiteRateLow = uint32_t(low);
            limits.finiteRateHigh = uint32_t(high);
        }
    }
    if (const char* huge = std::getenv("QT_FUZZ_HUGE_SAMPLES")) limits.hugeSampleLimit = std::strtof(huge, nullptr);
    return limits;
}

}  // namespace qt::fuzz
