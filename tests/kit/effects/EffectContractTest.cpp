// The effect contract, one table over the eight effects of the dynamics and tone
// set: Whoosh, ThreeBandEQ, Gate, Compressor, Compressor2, Limiter,
// GuitarDistortion and Bitcrusher.
//
// Each row says where its effect departs from the common switch rules: the
// guitar amplifier copies while off, the guitar amplifier and the bitcrusher
// answer a 0-frame call with true, the whoosh reads silence for a null input,
// Compressor2 has no crossfade state at all. The per-effect behaviour behind
// each fade is tested in the effect's own suite; here every effect must keep the
// same promises to its owners.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kit/effects/Bitcrusher.h"
#include "kit/effects/Compressor.h"
#include "kit/effects/Compressor2.h"
#include "kit/effects/Gate.h"
#include "kit/effects/GuitarDistortion.h"
#include "kit/effects/Limiter.h"
#include "kit/effects/ThreeBandEQ.h"
#include "kit/effects/Whoosh.h"
#include "support/AllocationCounter.h"
#include "support/WaitFor.h"
#include "tests/kit/effects/DynamicsTestSignals.h"

namespace {

using namespace dynamics_test;
using Quarrytone::Bitcrusher;
using Quarrytone::Compressor;
using Quarrytone::Compressor2;
using Quarrytone::FX;
using Quarrytone::Gate;
using Quarrytone::GuitarDistortion;
using Quarrytone::Limiter;
using Quarrytone::ThreeBandEQ;
using Quarrytone::Whoosh;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr uint32_t rate = 48000;
constexpr uint32_t block = 512;

// ---- Random values -------------------------------------------------------------------

// A value for a float field: often one that no clamp expects.
float wildFloat(std::mt19937& rng) {
    static const float pool[] = {nan,   inf,   -inf,    1e30f,   -1e30f,  FLT_MAX, -FLT_MAX, -0.0f,
                                 0.0f,  1e-40f, -1e-40f, 1e9f,   -1e9f,   4.0f,    -100.0f,  100000.0f,
                                 0.5f,  1.0f,  -1.0f,   20000.0f, 2.0f,   -96.0f,  24.0f,    0.005f};
    std::uniform_int_distribution<size_t> pick(0, 2 * std::size(pool) - 1);
    const size_t i = pick(rng);
    if (i < std::size(pool)) return pool[i];
    if (i % 2) return std::uniform_real_distribution<float>(-100.0f, 100.0f)(rng);
    // Any bit pattern: signalling NaNs, denormals, everything.
    const uint32_t bits = std::uniform_int_distribution<uint32_t>()(rng);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

uint32_t wildUnsigned(std::mt19937& rng) {
    static const uint32_t pool[] = {0u, 1u, 19u, 20u, 21u, 8000u, 15999u, 20000u, 20001u, 0x7fffffffu,
                                    0x80000000u, 0xffffffffu};
    if (rng() % 2) return pool[rng() % std::size(pool)];
    return std::uniform_int_distribution<uint32_t>()(rng);
}

uint32_t wildRate(std::mt19937& rng) {
    static const uint32_t rates[] = {0u,     1u,     50u,     199u,    8000u,   22050u,
                                     44100u, 48000u, 96000u, 192000u, 384000u, 4294967295u};
    return rates[std::uniform_int_distribution<size_t>(0, std::size(rates) - 1)(rng)];
}

// A finite value inside [lo, hi], or one that is not finite when `keepsNonFinite`
// (fields that ignore such a value and keep what was written).
void expectIn(float value, float lo, float hi, const char* field, bool keepsNonFinite = false) {
    if (keepsNonFinite && !std::isfinite(value)) return;
    EXPECT_TRUE(value >= lo && value <= hi) << field << " = " << value;
}

// ---- The table -------------------------------------------------------------------------

struct EffectCase {
    std::string name;
    std::function<std::unique_ptr<FX>(uint32_t)> make;
    // Settings under which the effect audibly changes the program signal below.
    std::function<void(FX&)> activate;
    // Checks the first enabled 512-frame block against the effect's own fade.
    std::function<void(const EffectCase&)> checkFirstBlock;
    // Frames of the disabling fade at the end of the call (the whole call when
    // `disableFadesWholeCall`); 0: the call ends exactly on the dry input.
    uint32_t disableEndFade = 0;
    bool disableFadesWholeCall = false;
    // Blocks run before the disabling one (the gate waits for a steady closed phase).
    uint32_t blocksBeforeDisable = 4;
    bool copiesWhileOff = false;            // GuitarDistortion: Off copies and returns true
    bool acceptsNullInput = false;          // Whoosh reads silence
    bool zeroFramesCompleteSwitch = false;  // GuitarDistortion and Bitcrusher: 0 frames -> true
    bool splitInvariant = false;            // steady output independent of the block split
    std::function<void(FX&, std::mt19937&)> writeRandomField;
    std::function<void(FX&)> expectFieldsInRange;
    // Further settings, applied after `activate`, under which the bad-sample test
    // runs again (paths that `activate` bypasses).
    std::vector<std::function<void(FX&)>> variants;
    // Extra public calls that the audio side may make (side chain, meters).
    std::function<void(FX&, const Buffer&, Buffer&)> extraCalls = [](FX&, const Buffer&, Buffer&) {};
};

void PrintTo(const EffectCase& c, std::ostream* os) { *os << c.name; }

// A test signal with enough level to be compressed: noise plus a low tone.
Buffer program(uint32_t frames, uint32_t seed = 7) {
    Buffer b = noise(frames, 0.5f, seed);
    const Buffer t = sine(frames, 0.5, 110.0, 48000.0, 0.3);
    for (size_t i = 0; i < b.size(); ++i) b[i] += t[i];
    return b;
}

std::unique_ptr<FX> enabledEffect(const EffectCase& c, uint32_t samplerate = rate) {
    auto fx = c.make(samplerate);
    c.activate(*fx);
    fx->enabled = true;
    return fx;
}

// Frames from `from` on of the first enabled block equal those of a twin whose
// first call ends at `from`: the fade touches the first `from` frames only.
void expectFadeConfinedToStart(const EffectCase& c, uint32_t from,
                               const std::function<void(FX&)>& configure = nullptr) {
    const Buffer in = program(block);
    auto a = enabledEffect(c);
    auto b = enabledEffect(c);
    if (configure) {
        configure(*a);
        configure(*b);
    }
    Buffer outA(in.size()), outB(in.size());
    ASSERT_TRUE(a->process(in.data(), outA.data(), block));
    ASSERT_TRUE(b->process(in.data(), outB.data(), from));
    ASSERT_TRUE(b->process(in.data() + 2 * from, outB.data() + 2 * from, block - from));
    // Frame 0 is the dry input exactly.
    EXPECT_EQ(outA[0], in[0]);
    EXPECT_EQ(outA[1], in[1]);
    EXPECT_TRUE(bitEqual(outA.data() + 2 * from, outB.data() + 2 * from, 2 * (block - from)))
        << "the fade reaches past frame " << from;
    // And the effect is at work after the fade.
    float change = 0.0f;
    for (size_t i = 2 * from; i < outA.size(); ++i) change = std::max(change, std::fabs(outA[i] - in[i]));
    EXPECT_GT(change, 1e-3f);
}

// ---- First enabled block, per effect ------------------------------------------------------

// Whoosh: the noise gain ramps from 0 at frame 0 to 0.4 x 0.3 = 0.12 over the
// block; the input passes at full level. A twin whose first call is one frame long
// reaches 0.12 at once and gives the unramped noise of the same frames.
void whooshFirstBlock(const EffectCase& c) {
    const Buffer in = program(2 * block);
    auto a = enabledEffect(c);
    auto b = enabledEffect(c);
    Buffer outA(in.size()), outB(in.size());
    ASSERT_TRUE(a->process(in.data(), outA.data(), block));
    ASSERT_TRUE(b->process(in.data(), outB.data(), 1));
    ASSERT_TRUE(b->process(in.data() + 2, outB.data() + 2, block - 1));
    EXPECT_EQ(outA[0], in[0]);
    EXPECT_EQ(outA[1], in[1]);
    double steadyEnergy = 0.0;
    for (uint32_t k = 1; k < block; ++k) {
        for (int ch = 0; ch < 2; ++ch) {
            const size_t i = 2 * k + ch;
            const float steady = outB[i] - in[i];
            const float ramped = outA[i] - in[i];
            steadyEnergy += double(steady) * steady;
            ASSERT_NEAR(ramped, steady * float(k) / float(block), 2e-6f + 1e-4f * std::fabs(steady))
                << "frame " << k;
        }
    }
    EXPECT_GT(steadyEnergy, 1e-4) << "no noise was added";
    // The next block holds 0.12: both instances continue the same noise.
    ASSERT_TRUE(a->process(in.data() + 2 * block, outA.data() + 2 * block, block));
    ASSERT_TRUE(b->process(in.data() + 2 * block, outB.data() + 2 * block, block));
    EXPECT_TRUE(bitEqual(outA.data() + 2 * block, outB.data() + 2 * block, 2 * block));
}

// Gate: no fade; the first phase is open at gain 1, so at 120 bpm and 1/4 beat
// (6000 frames at 48 kHz) the first eleven blocks are the input itself.
void gateFirstBlock(const EffectCase& c) {
    auto fx = c.make(rate);
    auto& gate = static_cast<Gate&>(*fx);
    gate.bpm = 120.0f;
    gate.beats = 0.25f;
    gate.enabled = true;
    const Buffer in = program(block * 12);
    Buffer out(in.size());
    runBlocks(gate, in, out, block);
    EXPECT_TRUE(bitEqual(out.data(), in.data(), 2 * 6000));
    EXPECT_FALSE(bitEqual(out.data() + 2 * 6000, in.data() + 2 * 6000, 2 * 144)) << "no phase change";
}

// Compressor: the first call starts at the input x 0.9713478 (zero envelope, wet
// gain 1, dry 0) and ramps the wet gain linearly to 1.310017 over the call; a
// signal 20 dB below full scale is not reduced, so the next block is x1.2724821.
void compressorFirstBlock(const EffectCase& c) {
    auto fx = c.make(rate);
    fx->enabled = true;
    const Buffer in = sine(2 * block, 0.1, 1000.0, rate, 0.5);
    Buffer out(in.size());
    ASSERT_TRUE(fx->process(in.data(), out.data(), block));
    EXPECT_EQ(out[0], in[0] * 0.9713478f);
    EXPECT_EQ(out[1], in[1] * 0.9713478f);
    for (uint32_t k = 0; k < block; ++k) {
        const float ramp = 0.9713478f * (1.0f + 0.310017f * float(k) / float(block));
        // The gains step by repeated float additions: allow a few ulps per step.
        ASSERT_NEAR(out[2 * k], in[2 * k] * ramp, 2e-6f) << "frame " << k;
        ASSERT_NEAR(out[2 * k + 1], in[2 * k + 1] * ramp, 2e-6f) << "frame " << k;
    }
    ASSERT_TRUE(fx->process(in.data() + 2 * block, out.data() + 2 * block, block));
    for (size_t i = 2 * block; i < out.size(); ++i) ASSERT_NEAR(out[i], in[i] * 1.2724821f, 2e-7f) << i;
}

// Compressor2 has no crossfade state: enabling takes effect at once, from a gain
// of 1. Below the knee the target (0.9710083 x 1.678804) lies above 1, so the
// gain holds at 1 for the 240 frames of the default hold, then rises.
void compressor2FirstBlock(const EffectCase& c) {
    auto fx = c.make(rate);
    fx->enabled = true;
    const Buffer in = sine(block, 0.05, 1000.0, rate, 0.5);
    Buffer out(in.size());
    ASSERT_TRUE(fx->process(in.data(), out.data(), block));
    EXPECT_TRUE(bitEqual(out.data(), in.data(), 2 * 240));
    EXPECT_GT(peak(out.data() + 2 * 400, 2 * 112), 1.05f * peak(in.data() + 2 * 400, 2 * 112));
}

// Limiter: the first call crossfades from the present input (dry 1 to 0) to the
// limited signal 32 frames late (wet 0 to the ceiling gain); the ring starts
// silent. With threshold and ceiling 0 and a 1 ms release the envelope settles
// at the threshold gain within the block, so the wet path is the input 32
// frames earlier.
void limiterFirstBlock(const EffectCase& c) {
    auto fx = c.make(rate);
    static_cast<Limiter&>(*fx).release = 0.001f;
    fx->enabled = true;
    const Buffer in = noise(2 * block, 0.5f, 21);
    Buffer out(in.size());
    ASSERT_TRUE(fx->process(in.data(), out.data(), block));
    for (uint32_t k = 0; k < 32; ++k) {
        const float dry = 1.0f - float(k) / float(block);
        ASSERT_NEAR(out[2 * k], in[2 * k] * dry, 1e-6f) << "frame " << k;
        ASSERT_NEAR(out[2 * k + 1], in[2 * k + 1] * dry, 1e-6f) << "frame " << k;
    }
    for (uint32_t k = 400; k < block; ++k) {
        const float w = float(k) / float(block);
        for (int ch = 0; ch < 2; ++ch) {
            const float expected = in[2 * (k - 32) + ch] * w + in[2 * k + ch] * (1.0f - w);
            ASSERT_NEAR(out[2 * k + ch], expected, 3e-4f) << "frame " << k;
        }
    }
    ASSERT_TRUE(fx->process(in.data() + 2 * block, out.data() + 2 * block, block));
    for (uint32_t k = block; k < 2 * block; ++k) {
        ASSERT_NEAR(out[2 * k], in[2 * (k - 32)], 1e-5f) << "frame " << k;
        ASSERT_NEAR(out[2 * k + 1], in[2 * (k - 32) + 1], 1e-5f) << "frame " << k;
    }
}

// Bitcrusher: the first 64 frames crossfade from the dry input to the crushed
// signal. The sample-and-hold runs on regardless of the fade, so a twin that
// started with one frame gives the crushed frames.
void bitcrusherFirstBlock(const EffectCase& c) {
    expectFadeConfinedToStart(c, Bitcrusher::fadeFrames);
    const Buffer in = program(block);
    auto a = enabledEffect(c);
    auto b = enabledEffect(c);
    Buffer outA(in.size()), outB(in.size());
    ASSERT_TRUE(a->process(in.data(), outA.data(), block));
    ASSERT_TRUE(b->process(in.data(), outB.data(), 1));
    ASSERT_TRUE(b->process(in.data() + 2, outB.data() + 2, block - 1));
    for (uint32_t k = 1; k < 64; ++k) {
        const float w = float(k) / 64.0f;
        for (int ch = 0; ch < 2; ++ch) {
            const size_t i = 2 * k + ch;
            ASSERT_NEAR(outA[i], outB[i] * w + in[i] * (1.0f - w), 2e-6f) << "frame " << k;
        }
    }
}

// GuitarDistortion: the first 16 frames crossfade from the saved input to the
// processed signal. The switched stages' coefficient filters blend old and new
// coefficients over each whole call (equal sets, so only the rounding depends on
// the call length), so the exact comparison runs on the tone section alone; with
// every stage on, frame 0 is still the dry input exactly.
void guitarDistortionFirstBlock(const EffectCase& c) {
    expectFadeConfinedToStart(c, 16, [](FX& fx) {
        auto& k = static_cast<GuitarDistortion&>(fx);
        k.distortionSound1 = false;
        k.distortionSound2 = false;
        k.marshallCabinetSimulation = false;
        k.vtwinCabinetSimulation = false;
        k.adaCabinetSimulation = false;
    });
    const Buffer in = program(block);
    auto fx = enabledEffect(c);
    Buffer out(in.size());
    ASSERT_TRUE(fx->process(in.data(), out.data(), block));
    EXPECT_EQ(out[0], in[0]);
    EXPECT_EQ(out[1], in[1]);
    EXPECT_FALSE(bitEqual(out.data() + 32, in.data() + 32, out.size() - 32));
}

// ---- Rows --------------------------------------------------------------------------------

EffectCase whooshCase() {
    EffectCase c;
    c.name = "Whoosh";
    c.make = [](uint32_t sr) { return std::make_unique<Whoosh>(sr); };
    c.activate = [](FX&) {};
    c.checkFirstBlock = whooshFirstBlock;
    c.disableFadesWholeCall = true;
    c.acceptsNullInput = true;
    c.writeRandomField = [](FX& fx, std::mt19937& rng) {
        auto& k = static_cast<Whoosh&>(fx);
        switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
            case 0: k.wet = wildFloat(rng); break;
            case 1: k.frequency = wildFloat(rng); break;
            case 2: k.enabled = !k.enabled; break;
            default: k.samplerate = wildRate(rng); break;
        }
    };
    c.expectFieldsInRange = [](FX& fx) {
        auto& k = static_cast<Whoosh&>(fx);
        // A value that is not finite is ignored and stays in the field.
        expectIn(k.wet, 0.0f, 1.0f, "wet", true);
        expectIn(k.frequency, 20.0f, 20000.0f, "frequency", true);
    };
    return c;
}

EffectCase threeBandEQCase() {
    EffectCase c;
    c.name = "ThreeBandEQ";
    c.make = [](uint32_t sr) { return std::make_unique<ThreeBandEQ>(sr); };
    c.activate = [](FX& fx) {
        auto& k = static_cast<ThreeBandEQ&>(fx);
        k.low = 2.0f;
        k.mid = 0.5f;
        k.high = 2.0f;
    };
    // Each band filter fades in over its own 16 frames.
    c.checkFirstBlock = [](const EffectCase& self) { expectFadeConfinedToStart(self, 16); };
    c.disableEndFade = 0;  // the filters fade out over the first 16 frames; the rest is dry
    c.writeRandomField = [](FX& fx, std::mt19937& rng) {
        auto& k = static_cast<ThreeBandEQ&>(fx);
        switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
            case 0: k.low = wildFloat(rng); break;
            case 1: k.mid = wildFloat(rng); break;
            case 2: k.high = wildFloat(rng); break;
            case 3: k.enabled = !k.enabled; break;
            default: k.samplerate = wildRate(rng); break;
        }
    };
    // The equaliser clamps a private copy only and never writes its fields.
    c.expectFieldsInRange = [](FX&) {};
    return c;
}

