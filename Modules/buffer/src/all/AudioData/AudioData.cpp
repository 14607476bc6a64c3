/*
 * Compiles the AudioData store once for float, int16_t and int32_t, and converts between planar
 * channels and one frame-major array for float and int16_t. Each public conversion forwards to a
 * shared template in the anonymous namespace, so both sample types get the same checks: zero
 * frames, a null array or a null channel pointer all return 0.
 */
#include "AudioData/AudioData.h"

// These definitions pair with the extern template declarations in the header, so other files reuse
// this instantiation instead of building their own.
template class AudioData<float>;
template class AudioData<int16_t>;
template class AudioData<int32_t>;

namespace {

template <typename T>
bool channelsPresent(const T* const* channels, uint32_t numberOfChannels) {
    // With a non-null table and zero channels the loop never runs, so this returns true.
    if (!channels) return false;
    for (uint32_t c = 0; c < numberOfChannels; c++)
        if (!channels[c]) return false;
    return true;
}

template <typename T>
uint32_t interleaveImpl(const T* const* channels, T* interleaved, uint32_t numberOfChannels,
                        uint32_t numberOfFrames) {
    if (numberOfFrames == 0) return 0;
    if (!interleaved || !channelsPresent(channels, numberOfChannels)) return 0;
    T* out = interleaved;
    for (uint32_t i = 0; i < numberOfFrames; i++)
        for (uint32_t j = 0; j < numberOfChannels; j++) *out++ = channels[j][i];
    return numberOfFrames;
}

template <typename T>
uint32_t deinterleaveImpl(const T* interleaved, T** channels, uint32_t numberOfChannels,
                          uint32_t numberOfFrames) {
    if (numberOfFrames == 0) return 0;
    if (!interleaved || !channelsPresent<T>(channels, numberOfChannels)) return 0;
    const T* in = interleaved;
    for (uint32_t i = 0; i < numberOfFrames; i++)
        for (uint32_t j = 0; j < numberOfChannels; j++) channels[j][i] = *in++;
    return numberOfFrames;
}

}  // namespace

uint32_t interleaveChannels(const float* const* channels, float* interleaved,
                            uint32_t numberOfChannels, uint32_t numberOfFrames) {
    return interleaveImpl(channels, interleaved, numberOfChannels, numberOfFrames);
}

uint32_t interleaveChannels(const int16_t* const* channels, int16_t* interleaved,
                            uint32_t numberOfChannels, uint32_t numberOfFrames) {
    return interleaveImpl(channels, interleaved, numberOfChannels, numberOfFrames);
}

uint32_t deinterleaveChannels(const float* interleaved, float** channels,
                              uint32_t numberOfChannels, uint32_t numberOfFrames) {
    return deinterleaveImpl(interleaved, channels, numberOfChannels, numberOfFrames);
}

uint32_t deinterleaveChannels(const int16_t* interleaved, int16_t** channels,
                              uint32_t numberOfChannels, uint32_t numberOfFrames) {
    return deinterleaveImpl(interleaved, channels, numberOfChannels, numberOfFrames);
}
