// BandFilterBank: the band-pass response against its definition, the input
// measurements, and the bank's state across blocks, rates and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kit/analysis/BandFilterBank.h"
#include "kit/analysis/TrackAnalyzer.h"
#include "support/AllocationCounter.h"
#include "tests/kit/analysis/AnalysisTestSupport.h"

namespace {

using Quarrytone::BandFilterBank;
using qt::analysis_test::stereoSine;

// Output amplitude of band 0 of a one-group bank (centre f0, width bw) for a
// settled sine of amplitude 0.5 on both channels at `frequency`: mean |y| over
// (nearly) whole periods, against the input's mean |x| over the same frames
// times 0.5. (Against 2/pi alone the mean would be off where a period spans few
// samples: 9000 Hz at 48 kHz repeats every 16 samples, whose mean |sin| is 1.3 %
// below 2/pi.)
double bandAmplitude(unsigned rate, float f0, float bw, double frequency) {
    // Band 0 is the band under test; the other three only fill out one whole group of four, since
    // bands beyond the last whole group of four are never filtered.
    const float freqs[4] = {f0, 1000.0f, 2000.0f, 3000.0f};
    const float widths[4] = {bw, 1.0f, 1.0f, 1.0f};
    BandFilterBank bank(4, freqs, widths, rate);
    // Three seconds of the same sine let the band's transient die away before anything is
    // measured, and clearBandSums then drops the sums built up while settling.
    const auto settle = stereoSine(rate, frequency, 0.5, 3 * rate);
    bank.process(settle.data(), 3 * rate, 0);
    bank.clearBandSums();
    // About two seconds of whole periods, and at least one: for 110 Hz at 48 kHz, periods = 220
    // and frames = llround(220 x 48000 / 110) = 96000.
    const int64_t periods = std::max<int64_t>(1, static_cast<int64_t>(2.0 * frequency));
    const int64_t frames = std::llround(periods * rate / frequency);
    // Continue the same sine where the settling part stopped.
    const auto measured = stereoSine(rate, frequency, 0.5, frames, 2.0 * M_PI * frequency * (3.0 * rate) / rate);
    bank.process(measured.data(), static_cast<unsigned>(frames), 0);
    double inputSum = 0.0;
    // Both channels carry the same sine, so the left channel alone gives the input's sum of |x|.
    for (int64_t n = 0; n < frames; ++n) inputSum += std::fabs(measured[2 * n]);
    // Dividing the band's sum by the input's sum over the same frames cancels the mean of |sin|,
    // and scaling by the input amplitude 0.5 turns that ratio into the amplitude the test
    // compares.
    return bank.bandSums()[0] / inputSum * 0.5;
}

TEST(BandFilterBank, BandPassGainIsHalfAtTheCentreAndThreeDecibelsLessAtTheBandEdges) {
    struct Band {
        float f0;
        float bw;
    };
    // Centre frequency in Hz and width in octaves, from narrow bands of about a third of a
    // semitone to a wide one of three octaves.
    const Band bands[] = {{110.0f, 0.027777778f}, {2000.0f, 0.020833334f}, {9000.0f, 0.020833334f},
                          {70.0f, 3.0f},          {1000.0f, 1.0f}};
    for (unsigned rate : {44100u, 48000u}) {
        for (const Band& band : bands) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, band " << band.f0 << " Hz / " << band.bw << " oct");
            const double centre = bandAmplitude(rate, band.f0, band.bw, band.f0);
            EXPECT_NEAR(centre, 0.5, 0.005);
            for (double side : {-0.5, 0.5}) {
                // The edges lie half a width either side of the centre, f0 x 2^(+-bw/2); for 1000
                // Hz and one octave that is 707.1 Hz and 1414.2 Hz.
                const double edge = bandAmplitude(rate, band.f0, band.bw, band.f0 * std::pow(2.0, side * band.bw));
                // -3.0103 dB is 10 log10(1/2), half the power of the centre.
                EXPECT_NEAR(20.0 * std::log10(edge / centre), -3.0103, 0.1) << "edge " << side;
            }
        }
    }
}

