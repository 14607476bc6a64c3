#include "kit/effects/ThreeBandEQ.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kit/effects/ThreeBandEQInternal.h"
#include "kit/foundation/Platform.h"
#include "kit/foundation/SampleUtilities.h"


namespace Quarrytone {

namespace {

constexpr float maxGain = 8.0f;
// A clamped gain below this kills its band.
constexpr float killBelow = 0.01f;
// The cut of a killed band's filter. -96 dB is the Filter's own lower limit, so
// writing it directly is the same design as asking for more and being clamped,
// without a redesign each time the bands are configured again.
constexpr float killedBandGainDb = -96.0f;
// Where the kill ramps stop.
constexpr float lowKillTopDb = 9.0f;
constexpr float highKillTopDb = 18.0f;
constexpr float midKillTopOctaves = 3.0f;
constexpr float killStepDb = 3.0f;
constexpr float killStepOctaves = 0.5f;
// Where the low and high shelves sit when their bands are not killed.
constexpr float lowShelfFrequency = 200.0f;
constexpr float highShelfFrequency = 5000.0f;

// Below 0 gives 0, else above 8 gives 8; NaN stays NaN.
inline float clampGain(float g) {
    if (g < 0.0f) return 0.0f;
    if (g > maxGain) return maxGain;
    return g;
}

// 20 log10(g) in float.
inline float gainToDb(float g) { return 20.0f * std::log10(g); }

// Samples beyond this magnitude (and NaN, and infinities) are broken input. The
// filters keep the last input samples of a call as history, and one such sample
// left there would overflow the whole next block; so a block that has one is
// filtered from a copy in which NaN became 0 and everything else was clamped to
// this magnitude, which leaves the chain's largest gain many orders of magnitude
// below the float range.
constexpr float sampleLimit = 1e30f;

typedef float v4 __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));

// True when every sample is finite and within +-sampleLimit (a NaN compares
// false). Eight samples per step, no early exit: a small cost next to the six
// filters, paid on every call.
bool samplesInRange(const float* samples, size_t count) {
    const v4 limit = {sampleLimit, sampleLimit, sampleLimit, sampleLimit};
    const v4i magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
    v4i inRangeA = {-1, -1, -1, -1}, inRangeB = inRangeA;
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        v4 a, b;
        std::memcpy(&a, samples + i, sizeof a);
        std::memcpy(&b, samples + i + 4, sizeof b);
        inRangeA &= reinterpret_cast<v4>(reinterpret_cast<v4i>(a) & magnitude) <= limit;
        inRangeB &= reinterpret_cast<v4>(reinterpret_cast<v4i>(b) & magnitude) <= limit;
    }
    const v4i inRange = inRangeA & inRangeB;
    bool ok = (inRange[0] & inRange[1] & inRange[2] & inRange[3]) != 0;
    for (; i < count; ++i) ok = ok && std::fabs(samples[i]) <= sampleLimit;
    return ok;
}

void copyInRange(const float* input, float* output, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const float v = input[i];
        if (std::fabs(v) <= sampleLimit)
            output[i] = v;
        else if (v > 0.0f)
            output[i] = sampleLimit;
        else if (v < 0.0f)
            output[i] = -sampleLimit;
        else
            output[i] = 0.0f;  // NaN
    }
}


}  // namespace

ThreeBandEQ::ThreeBandEQ(uint32_t initialSamplerate)
    : FX(initialSamplerate), state(std::make_unique<ThreeBandEQState>(initialSamplerate)) {
    ThreeBandEQState& st = *state;
    st.lowKill.frequency = 350.0f;
    st.lowKill.octaveWidth = 1.0f;
    st.lowKill.gain = lowKillTopDb;

    st.lowBand.frequency = lowShelfFrequency;
    st.lowBand.slope = 1.0f;
    st.lowBand.gain = 0.0f;

    st.midBand.frequency = 1200.0f;
    st.midBand.octaveWidth = 4.0f;
    st.midBand.gain = 0.0f;

    st.midKill.frequency = 1000.0f;
    st.midKill.octaveWidth = midKillTopOctaves;

    st.highKill.frequency = 4000.0f;
    st.highKill.octaveWidth = 2.0f;
    st.highKill.gain = highKillTopDb;

    st.highBand.frequency = highShelfFrequency;
    st.highBand.slope = 1.0f;
    st.highBand.gain = 0.0f;
}