EffectCase gateCase() {
    EffectCase c;
    c.name = "Gate";
    c.make = [](uint32_t sr) { return std::make_unique<Gate>(sr); };
    c.activate = [](FX& fx) {
        auto& k = static_cast<Gate&>(fx);
        k.bpm = 120.0f;
        k.beats = 0.25f;  // 6000-frame phases at 48 kHz
        k.wet = 1.0f;
    };
    c.checkFirstBlock = gateFirstBlock;
    c.disableFadesWholeCall = true;
    c.blocksBeforeDisable = 15;  // inside the first closed phase (frames 6000 .. 11999)
    c.writeRandomField = [](FX& fx, std::mt19937& rng) {
        auto& k = static_cast<Gate&>(fx);
        switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
            case 0: k.wet = wildFloat(rng); break;
            case 1: k.bpm = wildFloat(rng); break;
            case 2: k.beats = wildFloat(rng); break;
            case 3: k.enabled = !k.enabled; break;
            default: k.samplerate = wildRate(rng); break;
        }
    };
    c.expectFieldsInRange = [](FX& fx) {
        auto& k = static_cast<Gate&>(fx);
        expectIn(k.wet, 0.0f, 1.0f, "wet");
        expectIn(k.bpm, 40.0f, 250.0f, "bpm");
        expectIn(k.beats, 0.015625f, 4.0f, "beats");
    };
    return c;
}

