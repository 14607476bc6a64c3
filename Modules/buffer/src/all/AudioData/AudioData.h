#pragma once
// AudioData: planar sample storage of a fixed maximum size.
//
// One heap block of maxNumberOfChannels x maxNumberOfFrames samples, zero-filled
// at construction, plus a table of channel pointers into it (channel i starts at
// data + i * maxNumberOfFrames). All memory is taken once in the constructor; the
// accessors and the interleaving functions below allocate nothing, so the nodes
// use the store on the audio thread. The nodes also read the block as one flat
// array, for example 48000 interleaved stereo frames in a (2, 48000) store.
//
// A size of 0 is a programming error and a failed allocation is fatal: both stop
// the process (in every build type), because no caller could do anything useful
// with a store that does not exist.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace audio_data_detail {

// Always-on assertion: prints the condition and aborts, also in release builds.
[[noreturn]] inline void assertionFailed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: Assertion failed: %s\n", file, line, condition);
    std::fflush(stderr);
    std::abort();
}

[[noreturn]] inline void allocationFailed() {
    std::fputs("AudioData: out of memory\n", stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace audio_data_detail

#define AUDIO_DATA_ASSERT(condition) \
    ((condition) ? (void)0 : audio_data_detail::assertionFailed(#condition, __FILE__, __LINE__))

template <typename T>
class AudioData {
public:
    AudioData(uint32_t maxNumberOfChannels, uint32_t maxNumberOfFrames)
        : maxNumberOfChannels(maxNumberOfChannels), maxNumberOfFrames(maxNumberOfFrames) {
        AUDIO_DATA_ASSERT(maxNumberOfChannels > 0);
        AUDIO_DATA_ASSERT(maxNumberOfFrames > 0);
        // 32 x 32 bits fits 64 bits; only the byte size can overflow size_t.
        const uint64_t samples = uint64_t(maxNumberOfChannels) * uint64_t(maxNumberOfFrames);
        if (samples > SIZE_MAX / sizeof(T)) audio_data_detail::allocationFailed();
        data = static_cast<T*>(std::calloc(static_cast<size_t>(samples), sizeof(T)));
        if (!data) audio_data_detail::allocationFailed();
        channelPointers = static_cast<T**>(std::malloc(sizeof(T*) * maxNumberOfChannels));
        if (!channelPointers) {
            std::free(data);
            audio_data_detail::allocationFailed();
        }
        for (uint32_t i = 0; i < maxNumberOfChannels; i++)
            channelPointers[i] = data + size_t(i) * maxNumberOfFrames;
    }

    ~AudioData() {
        std::free(data);
        std::free(channelPointers);
    }

    AudioData(const AudioData&) = delete;
    AudioData& operator=(const AudioData&) = delete;
    AudioData(AudioData&&) = delete;
    AudioData& operator=(AudioData&&) = delete;

    T* getData() const noexcept { return data; }
    T** getChannelPointers() const noexcept { return channelPointers; }
    uint32_t getMaxNumberOfChannels() const noexcept { return maxNumberOfChannels; }
    uint32_t getMaxNumberOfFrames() const noexcept { return maxNumberOfFrames; }

private:
    uint32_t maxNumberOfChannels;
    uint32_t maxNumberOfFrames;
    T* data = nullptr;
    T** channelPointers = nullptr;
};

extern template class AudioData<float>;
extern template class AudioData<int16_t>;
extern template class AudioData<int32_t>;

// Planar channels to one frame-major array: for each frame, one sample of each
// channel in channel order. Returns numberOfFrames; with 0 frames nothing is
// touched. A null array (or a null channel pointer) writes nothing and returns 0.
uint32_t interleaveChannels(const float* const* channels, float* interleaved,
                            uint32_t numberOfChannels, uint32_t numberOfFrames);
uint32_t interleaveChannels(const int16_t* const* channels, int16_t* interleaved,
                            uint32_t numberOfChannels, uint32_t numberOfFrames);

// The reverse: sample i of channel j takes element i * numberOfChannels + j.
uint32_t deinterleaveChannels(const float* interleaved, float** channels,
                              uint32_t numberOfChannels, uint32_t numberOfFrames);
uint32_t deinterleaveChannels(const int16_t* interleaved, int16_t** channels,
                              uint32_t numberOfChannels, uint32_t numberOfFrames);
