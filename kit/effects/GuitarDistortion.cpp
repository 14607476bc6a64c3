#include "kit/effects/GuitarDistortion.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kit/effects/GuitarDistortionInternal.h"
#include "kit/foundation/Platform.h"
#include "kit/foundation/SampleUtilities.h"


namespace Quarrytone {

namespace {

constexpr int filterCount = 25;

// Filter indices.
enum : int {
    BassFilter = 0,
    TrebleFilter = 1,
    MarshallFirst = 2,   // 2..6, 2 is the stage switch
    VtwinFirst = 7,      // 7..10, 7 carries only the stage switch
    AdaFirst = 11,       // 11..14
    Sound1First = 15,    // 15..16, 16 follows drive
    Sound2First = 17,    // 17..19, 17 follows drive
    BandFirst = 20,      // 20..24
};

constexpr float bandFrequencies[6] = {80.0f, 240.0f, 750.0f, 2200.0f, 6600.0f, 0.0f};

inline float clipSample(float x, float a, float b) {
    // The larger of -2 and x, then the smaller of 2 and that: a NaN ends at -2.
    float c = std::max(-2.0f, x);
    c = std::min(2.0f, c);
    return a * c + b * (c * c * c);
}


// Runs one stage filter from `from` into `to`. A filter that wrote nothing
// (its crossfade buffers missing) leaves `to` holding its input rather than
// whatever the buffer held before.
inline void runStageFilter(Filter& filter, const float* from, float* to, uint32_t frames) {
    if (!filter.process(from, to, frames) && from != to)
        std::memmove(to, from, sizeof(float) * 2 * static_cast<size_t>(frames));
}

inline float clampGainDb(float v) {
    if (v < -96.0f) return -96.0f;
    if (v > 24.0f) return 24.0f;
    return v;
}

}  // namespace

void cubicSoftClip(float* samples, uint32_t count, float gain) {
    const float a = 0.7409f * gain;
    const float b = -0.0602679f * gain;
    uint32_t i = 0;
    for (; i + 16 <= count; i += 16)
        for (uint32_t k = 0; k < 16; ++k) samples[i + k] = clipSample(samples[i + k], a, b);
    for (; i < count; ++i) samples[i] = clipSample(samples[i], a, b);
}

BiquadCoefficients sound1DriveCoefficients(float drive, uint32_t samplerate) {
    float x = 2.0f * drive;
    if (x < 0.00001f) x = 0.00001f;
    // Above 1 the modelled resistance r2 would reach 0 (at drive 0.5235) and then
    // go negative, putting the poles outside the unit circle.
    if (x > 1.0f) x = 1.0f;
    const float r1 = 100000.0f * x;
    const float r2 = 100000.0f * (1.0f - x) + 4700.0f;
    const float K = 2.0f * static_cast<float>(samplerate);
    const float alpha = 1.0f / (r1 * 2.5e-10f * r2 * 1e-6f);
    const float beta = 1.0f / (r2 * 1e-6f) + 1.0f / (r1 * 2.5e-10f);
    const float gamma = beta + 1.0f / (r2 * 2.5e-10f);
    const float K2 = K * K;
    const float D = alpha + beta * K + K2;
    BiquadCoefficients c;
    c.b0 = (alpha + gamma * K + K2) / D;
    c.b1 = (2.0f * alpha - 2.0f * K2) / D;
    c.b2 = (alpha - gamma * K + K2) / D;
    c.c1 = -c.b1;
    c.c2 = -(alpha - beta * K + K2) / D;
    return c;
}

BiquadCoefficients sound2DriveCoefficients(float drive, uint32_t samplerate) {
    float x = 2.0f * drive;
    if (x < 0.00001f) x = 0.00001f;
    const float r = 56000.0f + 1000000.0f * x;
    const float P = r * 7674.44f * 1e-10f * 2.2e-7f;
    const float Q = 0.0016883768f + r * 2.201e-7f;
    const float Qp = 0.0016883768f + r * 1e-10f;
    const float F = static_cast<float>(samplerate);
    const float T = 1.0f / F;
    const float h = T * 0.5f;
    const float twoPF = 2.0f * P * F;
    const float fourPF = 4.0f * P * F;
    const float E = h + Qp + twoPF;
    BiquadCoefficients c;
    c.b0 = 2.0f * (h + Q + twoPF) / E;
    c.b1 = 2.0f * (T - fourPF) / E;
    c.b2 = 2.0f * (h - Q + twoPF) / E;
    c.c1 = -(T - fourPF) / E;
    c.c2 = -(h - Qp + twoPF) / E;
    return c;
}

struct GuitarDistortion::State {
    // Up to 16 interleaved input frames saved at the start of a switching call.
    float fadeBuffer[2 * fadeFrames] = {};
    std::unique_ptr<Filter> filters[filterCount];
    // Parallel-branch buffers of the cabinet stages. Zeroed once so that nothing
    // unwritten can ever be summed into the signal.
    alignas(16) float scratchA[2 * maxBlockFrames] = {};
    alignas(16) float scratchB[2 * maxBlockFrames] = {};
    float gainInUse = 0.0f;      // the validated gain in dB last applied
    float linearGain = 1.0f;     // 10^(gainInUse x 0.05)
    bool gainPending = true;     // the first call computes the gain whatever the field says
    float driveInUse = 0.0f;     // the validated drive last applied
    bool drivePending = false;   // a sample-rate change asks for the drive sets again
    uint32_t samplerateInUse = 0;  // 0: the first call with a rate counts as a change
    bool bandOutOfReach[5] = {};   // a band held off because it lies at or above the cap
    FxSwitch fxSwitch;
};

GuitarDistortion::GuitarDistortion(uint32_t initialSamplerate)
    : FX(initialSamplerate),
      trebleFrequency(static_cast<float>(initialSamplerate / 2u - 100u)),
      state(std::make_unique<State>()) {
    State& s = *state;
    s.filters[BassFilter] = std::make_unique<Filter>(HighPass, initialSamplerate);
    s.filters[BassFilter]->frequency = static_cast<float>(bassFrequency);
    s.filters[BassFilter]->resonance = 0.01f;
    s.filters[TrebleFilter] = std::make_unique<Filter>(LowPass, initialSamplerate);
    s.filters[TrebleFilter]->frequency = static_cast<float>(trebleFrequency);
    s.filters[TrebleFilter]->resonance = 0.01f;

    // Band i spans log2(next / own) octaves up to the next band, the last one up
    // to 20 kHz.
    const float inverseLn2 = 1.0f / std::log(2.0f);
    for (int i = 0; i < 5; ++i) {
        const float own = bandFrequencies[i], next = bandFrequencies[i + 1];
        const float ratio = next > own ? next / own : 20000.0f / own;
        auto band = std::make_unique<Filter>(Peaking, initialSamplerate);
        band->frequency = own;
        band->gain = 0.0f;
        band->octaveWidth = std::log(ratio) * inverseLn2;
        s.filters[BandFirst + i] = std::move(band);
    }

    for (int i = MarshallFirst; i <= Sound2First + 2; ++i)
        s.filters[i] = std::make_unique<Filter>(Custom, initialSamplerate);

    // Fixed coefficient sets (b0, b1, b2, c1, c2): the cabinets' filters and the
    // second and third filters of sound 2. Products are formed in float.
    BiquadCoefficients sets[filterCount] = {};
    sets[2] = {3.13f * 1.5f, -6.253f * 1.5f, 3.123f * 1.5f, 1.977f, -0.9776f};
    sets[3] = {0.0071f * 1.5f, -0.01239f * 1.5f, 0.005407f * 1.5f, 1.973f, -0.9732f};
    sets[4] = {0.2922f * 1.5f, -0.5754f * 1.5f, 0.2833f * 1.5f, 1.907f, -0.9091f};
    sets[5] = {0.6799f * 1.5f, -1.335f * 1.5f, 0.6557f * 1.5f, 1.667f, -0.695f};
    sets[6] = {0.1132f * 1.5f, 0.01074f * 1.5f, 0.000255f * 1.5f, 1.604f, -0.643f};
    sets[7] = {0.4129f * 2.0f, -0.8119f * 2.0f, 0.3991f * 2.0f, 1.917f, -0.918f};
    sets[8] = {0.03061f * 2.0f, -0.06099f * 2.0f, 0.03039f * 2.0f, 1.926f, -0.9313f};
    sets[9] = {0.2939f * 2.0f, -0.5632f * 2.0f, 0.2698f * 2.0f, 1.516f, -0.6606f};
    sets[10] = {0.3544f * 2.0f, 0.3511f * 2.0f, -0.003264f * 2.0f, 1.557f, -0.682f};
    sets[11] = {0.02287f * 1.5f, -0.02171f * 1.5f, 0.005153f * 1.5f, 1.862f, -0.8671f};
    sets[12] = {1.599f * 1.5f, -3.195f * 1.5f, 1.597f * 1.5f, 1.997f, -0.9972f};
    sets[13] = {0.1425f * 1.5f, 0.01022f * 1.5f, -0.1322f * 1.5f, 0.6623f, -0.3893f};
    sets[14] = {0.4439f * 1.5f, 0.2486f * 1.5f, -0.1953f * 1.5f, 0.5897f, -0.08694f};
    {
        // Sound 1's input stage, fixed at the constructor's sample rate.
        const float k = 3.1415927f / static_cast<float>(initialSamplerate);
        const float k2 = k * k;
        const float d = 1800.0f * k2 + 603.0f * k + 1.0f;
        sets[15] = {(3600.0f * k2 - 2.0f) / d, (1800.0f * k2 - 603.0f * k + 1.0f) / d, 63.0957f / d,
                    0.0f, 0.0f};
    }
    sets[16] = sound1DriveCoefficients(0.0f, initialSamplerate);
    sets[17] = sound2DriveCoefficients(0.0f, initialSamplerate);
    sets[18] = {0.4741f, 5.551e-17f, -0.4741f, 0.8363f, 0.1637f};
    sets[19] = {-1.665f, 2.22e-16f, 1.665f, 0.6155f, 0.3233f};
    for (int i = MarshallFirst; i <= Sound2First + 2; ++i)
        s.filters[i]->assignCoefficients(sets[i].b0, sets[i].b1, sets[i].b2, sets[i].c1, sets[i].c2);
}

GuitarDistortion::~GuitarDistortion() = default;

// Steps 3 to 9 of a call: the sample rate, gain, drive, the tone corners, the
// bands and the stage switches, each compared with the value in use and, on a
// change, validated and written back.
void GuitarDistortion::applyParameters() {
    State& s = *state;
    auto filter = [&s](int i) -> Filter& { return *s.filters[i]; };

    const uint32_t rate = samplerate;
    if (rate != s.samplerateInUse) {
        s.samplerateInUse = rate;
        for (auto& each : s.filters) each->samplerate = rate;
        s.drivePending = true;
    }

    // Gain: a value that is not finite is ignored; the value in use stays and is
    // written back.
    const float gainSeen = gain;
    if (s.gainPending || !(gainSeen == s.gainInUse)) {
        const float value = std::isfinite(gainSeen) ? clampGainDb(gainSeen) : s.gainInUse;
        gain.writeBack(gainSeen, value);
        s.gainInUse = value;
        s.gainPending = false;
        s.linearGain = std::pow(10.0f, value * 0.05f);
    }

    // Drive, the same way; its two filters get new sets.
    const float driveSeen = drive;
    if (s.drivePending || !(driveSeen == s.driveInUse)) {
        float value = s.driveInUse;
        if (std::isfinite(driveSeen)) {
            value = driveSeen;
            if (value < 0.0f)
                value = 0.0f;
            else if (value > 1.0f)
                value = 1.0f;
        }
        drive.writeBack(driveSeen, value);
        s.driveInUse = value;
        s.drivePending = false;
        const BiquadCoefficients one = sound1DriveCoefficients(value, s.samplerateInUse);
        const BiquadCoefficients two = sound2DriveCoefficients(value, s.samplerateInUse);
        filter(Sound1First + 1).assignCoefficients(one.b0, one.b1, one.b2, one.c1, one.c2);
        filter(Sound2First).assignCoefficients(two.b0, two.b1, two.b2, two.c1, two.c2);
    }

    // Bass high-pass, 1 .. 250 Hz; runs only above 1 Hz (a NaN switches it off).
    {
        Filter& bass = filter(BassFilter);
        const float seen = bassFrequency;
        if (!(seen == static_cast<float>(bass.frequency))) {
            float value = seen;
            if (value < 1.0f)
                value = 1.0f;
            else if (value > 250.0f)
                value = 250.0f;
            bassFrequency.writeBack(seen, value);
            bass.frequency = value;
            bass.enabled = value > 1.0f;
        }
    }

    // Treble low-pass, 6000 .. samplerate / 2 - 100 (unsigned); runs only below
    // the upper bound. At rates up to 12201 Hz the bound is 6000 or less, the
    // value ends at the bound and the low-pass stays off.
    {
        Filter& treble = filter(TrebleFilter);
        const float seen = trebleFrequency;
        if (!(seen == static_cast<float>(treble.frequency))) {
            const float upper = static_cast<float>(s.samplerateInUse / 2u - 100u);
            float value = seen;
            if (value < 6000.0f) value = 6000.0f;
            if (value > upper) value = upper;
            trebleFrequency.writeBack(seen, value);
            treble.frequency = value;
            treble.enabled = upper > value;
        }
    }

    // Bands, -96 .. 24 dB; a band runs only when its gain is not 0.
    Param<float>* const bands[5] = {&eq80Hz, &eq240Hz, &eq750Hz, &eq2200Hz, &eq6600Hz};
    for (int i = 0; i < 5; ++i) {
        Filter& band = filter(BandFirst + i);
        const float seen = *bands[i];
        if (!(seen == static_cast<float>(band.gain))) {
            const float value = clampGainDb(seen);
            bands[i]->writeBack(seen, value);
            band.gain = value;
            band.enabled = value != 0.0f;
        }
        // A band at or above the cap (6600 Hz at rates up to 13.2 kHz, 2200 Hz
        // up to 4.4 kHz) cannot be designed there: it passes its input through
        // until the rate takes it in again.
        const uint32_t half = s.samplerateInUse / 2u;
        const bool outOfReach = half == 0u || bandFrequencies[i] >= static_cast<float>(half - 1u);
        if (outOfReach) {
            if (band.enabled) s.bandOutOfReach[i] = true;
            band.enabled = false;
        } else if (s.bandOutOfReach[i]) {
            s.bandOutOfReach[i] = false;
            band.enabled = static_cast<float>(band.gain) != 0.0f;
        }
    }

    // Stage switches, in signal order. The stage's first filter carries the
    // switch; it is written first, then (behind a full fence) the others.
    struct Stage {
        Param<bool> GuitarDistortion::*field;
        int first, last;
    };
    static constexpr Stage stages[5] = {
        {&GuitarDistortion::distortionSound1, Sound1First, Sound1First + 1},
        {&GuitarDistortion::distortionSound2, Sound2First, Sound2First + 2},
        {&GuitarDistortion::marshallCabinetSimulation, MarshallFirst, MarshallFirst + 4},
        {&GuitarDistortion::vtwinCabinetSimulation, VtwinFirst, VtwinFirst + 3},
        {&GuitarDistortion::adaCabinetSimulation, AdaFirst, AdaFirst + 3},
    };
    for (const Stage& stage : stages) {
        const bool wanted = this->*stage.field;
        Filter& switchFilter = filter(stage.first);
        if (static_cast<bool>(switchFilter.enabled) != wanted) {
            switchFilter.enabled = wanted;
            fullMemoryFence();
            for (int i = stage.first + 1; i <= stage.last; ++i) filter(i).enabled = wanted;
        }
    }
}

// The stages on one block of at most maxBlockFrames frames.
void GuitarDistortion::runBlock(const float* input, float* out, uint32_t frames) {
    State& s = *state;
    auto filter = [&s](int i) -> Filter& { return *s.filters[i]; };
    const uint32_t samples = 2 * frames;
    float* const a = s.scratchA;
    float* const b = s.scratchB;
    const float* cur = input;

    // Distortion sound 1: input filter, soft clip, drive filter, soft clip at the output gain.
    if (filter(Sound1First).enabled) {
        runStageFilter(filter(15), cur, out, frames);
        cubicSoftClip(out, samples, 1.0f);
        runStageFilter(filter(16), out, out, frames);
        cubicSoftClip(out, samples, s.linearGain);
        cur = out;
    }
    // Distortion sound 2: three filters, each followed by a soft clip.
    if (filter(Sound2First).enabled) {
        runStageFilter(filter(17), cur, out, frames);
        cubicSoftClip(out, samples, 1.0f);
        runStageFilter(filter(18), out, out, frames);
        cubicSoftClip(out, samples, 1.0f);
        runStageFilter(filter(19), out, out, frames);
        cubicSoftClip(out, samples, 1.5f * s.linearGain);
        cur = out;
    }
    // Equaliser, bass, treble: a filter that is off writes nothing and the
    // signal passes it untouched.
    for (int i = BandFirst; i < BandFirst + 5; ++i)
        if (filter(i).process(cur, out, frames)) cur = out;
    if (filter(BassFilter).process(cur, out, frames)) cur = out;
    if (filter(TrebleFilter).process(cur, out, frames)) cur = out;

    // The cabinets read `cur` into their parallel branches before they write
    // `out`, so they work in place.
    // Marshall: out = F3(F2(cur)) + F6(F4(cur) + F5(cur)).
    if (filter(MarshallFirst).enabled) {
        runStageFilter(filter(4), cur, a, frames);
        runStageFilter(filter(5), cur, b, frames);
        runStageFilter(filter(2), cur, out, frames);
        runStageFilter(filter(3), out, out, frames);
        addBuffer(b, a, samples);
        runStageFilter(filter(6), a, a, frames);
        addBuffer(a, out, samples);
        cur = out;
    }
    // V-Twin: out = F10(F8(cur) + F9(cur)); filter 7 carries only the switch.
    if (filter(VtwinFirst).enabled) {
        runStageFilter(filter(8), cur, a, frames);
        runStageFilter(filter(9), cur, b, frames);
        addBuffers(a, b, out, samples);
        runStageFilter(filter(10), out, out, frames);
        cur = out;
    }
    // ADA: out = F12(F11(cur)) + F14(F13(cur)).
    if (filter(AdaFirst).enabled) {
        runStageFilter(filter(13), cur, a, frames);
        runStageFilter(filter(14), a, a, frames);
        runStageFilter(filter(11), cur, out, frames);
        runStageFilter(filter(12), out, out, frames);
        addBuffer(a, out, samples);
        cur = out;
    }

    if (out != input && cur == input) std::memcpy(out, input, sizeof(float) * samples);
}

bool GuitarDistortion::process(const float* input, float* output, uint32_t numberOfFrames) {
    State& s = *state;

    // Switch step. A toggle sets every filter's flag to the new value; the stage
    // switches are put right again from their fields below, in the same call.
    const bool enabledNow = enabled;
    if (s.fxSwitch.step(enabledNow))
        for (auto& each : s.filters) each->enabled = enabledNow;

    if (!input || !output) return false;

    const FxSwitchState mode = s.fxSwitch.state;
    const size_t samples = 2 * static_cast<size_t>(numberOfFrames);
    if (mode == FxSwitchState::Off) {
        if (output != input && numberOfFrames > 0) std::memmove(output, input, sizeof(float) * samples);
        return true;
    }

    ScopedFlushDenormals flushDenormals;  // filter tails decay through subnormals

    // The input frames of the fade are saved before anything is processed, as
    // input and output may be the same buffer.
    const uint32_t fade = std::min(numberOfFrames, fadeFrames);
    if (mode == FxSwitchState::SwitchingOn)
        std::memcpy(s.fadeBuffer, input, sizeof(float) * 2 * fade);
    else if (mode == FxSwitchState::SwitchingOff)
        std::memcpy(s.fadeBuffer, input + (samples - 2 * static_cast<size_t>(fade)),
                    sizeof(float) * 2 * fade);

    applyParameters();

    // Blocks of at most maxBlockFrames: the block that starts at `done` is found
    // by halving the whole call (the shorter half first) until the part that
    // holds `done` fits.
    for (uint32_t done = 0; done < numberOfFrames;) {
        uint32_t start = 0, length = numberOfFrames;
        while (length > maxBlockFrames) {
            const uint32_t half = length / 2;
            if (done < start + half) {
                length = half;
            } else {
                start += half;
                length -= half;
            }
        }
        runBlock(input + 2 * static_cast<size_t>(start), output + 2 * static_cast<size_t>(start), length);
        done = start + length;
    }

    // Fades: both weights move by 1 / fade per frame, accumulated in float.
    if (mode == FxSwitchState::SwitchingOff || mode == FxSwitchState::SwitchingOn) {
        const bool off = mode == FxSwitchState::SwitchingOff;
        float* region = off ? output + (samples - 2 * static_cast<size_t>(fade)) : output;
        const float step = fade > 0 ? 1.0f / static_cast<float>(fade) : 0.0f;
        float processedGain = off ? 1.0f : 0.0f;
        float savedGain = off ? 0.0f : 1.0f;
        const float processedStep = off ? -step : step;
        for (uint32_t j = 0; j < fade; ++j) {
            region[2 * j] = region[2 * j] * processedGain + s.fadeBuffer[2 * j] * savedGain;
            region[2 * j + 1] = region[2 * j + 1] * processedGain + s.fadeBuffer[2 * j + 1] * savedGain;
            processedGain = processedGain + processedStep;
            savedGain = savedGain - processedStep;
        }
        s.fxSwitch.state = off ? FxSwitchState::Off : FxSwitchState::On;
    }
    return true;
}

Filter& GuitarDistortionTestAccess::filter(GuitarDistortion& effect, int index) {
    return *effect.state->filters[index];
}

FxSwitchState GuitarDistortionTestAccess::switchState(const GuitarDistortion& effect) {
    return effect.state->fxSwitch.state;
}

}  // namespace Quarrytone
