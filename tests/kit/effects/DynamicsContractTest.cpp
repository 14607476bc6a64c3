// The effect contract, one table over the three dynamics processors: Compressor,
// Compressor2 and Limiter.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "kit/effects/Compressor.h"
#include "kit/effects/Compressor2.h"
#include "kit/effects/Limiter.h"
#include "support/AllocationCounter.h"
#include "tests/kit/effects/DynamicsTestSignals.h"

namespace {

using namespace dynamics_test;
using Quarrytone::Compressor;
using Quarrytone::Compressor2;
using Quarrytone::FX;
using Quarrytone::Limiter;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// A value for a field: often one that no clamp expects.
float wildValue(std::mt19937& rng) {
    static const float pool[] = {nan,     inf,      -inf,   1e30f, -1e30f, FLT_MAX, -FLT_MAX,
                                 -0.0f,   0.0f,     1e-40f, -1e-40f, 1e9f, -1e9f,   4.0f,
                                 -100.0f, 100000.0f};
    // The index runs 0..31. With 16 pool entries, 0..15 pick from the pool and 16..31 fall through
    // to the uniform draw.
    std::uniform_int_distribution<size_t> pick(0, 2 * std::size(pool) - 1);
    const size_t i = pick(rng);
    if (i < std::size(pool)) return pool[i];
    return std::uniform_real_distribution<float>(-100.0f, 100.0f)(rng);
}

// Includes 0 and the largest uint32_t, so any rate-derived division or conversion meets its
// extremes.
uint32_t wildRate(std::mt19937& rng) {
    static const uint32_t rates[] = {0u, 1u, 199u, 8000u, 44100u, 48000u, 384000u, 4294967295u};
    return rates[std::uniform_int_distribution<size_t>(0, std::size(rates) - 1)(rng)];
}

void expectIn(float value, float lo, float hi, const char* field) {
    // Written as a conjunction so that NaN, which fails both comparisons, is reported as out of
    // range.
    EXPECT_TRUE(value >= lo && value <= hi) << field << " = " << value;
}

// One row per dynamics effect. The test bodies use only the FX interface and these hooks. The
// static_casts inside them hold because `make` builds the matching type.
struct DynamicsCase {
    std::string name;
    std::function<std::unique_ptr<FX>(uint32_t)> make;
    // Settings under which a 0 dBFS signal is reduced by several decibels.
    std::function<void(FX&)> compressHard;
    // Writes a random value into one random public field (enabled and samplerate
    // included).
    std::function<void(FX&, std::mt19937&)> writeRandomField;
    // Every clamped field reads back inside its range.
    std::function<void(FX&)> expectFieldsInRange;
};

// Lets googletest print a parameter by its name instead of its bytes.
void PrintTo(const DynamicsCase& c, std::ostream* os) { *os << c.name; }

DynamicsCase compressorCase() {
    DynamicsCase c;
    c.name = "Compressor";
    c.make = [](uint32_t sr) { return std::make_unique<Compressor>(sr); };
    c.compressHard = [](FX& fx) {
        auto& k = static_cast<Compressor&>(fx);
        k.threshold = -30.0f;
        k.ratio = 4.0f;
    };
    c.writeRandomField = [](FX& fx, std::mt19937& rng) {
        auto& k = static_cast<Compressor&>(fx);
        const float v = wildValue(rng);
        // Ten equally likely outcomes: eight fields, the enabled toggle, and samplerate on 9.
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
    return c;
}

DynamicsCase compressor2Case() {
    DynamicsCase c;
    c.name = "Compressor2";
    c.make = [](uint32_t sr) { return std::make_unique<Compressor2>(sr); };
    c.compressHard = [](FX& fx) {
        auto& k = static_cast<Compressor2&>(fx);
        k.threshold = -30.0f;
        k.ratio = 4.0f;
        k.automaticMakeup = false;
    };
    c.writeRandomField = [](FX& fx, std::mt19937& rng) {
        auto& k = static_cast<Compressor2&>(fx);
        const float v = wildValue(rng);
        // Outcomes 9 and 10 both fall to samplerate, so it is written twice as often as each other
        // field.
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
    return c;
}

DynamicsCase limiterCase() {
    DynamicsCase c;
    c.name = "Limiter";
    c.make = [](uint32_t sr) { return std::make_unique<Limiter>(sr); };
    c.compressHard = [](FX& fx) {
        auto& k = static_cast<Limiter&>(fx);
        k.threshold = -12.0f;
        k.ceiling = -1.0f;
    };
    c.writeRandomField = [](FX& fx, std::mt19937& rng) {
        auto& k = static_cast<Limiter&>(fx);
        const float v = wildValue(rng);
        // Outcome 4 is samplerate.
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
    return c;
}

class DynamicsContract : public ::testing::TestWithParam<DynamicsCase> {};

// A test signal with enough level to be compressed: noise plus a low tone.
Buffer program(uint32_t frames, uint32_t seed = 7) {
    // The noise and tone are summed sample by sample, so peaks can exceed either one alone.
    Buffer b = noise(frames, 0.5f, seed);
    const Buffer t = sine(frames, 0.5, 110.0, 48000.0, 0.3);
    for (size_t i = 0; i < b.size(); ++i) b[i] += t[i];
    return b;
}

TEST_P(DynamicsContract, NewEffectReturnsFalseAndLeavesTheOutputAlone) {
    auto fx = GetParam().make(48000);
    GetParam().compressHard(*fx);
    const Buffer in = program(256);
    // Filled with a sentinel so that any write to the output is detected.
    Buffer out = constant(256, sentinel);
    for (int call = 0; call < 3; ++call) {
        // A new effect starts disabled: process returns false even with compressing settings.
        EXPECT_FALSE(fx->process(in.data(), out.data(), 256));
    }
    EXPECT_EQ(out, constant(256, sentinel));
}

TEST_P(DynamicsContract, NullAndZeroFrameCallsReturnFalseAndKeepTheSwitch) {
    const Buffer in = program(512);
    Buffer out = constant(512, sentinel);

    auto fx = GetParam().make(48000);
    auto twin = GetParam().make(48000);
    fx->enabled = true;
    twin->enabled = true;
    EXPECT_FALSE(fx->process(nullptr, out.data(), 512));
    EXPECT_FALSE(fx->process(in.data(), nullptr, 512));
    EXPECT_FALSE(fx->process(in.data(), out.data(), 0));
    // No rejected call may write to the output.
    EXPECT_EQ(out, constant(512, sentinel));

    // The enabling fade still comes with the first real block.
    Buffer expected(in.size());
    ASSERT_TRUE(twin->process(in.data(), expected.data(), 512));
    ASSERT_TRUE(fx->process(in.data(), out.data(), 512));
    // Bit-equal to the twin: the rejected calls neither consumed nor skipped the enabling fade.
    EXPECT_TRUE(bitEqual(out.data(), expected.data(), out.size()));

    // Enabling, a 0-frame call, then disabling: the switch step of the 0-frame
    // call was taken, so the disable lands in Off without any block.
    auto other = GetParam().make(48000);
    other->enabled = true;
    EXPECT_FALSE(other->process(in.data(), out.data(), 0));
    other->enabled = false;
    Buffer untouched = constant(512, sentinel);
    EXPECT_FALSE(other->process(in.data(), untouched.data(), 512));
    EXPECT_EQ(untouched, constant(512, sentinel));
}

TEST_P(DynamicsContract, TwoTogglesBetweenCallsChangeNothing) {
    const Buffer in = program(2048);
    auto a = GetParam().make(48000);
    auto b = GetParam().make(48000);
    GetParam().compressHard(*a);
    GetParam().compressHard(*b);
    a->enabled = true;
    b->enabled = true;
    Buffer outA(in.size()), outB(in.size());
    ASSERT_TRUE(a->process(in.data(), outA.data(), 512));
    ASSERT_TRUE(b->process(in.data(), outB.data(), 512));
    // Off and on again before the next call: the effect ends in the same state as if it had not
    // been touched.
    b->enabled = false;
    b->enabled = true;
    // Both continue from frame 512, after the block processed directly above.
    runBlocks(*a, in, outA, 512, 512);
    runBlocks(*b, in, outB, 512, 512);
    EXPECT_TRUE(bitEqual(outA.data(), outB.data(), outA.size()));

    // From off: on and off again between calls leaves it off.
    auto c = GetParam().make(48000);
    c->enabled = true;
    c->enabled = false;
    Buffer out = constant(512, sentinel);
    // The last value before the call decides: off, so it returns false and writes nothing.
    EXPECT_FALSE(c->process(in.data(), out.data(), 512));
    EXPECT_EQ(out, constant(512, sentinel));
}

TEST_P(DynamicsContract, InPlaceEqualsOutOfPlace) {
    const Buffer in = program(48000);
    auto a = GetParam().make(48000);
    auto b = GetParam().make(48000);
    Buffer outA(in.size());
    Buffer inPlace = in;
    for (FX* fx : {a.get(), b.get()}) {
        GetParam().compressHard(*fx);
        fx->enabled = true;
    }
    uint32_t f = 0;
    int call = 0;
    // Uneven sizes, from 1 to 4800 frames, 13643 frames in all. The rate changes before call 4 and
    // the effect is disabled before call 8.
    for (uint32_t n : {512u, 100u, 4096u, 1u, 333u, 4800u, 777u, 2000u, 512u, 512u}) {
        if (call == 4) {
            for (FX* fx : {a.get(), b.get()}) fx->samplerate = 44100;
        }
        if (call == 8) {
            for (FX* fx : {a.get(), b.get()}) fx->enabled = false;
        }
        const bool ra = a->process(in.data() + 2 * f, outA.data() + 2 * f, n);
        // The same buffer is passed as input and output.
        const bool rb = b->process(inPlace.data() + 2 * f, inPlace.data() + 2 * f, n);
        EXPECT_EQ(ra, rb) << "call " << call;
        // A false return leaves outA unwritten while the in-place buffer still holds the input, so
        // the input is copied to keep the two comparable.
        if (!ra) std::copy_n(in.data() + 2 * f, 2 * n, outA.data() + 2 * f);
        f += n;
        ++call;
    }
    EXPECT_TRUE(bitEqual(outA.data(), inPlace.data(), 2 * static_cast<size_t>(f)));
}

TEST_P(DynamicsContract, ProcessAllocatesNothing) {
    const Buffer in = program(4096);
    Buffer out(in.size());
    auto fx = GetParam().make(48000);
    qt::test::AllocationScope scope;
    fx->enabled = true;
    // Processing with the enabling fade and at several block sizes must not allocate.
    for (uint32_t n : {512u, 64u, 4096u}) fx->process(in.data(), out.data(), n);
    GetParam().compressHard(*fx);
    fx->samplerate = 44100;
    for (uint32_t n : {512u, 1u, 1000u}) fx->process(in.data(), out.data(), n);
    fx->enabled = false;
    for (uint32_t n : {512u, 512u}) fx->process(in.data(), out.data(), n);
    fx->enabled = true;
    fx->process(in.data(), out.data(), 512);
    if (auto* k = dynamic_cast<Compressor*>(fx.get())) k->readGainReductionDb();
    if (auto* k = dynamic_cast<Compressor2*>(fx.get())) {
        // The sidechain starts one frame later than the main input, so it is a different signal.
        k->processWithSidechain(in.data(), in.data() + 2, out.data(), 1000);
        k->readGainReductionDb();
    }
    if (auto* k = dynamic_cast<Limiter*>(fx.get())) k->readGainReductionDb();
    EXPECT_EQ(scope.count(), 0u);
}

// Without fades or parameter changes the output does not depend on how the
// signal is cut into blocks.
TEST_P(DynamicsContract, SteadyOutputDoesNotDependOnTheBlockSplit) {
    const Buffer in = program(24000, 11);
    Buffer reference(in.size());
    auto first = GetParam().make(48000);
    GetParam().compressHard(*first);
    first->enabled = true;
    // The reference runs in 12000-frame calls, so its enabling fade lies within the first 12000
    // frames.
    ASSERT_TRUE(runBlocks(*first, in, reference, 12000));
    for (uint32_t block : {1u, 7u, 32u, 1000u, 4096u}) {
        auto fx = GetParam().make(48000);
        GetParam().compressHard(*fx);
        fx->enabled = true;
        Buffer out(in.size());
        // The same enabling block, then the split under test.
        ASSERT_TRUE(fx->process(in.data(), out.data(), 12000));
        ASSERT_TRUE(runBlocks(*fx, in, out, block, 12000));
        EXPECT_TRUE(bitEqual(out.data(), reference.data(), out.size())) << "blocks of " << block;
    }
}

// Random writes of NaN, infinities and extreme values to every field while
// signals of up to 4 x full scale run: the output stays finite, and the clamped
// fields read back in range once the effect has processed again.
TEST_P(DynamicsContract, BadFieldValuesDoNotOutliveTheirBlock) {
    std::mt19937 rng(1234);
    auto fx = GetParam().make(48000);
    const Buffer in = noise(4096, 4.0f, 99);
    Buffer out(in.size());
    for (int iteration = 0; iteration < 600; ++iteration) {
        // Zero to three field writes before each call, so some calls see no change and some see
        // several.
        const int writes = std::uniform_int_distribution<int>(0, 3)(rng);
        for (int w = 0; w < writes; ++w) GetParam().writeRandomField(*fx, rng);
        const uint32_t n = std::uniform_int_distribution<uint32_t>(0, 700)(rng);
        // The largest offset, 3396, keeps offset + 700 frames within the 4096-frame input.
        const uint32_t offset = std::uniform_int_distribution<uint32_t>(0, 4096 - 700)(rng);
        std::fill(out.begin(), out.end(), sentinel);
        if (fx->process(in.data() + 2 * offset, out.data(), n)) {
            // Only the 2n floats this call covers are checked.
            ASSERT_TRUE(allFinite(out.data(), 2 * static_cast<size_t>(n)))
                << "iteration " << iteration;
        } else {
            // A false return must leave all of `out` at the sentinel, including the span it would
            // have written.
            ASSERT_EQ(out, constant(4096, sentinel)) << "iteration " << iteration;
        }
    }
    // Clean calls: pending values are applied (the compressor takes one timing
    // field per call) and every clamped field is back in range.
    fx->enabled = true;
    // Random writes may have left an extreme rate and a disabled switch, so both are reset before
    // the clean calls.
    fx->samplerate = 48000;
    for (int call = 0; call < 5; ++call) {
        ASSERT_TRUE(fx->process(in.data(), out.data(), 256));
        EXPECT_TRUE(allFinite(out.data(), 512));
    }
    GetParam().expectFieldsInRange(*fx);
}

// A block of bad samples spoils at most itself: the next clean block is finite.
TEST_P(DynamicsContract, BadSamplesSpoilOnlyTheirBlock) {
    const float bad[] = {nan, inf, -inf, 1e30f, -3e38f, 1e-40f};
    for (float value : bad) {
        // The first, a middle and the last frame of a 512-frame block.
        for (uint32_t where : {0u, 100u, 511u}) {
            auto fx = GetParam().make(48000);
            GetParam().compressHard(*fx);
            fx->enabled = true;
            Buffer in = program(512 * 4);
            Buffer out(in.size());
            ASSERT_TRUE(runBlocks(*fx, in, out, 512));
            in[2 * where] = value;
            // The right channel gets the opposite sign. For NaN it stays NaN.
            in[2 * where + 1] = -value;
            ASSERT_TRUE(fx->process(in.data(), out.data(), 512));
            // A different seed, so the clean blocks are fresh input rather than a replay.
            const Buffer clean = program(512 * 4, 3);
            ASSERT_TRUE(runBlocks(*fx, clean, out, 512));
            // Only the blocks after the spoiled one are checked; the spoiled block's own output
            // may be non-finite.
            EXPECT_TRUE(allFinite(out.data(), out.size()))
                << "value " << value << " at frame " << where;
        }
    }
}

// Sample rates straight into the effect, also changed while it runs: no crash,
// no hang, no undefined conversion (the sanitizer build checks float casts), and
// finite output.
TEST_P(DynamicsContract, ExtremeSampleRates) {
    const uint32_t rates[] = {0u, 1u, 199u, 8000u, 384000u, 4294967295u};
    const Buffer in = program(2048);
    for (uint32_t rate : rates) {
        auto fx = GetParam().make(rate);
        // A 5000 Hz cutoff lies above half of the rates 8000, 199, 1 and 0. A 1 s hold at
        // 4294967295 Hz spans that many frames.
        if (auto* k = dynamic_cast<Compressor*>(fx.get())) k->highPassCutoffFrequency = 5000.0f;
        if (auto* k = dynamic_cast<Compressor2*>(fx.get())) k->hold = 1.0f;
        GetParam().compressHard(*fx);
        fx->enabled = true;
        Buffer out(in.size());
        ASSERT_TRUE(runBlocks(*fx, in, out, 512)) << rate;
        EXPECT_TRUE(allFinite(out.data(), out.size())) << rate;
        // Every rate in the table is switched to from every starting rate, one 300-frame call
        // each.
        for (uint32_t next : rates) {
            fx->samplerate = next;
            ASSERT_TRUE(fx->process(in.data(), out.data(), 300)) << rate << " -> " << next;
            // 600 floats are the 300 frames of the call.
            EXPECT_TRUE(allFinite(out.data(), 600)) << rate << " -> " << next;
        }
    }
}

// Each instance is named after its case, so failures read e.g.
// Dynamics/DynamicsContract.ExtremeSampleRates/Limiter.
INSTANTIATE_TEST_SUITE_P(Dynamics, DynamicsContract,
                         ::testing::Values(compressorCase(), compressor2Case(), limiterCase()),
                         [](const auto& info) { return info.param.name; });

// A control thread writes every field (and reads the gain reduction) while the
// audio thread processes. ThreadSanitizer must stay quiet; the output stays finite.
class DynamicsConcurrency : public ::testing::TestWithParam<DynamicsCase> {};

TEST_P(DynamicsConcurrency, ControlWritesWhileProcessing) {
    auto fx = GetParam().make(48000);
    fx->enabled = true;
    std::atomic<bool> done{false};
    // Captures by reference; the join below ends the thread before fx and rng-free locals leave
    // scope.
    std::thread control([&] {
        std::mt19937 rng(42);
        // The acquire load pairs with the release store after the audio loop.
        while (!done.load(std::memory_order_acquire)) {
            GetParam().writeRandomField(*fx, rng);
            if (auto* k = dynamic_cast<Compressor*>(fx.get())) k->readGainReductionDb();
            if (auto* k = dynamic_cast<Compressor2*>(fx.get())) k->readGainReductionDb();
            if (auto* k = dynamic_cast<Limiter*>(fx.get())) k->readGainReductionDb();
            std::this_thread::yield();
        }
    });
    const Buffer in = noise(512, 4.0f, 5);
    Buffer out(in.size());
    bool finite = true;
    for (int call = 0; call < 3000; ++call) {
        // Block sizes cycle through 1..512 frames, and output is checked only when the call
        // returns true.
        if (fx->process(in.data(), out.data(), 1 + static_cast<uint32_t>(call % 512))) {
            finite = finite && allFinite(out.data(), 2 * (1 + static_cast<size_t>(call % 512)));
        }
    }
    done.store(true, std::memory_order_release);
    // Joined before the result is checked, so the control thread has stopped touching fx.
    control.join();
    EXPECT_TRUE(finite);
}

INSTANTIATE_TEST_SUITE_P(Dynamics, DynamicsConcurrency,
                         ::testing::Values(compressorCase(), compressor2Case(), limiterCase()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
