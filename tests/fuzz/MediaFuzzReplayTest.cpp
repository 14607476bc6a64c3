// Replays deterministic inputs through the media fuzz harnesses (the WAV and
// AIFF readers, the decoder's open, and in-memory audio), so that the normal
// build (any compiler, with or without sanitizers) runs the same checks as the
// libFuzzer targets in fuzz/.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "fuzz/MediaReaderFuzzHarness.h"
#include "fuzz/MemoryAudioFuzzHarness.h"
#include "tests/fuzz/ReplaySupport.h"
#include "tests/kit/media/AacTestSupport.h"
#include "tests/kit/media/MediaTestSupport.h"
#include "tests/kit/media/Mp3TestSupport.h"

namespace {

using qt::test::ByteBuilder;

// A well-formed file of random layout: WAV or AIFF/AIFC, 16/24/32-bit integer
// or float, mono or stereo, with extra chunks, then now and then damaged (bytes
// changed, cut short, a chunk size replaced by a large one).
std::vector<uint8_t> craftedFile(std::mt19937& rng, bool aiff) {
    const uint16_t channels = uint16_t(1 + rng() % 2);
    const uint16_t bitsChoices[] = {16, 24, 32, 32};
    const uint32_t pick = rng() % 4;
    const uint16_t bits = bitsChoices[pick];
    const bool isFloat = !aiff && pick == 3;
    const uint32_t frames = rng() % 3000;
    const uint32_t rates[] = {8000, 22050, 44100, 48000, 96000};
    const uint32_t rate = rates[rng() % 5];
    std::vector<uint8_t> data(size_t(frames) * channels * (bits / 8));
    for (auto& b : data) b = uint8_t(rng());

    ByteBuilder chunks;
    if (rng() % 3 == 0) chunks.riffChunk("junk", std::vector<uint8_t>(rng() % 9, 0xAB));
    if (aiff) {
        const char* types[] = {"NONE", "sowt", "twos", "in24", "42ni", "in32", "23ni", "in16", "61ni", "fl32"};
        const bool aifc = rng() % 2;
        const bool commLast = rng() % 4 == 0;
        auto comm = qt::test::commPayload(channels, frames + (rng() % 4 == 0 ? rng() % 500 : 0), bits, rate,
                                          aifc ? types[rng() % 10] : nullptr);
        if (!commLast) chunks.iffChunk("COMM", comm);
        data.resize(std::max<size_t>(data.size(), 600));
        chunks.iffChunk("SSND", qt::test::ssndPayload(data, rng() % 4 == 0 ? rng() % 64 : 0));
        if (commLast) chunks.iffChunk("COMM", comm);
        if (rng() % 3 == 0) chunks.iffChunk("ID3 ", qt::test::id3v2Header(3, 0, 0, 20));
        std::vector<uint8_t> file = qt::test::formAiff(chunks, aifc);
        return file;
    }
    const uint16_t tag = isFloat ? 3 : (rng() % 3 == 0 ? 0xFFFE : 1);
    chunks.riffChunk("fmt ", qt::test::fmtPayload(tag, channels, rate, bits, tag == 0xFFFE ? (isFloat ? 3 : 1) : -1));
    if (rng() % 4 == 0) chunks.riffChunk("fact", {1, 2, 3, 4});
    chunks.riffChunk("data", data);
    if (rng() % 3 == 0) chunks.riffChunk("ID3 ", qt::test::id3v2Header(3, 0, 0, 20));
    return qt::test::riffWave(chunks);
}

void damage(std::mt19937& rng, std::vector<uint8_t>& file) {
    const uint32_t how = rng() % 6;
    if (file.empty()) return;
    if (how == 0) {
        for (int i = 0; i < 4; ++i) file[rng() % file.size()] = uint8_t(rng());
    } else if (how == 1) {
        file.resize(rng() % file.size());
    } else if (how == 2 && file.size() > 48) {
        // A chunk size (or the SSND offset) replaced by something large.
        const size_t at = 12 + 4 + (rng() % 4) * 8;
        const uint32_t huge[] = {0xFFFFFFF8u, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu};
        const uint32_t v = huge[rng() % 4];
        for (int i = 0; i < 4; ++i) file[at + i] = uint8_t(v >> (8 * i));
    }
}

std::vector<uint8_t> readerInput(uint32_t index, bool aiff) {
    std::mt19937 rng(index * 7919u + (aiff ? 17u : 3u));
    std::vector<uint8_t> input;
    input.push_back(uint8_t(index % 3 | (rng() & 0xFC)));
    for (int i = 0; i < 8; ++i) input.push_back(uint8_t(rng()));
    std::vector<uint8_t> file = craftedFile(rng, aiff);
    damage(rng, file);
    input.insert(input.end(), file.begin(), file.end());
    return input;
}

// A file for the decoder's open: a WAV or AIFF, sometimes behind an ID3v2 or
// ID3v1 tag or inside a QuickTime movie, sometimes with a tag after it.
std::vector<uint8_t> decoderInput(uint32_t index) {
    std::mt19937 rng(index * 104729u + 5u);
    std::vector<uint8_t> input;
    input.push_back(uint8_t(rng() & ~1u) | (index % 7 == 0 ? 1 : 0));
    for (int i = 0; i < 8; ++i) input.push_back(uint8_t(rng()));
    std::vector<uint8_t> file = craftedFile(rng, rng() % 2);
    ByteBuilder wrapped;
    switch (rng() % 5) {
        case 0: {
            const uint8_t versions[] = {2, 3, 4, 5, 122};
            wrapped.append(qt::test::id3v2Header(versions[rng() % 5], rng() % 8 == 0, rng() % 4 == 0 ? 0x40 : 0,
                                                 rng() % 300));
            wrapped.zeros(rng() % 300);
            break;
        }
        case 1:
            wrapped.text(rng() % 2 ? "TAG+" : "TAG").zeros(224).text("TAG").zeros(125);
            break;
        case 2:
            wrapped.append(qt::test::qtBox(20, "ftyp")).text("qt  ").zeros(8);
            wrapped.append(qt::test::qtBox(rng() % 3 == 0 ? uint32_t(rng() % 9) : 16, "wide")).zeros(8);
            wrapped.append(qt::test::qtBox(uint32_t(file.size() + 8 + (rng() % 3 == 0 ? 100000 : 0)), "mdat"));
            break;
        default:
            break;
    }
    wrapped.append(file);
    if (rng() % 4 == 0) wrapped.text("TAG").zeros(125);
    damage(rng, wrapped.bytes);
    input.insert(input.end(), wrapped.bytes.begin(), wrapped.bytes.end());
    return input;
}

TEST(MediaFuzzReplay, WaveReader) {
    qt::fuzz::replay::replay(
        300, [](uint32_t i) { return readerInput(i, false); },
        [](const std::vector<uint8_t>& b) {
            return qt::fuzz::runPcmReaderInput(b.data(), b.size(), qt::fuzz::PcmReaderKind::Wave);
        });
    qt::fuzz::replay::replay(
        100, [](uint32_t i) { return qt::fuzz::replay::randomBytes(i, 3, 41, 400); },
        [](const std::vector<uint8_t>& b) {
            return qt::fuzz::runPcmReaderInput(b.data(), b.size(), qt::fuzz::PcmReaderKind::Wave);
        },
        "WaveReaderRandom");
}

TEST(MediaFuzzReplay, AiffReader) {
    qt::fuzz::replay::replay(
        300, [](uint32_t i) { return readerInput(i, true); },
        [](const std::vector<uint8_t>& b) {
            return qt::fuzz::runPcmReaderInput(b.data(), b.size(), qt::fuzz::PcmReaderKind::Aiff);
        });
}

// AIFF files whose 80-bit rate is drawn over the whole exponent range, the
// sign and the mantissa included.
std::vector<uint8_t> aiffRateInput(uint32_t index) {
    std::mt19937 rng(index * 2749u + 37u);
    std::vector<uint8_t> input;
    input.push_back(uint8_t(index % 3 | (rng() & 0xFC)));
    for (int i = 0; i < 8; ++i) input.push_back(uint8_t(rng()));
    std::vector<uint8_t> file = craftedFile(rng, true);
    const uint8_t comm[] = {'C', 'O', 'M', 'M'};
    const auto at = std::search(file.begin(), file.end(), std::begin(comm), std::end(comm));
    if (at != file.end() && file.end() - at >= 26) {
        const uint16_t exponents[] = {0, 1, 0x3FFE, 0x3FFF, 0x400E, 0x401D, 0x401E, 0x401F, 0x403E, 0x403F, 0x7FFE, 0x7FFF};
        const uint16_t exponent = uint16_t(rng() % 4 ? exponents[rng() % 12] : rng() & 0x7FFF);
        const uint8_t sign = rng() % 5 == 0 ? 0x80 : 0;
        uint8_t* rate = &*at + 16;
        rate[0] = uint8_t(sign | exponent >> 8);
        rate[1] = uint8_t(exponent);
        for (int i = 2; i < 10; ++i) rate[i] = rng() % 3 ? uint8_t(rng()) : 0;
    }
    input.insert(input.end(), file.begin(), file.end());
    return input;
}

// MP3 frames (of zeros) followed by one or two of the metadata blocks that
// taggers append (qt::test::randomTrailingBlock), through the decoder's open.
std::vector<uint8_t> decoderTrailingInput(uint32_t index) {
    std::mt19937 rng(index * 7573u + 41u);
    std::vector<uint8_t> input;
    input.push_back(uint8_t(rng() & ~1u) | (index % 5 == 0 ? 1 : 0));
    for (int i = 0; i < 8; ++i) input.push_back(uint8_t(rng()));
    ByteBuilder file;
    file.append(qt::test::mp3Frames(rng() % 40));
    for (uint32_t blocks = 1 + rng() % 2; blocks > 0; --blocks) file.append(qt::test::randomTrailingBlock(rng));
    damage(rng, file.bytes);
    input.insert(input.end(), file.bytes.begin(), file.bytes.end());
    return input;
}

TEST(MediaFuzzReplay, AiffReaderRates) {
    qt::fuzz::replay::replay(
        200, aiffRateInput,
        [](const std::vector<uint8_t>& b) {
            return qt::fuzz::runPcmReaderInput(b.data(), b.size(), qt::fuzz::PcmReaderKind::Aiff);
        });
}

TEST(MediaFuzzReplay, DecoderOpenTrailingData) {
    qt::fuzz::replay::replay(
        200, decoderTrailingInput,
        [](const std::vector<uint8_t>& b) { return qt::fuzz::runDecoderOpenInput(b.data(), b.size()); });
}

// Minimised inputs of earlier findings of decoder_open_fuzz, kept as
// regression cases.
TEST(MediaFuzzReplay, DecoderOpenFindings) {
    struct Finding {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const Finding findings[] = {
        // Three MPEG frames; a sample-exact seek to -281 (48/61 of the duration,
        // less 3,000), then decodes of 1 frame: after 281 frames of silence the
        // MP3 reader's whole frame of 1,152 went past the room of 1,152 frames.
        {"a whole MPEG frame after leading silence",
         [] {
             std::vector<uint8_t> input{0x12, 0xE1, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03};
             const std::vector<uint8_t> frames = qt::test::mp3Frames(3);
             input.insert(input.end(), frames.begin(), frames.end());
             return input;
         }()},
        // ADTS frames whose raw data does not decode: the silence searches pass
        // the decode's error on.
        {"AAC frames that do not decode",
         [] {
             std::vector<uint8_t> input{0x00, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03};
             const std::vector<uint8_t> frames = qt::test::adtsFrames(40);
             input.insert(input.end(), frames.begin(), frames.end());
             return input;
         }()},
    };
    for (const Finding& f : findings) {
        const auto outcome = qt::fuzz::runDecoderOpenInput(f.bytes.data(), f.bytes.size());
        EXPECT_TRUE(outcome.ok) << f.what << ": " << outcome.failure;
    }
}

TEST(MediaFuzzReplay, DecoderOpen) {
    qt::fuzz::replay::replay(
        300, decoderInput,
        [](const std::vector<uint8_t>& b) { return qt::fuzz::runDecoderOpenInput(b.data(), b.size()); });
    qt::fuzz::replay::replay(
        100, [](uint32_t i) { return qt::fuzz::replay::randomBytes(i, 2, 43, 600); },
        [](const std::vector<uint8_t>& b) { return qt::fuzz::runDecoderOpenInput(b.data(), b.size()); },
        "DecoderOpenRandom");
}

// A script in the memory audio harness's grammar: any object shape, then steps
// with arguments near the interesting values (the present end, 0, negatives).
std::vector<uint8_t> memoryAudioScript(uint32_t index) {
    qt::fuzz::replay::ScriptWriter w(index * 2246822519u + 5u, 8);
    const uint32_t shape = w.below(64);
    w.u8(shape);
    if ((shape & 1) && (shape & 8)) w.u32(w.below(4) == 0 ? w.rng() : 8000 + w.below(400000));
    const bool pcm = shape & 1;
    // Block content: a kind, a seed, and a key byte for bytes (not for PCM signals).
    auto content = [&] {
        const uint32_t kind = w.below(4);
        w.u8(kind);
        w.u32(w.rng());
        if (kind == 3 || !pcm) w.u8(w.rng());
    };
    if (shape & 2) {
        w.u16(w.below(6) == 0 ? 0 : w.below(5000));
        content();
    } else if (shape & 16) {
        w.u32(w.below(3) == 0 ? w.rng() : w.below(20000));
    } else {
        w.u16(w.below(3000));
    }
    auto position = [&] {
        const uint32_t how = w.below(6);
        w.u8(how);
        if (how == 0) w.u32(w.rng());
        else if (how == 1 || how == 2) w.u8(w.rng());
        else w.u32(w.rng());
    };
    auto callSize = [&] {
        const uint32_t how = w.below(6);
        w.u8(how);
        if (how == 0) w.u32(w.rng());
        else if (how == 2) w.u8(w.rng());
        else if (how > 2) w.u32(w.below(5000));
    };
    const uint32_t steps = 10 + w.below(60);
    for (uint32_t step = 0; step < steps; ++step) {
        const uint32_t op = w.below(100);
        if (op < 30) {
            w.u8(0);
            const bool empty = w.below(6) == 0;
            w.u8(empty ? 0 : 1 + w.below(4));
            if (!empty) w.u16(w.below(3000));
            content();
        } else if (op < 36) {
            w.u8(2);
            const uint32_t how = w.below(4);
            w.u8(how);
            if (how == 0) {
                w.u32(w.rng());
                w.u32(w.below(2) ? 0 : w.rng());
            } else if (how == 1) {
                w.u8(w.rng());
            } else {
                w.u16(w.rng());
            }
        } else if (op < 40) {
            w.u8(3);
        } else if (op < 55) {
            w.u8(4);
            position();
            callSize();
        } else if (op < 70) {
            w.u8(5);
            callSize();
        } else if (op < 80) {
            w.u8(6);
            position();
        } else if (op < 90) {
            w.u8(7);
            w.u8(w.rng());
            position();
            w.u8(w.below(2) ? 0 : w.rng());
        } else if (op < 95) {
            w.u8(8);
        } else {
            w.u8(9);
            w.u8(w.rng());
            w.u32(w.rng());
            w.u32(w.rng());
        }
    }
    return w.bytes;
}

TEST(MediaFuzzReplay, MemoryAudioScripts) {
    qt::fuzz::replay::replay(300, memoryAudioScript, [](const std::vector<uint8_t>& b) {
        return qt::fuzz::runMemoryAudioScript(b.data(), b.size());
    });
}

TEST(MediaFuzzReplay, MemoryAudio) {
    qt::fuzz::replay::replay(
        300, [](uint32_t i) { return qt::fuzz::replay::randomBytes(i, 4, 47, 600); },
        [](const std::vector<uint8_t>& b) { return qt::fuzz::runMemoryAudioScript(b.data(), b.size()); });
}

}  // namespace
