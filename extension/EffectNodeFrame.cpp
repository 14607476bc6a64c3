#include "extension/EffectNodeFrame.h"

#include <algorithm>

namespace loomwire::extensions::quarrytone {

bool acceptBusFormats(BusRule rule, AudioBusFormat& in, AudioBusFormat& out) {
    if (!AudioBusFormat::matchBusFormats(in, out)) return false;
    switch (rule) {
        case BusRule::Stereo: return in.numberOfChannels == 2 && in.numberOfFrames >= 64;
        case BusRule::AtMostStereo: return in.numberOfChannels <= 2;
        case BusRule::MatchOnly: return true;
    }
    return false;
}

namespace {

// Where the two channels that go through the scratch live in the output buffer.
struct StereoSource {
    bool interleaved = false;
    uint32_t channels = 0;  // interleaved: the buffer's channel count; planar: 1 or 2
    float* data = nullptr;  // interleaved block
    float* planes[2] = {nullptr, nullptr};
    uint32_t sampleRate = 0;
};

// A buffer with channels whose memory is there (an empty block needs none).
bool usableOutput(const AudioBus& out) {
    return out.buffer != nullptr && out.buffer->getNumberOfChannels() > 0 &&
           (out.buffer->getNumberOfFrames() == 0 || out.buffer->isValid());
}

// Interleaves each piece of at most one scratch-full into the scratch, runs the
// kernel in place and writes the piece back when the kernel asks for it. A block
// of 0 frames still reaches the kernel once (kit objects take their switch step
// on such a call).
void runInPieces(const StereoSource& source, uint32_t frames, AudioData<float>& scratch,
                 BlockKernel kernel) {
    const uint32_t pieceFrames = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t(scratch.getMaxNumberOfChannels()) * scratch.getMaxNumberOfFrames() / 2,
                           UINT32_MAX));
    float* const work = scratch.getData();
    if (frames == 0) {
        kernel(work, 0);
        return;
    }
    for (uint32_t offset = 0; offset < frames;) {
        const uint32_t n = std::min(pieceFrames, frames - offset);
        float* planes[2] = {nullptr, nullptr};
        AudioBuffer<float> piece;
        if (source.interleaved) {
            piece = AudioBuffer<float>(source.channels, n, source.sampleRate,
                                       source.data + size_t(offset) * source.channels);
        } else {
            for (uint32_t c = 0; c < source.channels; c++) planes[c] = source.planes[c] + offset;
            piece = AudioBuffer<float>(source.channels, n, false, source.sampleRate, planes);
        }
        AudioBuffer<float> interleavedStereoBuffer(2, n, source.sampleRate, work);
        interleave(piece, interleavedStereoBuffer);
        // A one-channel block fills only the left half: the right half would
        // still hold an earlier block's frames, so the kit gets silence there.
        if (source.channels < 2)
            for (uint32_t i = 0; i < n; i++) work[2 * size_t(i) + 1] = 0.0f;
        if (kernel(work, n)) deinterleave(interleavedStereoBuffer, piece);
        offset += n;
    }
}

}  // namespace

bool runStereoPath(AudioBus& in, AudioBus& out, AudioData<float>& scratch, BlockKernel kernel) {
    out.copyFrom(in);
    if (!usableOutput(out)) return false;
    const AudioBuffer<float>& buffer = *out.buffer;
    StereoSource source;
    source.sampleRate = buffer.getSampleRate();
    if (buffer.isInterleaved()) {
        source.interleaved = true;
        source.channels = buffer.getNumberOfChannels();
        source.data = buffer.getWritePointer();
    } else {
        source.channels = std::min<uint32_t>(buffer.getNumberOfChannels(), 2);
        for (uint32_t c = 0; c < source.channels; c++) source.planes[c] = buffer.getWritePointer(c);
    }
    runInPieces(source, buffer.getNumberOfFrames(), scratch, kernel);
    return true;
}

