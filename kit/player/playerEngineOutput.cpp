// The output stage: volume ramps, the 64-frame edge fades, crossfades from the
// last frame heard, decays of a stopped block, and the stems master.
//
// In mix mode the player adds into audio the caller has already put in the
// output. Fades must then shape the player's own frames only: the frames a fade
// reshapes are formed in a small scratch exactly as overwrite mode forms them in
// the output, shaped there, and then added.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kit/effects/Compressor.h"
#include "kit/effects/Limiter.h"
#include "kit/foundation/SampleUtilities.h"
#include "kit/player/pcmProvider.h"
#include "kit/player/playerEngine.h"
#include "kit/player/playerSharedState.h"
#include "kit/timestretch/TimeStretcher.h"
#include "kit/timestretch/rateResampler.h"

namespace Quarrytone {

// sin^2 and cos^2 of pi k / 128, rounded to six decimals; the fade-out ends at
// exactly 0.
const float kFadeTable[128] = {
    // fade in
    0.0f, 0.000602f, 0.002408f, 0.005412f, 0.009607f, 0.014984f, 0.02153f, 0.029228f,
    0.03806f, 0.048005f, 0.059039f, 0.071136f, 0.084265f, 0.098396f, 0.113495f, 0.129524f,
    0.146447f, 0.164221f, 0.182803f, 0.20215f, 0.222215f, 0.242949f, 0.264302f, 0.286222f,
    0.308658f, 0.331555f, 0.354858f, 0.37851f, 0.402455f, 0.426635f, 0.450991f, 0.475466f,
    0.5f, 0.524534f, 0.549009f, 0.573365f, 0.597545f, 0.62149f, 0.645142f, 0.668445f,
    0.691342f, 0.713778f, 0.735698f, 0.757051f, 0.777785f, 0.79785f, 0.817197f, 0.835779f,
    0.853553f, 0.870476f, 0.886505f, 0.901604f, 0.915735f, 0.928864f, 0.940961f, 0.951995f,
    0.96194f, 0.970772f, 0.97847f, 0.985016f, 0.990393f, 0.994588f, 0.997592f, 0.999398f,
    // fade out
    1.0f, 0.999398f, 0.997592f, 0.994588f, 0.990393f, 0.985016f, 0.97847f, 0.970772f,
    0.96194f, 0.951995f, 0.940961f, 0.928864f, 0.915735f, 0.901604f, 0.886505f, 0.870476f,
    0.853553f, 0.835779f, 0.817197f, 0.79785f, 0.777785f, 0.757051f, 0.735698f, 0.713778f,
    0.691342f, 0.668445f, 0.645142f, 0.62149f, 0.597545f, 0.573365f, 0.549009f, 0.524534f,
    0.5f, 0.475466f, 0.450991f, 0.426635f, 0.402455f, 0.37851f, 0.354858f, 0.331555f,
    0.308658f, 0.286222f, 0.264302f, 0.242949f, 0.222215f, 0.20215f, 0.182803f, 0.164221f,
    0.146447f, 0.129524f, 0.113495f, 0.098396f, 0.084265f, 0.071136f, 0.059039f, 0.048005f,
    0.03806f, 0.029228f, 0.02153f, 0.014984f, 0.009607f, 0.005412f, 0.002408f, 0.0f,
};

namespace {

// kFadeIn is the rising first half of the table and kFadeOut the falling second half. At any index
// the two sum to 1 within rounding, so a crossfade keeps a steady level.
const float* const kFadeIn = kFadeTable;
const float* const kFadeOut = kFadeTable + kFadeFrames;

// NaN or infinite held samples become 0, so a decay cannot spread them into the output.
float finiteOrZero(float value) { return std::isfinite(value) ? value : 0.0f; }

// The gain after `frames` steps of a running sum, as the step-volume functions
// leave it.
float advanceGain(float gain, float increment, int32_t frameCount) {
    if (increment == 0.0f) return gain;
    // Adding one step at a time, rather than multiplying, reproduces the rounding of a running
    // sum.
    for (int32_t i = 0; i < frameCount; ++i) gain += increment;
    return gain;
}

}  // namespace

// Scales 64 interleaved stereo frames in place, so the buffer must hold at least 2 * kFadeFrames
// floats. A fade-in leaves frame 0 silent and a fade-out leaves frame 63 silent.
void fade64(float* frames, bool fadeIn) {
    const float* table = fadeIn ? kFadeIn : kFadeOut;
    for (int32_t i = 0; i < kFadeFrames; ++i) {
        frames[2 * i] *= table[i];
        frames[2 * i + 1] *= table[i];
    }
}

// The new frames rise while the constant held frame falls, so the block starts at the held value
// and ends at its own. At frame 32 each side weighs 0.5.
void crossfadeFromHeld64(float* frames, float heldLeft, float heldRight) {
    for (int32_t i = 0; i < kFadeFrames; ++i) {
        frames[2 * i] = frames[2 * i] * kFadeIn[i] + heldLeft * kFadeOut[i];
        frames[2 * i + 1] = frames[2 * i + 1] * kFadeIn[i] + heldRight * kFadeOut[i];
    }
}

// Overwrite mode writes the fading held frame, while mix mode adds it. The held values are
// cleared, so a second call only yields silence.
void decayHeld64(float& heldLeft, float& heldRight, float* frames, bool mix) {
    const float left = finiteOrZero(heldLeft);
    const float right = finiteOrZero(heldRight);
    for (int32_t i = 0; i < kFadeFrames; ++i) {
        if (mix) {
            frames[2 * i] += left * kFadeOut[i];
            frames[2 * i + 1] += right * kFadeOut[i];
        } else {
            frames[2 * i] = left * kFadeOut[i];
            frames[2 * i + 1] = right * kFadeOut[i];
        }
    }
    heldLeft = heldRight = 0.0f;
}

// Gain falls linearly by 1/frameCount. With 4 frames the gains are 1, 0.75, 0.5 and 0.25, so the
// last frame is not 0. With zero frames nothing is written, but the held values are still cleared.
void decayHeldLinear(uint32_t frameCount, float& heldLeft, float& heldRight, float* output, bool mix) {
    const float left = finiteOrZero(heldLeft);
    const float right = finiteOrZero(heldRight);
    const float step = frameCount > 0 ? 1.0f / static_cast<float>(frameCount) : 0.0f;
    float gain = 1.0f;
    for (uint32_t i = 0; i < frameCount; ++i) {
        if (mix) {
            output[2 * i] += left * gain;
            output[2 * i + 1] += right * gain;
        } else {
            output[2 * i] = left * gain;
            output[2 * i + 1] = right * gain;
        }
        gain -= step;
    }
    heldLeft = heldRight = 0.0f;
}

// Every stem's held frame decays across the whole block. Marking the engine silent makes the next
// heard block fade in rather than crossfade.
void playerEngine::decayHeldBlock(float* const* outputs, bool mix) {
    for (int s = 0; s < stemCount; ++s) decayHeldLinear(frames, heldLeft[s], heldRight[s], outputs[s], mix);
    silent = true;
}

// Writes `written` frames of the stretcher's output after `leading` frames of
// silence, publishes the position they reach, and fades the block's edges.
void playerEngine::writeOutput(float* const* outputs, bool mix, const float* volumes, int32_t leading,
                               int32_t written, int32_t rampFrames, bool fadeOutRequested) {
    const auto blockFrames = static_cast<int32_t>(frames);
    const int32_t end = leading + written;  // W
    const bool wasSilent = silent;
    // An edge block is the last one heard: either the stretcher filled less than the block or a
    // fade-out was asked for.
    const bool edge = end < blockFrames || fadeOutRequested;

    // The shape this block gets, the 64 frames it reshapes, and where the
    // player's own frames stop being kept.
    enum class Shape { none, fadeIn, crossfade, fadeOutFront, fadeOutBeforeEnd, decay };
    Shape shape = Shape::none;
    int32_t window = 0;
    int32_t keepEnd = end;
    if (edge) {
        // With at least 64 own frames a full fade fits. After a scratch ended, the first 64 are
        // faded and nothing after them is kept; otherwise the 64 before the end are faded. With
        // fewer frames the held frame decays instead and no own frame is kept.
        if (end > 63 && scratchEndedThisStep) {
            shape = Shape::fadeOutFront;
            keepEnd = kFadeFrames;
        } else if (end > 63) {
            shape = Shape::fadeOutBeforeEnd;
            window = end - kFadeFrames;
        } else {
            shape = Shape::decay;
            keepEnd = 0;
        }
    } else if (wasSilent) {
        shape = Shape::fadeIn;
        // The fade-in starts at the first written frame but no later than blockFrames - 64, so the
        // window fits the block. A 512-frame block with 500 leading gives window 448.
        window = std::min(blockFrames - kFadeFrames, leading);
    } else if (crossfadeThisStep && blockFrames > 63) {
        shape = Shape::crossfade;
    }
    const bool hasWindow = shape != Shape::none;
    const int32_t windowEnd = window + kFadeFrames;

    float scratch[4][2 * kFadeFrames] = {};
    float ownLastLeft[4] = {};
    float ownLastRight[4] = {};
    // A resampler ratio at or below 0.05 counts as stopped, which ramps the volume to 0.
    const bool stopped = stoppedThisStep || resamplers[0]->ratio <= 0.05f;

    for (int s = 0; s < stemCount; ++s) {
        const float target = stopped ? 0.0f : volumes[s];
        float gain = target;
        float increment = 0.0f;
        // The volume ramps from the last one only if the previous block was heard; after silence
        // the fade-in shapes the start instead. lastVolume is updated even when nothing is
        // written.
        if (!wasSilent && target != lastVolume[s]) {
            gain = lastVolume[s];
            // A rampFrames of 0 would make the increment non-finite; the gain then stays flat.
            increment = finiteOrZero((target - lastVolume[s]) / static_cast<float>(rampFrames));
        }
        lastVolume[s] = target;
        if (written <= 0) continue;

        float* out = outputs[s];
        int32_t at = leading;
        int32_t n = 0;
        stretcher->outputList.selectRange(0, written);
        while (const float* piece = stretcher->outputList.nextRangePiece(n, nullptr, s)) {
            int32_t left = n;
            while (left > 0) {
                int32_t span = left;
                if (!mix) {
                    stepVolumeStereo(piece, out + 2 * at, gain, increment, static_cast<uint32_t>(span));
                } else if (hasWindow && at >= window && at < windowEnd) {
                    span = std::min(span, windowEnd - at);
                    stepVolumeStereo(piece, scratch[s] + 2 * (at - window), gain, increment,
                                     static_cast<uint32_t>(span));
                } else {
                    if (hasWindow && at < window) span = std::min(span, window - at);
                    if (at < keepEnd) {
                        span = std::min(span, keepEnd - at);
                        stepVolumeStereoAdd(piece, out + 2 * at, gain, increment, static_cast<uint32_t>(span));
                    }
                }
                // The player's own last frame is recorded here, because in mix mode the output
                // also holds the caller's audio.
                const float lastGain = advanceGain(gain, increment, span - 1);
                ownLastLeft[s] = piece[2 * (span - 1)] * lastGain;
                ownLastRight[s] = piece[2 * (span - 1) + 1] * lastGain;
                gain = lastGain + increment;
                piece += 2 * span;
                at += span;
                left -= span;
            }
        }
    }

    if (written > 0) {
        // The position the written frames reach: the source position of the last
        // piece taken plus the source frames it stands for (across a wrap this is
        // the position after it).
        BufferSliceList& produced = stretcher->outputList;
        // The earlier loop moved the list's cursor, so the range is selected again before walking
        // it.
        produced.selectRange(0, written);
        int32_t n = 0;
        float sourceFrames = 0.0f;
        double reached = exactPosition;
        while (produced.nextRangePiece(n, &sourceFrames, 0) != nullptr) {
            // The cursor has moved past the piece's entry. The first piece starts
            // where its entry now starts (dropped fronts move the entry's start).
            const BufferSlice& entry = produced.entry(produced.cursor() - 1);
            const double stands = sourceFrames == 0.0f ? static_cast<double>(n) : static_cast<double>(sourceFrames);
            reached = static_cast<double>(entry.sourcePosition) + stands;
        }
        exactPosition = reached;
        publishPosition(reached * msPerFrame);
        // Dropped only after the position is read, so the next block begins at the frames not yet
        // played.
        produced.dropFront(written);
    }

    // Edge fades.
    for (int s = 0; s < stemCount && hasWindow; ++s) {
        // In mix mode the scratch is shaped and the caller's audio stays untouched; in overwrite
        // mode the output itself is shaped at the window.
        float* region = mix ? scratch[s] : outputs[s] + 2 * window;
        switch (shape) {
            case Shape::fadeIn:
                fade64(region, true);
                break;
            case Shape::crossfade:
                crossfadeFromHeld64(region, heldLeft[s], heldRight[s]);
                break;
            case Shape::fadeOutFront:
            case Shape::fadeOutBeforeEnd:
                fade64(region, false);
                break;
            case Shape::decay:
                // Overwritten rather than added: in mix mode the region is the scratch, and the
                // add below does the mixing.
                decayHeld64(heldLeft[s], heldRight[s], region, false);
                break;
            case Shape::none:
                break;
        }
        if (mix) {
            // Near the block end the window may hold fewer than 64 frames, so only those are
            // added.
            const int32_t count = std::min(kFadeFrames, blockFrames - window);
            addBuffer(scratch[s], outputs[s] + 2 * window, static_cast<uint32_t>(2 * count));
        } else if (edge) {
            // Overwrite mode zeroes everything after the fade: after `end` for a fade before the
            // end, otherwise after the first 64 frames that the front fade or the decay shaped.
            const int32_t zeroFrom = shape == Shape::fadeOutBeforeEnd ? end : kFadeFrames;
            std::memset(outputs[s] + 2 * zeroFrom, 0, 8 * static_cast<size_t>(blockFrames - zeroFrom));
        }
    }

    if (edge) {
        silent = true;
        // All four stems are cleared so that a later block fades in instead of crossfading from a
        // stale frame.
        for (int s = 0; s < 4; ++s) heldLeft[s] = heldRight[s] = 0.0f;
        return;
    }
    if (shape == Shape::fadeIn) silent = false;
    // The held frame is the last one the player produced. In mix mode it is taken from the scratch
    // when it lies in the window, else from the recorded own frame.
    for (int s = 0; s < stemCount; ++s) {
        const int32_t last = blockFrames - 1;
        if (!mix) {
            heldLeft[s] = outputs[s][2 * last];
            heldRight[s] = outputs[s][2 * last + 1];
        } else if (hasWindow && last >= window && last < windowEnd) {
            heldLeft[s] = scratch[s][2 * (last - window)];
            heldRight[s] = scratch[s][2 * (last - window) + 1];
        } else {
            heldLeft[s] = ownLastLeft[s];
            heldRight[s] = ownLastRight[s];
        }
    }
}

// ---- Stems mastering ---------------------------------------------------------------

void playerEngine::takeMasteringSettings() {
    // Thresholds and the ceiling are kept as bases, because masterStems offsets them by the
    // volume. Dry/wet percent becomes 0..1, so 50 gives 0.5.
    const pcmPairInfo& opened = pair->info;
    compressor->enabled = opened.compressorEnabled != 0;
    if (opened.compressorEnabled != 0) {
        baseCompressorThreshold = opened.compressorThreshold;
        compressor->inputGain = opened.compressorInputGain;
        compressor->outputGain = opened.compressorOutputGain;
        compressor->wet = opened.compressorDryWet * 0.01f;
        compressor->ratio = opened.compressorRatio;
        compressor->attack = opened.compressorAttack;
        compressor->release = opened.compressorRelease;
        compressor->highPassCutoffFrequency = opened.compressorHpCutoff;
    }
    if (opened.limiterEnabled != 0) {
        limiter->release = opened.limiterRelease;
        baseLimiterThreshold = opened.limiterThreshold;
        baseLimiterCeiling = opened.limiterCeiling;
    }
}

// 64 frames of silence let both effects settle before another source plays.
void playerEngine::settleMastering() {
    float silence[2 * kFadeFrames] = {};
    // Runs in place on a zeroed buffer; the limiter then takes the compressor's output.
    compressor->process(silence, silence, kFadeFrames);
    limiter->process(silence, silence, kFadeFrames);
}

void playerEngine::masterStems(float* input, float* output, uint32_t frameCount, float volume) {
    if (compressor == nullptr) return;
    // An open rewrites the effects and the stem count; a render step owns them.
    if (!shared->tryOpenLock(playerOpenLock::idle, playerOpenLock::rendering)) return;
    if (stemCount == 4) {
        // The dB offset is recomputed only when the volume changes. Volume 0.5 lowers every
        // threshold by about 6.02 dB, and volume 0 gives -1000 dB.
        if (std::isfinite(volume) && volume != lastMasterVolume) {
            lastMasterVolume = volume;
            const float gain = volume > 0.0f ? 20.0f * std::log10(volume) : -1000.0f;
            compressor->threshold = baseCompressorThreshold + gain;
            limiter->threshold = baseLimiterThreshold + gain;
            limiter->ceiling = baseLimiterCeiling + gain;
        }
        compressor->process(input, input, frameCount);
        // The compressor works in place on the input, and the limiter then writes the result to
        // the output.
        limiter->process(input, output, frameCount);
    }
    shared->releaseOpenLock();
}

}  // namespace Quarrytone
