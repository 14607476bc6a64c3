#include "kit/vocal/VocalPitchCorrector.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kit/foundation/Float4.h"
#include "kit/foundation/Platform.h"
#include "kit/foundation/SampleUtilities.h"

namespace Quarrytone {

const uint8_t VocalPitchCorrector::majorScalePattern[24] = {1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1,
                                                            1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1};

namespace {

constexpr uint32_t minimumSampleRate = 8000;
constexpr uint32_t maximumSampleRate = 384000;

// Periods at which grains are placed are kept within what the ring's
// ahead/behind test can tell apart (half the ring), so the placement always ends.
constexpr float maximumGrainPeriod = float(VocalPitchCorrector::ringSize / 2);

int32_t noteClass(int32_t note) { return ((note % 12) + 12) % 12; }

float clean(float v) { return std::isfinite(v) ? v : 0.0f; }

// Windows the next frames of `grain` (at most `count`) into `window` and moves
// the grain on over them; `start` receives the ring index they begin at. The
// window is zeroed on from its end for `padTo` values (a power of two), so the
// caller can multiply over the returned count, rounded up to a multiple of
// `padTo`; 0 when the grain gives no frames.
int32_t takeGrainWindow(GrainResynth& grain, float* window, int32_t count, int32_t padTo, int32_t& start) {
    int32_t m = std::min(count, grain.length - grain.written);
    start = grain.startIndex;
    const int32_t got = grain.nextWindow(window, m);
    if (got < m) {
        grain.active = 0;
        m = got;
    }
    grain.startIndex = (grain.startIndex + m) & VocalPitchCorrector::ringMask;
    grain.written += m;
    if (grain.written >= grain.length) grain.active = 0;
    if (m <= 0) return 0;
    const int32_t padded = (m + padTo - 1) & ~(padTo - 1);
    if (m != padded) std::memset(window + m, 0, sizeof(float) * size_t(padTo));
    return padded;
}

// Writes `count` samples at ring[position ..] and keeps the 512 values after the
// ring's end equal to its first 512, so any read of up to 512 samples needs no wrap.
void writeRing(float* ring, const float* input, int32_t position, int32_t count) {
    for (int32_t i = 0; i < count; i++) ring[position + i] = clean(input[i]);
    constexpr int32_t size = VocalPitchCorrector::ringSize;
    constexpr int32_t mirror = VocalPitchCorrector::ringMirror;
    if (position < mirror) {
        const int32_t end = std::min(position + count, mirror);
        for (int32_t i = position; i < end; i++) ring[size + i] = ring[i];
    }
    if (position > size - mirror) std::memcpy(ring, ring + size, sizeof(float) * mirror);
}

// output[i] += source[i] x window[i] for i < padded (a multiple of 4).
void multiplyAdd(float* output, const float* source, const float* window, int32_t padded) {
    for (int32_t i = 0; i < padded; i += 4)
        store4(output + i, load4(output + i) + load4(source + i) * load4(window + i));
}

}  // namespace

VocalPitchCorrector::VocalPitchCorrector() : state(std::make_unique<State>()) { reset(); }

VocalPitchCorrector::~VocalPitchCorrector() = default;

void VocalPitchCorrector::reset() {
    scale = 0;
    rangePreset = 0;
    speedPreset = 2;
    holdPreset = 1;
    std::memset(static_cast<void*>(state.get()), 0, sizeof(State));
    for (auto& entry : customMask) entry = false;
    State& s = *state;
    s.hold = 0.7f;
    s.detectedPeriod = 100.0f;
    s.outputPeriod = 100.0f;
    s.rangeLowHz = 40.0f;
    s.rangeHighHz = 3000.0f;
    s.tracker.init(static_cast<float>(sampleRate.load()));
    s.tracker.setRange(s.rangeLowHz, s.rangeHighHz);
}

void VocalPitchCorrector::setCustomNote(uint8_t note, bool enabled) { customMask[note % 12] = enabled; }

bool VocalPitchCorrector::getCustomNote(uint8_t note) const { return customMask[note % 12]; }

void VocalPitchCorrector::resetShifter() {
    State& s = *state;
    s.ringWritePosition = 0;
    s.ringReference = 0;
    s.lastGrainPosition = 0.0f;
    s.nextGrainSlot = 0;
    s.timeToNextGrain = 0.0f;
    for (GrainResynth& grain : s.grains) grain.active = 0;
    std::memset(s.ringLeft, 0, sizeof s.ringLeft);
    std::memset(s.ringRight, 0, sizeof s.ringRight);
}

void VocalPitchCorrector::applySettings() {
    State& s = *state;
    s.scaleCopy = scale;
    for (int32_t i = 0; i < 12; i++) s.customMaskCopy[i] = customMask[i] ? 1 : 0;

    // The rate is clamped before it is compared, so a rate that is out of range
    // on every call counts as one change, not as a change on every call.
    const uint32_t rateSeen = sampleRate;
    const uint32_t rate = std::clamp(rateSeen, minimumSampleRate, maximumSampleRate);
    sampleRate.writeBack(rateSeen, rate);
    const bool rateChanged = rate != s.sampleRateCopy;
    if (rateChanged) {
        s.sampleRateCopy = rate;
        resetShifter();
        s.tracker.init(static_cast<float>(rate));
    }

    const int32_t holdSeen = holdPreset;
    if (rateChanged || holdSeen != s.holdPresetCopy) {
        s.holdPresetCopy = holdSeen;
        s.hold = holdSeen == 1 ? 0.75f : holdSeen == 2 ? 1.2f : 0.55f;
    }

    const int32_t speedSeen = speedPreset;
    if (rateChanged || speedSeen != s.speedPresetCopy) {
        s.speedPresetCopy = speedSeen == 0 || speedSeen == 1 ? speedSeen : 2;
        s.speed = speedSeen == 0 ? 0.3f : speedSeen == 1 ? 0.5f : 1.0f;
        // Per 128-frame block; the exponent makes the decay per second the same at
        // every rate.
        s.speedCoefficient = static_cast<float>(
            1.0 - std::pow((1.0 - double(s.speed)) * 0.9, 8820.0 / double(s.sampleRateCopy)));
    }

    const int32_t rangeSeen = rangePreset;
    if (rateChanged || rangeSeen != s.rangePresetCopy) {
        static constexpr float lows[5] = {40.0f, 40.0f, 100.0f, 150.0f, 200.0f};
        static constexpr float highs[5] = {3000.0f, 350.0f, 600.0f, 1400.0f, 3000.0f};
        const int32_t row = rangeSeen >= 1 && rangeSeen <= 4 ? rangeSeen : 0;
        s.rangePresetCopy = row;
        s.rangeLowHz = lows[row];
        s.rangeHighHz = highs[row];
        s.tracker.setRange(s.rangeLowHz, s.rangeHighHz);
    }

    const float tuningSeen = tuningReferenceHz;
    if (rateChanged || !(tuningSeen == s.tuningReferenceCopy)) {
        const float tuning = std::isnan(tuningSeen) ? 440.0f : std::clamp(tuningSeen, 410.0f, 470.0f);
        tuningReferenceHz.writeBack(tuningSeen, tuning);
        s.tuningReferenceCopy = tuning;
        s.tuningOffset = static_cast<float>(12.0 * std::log2(double(tuning) / 440.0));
    }
}

void VocalPitchCorrector::process(const float* input, float* output, bool stereo, uint32_t numberOfFrames) {
    applySettings();
    if (numberOfFrames == 0 || input == nullptr || output == nullptr) return;
    ScopedFlushDenormals flushDenormals;
    State& s = *state;
    for (uint32_t done = 0; done < numberOfFrames;) {
        const int32_t n = static_cast<int32_t>(std::min<uint32_t>(numberOfFrames - done, blockFrames));
        if (stereo) {
            const float* in = input + size_t(done) * 2;
            s.tracker.analyseStereo(in, n);
            s.blockAnalysed = true;
            deinterleaveStereo(in, s.outputLeft, s.outputRight, uint32_t(n));
            shiftStereo(s.outputLeft, s.outputRight, s.outputLeft, s.outputRight, n);
            interleaveStereo(s.outputLeft, s.outputRight, output + size_t(done) * 2, uint32_t(n));
        } else {
            const float* in = input + done;
            s.tracker.analyseMono(in, n);
            s.blockAnalysed = true;
            shiftMono(in, s.outputLeft, n);
            std::memcpy(output + done, s.outputLeft, sizeof(float) * size_t(n));
        }
        done += uint32_t(n);
    }
}

// ---- Target-note choice ---------------------------------------------------------------

bool VocalPitchCorrector::chooseTargetNote() {
    State& s = *state;
    if (!s.blockAnalysed) return false;
    s.blockAnalysed = false;
    s.tracker.decide();
    chooseFromPitch();
    return true;
}

const uint8_t* VocalPitchCorrector::scaleMask() const {
    const int32_t scaleIndex = state->scaleCopy;
    if (scaleIndex >= 1 && scaleIndex <= 12) return majorScalePattern + (13 - scaleIndex);
    if (scaleIndex == 13) return state->customMaskCopy;
    return nullptr;  // chromatic, also for values outside 0..13
}

void VocalPitchCorrector::chooseFromPitch() {
    State& s = *state;
    PitchTracker& tracker = s.tracker;

    // Octave folding: a jump of about an octave against the previous note is
    // taken as a tracking error and folded back, up to 49 times in a row.
    const float d = tracker.pitchNote - s.previousTrackerNote;
    if (std::fabs(d) > 11.5f && std::fabs(d) < 12.5f) {
        s.octaveFoldCount++;
        if (s.octaveFoldCount < 50) {
            if (d > 0.0f) {
                tracker.pitchNote -= 12.0f;
                tracker.pitchHz *= 0.5f;
            } else {
                tracker.pitchNote += 12.0f;
                tracker.pitchHz *= 2.0f;
            }
        }
    } else {
        s.octaveFoldCount = 0;
    }
    s.previousTrackerNote = tracker.pitchNote;

    const float n = tracker.pitchNote - s.tuningOffset;
    const float inputPeriod = s.sampleRateCopy / tracker.pitchHz;
    if (!tracker.pitchLocked || !std::isfinite(n) || !std::isfinite(inputPeriod) || inputPeriod <= 0.0f) {
        // Pass-through resynthesis at the last period, kept to a sane range.
        if (!(s.detectedPeriod >= 128.0f && s.detectedPeriod <= 400.0f)) s.detectedPeriod = 256.0f;
        s.outputPeriod = s.detectedPeriod;
        s.correction = 0.0f;
        s.smoothedNote = 0.0f;
        s.slowNote = 0.0f;
        return;
    }

    float smoothed = n;
    if (s.smoothedNote > 0.0f && std::fabs(n - s.smoothedNote) < 1.5f)
        smoothed = s.smoothedNote + 0.25f * (n - s.smoothedNote);
    s.smoothedNote = smoothed;

    const int32_t nearest = static_cast<int32_t>(std::floor(smoothed + 0.5f));
    int32_t target = nearest;
    if (const uint8_t* mask = scaleMask()) {
        int32_t up = nearest;
        while (up < nearest + 12 && !mask[noteClass(up)]) up++;
        if (up < nearest + 12) {
            int32_t down = nearest;
            while (down > nearest - 12 && !mask[noteClass(down)]) down--;
            if (down <= nearest - 12) down = nearest;
            if (up == down) {
                target = up;
            } else {
                // A tie goes to the lower note.
                target = std::fabs(smoothed - float(up)) < std::fabs(smoothed - float(down)) ? up : down;
            }
        }
    }

    // Hold: the previous target stays until the slow note has moved the hold
    // distance away from it (one semitone more when the new note is a step away).
    float t = static_cast<float>(target);
    float holdDistance = s.hold;
    if (std::fabs(t - s.previousTarget) >= 1.0f) holdDistance += 1.0f;
    holdDistance = std::min(holdDistance, 2.0f);
    if (s.slowNote != 0.0f)
        s.slowNote += 0.2f * (n - s.slowNote);
    else
        s.slowNote = n;
    if (holdDistance > std::fabs(s.slowNote - s.previousTarget)) t = s.previousTarget;
    s.previousTarget = t;

    s.correction += ((n - t) - s.correction) * s.speedCoefficient;
    s.detectedPeriod = inputPeriod;
    s.outputPeriod = inputPeriod * std::exp2(s.correction / 12.0f);
}

// ---- Grain shifter ---------------------------------------------------------------------

GrainResynth* VocalPitchCorrector::startGrain() {
    State& s = *state;
    const int32_t slot = s.nextGrainSlot;
    GrainResynth* grain = &s.grains[slot];  // a grain still playing is cut off
    grain->active = slot + 1;
    grain->written = 0;
    s.nextGrainSlot = (slot + 1) % grainCount;

    float period = s.detectedPeriod;
    if (!std::isfinite(period) || period < 8.0f) period = 256.0f;
    period = std::min(period, maximumGrainPeriod);
    const float length = 2.0f * period;

    float position = s.lastGrainPosition + length;
    while (position >= float(ringSize)) position -= float(ringSize);
    const float reference = static_cast<float>(s.ringReference);
    // Step back whole periods until the grain is not ahead of the reference, the
    // newest input less 16 samples (the ring difference is read mod 32768).
    while ((static_cast<int32_t>(reference - position) & ringMask) >= ringSize / 2) {
        position -= period;
        while (position >= float(ringSize)) position -= float(ringSize);
    }
    if (position < -float(ringSize)) position += float(ringSize);  // same place in the ring

    const float whole = std::floor(position);
    grain->startIndex = static_cast<int32_t>(whole) & ringMask;
    s.lastGrainPosition = position;
    grain->length = static_cast<int32_t>(length);
    grain->start(length, 1.0f, position - whole);
    return grain;
}

void VocalPitchCorrector::addGrainMono(float* output, int32_t count, GrainResynth* grain) {
    if (grain->active == 0 || count <= 0) return;
    State& s = *state;
    int32_t start = 0;
    const int32_t padded = takeGrainWindow(*grain, s.windowScratch, count, 32, start);
    if (padded <= 0) return;
    multiplyAdd(output, s.ringLeft + start, s.windowScratch, padded);
}

void VocalPitchCorrector::addGrainStereo(float* outputLeft, float* outputRight, int32_t count,
                                         GrainResynth* grain) {
    if (grain->active == 0 || count <= 0) return;
    State& s = *state;
    int32_t start = 0;
    const int32_t padded = takeGrainWindow(*grain, s.windowScratch, count, 16, start);
    if (padded <= 0) return;
    multiplyAdd(outputLeft, s.ringLeft + start, s.windowScratch, padded);
    multiplyAdd(outputRight, s.ringRight + start, s.windowScratch, padded);
}

void VocalPitchCorrector::scheduleGrains(float* outputLeft, float* outputRight, int32_t count) {
    State& s = *state;
    chooseTargetNote();
    // A step below one sample would start grains without end; a non-finite one
    // would stop them for good.
    float step = s.outputPeriod;
    if (!std::isfinite(step)) step = 256.0f;
    step = std::max(step, 1.0f);
    if (!std::isfinite(s.timeToNextGrain)) s.timeToNextGrain = 0.0f;
    while (s.timeToNextGrain <= float(count)) {
        GrainResynth* grain = startGrain();
        const int32_t b = static_cast<int32_t>(s.timeToNextGrain);
        s.timeToNextGrain += step;
        if (count - b > 0) {
            if (outputRight != nullptr)
                addGrainStereo(outputLeft + b, outputRight + b, count - b, grain);
            else
                addGrainMono(outputLeft + b, count - b, grain);
        }
    }
    s.timeToNextGrain -= float(count);
}

void VocalPitchCorrector::shiftMono(const float* input, float* output, int32_t count) {
    State& s = *state;
    s.ringReference = (s.ringWritePosition - 16) & ringMask;
    writeRing(s.ringLeft, input, s.ringWritePosition, count);
    s.ringWritePosition = (s.ringWritePosition + count) & ringMask;
    std::memset(output, 0, sizeof(float) * size_t(count));
    for (GrainResynth& grain : s.grains) addGrainMono(output, count, &grain);
    scheduleGrains(output, nullptr, count);
}

void VocalPitchCorrector::shiftStereo(const float* inputLeft, const float* inputRight, float* outputLeft,
                                      float* outputRight, int32_t count) {
    State& s = *state;
    s.ringReference = (s.ringWritePosition - 16) & ringMask;
    writeRing(s.ringLeft, inputLeft, s.ringWritePosition, count);
    writeRing(s.ringRight, inputRight, s.ringWritePosition, count);
    s.ringWritePosition = (s.ringWritePosition + count) & ringMask;
    std::memset(outputLeft, 0, sizeof(float) * size_t(count));
    std::memset(outputRight, 0, sizeof(float) * size_t(count));
    for (GrainResynth& grain : s.grains) addGrainStereo(outputLeft, outputRight, count, &grain);
    scheduleGrains(outputLeft, outputRight, count);
}

}  // namespace Quarrytone
