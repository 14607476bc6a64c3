// Parameter changes while a Filter runs: every knob jumped across its whole
// range either way, at three block sizes and three rates, and the rows of
// bursts once seen. The output must stay within twice the larger of the old
// and the new design's steady peaks on the same noise, and after the change it
// must settle onto the new design's own output (60 dB below its RMS) within
// one block plus the time the new design's slowest pole needs to fall by 60 dB.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "kit/effects/Filter.h"
#include "kit/effects/FilterInternal.h"
#include "kit/effects/GuitarDistortion.h"
#include "tests/kit/effects/EffectTestSupport.h"

using namespace Quarrytone;

namespace filter_change_table {

using Buffer = std::vector<float>;

// Every field of a filter, and its rate.
struct Knobs {
    FilterType type;
    float hz, gain, resonance, width, slope;
    uint32_t rate;
};

// The settings a row does not name: 1 kHz, resonance 1, +6 dB, slope 1, width 1.
Knobs knobs(FilterType type, uint32_t rate) { return {type, 1000.0f, 6.0f, 1.0f, 1.0f, 1.0f, rate}; }

std::string describe(const Knobs& k) {
    return "type " + std::to_string(int(k.type)) + " " + std::to_string(k.hz) + " Hz, gain " +
           std::to_string(k.gain) + ", resonance " + std::to_string(k.resonance) + ", width " +
           std::to_string(k.width) + ", slope " + std::to_string(k.slope) + " at " + std::to_string(k.rate);
}

void apply(Filter& f, const Knobs& k) {
    f.type = k.type;
    f.frequency = k.hz;
    f.gain = k.gain;
    f.resonance = k.resonance;
    f.octaveWidth = k.width;
    f.slope = k.slope;
    f.samplerate = k.rate;
}

// A filter of `k` that is on, with its design in use and a cleared history.
std::unique_ptr<Filter> running(const Knobs& k) {
    auto f = std::make_unique<Filter>(k.type, k.rate);
    apply(*f, k);
    f->enabled = true;
    Buffer zeros(64, 0.0f);
    EXPECT_TRUE(f->process(zeros.data(), zeros.data(), 32));
    return f;
}

// Frames for the slowest pole of the coefficients in use to fall by `db`.
double fallFrames(const Filter& f, double db) {
    const double* m = FilterTestAccess::coefficientsInUse(f);
    const double c1 = m[24], c2 = m[28];
    const std::complex<double> d = std::sqrt(std::complex<double>(c1 * c1 + 4.0 * c2));
    const double r = std::max(std::abs((c1 + d) / 2.0), std::abs((c1 - d) / 2.0));
    return r > 0.0 ? db / 20.0 * std::log(10.0) / -std::log(r) : 0.0;
}

double peakOf(const float* p, size_t count) {
    double m = 0.0;
    for (size_t i = 0; i < count; ++i) m = std::max(m, std::isfinite(p[i]) ? std::fabs(double(p[i])) : INFINITY);
    return m;
}

struct Outcome {
    double peak = 0;       // of the whole run with the change
    double oldPeak = 0;    // over the second before the change
    double newPeak = 0;    // over the first second of the new design run alone
    double newRms = 0;     // of the new design run alone, after the change
    double settleRms = 0;  // of the difference over 20 ms from the deadline (-1: past the run)
    double deadline = 0;   // frames after the change (see `jump`)
};

// A design run alone on the whole input, from silence, in blocks of 512.
struct Alone {
    Buffer out;
    double fall = 0;  // frames for its slowest pole to fall by 60 dB
};

Alone runAlone(const Knobs& k, const Buffer& in) {
    auto f = running(k);
    Alone a;
    a.out.resize(in.size());
    for (size_t done = 0; done < in.size() / 2; done += 512) {
        const uint32_t n = uint32_t(std::min<size_t>(512, in.size() / 2 - done));
        EXPECT_TRUE(f->process(in.data() + 2 * done, a.out.data() + 2 * done, n));
    }
    a.fall = fallFrames(*f, 60.0);
    return a;
}

// Runs `in` (interleaved stereo) through a filter of `from` whose fields become
// `to` one second in (at a block boundary), in blocks of `block` frames, and
// compares it with `alone`, the new design run from the start. The deadline for
// settling is one block plus the time the new design's slowest pole needs to
// fall by 60 dB.
Outcome jump(const Knobs& from, const Knobs& to, uint32_t block, const Buffer& in, const Alone& alone) {
    const size_t frames = in.size() / 2;
    const size_t changeAt = from.rate / block * block;
    auto f = running(from);
    Buffer out(in.size());
    for (size_t done = 0; done < frames; done += block) {
        const uint32_t n = uint32_t(std::min<size_t>(block, frames - done));
        if (done == changeAt) apply(*f, to);
        EXPECT_TRUE(f->process(in.data() + 2 * done, out.data() + 2 * done, n));
    }
    Outcome o;
    o.peak = peakOf(out.data(), out.size());
    const size_t oldFrom = changeAt > from.rate ? changeAt - from.rate : 0;
    o.oldPeak = peakOf(out.data() + 2 * oldFrom, 2 * (changeAt - oldFrom));
    o.newPeak = peakOf(alone.out.data(), 2 * std::min<size_t>(to.rate, frames));
    double sum = 0.0;
    for (size_t i = 2 * changeAt; i < alone.out.size(); ++i) sum += double(alone.out[i]) * alone.out[i];
    o.newRms = std::sqrt(sum / double(alone.out.size() - 2 * changeAt));
    o.deadline = block + alone.fall;
    const size_t start = changeAt + size_t(std::ceil(o.deadline)), window = to.rate / 50;
    if (start + window > frames) {
        o.settleRms = -1.0;
    } else {
        double d = 0.0;
        for (size_t i = 2 * start; i < 2 * (start + window); ++i) d += std::pow(double(out[i]) - alone.out[i], 2);
        o.settleRms = std::sqrt(d / double(2 * window));
    }
    return o;
}

void expectWithinBounds(const Outcome& o) {
    EXPECT_LE(o.peak, 2.0 * std::max(o.oldPeak, o.newPeak))
        << "old steady peak " << o.oldPeak << ", new " << o.newPeak;
    if (o.settleRms >= 0.0) {
        EXPECT_LE(o.settleRms, 1e-3 * o.newRms) << "new steady RMS " << o.newRms << ", "
                                                 << o.deadline << " frames after the change";
    }
}

#if defined(QT_SANITIZED_BUILD)
const uint32_t blocks[] = {512};
const uint32_t rates[] = {44100};
#else
const uint32_t blocks[] = {64, 512, 4096};
const uint32_t rates[] = {44100, 96000, 192000};
#endif

// The two ends of every field a design uses (frequency 1 Hz and the cap; the
// low-frequency mode of the pass filters at 0.01 Hz), the other fields at the
// row defaults. Each pair is jumped both ways.
std::vector<std::pair<Knobs, Knobs>> knobEnds(uint32_t rate) {
    std::vector<std::pair<Knobs, Knobs>> ends;
    const float cap = float(rate / 2 - 1);
    for (int t = LowPass; t <= Peaking; ++t) {
        const FilterType type = FilterType(t);
        Knobs a = knobs(type, rate), b = a;
        a.hz = 1.0f;
        b.hz = cap;
        ends.push_back({a, b});
        if (type == LowPass || type == HighPass) {
            Knobs lowest = knobs(type, rate);
            lowest.hz = 0.01f;
            lowest.resonance = -2000.0f;
            Knobs thousand = knobs(type, rate);
            ends.push_back({lowest, thousand});
            a = b = knobs(type, rate);
            a.resonance = 0.01f;
            b.resonance = 1.0f;
            ends.push_back({a, b});
        }
        if (type == BandPass || type == Notch || type == Peaking) {
            a = b = knobs(type, rate);
            a.width = 0.05f;
            b.width = 5.0f;
            ends.push_back({a, b});
        }
        if (type == LowShelf || type == HighShelf || type == Peaking) {
            for (float hz : {80.0f, 1000.0f}) {
                a = b = knobs(type, rate);
                a.hz = b.hz = hz;
                a.gain = -96.0f;
                b.gain = 24.0f;
                ends.push_back({a, b});
            }
        }
        if (type == LowShelf || type == HighShelf) {
            a = b = knobs(type, rate);
            a.slope = 0.001f;
            b.slope = 1.0f;
            ends.push_back({a, b});
        }
    }
    // The type across all seven designs, and the rate under a running filter.
    for (int t = LowPass; t <= Peaking; ++t) {
        Knobs a = knobs(FilterType(t), rate), b = knobs(FilterType((t + 3) % 7), rate);
        ends.push_back({a, b});
        if (rate != 44100) {
            a = b = knobs(FilterType(t), rate);
            a.rate = 44100;
            ends.push_back({a, b});
        }
    }
    return ends;
}

TEST(FilterChangeTable, EveryKnobJumpedAcrossItsRangeStaysBoundedAndSettles) {
    for (uint32_t rate : rates) {
        const Buffer in = effect_test::noiseStereo(2 * size_t(rate), 0.5f, 30);
        for (const auto& [a, b] : knobEnds(rate)) {
            for (int way = 0; way < 2; ++way) {
                const Knobs& from = way ? b : a;
                const Knobs& to = way ? a : b;
                const Alone alone = runAlone(to, in);
                for (uint32_t block : blocks) {
                    SCOPED_TRACE(describe(from) + " to " + describe(to) + ", blocks of " + std::to_string(block));
                    expectWithinBounds(jump(from, to, block, in, alone));
                }
            }
        }
    }
}

// The rows of bursts that were seen: white noise of 0.5, the change at 1 s.
TEST(FilterChangeTable, RowsThatBurstStayBounded) {
    struct Row {
        Knobs from, to;
        uint32_t block;
    };
    auto with = [](Knobs k, float hz, float gain, float resonance) {
        k.hz = hz;
        k.gain = gain;
        k.resonance = resonance;
        return k;
    };
    std::vector<Row> rows;
    for (uint32_t block : {512u, 64u, 4096u})
        rows.push_back({with(knobs(HighShelf, 44100), 80, 24, 1), with(knobs(HighShelf, 44100), 80, -96, 1), block});
    rows.push_back({with(knobs(HighShelf, 96000), 80, 24, 1), with(knobs(HighShelf, 96000), 80, -96, 1), 512});
    for (uint32_t rate : {44100u, 96000u})
        rows.push_back({with(knobs(Peaking, rate), 80, -96, 1), with(knobs(Peaking, rate), 80, 24, 1), 512});
    rows.push_back({with(knobs(LowPass, 96000), 43200, 6, 1), with(knobs(LowPass, 96000), 50, 6, 1), 512});
    rows.push_back({with(knobs(LowPass, 192000), 95999, 6, 1), with(knobs(LowPass, 192000), 50, 6, 1), 512});
    rows.push_back({with(knobs(HighPass, 44100), 1000, 6, 0.0707f), with(knobs(HighPass, 44100), 1, 6, 0.0707f), 512});
    for (uint32_t rate : {22050u, 8000u})
        for (FilterType type : {LowPass, HighPass}) {
            const float hz = 0.479f * float(rate);
            rows.push_back({knobs(type, rate), with(knobs(type, rate), hz, 6, 1), 64});
        }
#if defined(QT_SANITIZED_BUILD)
    rows.resize(2);
#endif
    for (const Row& r : rows) {
        SCOPED_TRACE(describe(r.from) + " to " + describe(r.to) + ", blocks of " + std::to_string(r.block));
        const Buffer in = effect_test::noiseStereo(3 * size_t(r.from.rate), 0.5f, 31);
        expectWithinBounds(jump(r.from, r.to, r.block, in, runAlone(r.to, in)));
    }

    // A sine of 0.5 where a change leaves the new design's steady output far
    // below the input: a 5 kHz sine through a low-pass at 5 kHz whose corner
    // drops to 50 Hz, and through an 80 Hz high shelf turned from +24 to
    // -96 dB; a 1 kHz sine through a low-pass at 1 kHz whose resonance is
    // taken out.
    const uint32_t rate = 44100;
    const struct {
        const char* what;
        double hz;
        Knobs from, to;
        uint32_t block;
    } sines[] = {
        {"5 kHz sine, low-pass from 5 kHz to 50 Hz", 5000, with(knobs(LowPass, rate), 5000, 6, 1),
         with(knobs(LowPass, rate), 50, 6, 1), 512},
        {"5 kHz sine, 80 Hz high shelf from +24 to -96 dB", 5000, with(knobs(HighShelf, rate), 80, 24, 1),
         with(knobs(HighShelf, rate), 80, -96, 1), 64},
        {"1 kHz sine, low-pass at 1 kHz, resonance 1 to 0.01", 1000, with(knobs(LowPass, rate), 1000, 6, 1),
         with(knobs(LowPass, rate), 1000, 6, 0.01f), 64},
    };
    for (const auto& s : sines) {
        SCOPED_TRACE(s.what);
        Buffer sine(2 * 3 * rate);
        for (size_t n = 0; n < sine.size() / 2; ++n)
            sine[2 * n] = sine[2 * n + 1] = float(0.5 * std::sin(2.0 * M_PI * s.hz * double(n) / rate));
        expectWithinBounds(jump(s.from, s.to, s.block, sine, runAlone(s.to, sine)));
    }
}

// The guitar distortion's 80 Hz band (the node property "eq-80hz", set between
// blocks) turned from -96 to +24 dB and back.
TEST(FilterChangeTable, GuitarDistortionEqBandJumpStaysBounded) {
    const uint32_t rate = 44100, block = 512, frames = 3 * rate, changeAt = rate / block * block;
    const Buffer in = effect_test::noiseStereo(frames, 0.5f, 32);
    const struct {
        float from, to;
    } jumps[] = {{-96.0f, 24.0f}, {24.0f, -96.0f}};
    for (const auto [from, to] : jumps) {
        SCOPED_TRACE(std::to_string(from) + " dB to " + std::to_string(to) + " dB");
        auto run = [&](float startDb, bool change, Buffer& out) {
            GuitarDistortion g(rate);
            g.enabled = true;
            g.eq80Hz = startDb;
            out.assign(in.size(), 0.0f);
            for (uint32_t done = 0; done < frames; done += block) {
                const uint32_t n = std::min(block, frames - done);
                if (change && done == changeAt) g.eq80Hz = to;
                ASSERT_TRUE(g.process(in.data() + 2 * done, out.data() + 2 * done, n));
            }
        };
        Buffer changed, alone;
        run(from, true, changed);
        run(to, false, alone);
        const double oldPeak = peakOf(changed.data() + 2 * (changeAt - rate / 2), 2 * (rate / 2));
        const double newPeak = peakOf(alone.data() + 2 * (rate / 4), 2 * rate);
        EXPECT_LE(peakOf(changed.data(), changed.size()), 2.0 * std::max(oldPeak, newPeak))
            << "old steady " << oldPeak << ", new steady " << newPeak;
        // Half a second on, the run has the new design's level.
        const size_t late = 2 * (changeAt + rate / 2);
        EXPECT_LE(peakOf(changed.data() + late, changed.size() - late), 2.0 * newPeak);
    }
}

// Frequency sweeps over one second, down and up, in blocks of 512 frames: the
// output stays within twice the largest steady peak of the designs the sweep
// passes through (sampled every 1/12 octave, each run alone on the first half
// second of the same noise).
TEST(FilterChangeTable, SweepsStayWithinTheDesignsTheyPassThrough) {
    const uint32_t rate = 44100, block = 512, frames = 2 * rate, sweepFrom = rate / 2;
    const Buffer in = effect_test::noiseStereo(frames, 0.5f, 33);
    const double low = 20.0, high = 20000.0;
    auto with = [](FilterType type, float gain, float resonance, float width, float slope) {
        Knobs k = knobs(type, 44100);
        k.gain = gain, k.resonance = resonance, k.width = width, k.slope = slope;
        return k;
    };
    const Knobs settings[] = {
        with(LowPass, 0, 1, 1, 1),       with(HighPass, 0, 1, 1, 1),      with(BandPass, 0, 1, 0.05f, 1),
        with(Notch, 0, 1, 0.05f, 1),     with(LowShelf, 24, 1, 1, 1),     with(HighShelf, -96, 1, 1, 1),
        with(Peaking, 24, 1, 0.05f, 1),  with(Peaking, -96, 1, 5, 1),
    };
#if defined(QT_SANITIZED_BUILD)
    const size_t count = 2;
#else
    const size_t count = std::size(settings);
#endif
    const Buffer half(in.begin(), in.begin() + rate);
    for (const Knobs& setting : std::vector<Knobs>(settings, settings + count)) {
        double largest = 0.0;
        for (int step = 0; step <= 120; ++step) {
            Knobs k = setting;
            k.hz = float(low * std::pow(high / low, step / 120.0));
            largest = std::max(largest, peakOf(runAlone(k, half).out.data(), half.size()));
        }
        for (int down = 0; down < 2; ++down) {
            SCOPED_TRACE(describe(setting) + (down ? ", sweep down" : ", sweep up"));
            Knobs k = setting;
            k.hz = float(down ? high : low);
            auto f = running(k);
            Buffer out(in.size());
            for (uint32_t done = 0; done < frames; done += block) {
                if (done >= sweepFrom && done < sweepFrom + rate) {
                    const double part = double(done - sweepFrom + block) / rate;
                    f->frequency = float(down ? high * std::pow(low / high, std::min(1.0, part))
                                              : low * std::pow(high / low, std::min(1.0, part)));
                }
                ASSERT_TRUE(f->process(in.data() + 2 * done, out.data() + 2 * done, std::min(block, frames - done)));
            }
            EXPECT_LE(peakOf(out.data(), out.size()), 2.0 * largest) << "largest steady peak " << largest;
        }
    }
}

// A smooth sweep keeps sounding smooth: a resonant low-pass swept from 10 kHz
// down to 300 Hz over one second on a 100 Hz sine, in blocks of 512 and 64. In
// every 10 ms the output's second difference stays within 1.5 times that of a
// 100 Hz sine at the output's own peak there: no click, no zipper noise.
TEST(FilterChangeTable, SmoothSweepAddsNoClicks) {
    const uint32_t rate = 44100, frames = 2 * rate, sweepFrom = rate / 2, window = rate / 100;
    const double w = 2.0 * M_PI * 100.0 / rate;
    Buffer in(2 * size_t(frames));
    for (size_t n = 0; n < frames; ++n) in[2 * n] = in[2 * n + 1] = float(0.5 * std::sin(w * double(n)));
    for (uint32_t block : {512u, 64u}) {
        SCOPED_TRACE("blocks of " + std::to_string(block));
        Knobs k = knobs(LowPass, rate);
        k.hz = 10000.0f;
        auto f = running(k);
        Buffer out(in.size());
        for (uint32_t done = 0; done < frames; done += block) {
            if (done >= sweepFrom && done < sweepFrom + rate) {
                const double part = std::min(1.0, double(done - sweepFrom + block) / rate);
                f->frequency = float(10000.0 * std::pow(300.0 / 10000.0, part));
            }
            ASSERT_TRUE(f->process(in.data() + 2 * done, out.data() + 2 * done, std::min(block, frames - done)));
        }
        const double sineBend = 4.0 * std::pow(std::sin(w / 2.0), 2.0);
        for (uint32_t start = sweepFrom / 2; start + window <= frames; start += window) {
            double peak = 0.0, bend = 0.0;
            for (uint32_t n = start; n < start + window; ++n) {
                peak = std::max(peak, double(std::fabs(out[2 * n])));
                const double d2 = double(out[2 * n]) - 2.0 * out[2 * n - 2] + out[2 * n - 4];
                bend = std::max(bend, std::fabs(d2));
            }
            ASSERT_LE(bend, 1.5 * sineBend * peak) << "10 ms from frame " << start;
        }
    }
}

}  // namespace filter_change_table