void feedStereoPath(const AudioBuffer<float>& buffer, AudioData<float>& scratch, BlockKernel kernel) {
    if (buffer.getNumberOfChannels() != 2 || (buffer.getNumberOfFrames() > 0 && !buffer.isValid())) return;
    // The source is only read: the kernel below never asks for a write-back.
    StereoSource source;
    source.sampleRate = buffer.getSampleRate();
    source.channels = 2;
    if (buffer.isInterleaved()) {
        source.interleaved = true;
        source.data = buffer.getWritePointer();
    } else {
        source.planes[0] = buffer.getWritePointer(0);
        source.planes[1] = buffer.getWritePointer(1);
    }
    runInPieces(source, buffer.getNumberOfFrames(), scratch, [&kernel](float* interleaved, uint32_t frames) {
        kernel(interleaved, frames);
        return false;
    });
}

bool runViewPath(AudioBus& in, AudioBus& out, AudioData<float>& scratch, float* (&stereoChannels)[2],
                 BlockKernel kernel) {
    out.copyFrom(in);
    if (!usableOutput(out)) return false;
    const AudioBuffer<float>& buffer = *out.buffer;
    stereoChannels[0] = buffer.getWritePointer(0);
    stereoChannels[1] = buffer.isMono() ? buffer.getWritePointer(0) : buffer.getWritePointer(1);
    StereoSource source;
    source.sampleRate = buffer.getSampleRate();
    if (buffer.isInterleaved() && !buffer.isMono()) {
        // Channels 0 and 1 of an interleaved block are not planes: view the block
        // itself; interleave and deinterleave take its first two channels.
        source.interleaved = true;
        source.channels = buffer.getNumberOfChannels();
        source.data = buffer.getWritePointer();
    } else {
        source.channels = 2;
        source.planes[0] = stereoChannels[0];
        source.planes[1] = stereoChannels[1];
    }
    runInPieces(source, buffer.getNumberOfFrames(), scratch, kernel);
    return true;
}

// ---- Schemas -------------------------------------------------------------------------

namespace {

LWAny makeGetter(AccessorForm form, std::function<LWAny()> read) {
    if (form == AccessorForm::Result)
        return LWAny(LWAny::Getter([read]() -> Result<LWAny> { return read(); }));
    return LWAny(LWAny::PlainGetter(std::move(read)));
}

LWAny makeSetter(AccessorForm form, std::function<void(const LWAny&)> write) {
    if (form == AccessorForm::Result)
        return LWAny(LWAny::Setter([write](const LWAny& value) -> Result<void> {
            write(value);
            return Result<void>();
        }));
    return LWAny(LWAny::PlainSetter(std::move(write)));
}

}  // namespace

LWAnyMap booleanPropertySchema(const std::string& description, bool defaultValue, AccessorForm form,
                               std::function<bool()> get, std::function<void(bool)> set) {
    return LWAnyMap{
        {"type", LWAny("boolean")},
        {"description", LWAny(description)},
        {"default", LWAny(defaultValue)},
        {"getter", makeGetter(form, [get] { return LWAny(get()); })},
        {"setter", makeSetter(form, [set](const LWAny& value) { set(value.convert<bool>()); })},
    };
}

LWAnyMap floatPropertySchema(const std::string& description, float minimum, float maximum,
                             float defaultValue, AccessorForm form, std::function<float()> get,
                             std::function<void(float)> set) {
    return LWAnyMap{
        {"description", LWAny(description)},
        {"type", LWAny("float")},
        {"min", LWAny(minimum)},
        {"max", LWAny(maximum)},
        {"default", LWAny(defaultValue)},
        {"getter", makeGetter(form, [get] { return LWAny(get()); })},
        {"setter", makeSetter(form, [set](const LWAny& value) { set(value.convert<float>()); })},
    };
}

LWAnyMap actionSchema(const std::string& description, LWAny::Handler handler) {
    return LWAnyMap{
        {"description", LWAny(description)},
        {"handler", LWAny(std::move(handler))},
    };
}

LWAnyMap actionSchema(const std::string& description, const LWAnyMap& parameters,
                      LWAny::Handler handler) {
    return LWAnyMap{
        {"description", LWAny(description)},
        {"parameters", LWAny(parameters)},
        {"handler", LWAny(std::move(handler))},
    };
}

}  // namespace loomwire::extensions::quarrytone