TEST(BandFilterBank, CoefficientsFollowTheDefinitionAndNonFiniteOnesBecomeZero) {
    // b0 is half of alpha / (1 + alpha), which gives the half gain at the centre; a1 and a2 are
    // checked with the signs shown, a1 positive and a2 negative.
    const auto c = Quarrytone::bandPassCoefficients(44100.0, 1000.0, 1.0);
    const double w0 = 2.0 * M_PI * 1000.0 / 44100.0;
    const double alpha = std::sin(w0) * std::sinh(std::log(2.0) / 2.0 * 1.0 * w0 / std::sin(w0));
    EXPECT_EQ(c.b0, static_cast<float>(alpha / (2.0 * (1.0 + alpha))));
    EXPECT_EQ(c.b2, -c.b0);
    EXPECT_EQ(c.a1, static_cast<float>(2.0 * std::cos(w0) / (1.0 + alpha)));
    EXPECT_EQ(c.a2, static_cast<float>(-(1.0 - alpha) / (1.0 + alpha)));
    // Rate 0: every coefficient is not finite, so all become 0.
    const auto zero = Quarrytone::bandPassCoefficients(0.0, 1000.0, 1.0);
    EXPECT_EQ(zero.b0, 0.0f);
    EXPECT_EQ(zero.b2, 0.0f);
    EXPECT_EQ(zero.a1, 0.0f);
    EXPECT_EQ(zero.a2, 0.0f);
}

TEST(BandFilterBank, AnalyzerBankHasFourteenGroupsAndMeasuresTheInput) {
    float freqs[56], widths[56];
    Quarrytone::analyzerBands(freqs, widths);
    BandFilterBank bank(56, freqs, widths, 44100);
    // The 56 analyzer bands make 56 / 4 = 14 groups, and groupScale is the reciprocal of that
    // count.
    EXPECT_EQ(bank.groupCount(), 14);
    EXPECT_EQ(bank.groupScale(), 1.0f / 14.0f);
    EXPECT_EQ(bank.averageAbs(), 0.0);

    const unsigned frames = 294;
    std::vector<float> half(2 * frames, 0.5f);
    // Index 7 is the right channel of frame 3; the magnitude 0.25 lowers the sum while the peak
    // stays at 0.5.
    half[7] = -0.25f;  // the peak is of |x|, the sum of |left| + |right|
    bank.process(half.data(), frames, 0);
    EXPECT_EQ(bank.frameCount(), frames);
    EXPECT_EQ(bank.peak(), 0.5f);
    // The sum is of |left| + |right| over 587 samples of 0.5 and one of 0.25, which is 293.75;
    // averageAbs divides it by 294 frames, not by 588 samples.
    const double expected = (2.0 * frames - 1) * 0.5 + 0.25;
    EXPECT_NEAR(bank.absSum(), expected, expected * 1e-5);
    EXPECT_NEAR(bank.averageAbs(), expected / frames, expected / frames * 1e-5);

    // resetAbsSum also clears the frame count, which is why averageAbs falls back to 0.
    bank.resetAbsSum();
    bank.resetPeak();
    EXPECT_EQ(bank.absSum(), 0.0f);
    EXPECT_EQ(bank.frameCount(), 0u);
    EXPECT_EQ(bank.averageAbs(), 0.0);
    EXPECT_EQ(bank.peak(), 0.0f);
}