EffectCase compressorCase() {
    EffectCase c;
    c.name = "Compressor";
    c.make = [](uint32_t sr) { return std::make_unique<Compressor>(sr); };
    c.activate = [](FX& fx) {
        auto& k = static_cast<Compressor&>(fx);
        k.threshold = -30.0f;
        k.ratio = 4.0f;
    };
    c.checkFirstBlock = compressorFirstBlock;
    c.disableFadesWholeCall = true;
    c.splitInvariant = true;
    c.writeRandomField = [](FX& fx, std::mt19937& rng) {
        auto& k = static_cast<Compressor&>(fx);
        const float v = wildFloat(rng);
        switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
            case 0: k.inputGain = v; break;
            case 1: k.outputGain = v; break;
            case 2: k.wet = v; break;
            case 3: k.attack = v; break;
            case 4: k.release = v; break;
            case 5: k.ratio = v; break;
            case 6: k.threshold = v; break;
            case 7: k.highPassCutoffFrequency = v; break;
            case 8: k.enabled = !k.enabled; break;
            default: k.samplerate = wildRate(rng); break;
        }
    };
    c.expectFieldsInRange = [](FX& fx) {
        auto& k = static_cast<Compressor&>(fx);
        expectIn(k.inputGain, -24.0f, 24.0f, "inputGain");
        expectIn(k.outputGain, -24.0f, 24.0f, "outputGain");
        expectIn(k.wet, 0.0f, 1.0f, "wet");
        expectIn(k.attack, 0.0001f, 1.0f, "attack");
        expectIn(k.release, 0.1f, 4.0f, "release");
        expectIn(k.threshold, -40.0f, 0.0f, "threshold");
        expectIn(k.highPassCutoffFrequency, 1.0f, 10000.0f, "highPassCutoffFrequency");
        // ratio is never clamped: it only selects a table entry.
    };
    c.extraCalls = [](FX& fx, const Buffer&, Buffer&) { static_cast<Compressor&>(fx).readGainReductionDb(); };
    return c;
}

