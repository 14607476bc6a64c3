/*
 * Negotiates bus formats between a node's inputs and outputs and moves or silences samples in
 * float buses. A field value of 0 means unset: mergeField settles one pair of values, commonField
 * folds one field over every format of both lists, and the two matchBusFormats forms use them to
 * fill unset fields. The matchBusFormats forms check everything before writing, so a failed match
 * leaves the formats as they were. copyFrom and clear both go through silence to write zeros, with
 * or without a stride.
 */
#include "loomwire/AudioBus.h"

#include <algorithm>
#include <cstring>

namespace loomwire {

namespace {

// The value both sides settle on: 0 when both are unset, the set one when only
// one is set; false when both are set and differ.
bool mergeField(uint32_t a, uint32_t b, uint32_t& merged) {
    // For example (0, 48000) gives 48000, (44100, 44100) gives 44100, and (44100, 48000) fails and
    // leaves `merged` untouched.
    if (a != 0 && b != 0 && a != b) return false;
    merged = a != 0 ? a : b;
    return true;
}

// One value shared by every format of both lists (0 when all are unset).
template <typename Field>
bool commonField(const AudioBusFormatList& inputs, const AudioBusFormatList& outputs, Field field,
                 uint32_t& common) {
    // Starting from 0, the first set value becomes the common one, and any later set value that
    // differs fails; `field` is a pointer to member such as &AudioBusFormat::sampleRate.
    common = 0;
    for (const AudioBusFormatList* list : {&inputs, &outputs}) {
        for (const AudioBusFormat& format : *list) {
            if (!mergeField(common, format.*field, common)) return false;
        }
    }
    return true;
}

void silence(float* samples, uint32_t stride, std::size_t count) {
    if (samples == nullptr || count == 0) return;
    // A stride of 1 is one contiguous run; otherwise `count` samples sit `stride` floats apart, as
    // in one channel of an interleaved buffer.
    if (stride == 1) {
        std::memset(samples, 0, sizeof(float) * count);
        return;
    }
    for (std::size_t f = 0; f < count; ++f) samples[f * stride] = 0.0f;
}

}  // namespace

// For example "48000 Hz, 2 ch, 512 frames".
std::string AudioBusFormat::toString() const {
    return std::to_string(sampleRate) + " Hz, " + std::to_string(numberOfChannels) + " ch, " +
           std::to_string(numberOfFrames) + " frames";
}

// in 48000/2/0 with out 0/0/512 makes both 48000 Hz, 2 ch, 512 frames.
bool AudioBusFormat::matchBusFormats(AudioBusFormat& in, AudioBusFormat& out) {
    uint32_t rate = 0, channels = 0, frames = 0;
    if (!mergeField(in.sampleRate, out.sampleRate, rate) ||
        !mergeField(in.numberOfChannels, out.numberOfChannels, channels) ||
        !mergeField(in.numberOfFrames, out.numberOfFrames, frames)) {
        return false;
    }
    in = out = AudioBusFormat(rate, channels, frames);
    return true;
}

// Sample rate and frame count must agree across every bus of both lists; channel counts are
// matched only between input i and output i.
bool AudioBusFormatList::matchBusFormats(AudioBusFormatList& inputs, AudioBusFormatList& outputs) {
    uint32_t rate = 0, frames = 0;
    if (!commonField(inputs, outputs, &AudioBusFormat::sampleRate, rate) ||
        !commonField(inputs, outputs, &AudioBusFormat::numberOfFrames, frames)) {
        return false;
    }
    // Buses past the shorter list keep their own channel count; only their rate and frames are
    // set.
    const uint32_t pairs = std::min(inputs.size(), outputs.size());
    for (uint32_t i = 0; i < pairs; ++i) {
        uint32_t channels = 0;
        if (!mergeField(inputs.formats[i].numberOfChannels, outputs.formats[i].numberOfChannels, channels)) {
            return false;
        }
    }
    for (AudioBusFormatList* list : {&inputs, &outputs}) {
        for (AudioBusFormat& format : list->formats) {
            format.sampleRate = rate;
            format.numberOfFrames = frames;
        }
    }
    for (uint32_t i = 0; i < pairs; ++i) {
        uint32_t channels = 0;
        // This merge cannot fail here, because the first pair loop already checked the same
        // values.
        mergeField(inputs.formats[i].numberOfChannels, outputs.formats[i].numberOfChannels, channels);
        inputs.formats[i].numberOfChannels = outputs.formats[i].numberOfChannels = channels;
    }
    return true;
}

// A null destination is left alone and a null source silences the destination. Only the
// overlapping channels and frames are copied, and the rest of the destination is zeroed.
void AudioBus::copyFrom(const AudioBus& source) {
    if (buffer == nullptr) return;
    if (source.buffer == nullptr) {
        clear();
        return;
    }
    if (source.buffer == buffer) return;
    const AudioBuffer<float>& src = *source.buffer;
    AudioBuffer<float>& dst = *buffer;
    const uint32_t channels = std::min(src.getNumberOfChannels(), dst.getNumberOfChannels());
    const uint32_t frames = std::min(src.getNumberOfFrames(), dst.getNumberOfFrames());
    const uint32_t sourceStride = src.getStride();
    const uint32_t destinationStride = dst.getStride();

    if (channels > 0 && frames > 0) {
        // When channels equals both strides, the copied frames form one contiguous block in each
        // buffer.
        if (src.isInterleaved() && dst.isInterleaved() && sourceStride == destinationStride &&
            channels == sourceStride) {
            // Same interleaved shape: one overlap-safe block move.
            const float* from = src.getReadPointer(0);
            float* to = dst.getWritePointer(0);
            if (from != nullptr && to != nullptr && from != to) {
                std::memmove(to, from, sizeof(float) * static_cast<std::size_t>(frames) * channels);
            }
        } else {
            for (uint32_t c = 0; c < channels; ++c) {
                const float* from = src.getReadPointer(c);
                float* to = dst.getWritePointer(c);
                if (from == nullptr || to == nullptr) continue;
                // Planar channels are contiguous runs, and memmove handles overlap.
                if (sourceStride == 1 && destinationStride == 1) {
                    if (from != to) std::memmove(to, from, sizeof(float) * frames);
                } else if (from == to && sourceStride == destinationStride) {
                    continue;
                } else if (to <= from) {
                    for (uint32_t f = 0; f < frames; ++f) {
                        to[static_cast<std::size_t>(f) * destinationStride] =
                            from[static_cast<std::size_t>(f) * sourceStride];
                    }
                } else {
                    // Destination above the source: copy backwards so that an
                    // overlapping view of the same layout reads before it writes.
                    for (uint32_t f = frames; f-- > 0;) {
                        to[static_cast<std::size_t>(f) * destinationStride] =
                            from[static_cast<std::size_t>(f) * sourceStride];
                    }
                }
            }
        }
    }

    // Silence what the source did not cover.
    const uint32_t destinationFrames = dst.getNumberOfFrames();
    // For example, 1 ch × 256 frames copied into 2 ch × 512: channel 0 gets frames 256–511 zeroed,
    // and channel 1 is zeroed entirely.
    for (uint32_t c = 0; c < dst.getNumberOfChannels(); ++c) {
        float* to = dst.getWritePointer(c);
        if (to == nullptr) continue;
        if (c < channels) {
            if (frames < destinationFrames) {
                silence(to + static_cast<std::size_t>(frames) * destinationStride, destinationStride,
                        destinationFrames - frames);
            }
        } else {
            silence(to, destinationStride, destinationFrames);
        }
    }
}

// An interleaved buffer is zeroed as one run of frames × channels from its base pointer; a planar
// one is zeroed channel by channel.
void AudioBus::clear() {
    if (buffer == nullptr) return;
    AudioBuffer<float>& dst = *buffer;
    const uint32_t frames = dst.getNumberOfFrames();
    if (dst.isInterleaved()) {
        silence(dst.getWritePointer(), 1, static_cast<std::size_t>(frames) * dst.getNumberOfChannels());
        return;
    }
    for (uint32_t c = 0; c < dst.getNumberOfChannels(); ++c) silence(dst.getWritePointer(c), 1, frames);
}

}  // namespace loomwire
