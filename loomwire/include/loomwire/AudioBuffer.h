#pragma once
// AudioBuffer<T>: a non-owning view of caller samples, either
//   interleaved: one frame-major array, channel c of frame f at data[f * channels + c];
//   planar:      an array of channel pointers, channel c of frame f at channels[c][f].
// The view never allocates and never frees. For a planar view the caller's
// pointer array itself is referenced (not copied) and must outlive the view.
//
// interleave(source, destination) / deinterleave(source, destination) copy
// samples between two views of any layouts (the names say the usual
// direction: planar -> interleaved, interleaved -> planar). They copy
// min(channels) x min(frames); destination channels and frames beyond that are
// left untouched. Source and destination must not share memory unless they are
// the very same layout over the same memory (then nothing is copied); if a
// destination view names the same channel memory twice (a mono bus viewed as
// stereo), the higher channel is written last and remains.
// Both return the number of frames copied. Neither allocates.

#include <cstdint>
#include <cstring>

namespace loomwire {

template <typename T>
class AudioBuffer {
public:
    AudioBuffer() = default;

    // Interleaved view over `channels` x `frames` samples at `interleavedData`.
    AudioBuffer(uint32_t numberOfChannels, uint32_t numberOfFrames, uint32_t sampleRate, T* interleavedData)
        : channels(numberOfChannels), frames(numberOfFrames), rate(sampleRate), interleaved(true),
          data(interleavedData) {}

    // Planar view (interleaved == false): channelPointers[c] is channel c.
    // With interleaved == true the samples are taken as one interleaved block
    // at channelPointers[0].
    AudioBuffer(uint32_t numberOfChannels, uint32_t numberOfFrames, bool isInterleavedLayout, uint32_t sampleRate,
                T** channelPointers)
        : channels(numberOfChannels), frames(numberOfFrames), rate(sampleRate), interleaved(isInterleavedLayout) {
        if (interleaved) {
            data = channelPointers != nullptr ? channelPointers[0] : nullptr;
        } else {
            planes = channelPointers;
        }
    }

    uint32_t getNumberOfChannels() const { return channels; }
    uint32_t getNumberOfFrames() const { return frames; }
    uint32_t getSampleRate() const { return rate; }
    bool isMono() const { return channels == 1; }
    bool isInterleaved() const { return interleaved; }
    // Distance in samples between two consecutive frames of one channel:
    // the channel count for an interleaved view, 1 for a planar one.
    uint32_t getStride() const { return interleaved ? channels : 1u; }

    // First sample of channel `channel`; nullptr for a channel out of range or
    // a view without memory. For an interleaved view the samples of the
    // channel are getStride() apart.
    const T* getReadPointer(uint32_t channel) const { return pointerTo(channel); }
    T* getWritePointer(uint32_t channel) const { return pointerTo(channel); }
    // The interleaved block (interleaved view) or channel 0 (planar view).
    T* getWritePointer() const { return pointerTo(0); }
    // The caller's channel pointer array of a planar view; nullptr for an
    // interleaved view.
    T** getChannelPointers() const { return interleaved ? nullptr : planes; }

    // True when the view can be read or written (it has memory for every channel).
    bool isValid() const {
        if (interleaved) return data != nullptr || channels == 0 || frames == 0;
        if (channels == 0) return true;
        if (planes == nullptr) return false;
        for (uint32_t c = 0; c < channels; ++c) {
            if (planes[c] == nullptr) return false;
        }
        return true;
    }

private:
    T* pointerTo(uint32_t channel) const {
        if (channel >= channels) return nullptr;
        if (interleaved) return data != nullptr ? data + channel : nullptr;
        return planes != nullptr ? planes[channel] : nullptr;
    }

    uint32_t channels = 0;
    uint32_t frames = 0;
    uint32_t rate = 0;
    bool interleaved = true;
    T* data = nullptr;
    T** planes = nullptr;
};

namespace detail {

// Copies min(channels) x min(frames) samples from `source` to `destination`
// (any layouts); returns the frame count. Identical layouts over the same
// memory are skipped; other overlaps are the caller's responsibility.
template <typename T>
uint32_t copySamples(const AudioBuffer<T>& source, AudioBuffer<T>& destination) {
    const uint32_t channels = source.getNumberOfChannels() < destination.getNumberOfChannels()
                                  ? source.getNumberOfChannels()
                                  : destination.getNumberOfChannels();
    const uint32_t frames = source.getNumberOfFrames() < destination.getNumberOfFrames()
                                ? source.getNumberOfFrames()
                                : destination.getNumberOfFrames();
    if (channels == 0 || frames == 0) return 0;
    const uint32_t sourceStride = source.getStride();
    const uint32_t destinationStride = destination.getStride();
    // Both interleaved with the same channel count: one block.
    if (source.isInterleaved() && destination.isInterleaved() && sourceStride == destinationStride &&
        channels == sourceStride) {
        const T* from = source.getReadPointer(0);
        T* to = destination.getWritePointer(0);
        if (from == nullptr || to == nullptr) return 0;
        if (from != to) std::memmove(to, from, sizeof(T) * static_cast<std::size_t>(frames) * channels);
        return frames;
    }
    for (uint32_t c = 0; c < channels; ++c) {
        const T* from = source.getReadPointer(c);
        T* to = destination.getWritePointer(c);
        if (from == nullptr || to == nullptr) continue;
        if (sourceStride == 1 && destinationStride == 1) {
            if (from != to) std::memmove(to, from, sizeof(T) * frames);
        } else if (from == to && sourceStride == destinationStride) {
            continue;
        } else {
            for (uint32_t f = 0; f < frames; ++f) to[f * destinationStride] = from[f * sourceStride];
        }
    }
    return frames;
}

}  // namespace detail

// Planar (or any) source -> interleaved (or any) destination; see the top of this file.
template <typename T>
uint32_t interleave(const AudioBuffer<T>& source, AudioBuffer<T>& destination) {
    return detail::copySamples(source, destination);
}
template <typename T>
uint32_t interleave(const AudioBuffer<T>& source, AudioBuffer<T>&& destination) {
    return detail::copySamples(source, destination);
}

// Interleaved (or any) source -> planar (or any) destination; see the top of this file.
template <typename T>
uint32_t deinterleave(const AudioBuffer<T>& source, AudioBuffer<T>& destination) {
    return detail::copySamples(source, destination);
}
template <typename T>
uint32_t deinterleave(const AudioBuffer<T>& source, AudioBuffer<T>&& destination) {
    return detail::copySamples(source, destination);
}

}  // namespace loomwire