EffectCase compressor2Case() {
    EffectCase c;
    c.name = "Compressor2";
    c.make = [](uint32_t sr) { return std::make_unique<Compressor2>(sr); };
    c.activate = [](FX& fx) {
        auto& k = static_cast<Compressor2&>(fx);
        k.threshold = -30.0f;
        k.ratio = 4.0f;
        k.automaticMakeup = false;
    };
    c.checkFirstBlock = compressor2FirstBlock;
    c.disableFadesWholeCall = true;
    c.splitInvariant = true;
    c.writeRandomField = [](FX& fx, std::mt19937& rng) {
        auto& k = static_cast<Compressor2&>(fx);
        const float v = wildFloat(rng);
        switch (std::uniform_int_distribution<int>(0, 10)(rng)) {
            case 0: k.attack = v; break;
            case 1: k.hold = v; break;
            case 2: k.release = v; break;
            case 3: k.ratio = v; break;
            case 4: k.threshold = v; break;
            case 5: k.knee = v; break;
            case 6: k.makeupGain = v; break;
            case 7: k.automaticMakeup = !k.automaticMakeup; break;
            case 8: k.enabled = !k.enabled; break;
            default: k.samplerate = wildRate(rng); break;
        }
    };
    c.expectFieldsInRange = [](FX& fx) {
        auto& k = static_cast<Compressor2&>(fx);
        expectIn(k.attack, 0.00001f, 10.0f, "attack");
        expectIn(k.hold, 0.0f, 1.0f, "hold");
        expectIn(k.release, 0.00001f, 10.0f, "release");
        expectIn(k.ratio, 1.0f, 1000.0f, "ratio");
        expectIn(k.threshold, -60.0f, 0.0f, "threshold");
        expectIn(k.knee, 0.0f, 12.0f, "knee");
        expectIn(k.makeupGain, -24.0f, 24.0f, "makeupGain");
    };
    c.extraCalls = [](FX& fx, const Buffer& in, Buffer& out) {
        auto& k = static_cast<Compressor2&>(fx);
        k.processWithSidechain(in.data(), in.data() + 2, out.data(), framesOf(in) - 1);
        k.readGainReductionDb();
    };
    return c;
}

EffectCase limiterCase() {
    EffectCase c;
    c.name = "Limiter";
    c.make = [](uint32_t sr) { return std::make_unique<Limiter>(sr); };
    c.activate = [](FX& fx) {
        auto& k = static_cast<Limiter&>(fx);
        k.threshold = -12.0f;
        k.ceiling = -1.0f;
    };
    c.checkFirstBlock = limiterFirstBlock;
    c.disableFadesWholeCall = true;
    c.splitInvariant = true;
    c.writeRandomField = [](FX& fx, std::mt19937& rng) {
        auto& k = static_cast<Limiter&>(fx);
        const float v = wildFloat(rng);
        switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
            case 0: k.ceiling = v; break;
            case 1: k.threshold = v; break;
            case 2: k.release = v; break;
            case 3: k.enabled = !k.enabled; break;
            default: k.samplerate = wildRate(rng); break;
        }
    };
    c.expectFieldsInRange = [](FX& fx) {
        auto& k = static_cast<Limiter&>(fx);
        expectIn(k.ceiling, -40.0f, 0.0f, "ceiling");
        expectIn(k.threshold, -40.0f, 0.0f, "threshold");
        expectIn(k.release, 0.001f, 1.0f, "release");
    };
    c.extraCalls = [](FX& fx, const Buffer&, Buffer&) { static_cast<Limiter&>(fx).readGainReductionDb(); };
    return c;
}

