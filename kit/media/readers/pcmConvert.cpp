#include "kit/media/readers/pcmConvert.h"

#include <cstring>

#include "kit/foundation/SampleUtilities.h"
#include "kit/media/readers/audioDataProvider.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define QT_PCM_SSE2 1
#else
#define QT_PCM_SSE2 0
#endif

// The 24-bit layout needs a byte shuffle, which x86 has from SSSE3 on; the AVX2
// kernels are chosen at run time (the rest of the build stays at the baseline).
#if QT_PCM_SSE2 && (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#include <immintrin.h>
#define QT_PCM_AVX2 1
#define QT_PCM_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define QT_PCM_AVX2 0
#endif

// Every kernel below does the documented per-sample float arithmetic; the vector
// paths do the same operations lane by lane (int32 -> float conversion rounds to
// nearest, one multiply, truncation), and the scalar tails use the identical
// expressions, so a sample's result never depends on where it falls in a block.

namespace Quarrytone {

namespace {

// (32767 + 1/256) / 2^31 = 8388353 / 2^39 and 32767 / 2^31: both exact floats.
constexpr float scale24 = (32767.0f + 1.0f / 256.0f) / 2147483648.0f;
constexpr float scale32 = 32767.0f / 2147483648.0f;

inline int16_t scaled24(int32_t s) { return static_cast<int16_t>(static_cast<int32_t>(static_cast<float>(s) * scale24)); }
inline int16_t scaled32(int32_t s) { return static_cast<int16_t>(static_cast<int32_t>(static_cast<float>(s) * scale32)); }

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline int32_t int24At(const uint8_t* p, bool bigEndian) {
    const uint32_t u = bigEndian ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8)
                                 : (uint32_t(p[2]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 8);
    return static_cast<int32_t>(u);
}

inline int32_t int32At(const uint8_t* p, bool bigEndian) {
    const uint32_t u = load32(p);
    return static_cast<int32_t>(bigEndian ? __builtin_bswap32(u) : u);
}

inline int16_t int16At(const uint8_t* p, bool bigEndian) {
    return static_cast<int16_t>(bigEndian ? (uint16_t(p[0]) << 8 | p[1]) : (uint16_t(p[1]) << 8 | p[0]));
}

// Writes sample s of channel slot `i` (stereo: output[i]; mono: both channels of
// frame i).
inline void put(int16_t* output, size_t i, int16_t s, bool mono) {
    if (mono) {
        output[2 * i] = s;
        output[2 * i + 1] = s;
    } else {
        output[i] = s;
    }
}

#if QT_PCM_SSE2
inline __m128i swapBytes16(__m128i v) { return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)); }
inline __m128i swapBytes32(__m128i v) {
    v = swapBytes16(v);
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
}
// Each int32 lane holding a 16-bit value s becomes the stereo frame (s, s).
inline __m128i duplicateToFrames(__m128i v) {
    return _mm_or_si128(_mm_and_si128(v, _mm_set1_epi32(0xFFFF)), _mm_slli_epi32(v, 16));
}
inline __m128i scaleLanes(__m128i s, float factor) {
    return _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(s), _mm_set1_ps(factor)));
}
#endif

size_t convert16(const uint8_t* in, int16_t* out, size_t samples, bool mono, bool bigEndian) {
    size_t i = 0;
    if (!mono && !bigEndian) {
        std::memcpy(out, in, samples * 2);
        return samples;
    }
#if QT_PCM_SSE2
    for (; i + 8 <= samples; i += 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
        if (bigEndian) v = swapBytes16(v);
        if (mono) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi16(v, v));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 8), _mm_unpackhi_epi16(v, v));
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
        }
    }
#endif
    for (; i < samples; ++i) put(out, i, int16At(in + 2 * i, bigEndian), mono);
    return samples;
}

#if QT_PCM_AVX2
// Shuffle masks that put 4 packed 24-bit samples of each 128-bit lane into the top
// three bytes of 4 int32 lanes.
QT_PCM_TARGET_AVX2 inline __m256i mask24(bool bigEndian) {
    alignas(32) int8_t m[32];
    for (int lane = 0; lane < 2; ++lane)
        for (int k = 0; k < 4; ++k) {
            int8_t* d = m + 16 * lane + 4 * k;
            d[0] = -1;
            d[1] = int8_t(bigEndian ? 3 * k + 2 : 3 * k);
            d[2] = int8_t(3 * k + 1);
            d[3] = int8_t(bigEndian ? 3 * k : 3 * k + 2);
        }
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(m));
}

// 8 samples from the 24 bytes at p (reads 28 bytes).
QT_PCM_TARGET_AVX2 inline __m256i eight24(const uint8_t* p, __m256i mask) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
    const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    const __m256i s = _mm256_shuffle_epi8(v, mask);
    return _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(s), _mm256_set1_ps(scale24)));
}

QT_PCM_TARGET_AVX2 size_t convert24Avx2(const uint8_t* in, int16_t* out, size_t samples, bool mono, bool bigEndian) {
    const __m256i mask = mask24(bigEndian);
    const size_t bytes = samples * 3;
    size_t i = 0;
    if (mono) {
        for (; i + 8 <= samples && 3 * i + 28 <= bytes; i += 8) {
            const __m256i x = eight24(in + 3 * i, mask);
            const __m256i frames = _mm256_or_si256(_mm256_and_si256(x, _mm256_set1_epi32(0xFFFF)), _mm256_slli_epi32(x, 16));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), frames);
        }
    } else {
        for (; i + 16 <= samples && 3 * i + 52 <= bytes; i += 16) {
            const __m256i a = eight24(in + 3 * i, mask);
            const __m256i b = eight24(in + 3 * i + 24, mask);
            // packs works per 128-bit half: a0-3 b0-3 | a4-7 b4-7 -> a0-7 b0-7.
            const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
        }
    }
    return i;
}

