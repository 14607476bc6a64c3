#include "extension/PitchShiftNode.h"

#include <algorithm>
#include <cstring>

#include "kit/foundation/SampleUtilities.h"

namespace loomwire::extensions::quarrytone {

namespace {

constexpr size_t kBytesPerFrame = 2 * sizeof(float);

}  // namespace

// A minimum rate of 0.75 selects frames of 43 to 64 ms (64 ms at 8, 16 and
// 32 kHz) with an overlap of 4.
PitchShiftNode::PitchShiftNode(int samplerate)
    : stretcherFrameSize(Quarrytone::TimeStretcher::frameSizeFor(static_cast<uint32_t>(samplerate), 0.75f)),
      latencyFrames(stretcherFrameSize - 1),
      historyFrames(latencyFrames + stretcherFrameSize),
      fadeFrames(stretcherFrameSize / 4),
      effect(std::make_unique<Quarrytone::TimeStretcher>(static_cast<uint32_t>(samplerate), 0.75f)),
      scratch(2, scratchFrames),
      history(std::make_unique<float[]>(2 * static_cast<size_t>(historyFrames))),
      fadeInput(std::make_unique<float[]>(2 * static_cast<size_t>(fadeFrames))) {
    name = "PitchShiftNode";
}

PitchShiftNode::PitchShiftNode(const LWAnyMap&) : PitchShiftNode(44100) {}

PitchShiftNode::~PitchShiftNode() = default;

bool PitchShiftNode::setBusFormats(AudioBusFormat& in, AudioBusFormat& out) {
    return acceptBusFormats(BusRule::AtMostStereo, in, out);
}

bool PitchShiftNode::process(AudioBus& in, AudioBus& out) {
    // Each setting is read once per block; the stretcher reads the shift itself
    // when it processes, and a change between the two reads only moves the
    // switch to the next block.
    const bool on = enabled;
    const bool shift = on && effect->pitchCents != 0;
    // The view path copies the input into the output first and then hands the
    // output's channel 0 and channel 1 (channel 0 twice on a mono bus) through
    // the scratch in pieces of at most scratchFrames frames.
    float* stereoContainer[2] = {nullptr, nullptr};
    bool rateSet = false;
    const bool written = runViewPath(in, out, scratch, stereoContainer, [&](float* interleaved, uint32_t frames) {
        if (!rateSet) {
            effect->inputSampleRate = out.buffer->getSampleRate();
            rateSet = true;
        }
        if (frames == 0) return false;
        return processPiece(interleaved, static_cast<int32_t>(frames), shift);
    });
    return written || !on;
}

bool PitchShiftNode::processPiece(float* io, int32_t frames, bool shift) {
    if (!shift && mix == 0) {
        // At rest: the input passes untouched and the stretcher is idle.
        remember(io, frames);
        return false;
    }
    bool taken = true;
    if (backlog == 0) {
        // Leaving the rest: the stretcher starts on the remembered input, and
        // its own dry start and analysis latency fall before the output needed.
        taken = pushHistory();
        backlog = historyFrames;
    }
    taken = effect->pushFrames(io, frames) == frames && taken;
    backlog += frames;
    remember(io, frames);

    // The piece's frames of the stretcher's output, latencyFrames behind the
    // input; what lies before them (the stretcher's start) is dropped.
    const int32_t early = backlog - frames - latencyFrames;
    if (early > 0) {
        effect->outputList.dropFront(early);
        backlog -= early;
    }
    if (!taken || effect->framesAvailable() < frames) {
        // Only a pool that ran out of buffers gets here: the stretcher refused
        // input, or holds it back until the pool has buffers again. The piece
        // stays dry and the node starts again from rest.
        rest();
        mix = 0;
        return false;
    }

    int32_t done = 0;
    while (done < frames) {
        float* at = io + 2 * static_cast<int64_t>(done);
        const int32_t left = frames - done;
        if (shift && mix == fadeFrames) {
            effect->pullFrames(at, left);
            done = frames;
        } else if (!shift && mix == 0) {
            effect->outputList.dropFront(left);
            done = frames;
        } else {
            const int32_t span = std::min(left, shift ? fadeFrames - mix : mix);
            const int32_t next = shift ? mix + span : mix - span;
            effect->pullFrames(fadeInput.get(), span);
            const float from = static_cast<float>(mix) / static_cast<float>(fadeFrames);
            const float to = static_cast<float>(next) / static_cast<float>(fadeFrames);
            Quarrytone::crossfadeStereo(at, fadeInput.get(), at, 1.0f - from, 1.0f - to, from, to,
                                        static_cast<uint32_t>(span));
            mix = next;
            done += span;
        }
    }
    backlog -= frames;
    if (!shift && mix == 0) rest();
    return true;
}

void PitchShiftNode::remember(const float* io, int32_t frames) {
    if (frames >= historyFrames) {
        std::memcpy(history.get(), io + 2 * static_cast<int64_t>(frames - historyFrames),
                    static_cast<size_t>(historyFrames) * kBytesPerFrame);
        historyWrite = 0;
        return;
    }
    const int32_t first = std::min(frames, historyFrames - historyWrite);
    std::memcpy(history.get() + 2 * static_cast<int64_t>(historyWrite), io, static_cast<size_t>(first) * kBytesPerFrame);
    std::memcpy(history.get(), io + 2 * static_cast<int64_t>(first), static_cast<size_t>(frames - first) * kBytesPerFrame);
    historyWrite = (historyWrite + frames) % historyFrames;
}

bool PitchShiftNode::pushHistory() {
    const int32_t older = historyFrames - historyWrite;
    if (effect->pushFrames(history.get() + 2 * static_cast<int64_t>(historyWrite), older) != older) return false;
    return effect->pushFrames(history.get(), historyWrite) == historyWrite;
}

void PitchShiftNode::rest() {
    effect->clear();
    backlog = 0;
}

}  // namespace loomwire::extensions::quarrytone