EffectCase guitarDistortionCase() {
    EffectCase c;
    c.name = "GuitarDistortion";
    c.make = [](uint32_t sr) { return std::make_unique<GuitarDistortion>(sr); };
    // Every stage on, and a tone section that does something.
    c.activate = [](FX& fx) {
        auto& k = static_cast<GuitarDistortion&>(fx);
        k.distortionSound1 = true;
        k.distortionSound2 = true;
        k.marshallCabinetSimulation = true;
        k.vtwinCabinetSimulation = true;
        k.adaCabinetSimulation = true;
        k.drive = 0.3f;
        k.gain = -6.0f;
        k.eq750Hz = 3.0f;
        k.bassFrequency = 80.0f;
        k.trebleFrequency = 12000.0f;
    };
    c.checkFirstBlock = guitarDistortionFirstBlock;
    // Without a distortion sound the tone filters take the raw input (the sounds'
    // soft clips bound everything they pass on).
    c.variants = {[](FX& fx) {
        auto& k = static_cast<GuitarDistortion&>(fx);
        k.distortionSound1 = false;
        k.distortionSound2 = false;
    }};
    c.disableEndFade = 16;
    c.copiesWhileOff = true;
    c.zeroFramesCompleteSwitch = true;
    c.writeRandomField = [](FX& fx, std::mt19937& rng) {
        auto& k = static_cast<GuitarDistortion&>(fx);
        const float v = wildFloat(rng);
        const bool flag = rng() % 2;
        switch (std::uniform_int_distribution<int>(0, 15)(rng)) {
            case 0: k.gain = v; break;
            case 1: k.drive = v; break;
            case 2: k.bassFrequency = v; break;
            case 3: k.trebleFrequency = v; break;
            case 4: k.eq80Hz = v; break;
            case 5: k.eq240Hz = v; break;
            case 6: k.eq750Hz = v; break;
            case 7: k.eq2200Hz = v; break;
            case 8: k.eq6600Hz = v; break;
            case 9: k.distortionSound1 = flag; break;
            case 10: k.distortionSound2 = flag; break;
            case 11: k.marshallCabinetSimulation = flag; break;
            case 12: k.adaCabinetSimulation = flag; break;
            case 13: k.vtwinCabinetSimulation = flag; break;
            case 14: k.enabled = !k.enabled; break;
            default: k.samplerate = wildRate(rng); break;
        }
    };
    c.expectFieldsInRange = [](FX& fx) {
        auto& k = static_cast<GuitarDistortion&>(fx);
        // gain and drive ignore a value that is not finite and write the value in
        // use back; the tone fields keep a NaN (their filters refuse to design it).
        expectIn(k.gain, -96.0f, 24.0f, "gain");
        expectIn(k.drive, 0.0f, 1.0f, "drive");
        expectIn(k.bassFrequency, 1.0f, 250.0f, "bassFrequency", true);
        // The treble corner is clamped when it changes, for the rate of that
        // moment: 6000 .. rate / 2 - 100, so 3900 once the rate was 8000.
        const float treble = k.trebleFrequency;
        if (treble != 3900.0f) expectIn(treble, 6000.0f, 23900.0f, "trebleFrequency", true);
        expectIn(k.eq80Hz, -96.0f, 24.0f, "eq80Hz", true);
        expectIn(k.eq240Hz, -96.0f, 24.0f, "eq240Hz", true);
        expectIn(k.eq750Hz, -96.0f, 24.0f, "eq750Hz", true);
        expectIn(k.eq2200Hz, -96.0f, 24.0f, "eq2200Hz", true);
        expectIn(k.eq6600Hz, -96.0f, 24.0f, "eq6600Hz", true);
    };
    return c;
}

EffectCase bitcrusherCase() {
    EffectCase c;
    c.name = "Bitcrusher";
    c.make = [](uint32_t sr) { return std::make_unique<Bitcrusher>(sr); };
    c.activate = [](FX& fx) {
        auto& k = static_cast<Bitcrusher&>(fx);
        k.bits = 4;
        k.frequency = 6000;
    };
    c.checkFirstBlock = bitcrusherFirstBlock;
    c.disableEndFade = Bitcrusher::fadeFrames;
    c.zeroFramesCompleteSwitch = true;
    c.splitInvariant = true;
    c.writeRandomField = [](FX& fx, std::mt19937& rng) {
        auto& k = static_cast<Bitcrusher&>(fx);
        switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
            case 0: k.frequency = wildUnsigned(rng); break;
            case 1: k.bits = static_cast<uint8_t>(rng()); break;
            case 2: k.enabled = !k.enabled; break;
            default: k.samplerate = wildRate(rng); break;
        }
    };
    c.expectFieldsInRange = [](FX& fx) {
        auto& k = static_cast<Bitcrusher&>(fx);
        const uint32_t f = k.frequency;
        const unsigned b = k.bits;
        EXPECT_TRUE(f >= 20 && f <= 20000) << "frequency = " << f;
        EXPECT_TRUE(b >= 1 && b <= 16) << "bits = " << b;
    };
    return c;
}

std::vector<EffectCase> allEffects() {
    return {whooshCase(),      threeBandEQCase(), gateCase(),
            compressorCase(),  compressor2Case(), limiterCase(),
            guitarDistortionCase(), bitcrusherCase()};
}

std::string caseName(const ::testing::TestParamInfo<EffectCase>& info) { return info.param.name; }

class EffectContract : public ::testing::TestWithParam<EffectCase> {};

// ---- Off ---------------------------------------------------------------------------------------

TEST_P(EffectContract, NewEffectLeavesTheOutputAlone) {
    const EffectCase& c = GetParam();
    auto fx = c.make(rate);
    c.activate(*fx);
    const Buffer in = program(256);
    Buffer out = constant(256, sentinel);
    for (int call = 0; call < 3; ++call) {
        if (c.copiesWhileOff) {
            EXPECT_TRUE(fx->process(in.data(), out.data(), 256));
            EXPECT_EQ(out, in);
            Buffer inPlace = in;
            EXPECT_TRUE(fx->process(inPlace.data(), inPlace.data(), 256));
            EXPECT_EQ(inPlace, in);
        } else {
            EXPECT_FALSE(fx->process(in.data(), out.data(), 256));
            EXPECT_EQ(out, constant(256, sentinel));
        }
    }
}