ThreeBandEQ::~ThreeBandEQ() = default;

// Low band, low kill, mid band, mid kill, high band, high kill. The first filter
// reads the equaliser's input; each later one reads the output once any filter
// before it has written there, otherwise still the input.
//
// A block with broken samples goes through the filters from a cleaned copy in
// the output (see sampleLimit), but only when a filter is going to write: one
// that is on, or that was on at its previous call and fades out now. Otherwise
// the output stays untouched, as the call then reports.
bool ThreeBandEQ::runChain(const float* input, float* output, uint32_t numberOfFrames) {
    ThreeBandEQState& st = *state;
    Filter* const chain[6] = {&st.lowBand, &st.lowKill, &st.midBand,
                              &st.midKill, &st.highBand, &st.highKill};
    const size_t samples = 2 * static_cast<size_t>(numberOfFrames);
    bool live = false;
    for (int i = 0; i < 6; ++i) live = live || chain[i]->enabled || st.enabledAtLastCall[i];

    const float* source = input;
    bool wrote = false;
    if (live && !samplesInRange(input, samples)) {
        copyInRange(input, output, samples);
        source = output;
        wrote = true;
    }
    for (int i = 0; i < 6; ++i) {
        Filter* filter = chain[i];
        st.enabledAtLastCall[i] = filter->enabled;
        if (filter->process(source, output, numberOfFrames)) {
            wrote = true;
            source = output;
        }
    }
    return wrote;
}

namespace {

// While a restored band's kill filter falls, its shelf holds the kill filter's
// boost down: a shelf at liftFrequency that cuts by as much as the kill filter
// lifts (counted from the band's own gain when that is a cut). It sits an octave
// past the near edge of either kill filter's band (the low one is an octave wide
// around 350 Hz, the high one two octaves around 4 kHz), so the cut covers the
// boost and its skirt: the pair stays within 0.2 dB of the louder of the killed
// and the restored band at every frequency, and the band comes back in the kill
// ramp's steps.
//
// Both filters crossfade a change across the call, so the shelf keeps the cut
// for the larger lift the kill filter has in that call, which is the one it
// leaves while it falls: two crossfades in step would pass, halfway, the old
// lift through the new cut. In the call in which the kill filter comes down to
// 0 dB the shelf crossfades to the band's own setting (staying on for that call
// even at gain 1, so that its cut goes as the last lift goes), and the band is
// back once the kill filter is.
constexpr float liftFrequency = 1000.0f;

// The shelf of a band restored to `gain` for a call in which its kill filter
// (when `killOn`) goes from `killFromDb` to `killToDb`.
void setRestoredShelf(Filter& band, float gain, float frequency, bool killOn, float killFromDb,
                      float killToDb) {
    const float gainDb = gainToDb(gain);
    if (killOn && killToDb > 0.0f) {
        band.frequency = liftFrequency;
        band.gain = std::fmax(std::fmin(gainDb, 0.0f) - std::fmax(killFromDb, killToDb), killedBandGainDb);
        band.enabled = true;
    } else {
        band.frequency = frequency;
        band.gain = gainDb;
        band.enabled = killOn || gain != 1.0f;
    }
}

// The low or high shelf and its kill filter for a clamped gain: a killed band
// moves its shelf to `killedFrequency` at the killed gain and starts the kill's
// gain ramp from 0 dB (only from off); otherwise a kill still on starts falling,
// and the shelf sits at `frequency` with the gain once the kill is gone (see
// setRestoredShelf). With `withoutKill` a killed band leaves its kill filter
// off, and a `killedFrequency` of 0 leaves its shelf off too.
void configureShelfBand(Filter& kill, Filter& band, int32_t& ramp, float gain, float killedFrequency,
                        float frequency, bool withoutKill = false) {
    if (gain < killBelow) {
        if (!kill.enabled && !withoutKill) {
            kill.gain = 0.0f;
            ramp = 1;
            kill.enabled = true;
        }
        if (killedFrequency > 0.0f) {
            band.frequency = killedFrequency;
            band.gain = killedBandGainDb;
        }
        band.enabled = killedFrequency > 0.0f;
    } else {
        // A kill filter that was falling comes down to its gain during this
        // call from a step above it.
        const float killDb = kill.gain;
        setRestoredShelf(band, gain, frequency, kill.enabled, ramp < 0 ? killDb + killStepDb : killDb, killDb);
        if (kill.enabled) ramp = -1;
    }
}

}  // namespace

