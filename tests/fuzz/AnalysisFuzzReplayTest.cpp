// Replays deterministic inputs through the analysis fuzz harness, so that the
// normal build (any compiler, with or without sanitizers) runs the same scripts
// and oracles as fuzz/analysis_fuzz.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "fuzz/AnalysisFuzzHarness.h"
#include "tests/fuzz/ReplaySupport.h"

namespace {

// The harness's grammar: lengths, floats, blocks and computeResults arguments.
struct Writer : qt::fuzz::replay::ScriptWriter {
    explicit Writer(uint32_t seed) : qt::fuzz::replay::ScriptWriter(seed, 5) {}
    void length() {
        const uint32_t kind = below(10) == 0 ? below(3) : 3;
        u8(kind);
        if (kind == 0) u32(rng());
        else if (kind == 3) u16(below(90));
        else u8(rng());
    }
    void value() {
        const uint32_t kind = below(6) == 0 ? below(2) : 2;
        u8(kind);
        if (kind == 0) u32(rng());
        else if (kind == 1) u8(rng());
        else u16(rng());
    }
    void block(uint32_t maxFrames) {
        const uint32_t shape = below(20);
        u8(shape == 0 ? 1 : shape == 1 ? 2 : shape == 2 ? 3 : 5 + 4 * below(3));  // negative, null, with a length, plain
        u16(below(maxFrames));
        const uint32_t kind = below(10) < 6 ? 0 : below(5);
        u8(kind);
        u8(rng());
        u32(rng());
        if (kind == 3) {
            for (int i = 0; i < 16; ++i) u32(rng());  // a few raw floats, then noise
        } else if (kind == 4) {
            const uint32_t specials = 1 + below(7);
            u8(specials);
            for (uint32_t i = 0; i < specials; ++i) {
                u32(rng());
                u8(28 + below(4));  // NaN, +-Inf and 4294967296 from the table, and now and then 1e30
            }
        }
        if (shape == 2) length();
    }
};

std::vector<uint8_t> analyzerScript(uint32_t index) {
    Writer w(index * 2654435761u + 17u);
    w.u8(0);
    w.rate();
    w.length();
    const uint32_t steps = 4 + w.below(20);
    for (uint32_t step = 0; step < steps; ++step) {
        if (w.below(8) == 0) {
            w.u8(4 * w.below(4));
            w.length();
        } else {
            w.block(w.below(4) == 0 ? 20000 : 3000);
        }
    }
    // computeResults: minimum, maximum, known (now and then), hint, first-beat
    // hint and its scale, switches.
    w.value();
    w.value();
    const bool known = w.below(3) == 0;
    w.u8(known ? 0 : 1);
    if (known) w.value();
    w.value();
    w.value();
    w.u8(w.rng());
    w.u8(w.rng());
    return w.bytes;
}

std::vector<uint8_t> estimatorScript(uint32_t index) {
    Writer w(index * 40503u + 29u);
    w.u8(1);
    for (int step = 0; step < 4; ++step) {
        const uint32_t op = w.rng();
        w.u8(op);
        w.u16(w.below(12000));
        auto series = [&] {
            w.u8(w.below(3));  // noise, impulses or impulses of a special value
            w.u32(w.rng());
            w.u8(w.rng());
        };
        series();
        w.value();
        w.value();
        if (op % 3 == 1) {
            w.value();
        } else if (op % 3 == 2) {
            series();
            series();
            if (op & 4) w.value();
            else w.u8(w.rng());
            w.u8(1);
            w.value();
        }
    }
    return w.bytes;
}

std::vector<uint8_t> randomBytes(uint32_t index) { return qt::fuzz::replay::randomBytes(index, 2, 71, 700); }

template <typename Make>
void replay(uint32_t count, Make make) {
    qt::fuzz::AnalysisFuzzLimits limits;
    limits.maxFrames = 300000;
    limits.maxSeriesCount = 12000;
    qt::fuzz::replay::replay(count, make, [&](const std::vector<uint8_t>& b) {
        return qt::fuzz::runAnalysisScript(b.data(), b.size(), limits);
    });
}

TEST(AnalysisFuzzReplay, AnalyzerStreams) { replay(60, analyzerScript); }

TEST(AnalysisFuzzReplay, EstimatorCalls) { replay(60, estimatorScript); }

TEST(AnalysisFuzzReplay, RandomBytes) { replay(60, randomBytes); }

TEST(AnalysisFuzzReplay, DegenerateScripts) {
    EXPECT_TRUE(qt::fuzz::runAnalysisScript(nullptr, 0).ok);
    for (uint8_t kind = 0; kind < 2; ++kind) {
        for (int fill : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
            std::vector<uint8_t> bytes(200, uint8_t(fill));
            bytes[0] = kind;
            qt::fuzz::AnalysisFuzzLimits limits;
            limits.maxFrames = 100000;
            const auto outcome = qt::fuzz::runAnalysisScript(bytes.data(), bytes.size(), limits);
            EXPECT_TRUE(outcome.ok) << int(kind) << "/" << fill << ": " << outcome.failure;
        }
    }
}

}  // namespace