TEST_P(EffectContract, FirstEnabledBlockFadesAsItsEffectSays) { GetParam().checkFirstBlock(GetParam()); }

// The disabling call ends on the dry input (within one step of its fade), and
// from the next call on the effect writes nothing (the guitar amplifier copies).
TEST_P(EffectContract, DisablingEndsDryThenStops) {
    const EffectCase& c = GetParam();
    const uint32_t before = c.blocksBeforeDisable;
    const Buffer in = program(block * (before + 3), 5);
    auto stays = enabledEffect(c);
    auto leaves = enabledEffect(c);
    Buffer outA(in.size()), outB(in.size());
    ASSERT_TRUE(runBlocks(*stays, in, outA, block, 0));
    for (uint32_t b = 0; b < before; ++b) {
        const size_t at = 2 * size_t(b) * block;
        ASSERT_TRUE(leaves->process(in.data() + at, outB.data() + at, block));
    }
    leaves->enabled = false;
    const size_t at = 2 * size_t(before) * block;
    ASSERT_TRUE(leaves->process(in.data() + at, outB.data() + at, block));
    float effectDepth = 0.0f;
    for (size_t i = at; i < at + 2 * block; ++i) effectDepth = std::max(effectDepth, std::fabs(outA[i] - in[i]));
    EXPECT_GT(effectDepth, 1e-3f) << "the effect did nothing to compare against";
    const size_t last = at + 2 * (block - 1);
    for (int ch = 0; ch < 2; ++ch) {
        const float off = std::fabs(outB[last + ch] - in[last + ch]);
        if (c.disableFadesWholeCall || c.disableEndFade > 0) {
            const float fade = c.disableFadesWholeCall ? float(block) : float(c.disableEndFade);
            EXPECT_LE(off, 1.5f * effectDepth / fade + 1e-6f) << "channel " << ch;
        } else {
            EXPECT_EQ(outB[last + ch], in[last + ch]) << "channel " << ch;
        }
    }
    for (uint32_t b = before + 1; b < before + 3; ++b) {
        const size_t from = 2 * size_t(b) * block;
        Buffer out = constant(block, sentinel);
        if (c.copiesWhileOff) {
            EXPECT_TRUE(leaves->process(in.data() + from, out.data(), block));
            EXPECT_TRUE(bitEqual(out.data(), in.data() + from, out.size()));
        } else {
            EXPECT_FALSE(leaves->process(in.data() + from, out.data(), block));
            EXPECT_EQ(out, constant(block, sentinel));
        }
    }
}

TEST_P(EffectContract, TwoTogglesBetweenCallsChangeNothing) {
    const EffectCase& c = GetParam();
    const Buffer in = program(2048);
    effect_test::expectTwoTogglesChangeNothing(*enabledEffect(c), *enabledEffect(c), in, 512);

    // From off: on and off again between calls leaves it off.
    auto off = c.make(rate);
    c.activate(*off);
    off->enabled = true;
    off->enabled = false;
    Buffer out = constant(512, sentinel);
    if (c.copiesWhileOff) {
        EXPECT_TRUE(off->process(in.data(), out.data(), 512));
        EXPECT_TRUE(bitEqual(out.data(), in.data(), out.size()));
    } else {
        EXPECT_FALSE(off->process(in.data(), out.data(), 512));
        EXPECT_EQ(out, constant(512, sentinel));
    }
}

// ---- Missing arguments -------------------------------------------------------------------

// A null output is refused by every effect; a null input by all but the whoosh,
// which reads silence. Nothing is written either way.
TEST_P(EffectContract, NullBuffersAreRefusedAndNothingIsWritten) {
    const EffectCase& c = GetParam();
    const Buffer in = program(block);
    for (int phase = 0; phase < 2; ++phase) {  // a new effect, then a running one
        auto fx = c.make(rate);
        c.activate(*fx);
        if (phase == 1) {
            fx->enabled = true;
            Buffer warm(in.size());
            ASSERT_TRUE(fx->process(in.data(), warm.data(), block));
            ASSERT_TRUE(fx->process(in.data(), warm.data(), block));
        }
        Buffer out = constant(block, sentinel);
        EXPECT_FALSE(fx->process(in.data(), nullptr, block)) << "phase " << phase;
        EXPECT_FALSE(fx->process(nullptr, nullptr, block)) << "phase " << phase;
        const bool wrote = fx->process(nullptr, out.data(), block);
        if (c.acceptsNullInput && phase == 1) {
            EXPECT_TRUE(wrote);
            EXPECT_TRUE(allFinite(out.data(), out.size()));
            EXPECT_GT(peak(out.data(), out.size()), 0.0f) << "the noise alone";
        } else {
            EXPECT_FALSE(wrote) << "phase " << phase;
            EXPECT_EQ(out, constant(block, sentinel)) << "phase " << phase;
        }
    }
    // Refused calls between enabling and the first block leave that block as it
    // would have been: the enabling fade still comes with it.
    auto fx = enabledEffect(c);
    auto twin = enabledEffect(c);
    Buffer out = constant(block, sentinel);
    EXPECT_FALSE(fx->process(in.data(), nullptr, block));
    if (!c.acceptsNullInput) {
        EXPECT_FALSE(fx->process(nullptr, out.data(), block));
    }
    Buffer expected(in.size());
    ASSERT_TRUE(twin->process(in.data(), expected.data(), block));
    ASSERT_TRUE(fx->process(in.data(), out.data(), block));
    EXPECT_TRUE(bitEqual(out.data(), expected.data(), out.size()));
}