TEST(BandFilterBank, BlockSizesDoNotChangeBandSumsOrPeak) {
    float freqs[56], widths[56];
    Quarrytone::analyzerBands(freqs, widths);
    auto signal = qt::analysis_test::stereoNoise(44100, 0.7f, 3);
    qt::analysis_test::addSines(signal, 44100, {110.0, 2000.0}, 0.2);
    std::vector<float> reference;
    float referencePeak = 0.0f;
    // The first pass, one block of a whole second, sets the reference, and every later split must
    // match it bit for bit. Blocks of 7 divide 44100 evenly, while blocks of 4096 end in a tail of
    // 3140 that std::min cuts.
    for (unsigned block : {44100u, 1u, 7u, 294u, 4096u}) {
        BandFilterBank bank(56, freqs, widths, 44100);
        for (unsigned done = 0; done < 44100; done += block) {
            const unsigned n = std::min(block, 44100u - done);
            bank.process(signal.data() + 2 * done, n, 0);
        }
        std::vector<float> sums(bank.bandSums(), bank.bandSums() + 56);
        if (reference.empty()) {
            reference = sums;
            referencePeak = bank.peak();
            continue;
        }
        EXPECT_EQ(sums, reference) << "blocks of " << block;
        EXPECT_EQ(bank.peak(), referencePeak) << "blocks of " << block;
    }
}

TEST(BandFilterBank, RateChangeRestartsEveryFilterFromSilence) {
    float freqs[56], widths[56];
    Quarrytone::analyzerBands(freqs, widths);
    const auto first = qt::analysis_test::stereoNoise(4410, 0.5f, 1);
    const auto second = qt::analysis_test::stereoNoise(4800, 0.5f, 2);
    BandFilterBank changed(56, freqs, widths, 44100);
    changed.process(first.data(), 4410, 0);
    changed.clearBandSums();
    // samplerate is only assigned here; the next process call must notice the change, recompute
    // the coefficients and start the filters from silence, or the sums would differ from the fresh
    // bank's.
    changed.samplerate = 48000;
    changed.process(second.data(), 4800, 0);
    EXPECT_EQ(changed.coefficientRate(), 48000u);

    BandFilterBank fresh(56, freqs, widths, 48000);
    fresh.process(second.data(), 4800, 0);
    EXPECT_EQ(std::vector<float>(changed.bandSums(), changed.bandSums() + 56),
              std::vector<float>(fresh.bandSums(), fresh.bandSums() + 56));
}