bool haveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif

size_t convert24(const uint8_t* in, int16_t* out, size_t samples, bool mono, bool bigEndian) {
    size_t i = 0;
#if QT_PCM_AVX2
    if (haveAvx2()) i = convert24Avx2(in, out, samples, mono, bigEndian);
#endif
    for (; i < samples; ++i) put(out, i, scaled24(int24At(in + 3 * i, bigEndian)), mono);
    return samples;
}

size_t convert32(const uint8_t* in, int16_t* out, size_t samples, bool mono, bool bigEndian) {
    size_t i = 0;
#if QT_PCM_SSE2
    if (mono) {
        for (; i + 4 <= samples; i += 4) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i));
            if (bigEndian) v = swapBytes32(v);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), duplicateToFrames(scaleLanes(v, scale32)));
        }
    } else {
        for (; i + 8 <= samples; i += 8) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i + 16));
            if (bigEndian) {
                a = swapBytes32(a);
                b = swapBytes32(b);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                             _mm_packs_epi32(scaleLanes(a, scale32), scaleLanes(b, scale32)));
        }
    }
#endif
    for (; i < samples; ++i) put(out, i, scaled32(int32At(in + 4 * i, bigEndian)), mono);
    return samples;
}

// Floats go through the work buffer (aligned, in the machine's byte order) and
// the kit's float -> 16-bit conversion, which clamps to [-1, 1] and maps NaN to 0.
void convertFloat(const uint8_t* in, int16_t* out, size_t samples, bool mono, bool bigEndian, void* workBuffer) {
    float* floats = static_cast<float*>(workBuffer);
    if (bigEndian) {
        for (size_t i = 0; i < samples; ++i) {
            const uint32_t u = __builtin_bswap32(load32(in + 4 * i));
            std::memcpy(floats + i, &u, sizeof u);
        }
    } else {
        std::memcpy(floats, in, samples * 4);
    }
    if (!mono) {
        floatToInt16(floats, out, static_cast<uint32_t>(samples), 1);
        return;
    }
    // Mono: the 16-bit samples land in the upper half of the work buffer (the
    // floats take at most its lower half), then spread to both channels.
    int16_t* converted = reinterpret_cast<int16_t*>(static_cast<uint8_t*>(workBuffer) + pcmWorkBufferBytes / 2);
    floatToInt16(floats, converted, static_cast<uint32_t>(samples), 1);
    for (size_t i = 0; i < samples; ++i) put(out, i, converted[i], true);
}

CodecResult convertFromSource(int16_t* output, uint32_t* frames, audioDataProvider* source, int32_t* readPosition,
                              pcmSampleFormat sampleFormat, bool mono, void* workBuffer, bool bigEndian) {
    const int32_t bytesPerFrame = pcmBytesPerFrame(sampleFormat, mono);
    const uint32_t wanted = *frames < pcmBlockFrames ? *frames : pcmBlockFrames;
    *frames = 0;
    if (bytesPerFrame < 1) return CodecError;
    const int32_t asked = static_cast<int32_t>(wanted) * bytesPerFrame;
    int32_t size = asked;
    int32_t error = 0;
    const char* data = nullptr;
    const int32_t result = source->read(&data, *readPosition, &size, &error);
    if (result == 0) return CodecBuffering;
    if ((result != 1 && result != 2) || (data == nullptr && size > 0)) return CodecError;
    const int32_t used = size < 0 ? 0 : (size < asked ? size : asked);
    const uint32_t got = static_cast<uint32_t>(used / bytesPerFrame);
    // A run shorter than one frame is not the end of the stream: the rest of the
    // frame is still to come.
    if (got == 0 && result == 1) return CodecBuffering;
    *readPosition += static_cast<int32_t>(got) * bytesPerFrame;
    convertPcmFrames(reinterpret_cast<const uint8_t*>(data), output, got, sampleFormat, mono, bigEndian, workBuffer);
    *frames = got;
    return result == 1 ? CodecDone : CodecEndOfStream;
}

}  // namespace

void convertPcmFrames(const uint8_t* bytes, int16_t* output, uint32_t frames, pcmSampleFormat format, bool mono,
                      bool bigEndian, void* workBuffer) {
    if (frames == 0) return;
    if (frames > pcmBlockFrames) frames = pcmBlockFrames;
    const size_t samples = static_cast<size_t>(frames) * (mono ? 1 : 2);
    switch (format) {
        case pcmInt16: convert16(bytes, output, samples, mono, bigEndian); break;
        case pcmInt24: convert24(bytes, output, samples, mono, bigEndian); break;
        case pcmInt32: convert32(bytes, output, samples, mono, bigEndian); break;
        case pcmFloat32: convertFloat(bytes, output, samples, mono, bigEndian, workBuffer); break;
        default: break;
    }
}

CodecResult convertLittleEndianPcm(int16_t* output, uint32_t* frames, audioDataProvider* source, int32_t* readPosition,
                                   pcmSampleFormat sampleFormat, bool mono, void* workBuffer) {
    return convertFromSource(output, frames, source, readPosition, sampleFormat, mono, workBuffer, false);
}

CodecResult convertBigEndianPcm(int16_t* output, uint32_t* frames, audioDataProvider* source, int32_t* readPosition,
                                pcmSampleFormat sampleFormat, bool mono, void* workBuffer) {
    return convertFromSource(output, frames, source, readPosition, sampleFormat, mono, workBuffer, true);
}

}  // namespace Quarrytone