// 0 frames: false, nothing written, the switch step taken (the next block still
// fades in; a disable before it lands in Off without a block). The guitar
// amplifier and the bitcrusher answer true and complete a pending switch instead,
// so the next block has no fade.
TEST_P(EffectContract, ZeroFrameCalls) {
    const EffectCase& c = GetParam();
    const Buffer in = program(block);
    Buffer out = constant(block, sentinel);

    auto fresh = c.make(rate);
    c.activate(*fresh);
    EXPECT_EQ(fresh->process(in.data(), out.data(), 0), c.copiesWhileOff);

    auto fx = enabledEffect(c);
    auto twin = enabledEffect(c);
    const bool zero = fx->process(in.data(), out.data(), 0);
    EXPECT_EQ(out, constant(block, sentinel));
    Buffer expected(in.size());
    ASSERT_TRUE(twin->process(in.data(), expected.data(), block));
    ASSERT_TRUE(fx->process(in.data(), out.data(), block));
    if (c.zeroFramesCompleteSwitch) {
        EXPECT_TRUE(zero);
        // The twin's first block starts dry; this one is processed from frame 0.
        EXPECT_EQ(expected[0], in[0]);
        EXPECT_TRUE(out[0] != in[0] || out[1] != in[1]) << "the next block faded in after all";
    } else {
        EXPECT_FALSE(zero);
        EXPECT_TRUE(bitEqual(out.data(), expected.data(), out.size()));
    }

    // Enable, a 0-frame call, disable.
    auto other = enabledEffect(c);
    other->process(in.data(), out.data(), 0);
    other->enabled = false;
    Buffer after = constant(block, sentinel);
    const bool wrote = other->process(in.data(), after.data(), block);
    if (c.zeroFramesCompleteSwitch) {
        // On after the 0-frame call: this block fades out, then the effect is off.
        EXPECT_TRUE(wrote);
        EXPECT_TRUE(allFinite(after.data(), after.size()));
    } else {
        EXPECT_FALSE(wrote);
        EXPECT_EQ(after, constant(block, sentinel));
    }
}

// ---- In place, allocation, block split ------------------------------------------------------

TEST_P(EffectContract, InPlaceEqualsOutOfPlace) {
    const EffectCase& c = GetParam();
    const Buffer in = program(48000);
    Buffer outA, inPlace;
    const uint32_t f = effect_test::runInPlaceAndOutOfPlace(
        *enabledEffect(c), *enabledEffect(c), in, outA, inPlace,
        {512u, 100u, 4096u, 1u, 333u, 4800u, 777u, 2049u, 5000u, 512u, 512u, 512u});
    ASSERT_LE(f, framesOf(in));
    EXPECT_TRUE(bitEqual(outA.data(), inPlace.data(), 2 * size_t(f)));
}

TEST_P(EffectContract, ProcessAllocatesNothing) {
    const EffectCase& c = GetParam();
    const Buffer in = program(6000);
    Buffer out(in.size());
    auto fx = c.make(rate);
    qt::test::AllocationScope scope;
    fx->enabled = true;
    for (uint32_t n : {512u, 64u, 4096u, 0u, 6000u}) fx->process(in.data(), out.data(), n);
    c.activate(*fx);
    fx->samplerate = 44100;
    for (uint32_t n : {512u, 1u, 1000u}) fx->process(in.data(), out.data(), n);
    fx->process(nullptr, out.data(), 512);
    fx->enabled = false;
    for (uint32_t n : {512u, 512u}) fx->process(in.data(), out.data(), n);
    fx->enabled = true;
    fx->process(in.data(), out.data(), 512);
    std::mt19937 rng(3);
    for (int i = 0; i < 50; ++i) {
        c.writeRandomField(*fx, rng);
        fx->process(in.data(), out.data(), 256);
    }
    c.extraCalls(*fx, in, out);
    EXPECT_EQ(scope.count(), 0u);
}

// Without fades or parameter changes the output does not depend on how the
// signal is cut into blocks: the effects that promise it (instantiated below).
class EffectSplitContract : public ::testing::TestWithParam<EffectCase> {};

TEST_P(EffectSplitContract, SteadyOutputDoesNotDependOnTheBlockSplit) {
    const EffectCase& c = GetParam();
    const Buffer in = program(24000, 11);
    Buffer reference(in.size());
    auto first = enabledEffect(c);
    ASSERT_TRUE(runBlocks(*first, in, reference, 12000));
    for (uint32_t size : {1u, 3u, 7u, 32u, 512u, 1000u, 4096u}) {
        auto fx = enabledEffect(c);
        Buffer out(in.size());
        // The same enabling block, then the split under test.
        ASSERT_TRUE(fx->process(in.data(), out.data(), 12000));
        ASSERT_TRUE(runBlocks(*fx, in, out, size, 12000));
        EXPECT_TRUE(bitEqual(out.data(), reference.data(), out.size())) << "blocks of " << size;
    }
}

// ---- Bad values ------------------------------------------------------------------------------

// Random writes of NaN, infinities, extreme values and any bit pattern to every
// field (switches, integers and the sample rate included) while signals of up to
// 4 x full scale run: the output stays finite, a call that returns false writes
// nothing, and the clamped fields read back in range once the effect has
// processed again.
TEST_P(EffectContract, BadFieldValuesDoNotOutliveTheirBlock) {
    const EffectCase& c = GetParam();
    std::mt19937 rng(1234);
    auto fx = c.make(rate);
    c.activate(*fx);
    const Buffer in = noise(4096, 4.0f, 99);
    Buffer out(in.size());
    for (int iteration = 0; iteration < 600; ++iteration) {
        const int writes = std::uniform_int_distribution<int>(0, 3)(rng);
        for (int w = 0; w < writes; ++w) c.writeRandomField(*fx, rng);
        const uint32_t n = std::uniform_int_distribution<uint32_t>(0, 700)(rng);
        const uint32_t offset = std::uniform_int_distribution<uint32_t>(0, 4096 - 700)(rng);
        std::fill(out.begin(), out.end(), sentinel);
        if (fx->process(in.data() + 2 * offset, out.data(), n)) {
            ASSERT_TRUE(allFinite(out.data(), 2 * size_t(n))) << "iteration " << iteration;
        } else {
            ASSERT_EQ(out, constant(4096, sentinel)) << "iteration " << iteration;
        }
    }
    // Clean calls: pending values are applied (the compressor takes one timing
    // field per call) and every clamped field is back in range.
    fx->enabled = true;
    fx->samplerate = rate;
    for (int call = 0; call < 5; ++call) {
        if (fx->process(in.data(), out.data(), 256)) {
            EXPECT_TRUE(allFinite(out.data(), 512));
        }
    }
    c.expectFieldsInRange(*fx);
}