TEST(BandFilterBank, ProcessLatestKeepsOnlyTheLastOutput) {
    const float freqs[4] = {500.0f, 1000.0f, 2000.0f, 4000.0f};
    const float widths[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    const auto signal = qt::analysis_test::stereoNoise(1000, 0.5f, 9);
    BandFilterBank latest(4, freqs, widths, 44100);
    BandFilterBank reference(4, freqs, widths, 44100);
    // The filters run over all 1000 frames, but the sums keep only the |y| of the last frame.
    latest.processLatest(signal.data(), 1000, 0);
    reference.process(signal.data(), 999, 0);
    reference.clearBandSums();
    reference.process(signal.data() + 2 * 999, 1, 0);  // the last frame's |y| alone
    for (int band = 0; band < 4; ++band) EXPECT_EQ(latest.bandSums()[band], reference.bandSums()[band]) << band;
    // A second block overwrites rather than adds.
    latest.processLatest(signal.data(), 1, 0);
    reference.clearBandSums();
    reference.process(signal.data(), 1, 0);
    for (int band = 0; band < 4; ++band) EXPECT_EQ(latest.bandSums()[band], reference.bandSums()[band]) << band;
}

TEST(BandFilterBank, BadInputLeavesTheBankFinite) {
    float freqs[56], widths[56];
    Quarrytone::analyzerBands(freqs, widths);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    // Samples that are not finite enter as 0 everywhere.
    auto signal = qt::analysis_test::stereoNoise(2000, 0.5f, 4);
    auto poisoned = signal;
    // Odd indices 11, 1501 and 3999 become NaN, index 10 becomes +inf and index 500 becomes -inf;
    // 3999 is the last sample of the block.
    for (int i : {10, 11, 500, 1501, 3999}) poisoned[i] = (i % 2) ? nan : (i == 500 ? -inf : inf);
    auto zeroed = signal;
    for (int i : {10, 11, 500, 1501, 3999}) zeroed[i] = 0.0f;
    BandFilterBank a(56, freqs, widths, 44100), b(56, freqs, widths, 44100);
    a.process(poisoned.data(), 2000, 0);
    b.process(zeroed.data(), 2000, 0);
    EXPECT_EQ(std::vector<float>(a.bandSums(), a.bandSums() + 56), std::vector<float>(b.bandSums(), b.bandSums() + 56));
    EXPECT_EQ(a.peak(), b.peak());
    EXPECT_EQ(a.absSum(), b.absSum());

    // Rate 0: zero coefficients, zero output; bands above Nyquist stay finite.
    for (unsigned rate : {0u, 150u, 1000u}) {
        BandFilterBank bank(56, freqs, widths, rate);
        bank.process(signal.data(), 2000, 0);
        for (int band = 0; band < 56; ++band) {
            EXPECT_TRUE(std::isfinite(bank.bandSums()[band])) << rate << " Hz band " << band;
            if (rate == 0) {
                EXPECT_EQ(bank.bandSums()[band], 0.0f) << band;
            }
        }
    }

    // A set index out of range, or a null input, processes nothing.
    BandFilterBank bank(56, freqs, widths, 44100);
    // The bank was built with the default of one coefficient set, so only index 0 is valid.
    for (int32_t set : {-1, 1, 7}) bank.process(signal.data(), 2000, set);
    bank.process(nullptr, 2000, 0);
    EXPECT_EQ(bank.frameCount(), 0u);
    EXPECT_EQ(bank.peak(), 0.0f);
    for (int band = 0; band < 56; ++band) EXPECT_EQ(bank.bandSums()[band], 0.0f);

    // Bands beyond the last whole group of four stay 0.
    const float six[6] = {500.0f, 1000.0f, 2000.0f, 4000.0f, 100.0f, 200.0f};
    const float sixWidths[6] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    // Six bands make one whole group; bands 4 and 5 fall outside it.
    BandFilterBank partial(6, six, sixWidths, 44100);
    partial.process(signal.data(), 2000, 0);
    EXPECT_EQ(partial.groupCount(), 1);
    EXPECT_GT(partial.bandSums()[0], 0.0f);
    EXPECT_EQ(partial.bandSums()[4], 0.0f);
    EXPECT_EQ(partial.bandSums()[5], 0.0f);
}

TEST(BandFilterBank, SecondCoefficientSetFiltersWithItsOwnBands) {
    const float freqs[8] = {500.0f, 1000.0f, 2000.0f, 4000.0f, 100.0f, 200.0f, 300.0f, 400.0f};
    const float widths[8] = {1.0f, 1.0f, 1.0f, 1.0f, 0.5f, 0.5f, 0.5f, 0.5f};
    // The fifth argument makes two sets of four bands, read one after another from freqs and
    // widths, so set 1 must behave like a one-set bank built from the second four.
    BandFilterBank two(4, freqs, widths, 44100, 2);
    BandFilterBank second(4, freqs + 4, widths + 4, 44100);
    const auto signal = qt::analysis_test::stereoNoise(3000, 0.5f, 5);
    two.process(signal.data(), 3000, 1);
    second.process(signal.data(), 3000, 0);
    EXPECT_EQ(two.setCount(), 2);
    for (int band = 0; band < 4; ++band) EXPECT_EQ(two.bandSums()[band], second.bandSums()[band]);
}

TEST(BandFilterBank, ProcessAllocatesNothing) {
    float freqs[56], widths[56];
    Quarrytone::analyzerBands(freqs, widths);
    BandFilterBank bank(56, freqs, widths, 44100);
    const auto signal = qt::analysis_test::stereoNoise(4096, 0.5f, 6);
    // The signal is built before the scope opens, so only allocations made by process count,
    // including the coefficient recomputation that the rate change triggers.
    qt::test::AllocationScope scope;
    bank.process(signal.data(), 4096, 0);
    bank.samplerate = 48000;
    bank.process(signal.data(), 4096, 0);
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