// Whether Nyquist cuts the high band short at `rate`: the band reaches 20 kHz.
bool ThreeBandEQ::highBandCutShort(uint32_t rate) const {
    return !state->killStagesAsAt48k && rate / 2u <= 20000u;
}

// Sets the band and kill filters for the clamped gains. A kill filter starts its
// rise only from off; one that is still on keeps the direction it has, or starts
// falling once its band is back.
//
// The high band's kill is a -96 dB shelf at 12 kHz whose edge the kill filter,
// +18 dB at 4 kHz over two octaves, rounds off: a pair shaped for a band that
// reaches 20 kHz. Where Nyquist cuts the band short (rates up to 40 kHz) the
// 12 kHz shelf cannot develop its cut (at 24 kHz and below it cannot even
// exist), and the kill filter on its own lifted 4 kHz by up to 18 dB. There the
// band's shelf takes the -96 dB at the centre of what is left of the band, the
// geometric mean of 5000 Hz and Nyquist (48 dB down there, about 60 dB at the
// top), and the kill filter stays off; where 5000 Hz lies at or above the cap
// (rates up to 10 kHz) the band lies wholly above Nyquist and its shelf stays
// off.
void ThreeBandEQ::configureBands(float lowGain, float midGain, float highGain, uint32_t rate) {
    ThreeBandEQState& st = *state;

    configureShelfBand(st.lowKill, st.lowBand, st.lowRamp, lowGain, 40.0f, lowShelfFrequency);

    if (midGain < killBelow) {
        if (!st.midKill.enabled) {
            st.midKill.octaveWidth = 0.0f;  // designed as 0.05, the Filter's narrowest
            st.midRamp = 1;
            st.midKill.enabled = true;
        }
        st.midBand.frequency = 1500.0f;
        st.midBand.octaveWidth = 0.05f;
        st.midBand.gain = killedBandGainDb;
        st.midBand.enabled = true;
    } else {
        if (st.midKill.enabled) st.midRamp = -1;
        st.midBand.frequency = 1200.0f;
        st.midBand.octaveWidth = 4.0f;
        st.midBand.gain = gainToDb(midGain);
        st.midBand.enabled = midGain != 1.0f;
    }


    st.highCutShort = highBandCutShort(rate);
    if (st.highCutShort) {
        // The centre of what is left of the band, between 5000 Hz and Nyquist.
        const float nyquist = static_cast<float>(rate / 2u);
        const bool bandExists = rate / 2u > 5001u;  // 5000 Hz below the cap, rate / 2 - 1
        configureShelfBand(st.highKill, st.highBand, st.highRamp, highGain,
                           bandExists ? std::sqrt(5000.0f * nyquist) : 0.0f, highShelfFrequency, true);
    } else {
        configureShelfBand(st.highKill, st.highBand, st.highRamp, highGain, 12000.0f, highShelfFrequency);
    }
}

namespace {

// One step of a kill filter's gain ramp (0 .. top dB); a falling ramp that has
// reached 0 dB switches the filter off. The shelf of a band that is back
// follows a falling kill filter a step behind (see setRestoredShelf).
void stepGainRamp(Filter& kill, Filter& band, int32_t& ramp, float top, float bandGain, float frequency) {
    const float g = kill.gain;
    if (ramp > 0) {
        if (g < top)
            kill.gain = std::fmin(g + killStepDb, top);
        else
            ramp = 0;
    } else if (ramp < 0) {
        if (g > 0.0f) {
            kill.gain = std::fmax(g - killStepDb, 0.0f);
        } else {
            kill.enabled = false;
            ramp = 0;
        }
        if (bandGain >= killBelow) setRestoredShelf(band, bandGain, frequency, kill.enabled, g, kill.gain);
    }
}

}  // namespace