// A block with a bad sample spoils at most itself: the next clean block is finite.
// Blocks of 512 and of 331 frames (not a multiple of any vector width), under the
// row's settings and its variants.
void expectBadSamplesSpoilOnlyTheirBlock(const EffectCase& c, const std::function<void(FX&)>& setup) {
    const float bad[] = {nan, inf, -inf, 1e30f, -1e30f, -3e38f, 1e-40f, -1e-45f};
    for (uint32_t length : {block, 331u}) {
        for (float value : bad) {
            for (uint32_t where : {0u, 100u, length - 1}) {
                auto fx = enabledEffect(c);
                setup(*fx);
                Buffer in = program(length * 4);
                Buffer out(in.size());
                runBlocks(*fx, in, out, length);
                in[2 * where] = value;
                in[2 * where + 1] = -value;
                fx->process(in.data(), out.data(), length);
                const Buffer clean = program(length * 4, 3);
                std::fill(out.begin(), out.end(), 0.0f);
                runBlocks(*fx, clean, out, length);
                EXPECT_TRUE(allFinite(out.data(), out.size()))
                    << "value " << value << " at frame " << where << " of " << length;
                // A whole block of the bad value, too.
                std::fill(in.begin(), in.begin() + 2 * length, value);
                fx->process(in.data(), out.data(), length);
                std::fill(out.begin(), out.end(), 0.0f);
                runBlocks(*fx, clean, out, length);
                EXPECT_TRUE(allFinite(out.data(), out.size())) << "a block of " << length << " x " << value;
            }
        }
    }
}

TEST_P(EffectContract, BadSamplesSpoilOnlyTheirBlock) {
    const EffectCase& c = GetParam();
    expectBadSamplesSpoilOnlyTheirBlock(c, [](FX&) {});
    for (size_t v = 0; v < c.variants.size(); ++v) {
        SCOPED_TRACE("variant " + std::to_string(v));
        expectBadSamplesSpoilOnlyTheirBlock(c, c.variants[v]);
    }
}

// Sample rates straight into the effect, also changed while it runs: no crash,
// no hang, no undefined conversion (the sanitizer build checks float casts), and
// finite output.
TEST_P(EffectContract, ExtremeSampleRates) {
    const EffectCase& c = GetParam();
    const uint32_t rates[] = {0u, 1u, 50u, 199u, 8000u, 44100u, 48000u, 96000u, 192000u, 384000u, 4294967295u};
    const Buffer in = program(2048);
    for (uint32_t first : rates) {
        auto fx = enabledEffect(c, first);
        if (auto* k = dynamic_cast<Compressor*>(fx.get())) k->highPassCutoffFrequency = 5000.0f;
        if (auto* k = dynamic_cast<Compressor2*>(fx.get())) k->hold = 1.0f;
        if (auto* k = dynamic_cast<Whoosh*>(fx.get())) k->frequency = 20000.0f;
        // A corner far above the Nyquist frequency of the lowest rates.
        if (auto* k = dynamic_cast<GuitarDistortion*>(fx.get())) k->bassFrequency = 67.66f;
        Buffer out(in.size());
        runBlocks(*fx, in, out, 512);
        EXPECT_TRUE(allFinite(out.data(), out.size())) << first;
        for (uint32_t next : rates) {
            fx->samplerate = next;
            std::fill(out.begin(), out.end(), 0.0f);
            fx->process(in.data(), out.data(), 300);
            fx->process(nullptr, out.data() + 600, 300);
            EXPECT_TRUE(allFinite(out.data(), 1200)) << first << " -> " << next;
        }
        fx->enabled = false;
        fx->process(in.data(), out.data(), 2048);
        EXPECT_TRUE(allFinite(out.data(), out.size())) << first << ", disabling";
    }
}

std::vector<EffectCase> splitInvariantEffects() {
    std::vector<EffectCase> cases;
    for (EffectCase& c : allEffects()) {
        if (c.splitInvariant) cases.push_back(std::move(c));
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Effects, EffectContract, ::testing::ValuesIn(allEffects()), caseName);
INSTANTIATE_TEST_SUITE_P(Effects, EffectSplitContract, ::testing::ValuesIn(splitInvariantEffects()), caseName);

// ---- Concurrency -----------------------------------------------------------------------------

// A control thread writes every field (and reads the meters) while the audio
// thread processes. ThreadSanitizer must stay quiet; the output stays finite.
class EffectContractConcurrency : public ::testing::TestWithParam<EffectCase> {};

TEST_P(EffectContractConcurrency, ControlWritesWhileProcessing) {
    const EffectCase& c = GetParam();
    auto fx = enabledEffect(c);
    std::atomic<bool> done{false};
    std::atomic<int> writes{0};
    const Buffer in = noise(512, 4.0f, 5);
    std::thread control([&] {
        std::mt19937 rng(42);
        while (!done.load(std::memory_order_acquire)) {
            c.writeRandomField(*fx, rng);
            // Mostly on, so that most calls process; a disable now and then.
            if (rng() % 8 != 0) fx->enabled = true;
            writes.fetch_add(1, std::memory_order_relaxed);
            if (auto* k = dynamic_cast<Compressor*>(fx.get())) k->readGainReductionDb();
            if (auto* k = dynamic_cast<Compressor2*>(fx.get())) k->readGainReductionDb();
            if (auto* k = dynamic_cast<Limiter*>(fx.get())) k->readGainReductionDb();
            std::this_thread::yield();
        }
    });
    while (writes.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
    Buffer out(in.size());
    bool finite = true;
    int wrote = 0;
    // At least 3000 calls; past those, go on until enough calls wrote output
    // (yielding to the control thread between them), so that a control thread
    // descheduled right after a disable or a pass-through setting cannot fail
    // the test on a loaded machine. Only a hang ends the calls otherwise.
    const qt::test::HangGuard guard;
    for (int call = 0; call < 3000 || (wrote <= 10 && !guard.expired()); ++call) {
        const uint32_t n = 1 + uint32_t(call % 512);
        if (fx->process(in.data(), out.data(), n)) {
            ++wrote;
            finite = finite && allFinite(out.data(), 2 * size_t(n));
        }
        if (call >= 3000) std::this_thread::yield();
    }
    done.store(true, std::memory_order_release);
    control.join();
    EXPECT_TRUE(finite);
    // (The bitcrusher passes the signal through, writing nothing, for most random
    // settings: 16 bits at the top frequency.)
    EXPECT_GT(wrote, 10) << "the effect was off for nearly every call";
}

INSTANTIATE_TEST_SUITE_P(Effects, EffectContractConcurrency, ::testing::ValuesIn(allEffects()), caseName);

}  // namespace