void ThreeBandEQ::advanceKillRamps() {
    ThreeBandEQState& st = *state;
    stepGainRamp(st.lowKill, st.lowBand, st.lowRamp, lowKillTopDb, st.lowInUse, lowShelfFrequency);
    stepGainRamp(st.highKill, st.highBand, st.highRamp, highKillTopDb, st.highInUse, highShelfFrequency);

    const float w = st.midKill.octaveWidth;
    if (st.midRamp > 0) {
        if (w < midKillTopOctaves)
            st.midKill.octaveWidth = std::fmin(w + killStepOctaves, midKillTopOctaves);
        else
            st.midRamp = 0;
    } else if (st.midRamp < 0) {
        if (w > 0.1f) {
            st.midKill.octaveWidth = std::fmax(w - killStepOctaves, 0.0f);
        } else {
            st.midKill.enabled = false;
            st.midRamp = 0;
        }
    }
}

bool ThreeBandEQ::process(const float* input, float* output, uint32_t numberOfFrames) {
    if (!input || !output || numberOfFrames == 0) return false;
    ScopedFlushDenormals flushDenormals;  // filter tails decay through subnormals
    ThreeBandEQState& st = *state;

    const uint32_t rate = samplerate;
    st.lowKill.samplerate = rate;
    st.lowBand.samplerate = rate;
    st.midKill.samplerate = rate;
    st.midBand.samplerate = rate;
    st.highKill.samplerate = rate;
    st.highBand.samplerate = rate;

    const float fadeStep = 1.0f / static_cast<float>(numberOfFrames);
    const bool isEnabled = enabled;
    if (isEnabled != st.enabledSeen) {
        st.enabledSeen = isEnabled;
        if (!isEnabled) {
            // Every filter that is on fades to the dry signal over its first 16
            // frames; from the next call on the equaliser is quiet.
            Filter* const all[6] = {&st.lowKill, &st.lowBand, &st.midKill,
                                    &st.midBand, &st.highKill, &st.highBand};
            for (Filter* filter : all) filter->enabled = false;
            st.lowRamp = st.midRamp = st.highRamp = 0;
            const bool wrote = runChain(input, output, numberOfFrames);
            // Coming out of total silence the chain's own 16-frame fades would
            // start on the killed-band signal at full level: rise from the
            // silence across the block instead. The output is dry from here on,
            // so an equaliser switched on again with every band still killed
            // fades from the dry signal to silence across its first call.
            if (wrote && st.allKilled) stepVolumeStereo(output, output, 0.0f, fadeStep, numberOfFrames);
            st.allKilled = false;
            return wrote;
        }
        // Enabled: count the next comparison as a change so every band is set up.
        st.lowInUse = -1.0f;
    }
    if (!isEnabled) return false;

    // Each gain is read once, for both the comparison and the copy.
    const float lowNow = low, midNow = mid, highNow = high;
    // A rate at which Nyquist cuts the high band short, or no longer does, sets
    // the bands anew.
    bool changed = lowNow != st.lowInUse || midNow != st.midInUse || highNow != st.highInUse ||
                   highBandCutShort(rate) != st.highCutShort;
    const bool wasAllKilled = st.allKilled;
    bool nowAllKilled = wasAllKilled;
    if (changed) {
        const float lowGain = clampGain(lowNow);
        const float midGain = clampGain(midNow);
        const float highGain = clampGain(highNow);
        if (!std::isfinite(lowGain) || !std::isfinite(midGain) || !std::isfinite(highGain)) {
            // A NaN configures nothing; as it never equals a gain in use, the
            // next call looks again.
            changed = false;
        } else {
            st.lowInUse = lowGain;
            st.midInUse = midGain;
            st.highInUse = highGain;
            configureBands(lowGain, midGain, highGain, rate);
            nowAllKilled = lowGain < killBelow && midGain < killBelow && highGain < killBelow;
            if (!nowAllKilled) st.allKilled = false;
        }
    }

    const bool wrote = runChain(input, output, numberOfFrames);

    if (st.allKilled) {
        std::memset(output, 0, sizeof(float) * 2 * static_cast<size_t>(numberOfFrames));
        return true;
    }

    advanceKillRamps();

    if (!changed) return wrote;
    st.allKilled = nowAllKilled;
    if (!wrote) return false;
    if (nowAllKilled != wasAllKilled) {
        if (nowAllKilled)
            stepVolumeStereo(output, output, 1.0f, -fadeStep, numberOfFrames);
        else
            stepVolumeStereo(output, output, 0.0f, fadeStep, numberOfFrames);
    }
    return true;
}

}  // namespace Quarrytone
