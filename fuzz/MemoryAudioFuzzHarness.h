#pragma once
// The in-memory audio fuzz harness, shared by the libFuzzer target
// (fuzz/memory_audio_fuzz.cpp) and the replay test of the normal build
// (tests/fuzz/).
//
// A byte string is a script over one MemoryAudio: the first bytes pick the object
// (raw PCM or an encoded file, chained or one data area, its reference count,
// declared size and complete flag); each step appends a block (sizes 0
// included), sets the size (any value), marks the object complete, reads bytes
// through the memory byte source, or decodes, seeks and searches through the raw
// PCM reader, re-opens a reader on the same object, or offers a reader a bad
// address. Everything is checked against a flat array of the units written.
//
// What must hold (besides no sanitizer report and no hang):
// - bytes and frames handed out equal the units written at those positions;
// - read results follow the byte-source rules (1 short of the end, 2 reaching
//   it, 0 only while loading, -1 with a code); a complete source serves every
//   byte present;
// - decode, seek and the searches give what the model of their rules gives, and
//   the searches leave the position alone;
// - a bad address is refused without a reference taken; an object created with
//   count 0 is freed by its last reader and never touched afterwards.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/EffectsFuzzHarness.h"
#include "fuzz/FuzzBytes.h"
#include "kit/media/decoder/DecoderStatus.h"
#include "kit/media/readers/MemoryAudio.h"
#include "kit/media/readers/RawPcmReader.h"
#include "kit/media/readers/memoryFileReader.h"

namespace qt::fuzz {

struct MemoryAudioFuzzLimits {
    size_t maxSteps = 200;
    uint64_t maxUnits = 1u << 20;  // units appended (or in the data area) per script
    int32_t maxCall = 70000;       // frames or bytes asked per call
    // When set, gets one line per step (for reproducing a finding).
    void (*trace)(const std::string& line) = nullptr;
};

namespace detail {

// The flat model of what the object holds and says.
struct MemoryAudioModel {
    bool pcm = false;
    bool singleArea = false;
    uint64_t areaUnits = 0;  // units the data area can hold (single-area objects)
    std::vector<uint8_t> units;  // every unit written, flat (4 bytes a unit for PCM)
    int64_t declared = 0;
    bool complete = false;
    int blocks = 0;  // blocks appended (empty ones included)

    int32_t unitBytes() const { return pcm ? 4 : 1; }
    // Units a reader can see.
    int64_t present() const {
        const int64_t written = int64_t(units.size()) / unitBytes();
        if (!singleArea) return std::min<int64_t>(written, INT32_MAX);
        return declared < 0 ? 0 : std::min<int64_t>(declared, int64_t(areaUnits));
    }
    // An area of 0 bytes carries no single-block mark: such an object is empty.
    bool hasHead() const { return (singleArea && !units.empty()) || blocks > 0; }
    const uint8_t* unit(int64_t index) const { return units.data() + index * unitBytes(); }
};

inline int32_t fuzzCallSize(ByteReader& bytes, int32_t maximum) {
    switch (bytes.byte() % 6) {
        case 0: return int32_t(bytes.u32());  // anything, negatives included
        case 1: return 0;
        case 2: return int32_t(bytes.byte() % 8);
        default: return int32_t(bytes.u32() % uint32_t(maximum + 1));
    }
}

inline int32_t fuzzPosition(ByteReader& bytes, int64_t present) {
    switch (bytes.byte() % 6) {
        case 0: return int32_t(bytes.u32());
        case 1: return int32_t(present) - int32_t(bytes.byte() % 4);
        case 2: return -int32_t(bytes.byte());
        default: return int32_t(bytes.u32() % uint64_t(std::max<int64_t>(present, 0) + 2));
    }
}

// Block content: silence, faint noise, loud bursts, or raw script bytes.
inline void fillUnits(ByteReader& bytes, uint8_t* out, size_t count, bool pcm) {
    const uint8_t kind = bytes.byte() % 4;
    SignalNoise noise(bytes.u32());
    if (kind == 3 || !pcm) {
        const uint8_t key = bytes.byte();
        for (size_t i = 0; i < count; ++i) out[i] = uint8_t(int32_t(noise.next() * 128.0f)) ^ key;
        return;
    }
    for (size_t i = 0; i + 1 < count; i += 2) {
        int16_t s = 0;
        if (kind == 1) s = int16_t(noise.next() * 40.0f);
        if (kind == 2 && (noise.next() > 0.9f)) s = int16_t(noise.next() * 32767.0f);
        if (kind == 2 && i % 997 == 0) s = -32768;
        std::memcpy(out + i, &s, 2);
    }
}

}  // namespace detail

inline FuzzOutcome runMemoryAudioScript(const uint8_t* data, size_t size, MemoryAudioFuzzLimits limits = {}) {
    using namespace Quarrytone;
    ByteReader bytes(data, size);
    FuzzOutcome outcome;
    auto fail = [&](size_t step, const std::string& what) {
        if (!outcome.ok) return;
        outcome.ok = false;
        outcome.failure = "step " + std::to_string(step) + ": " + what;
    };

    detail::MemoryAudioModel model;
    const uint8_t shape = bytes.byte();
    model.pcm = (shape & 1) != 0;
    model.singleArea = (shape & 2) != 0;
    // Count 0: the readers own the object, which goes with the last of them.
    const bool ownedByReaders = (shape & 4) != 0;
    const int64_t rate = model.pcm ? (shape & 8 ? int64_t(bytes.u32() % 400000) : 44100) : 0;
    if (model.singleArea) {
        model.areaUnits = std::min<uint64_t>(bytes.u16() % 5000, limits.maxUnits);
        model.units.resize(size_t(model.areaUnits) * size_t(model.unitBytes()));
    } else {
        model.declared = (shape & 16) ? int64_t(bytes.u32()) : int64_t(bytes.u16() % 3000);
        model.complete = (shape & 32) != 0;
    }

    MemoryAudio* object = nullptr;
    if (model.singleArea) {
        object = MemoryAudio::createWithData(ownedByReaders ? 0 : 1, rate, model.units.size());
        if (!object) return outcome;
        detail::fillUnits(bytes, model.units.data(), model.units.size(), model.pcm);
        if (!model.units.empty()) std::memcpy(MemoryAudio::data(object), model.units.data(), model.units.size());
        model.declared = int64_t(model.units.size());  // bytes until the size is set
        model.complete = true;
    } else {
        object = MemoryAudio::create(ownedByReaders ? 0 : 1, rate, model.declared, model.complete);
        if (!object) return outcome;
    }

    const std::string fileUrl = std::string(MemoryAudio::audioFilePrefix) + std::to_string(uintptr_t(object));
    const std::string rawUrl = std::string(MemoryAudio::rawPcmPrefix) + std::to_string(uintptr_t(object));
    memoryFileReader source(nullptr);
    RawPcmReader reader;
    bool sourceOpen = false;
    bool readerOpen = false;
    int32_t position = 0;  // the model of the raw reader's position
    const bool playableRate = rate >= 8192 && rate <= 384000;

    // Opens (or re-opens) the reader of the object's kind; false when the
    // object would then have no holder.
    auto openReader = [&](size_t step) {
        if (model.pcm) {
            const bool opened = reader.open(rawUrl.c_str());
            if (opened != playableRate) fail(step, "raw reader open gave " + std::to_string(opened));
            readerOpen = opened;
            position = 0;
        } else {
            const int32_t status = source.open(fileUrl.c_str(), true, nullptr, 0, 0, nullptr);
            const int64_t present = model.present();
            const bool refuse = model.declared > INT32_MAX ||
                                (model.complete && (model.declared <= 0 || !model.hasHead()));
            if (status != (refuse ? DecoderLengthError : DecoderOk)) {
                fail(step, "source open gave " + std::to_string(status) + " (present " + std::to_string(present) +
                               ", declared " + std::to_string(model.declared) + ")");
            }
            sourceOpen = status == DecoderOk;
        }
        return model.pcm ? readerOpen : sourceOpen;
    };
    bool alive = openReader(0) || !ownedByReaders;
    if (!alive) return outcome;  // freed by the refused open

    uint64_t written = model.units.size() / size_t(model.unitBytes());
    for (size_t step = 1; step <= limits.maxSteps && !bytes.empty() && outcome.ok; ++step) {
        const uint8_t op = bytes.byte() % 10;
        if (op == 0 || op == 1) {
            // Append a block (an area object ignores its chain once attached).
            // Arguments are read whether or not a step applies, so that a script
            // keeps its shape.
            uint32_t count = bytes.byte() % 5 == 0 ? 0 : bytes.u16() % 4097;
            if (written + count > limits.maxUnits || model.singleArea) count = 0;
            const size_t blockBytes = size_t(count) * size_t(model.unitBytes());
            if (model.singleArea) {
                uint8_t none[1];
                detail::fillUnits(bytes, none, 0, model.pcm);
                continue;
            }
            void* block = std::malloc(blockBytes > 0 ? blockBytes : 1);
            if (!block) continue;
            const size_t at = model.units.size();
            model.units.resize(at + blockBytes);
            detail::fillUnits(bytes, model.units.data() + at, blockBytes, model.pcm);
            if (blockBytes > 0) std::memcpy(block, model.units.data() + at, blockBytes);
            if (!MemoryAudio::append(object, block, count)) {
                std::free(block);
                model.units.resize(at);
                continue;
            }
            written += count;
            ++model.blocks;
            if (limits.trace) limits.trace("append " + std::to_string(count));
        } else if (op == 2) {
            const uint8_t how = bytes.byte() % 4;
            int64_t value = how == 0 ? int64_t(bytes.u64()) : how == 1 ? int64_t(written) + (bytes.byte() % 3) - 1
                                                                        : int64_t(bytes.u16());
            MemoryAudio::setSize(object, value);
            model.declared = value;
            if (limits.trace) limits.trace("setSize " + std::to_string(value));
        } else if (op == 3) {
            MemoryAudio::markComplete(object);
            model.complete = true;
            if (limits.trace) limits.trace("markComplete");
        } else if (op == 4) {
            // A read through the memory byte source.
            const int32_t offset = detail::fuzzPosition(bytes, model.present());
            int32_t wanted = detail::fuzzCallSize(bytes, limits.maxCall);
            if (model.pcm || !sourceOpen) continue;
            const bool wasLoading = source.loading;
            const char* p = nullptr;
            int32_t got = wanted, error = 0;
            const int32_t result = source.read(&p, offset, &got, &error);
            if (limits.trace) {
                limits.trace("read " + std::to_string(wanted) + " at " + std::to_string(offset) + ": " +
                             std::to_string(result) + ", " + std::to_string(got) + " bytes; present " +
                             std::to_string(model.present()));
            }
            const int64_t present = model.present();
            const bool loading = source.loading;
            if (!wasLoading && loading) fail(step, "a complete source went back to loading");
            if (model.complete && loading && offset >= 0 && wanted >= 0)
                fail(step, "a source marked complete still loads");
            if (result == ReadFailed) {
                if (error != DecoderReadError && error != DecoderOutOfMemory && error != DecoderLengthError) {
                    fail(step, "-1 without a known code: " + std::to_string(error));
                }
                const bool expected = offset < 0 || wanted < 0 || !model.hasHead() ||
                                      (loading && model.declared > INT32_MAX) || error == DecoderOutOfMemory;
                if (!expected) fail(step, "read of " + std::to_string(wanted) + " at " + std::to_string(offset) +
                                              " failed with " + std::to_string(error));
            } else if (result == ReadNotYet) {
                if (!loading) fail(step, "0 from a source that is not loading");
            } else if (result == ReadAvailable || result == ReadAtEnd) {
                if (got < 0 || got > wanted) fail(step, "size " + std::to_string(got) + " for " + std::to_string(wanted));
                if (got > 0 && int64_t(offset) + got > present) fail(step, "bytes past the present end handed out");
                if (result == ReadAtEnd && loading) fail(step, "2 from a source still loading");
                if (result == ReadAvailable && (got != wanted || int64_t(offset) + wanted >= present))
                    fail(step, "1 that is short or reaches the end");
                if (got > 0 && std::memcmp(p, model.unit(offset), size_t(got)) != 0)
                    fail(step, "bytes differ at " + std::to_string(offset));
            } else {
                fail(step, "read result " + std::to_string(result));
            }
            if (!loading && offset >= 0 && wanted >= 0 && model.hasHead()) {
                // A complete source serves every byte present.
                const int64_t expect = std::max<int64_t>(0, std::min<int64_t>(wanted, present - offset));
                if (got != expect) fail(step, "complete source gave " + std::to_string(got) + " of " + std::to_string(expect));
            }
        } else if (op == 5) {
            // A decode through the raw PCM reader.
            int32_t frames = detail::fuzzCallSize(bytes, limits.maxCall);
            if (!model.pcm || !readerOpen) continue;
            if (frames > limits.maxCall) frames = limits.maxCall;
            std::vector<int16_t> out(size_t(std::max(frames, 1)) * 2 + 2, int16_t(0x5A5A));
            const int32_t result = reader.decode(out.data(), frames);
            if (limits.trace) limits.trace("decode " + std::to_string(frames) + ": " + std::to_string(result));
            const int64_t n = model.present();
            int32_t expected;
            int32_t silence = 0, copy = 0;
            if (!model.hasHead()) {
                expected = model.complete ? -3 : -1;
            } else if (position < 0) {
                silence = int32_t(std::min<int64_t>(-int64_t(position), std::max(frames, 0)));
                copy = int32_t(std::max<int64_t>(0, std::min<int64_t>(std::max(frames, 0) - silence, n)));
                expected = silence + copy < 1 ? (model.complete ? -3 : -1) : silence + copy;
            } else if (model.complete && n - position < 1) {
                expected = 0;
            } else {
                copy = int32_t(std::max<int64_t>(0, std::min<int64_t>(std::max(frames, 0), n - position)));
                expected = copy < 1 ? (model.complete ? -3 : -1) : copy;
            }
            if (result != expected) {
                fail(step, "decode of " + std::to_string(frames) + " at " + std::to_string(position) + " gave " +
                               std::to_string(result) + ", expected " + std::to_string(expected));
            } else if (result > 0) {
                for (int32_t i = 0; i < silence; ++i) {
                    if (out[size_t(i) * 2] != 0 || out[size_t(i) * 2 + 1] != 0) fail(step, "silence not silent");
                }
                const int64_t from = std::max<int32_t>(position, 0);
                if (copy > 0 && std::memcmp(out.data() + size_t(silence) * 2, model.unit(from), size_t(copy) * 4) != 0)
                    fail(step, "frames differ from " + std::to_string(from));
                if (out[size_t(result) * 2] != int16_t(0x5A5A)) fail(step, "decode wrote past its frames");
                position += result;
            }
            if (reader.positionFrames != position) fail(step, "position " + std::to_string(reader.positionFrames));
        } else if (op == 6) {
            const int32_t frame = detail::fuzzPosition(bytes, model.present());
            if (!model.pcm || !readerOpen) continue;
            const bool result = reader.seek(frame);
            if (limits.trace) limits.trace("seek " + std::to_string(frame) + ": " + std::to_string(result));
            const int64_t n = model.present();
            int64_t duration = std::max<int64_t>(std::min<int64_t>(model.declared, INT32_MAX), n);
            if (model.singleArea && model.hasHead()) duration = n;
            bool expected = true;
            if (frame == position) {
            } else if (duration >= 1 && frame >= duration) {
            } else if (frame > n) {
                expected = false;
            } else if (frame <= 0 || !model.hasHead()) {
                position = frame;
            } else {
                position = int32_t(std::min<int64_t>(frame, n - 1));
            }
            if (result != expected) fail(step, "seek to " + std::to_string(frame) + " gave " + std::to_string(result));
            if (reader.positionFrames != position) fail(step, "seek to " + std::to_string(frame) + " reached " +
                                                                  std::to_string(reader.positionFrames) + ", expected " +
                                                                  std::to_string(position));
        } else if (op == 7) {
            const bool end = bytes.byte() & 1;
            const int32_t limit = detail::fuzzPosition(bytes, model.present());
            const int32_t db = int32_t(int8_t(bytes.byte()));
            if (!model.pcm || !readerOpen) continue;
            const int32_t threshold = silenceThreshold(db);
            const int32_t result = end ? reader.findSoundEnd(limit, db) : reader.findSoundStart(limit, db);
            const int64_t n = model.present();
            int64_t expected = 0;
            if (model.hasHead() && n >= 1) {
                const int64_t span = (limit <= 0 || limit > n) ? n : limit;
                auto audible = [&](int64_t i) {
                    int16_t frame[2];
                    std::memcpy(frame, model.unit(i), 4);
                    return frameAudible(frame, threshold);
                };
                if (!end) {
                    expected = span;
                    for (int64_t i = 0; i < span; ++i) {
                        if (audible(i)) {
                            expected = i;
                            break;
                        }
                    }
                } else {
                    expected = n - 1 - span;
                    for (int64_t i = n - 1; i >= n - span; --i) {
                        if (audible(i)) {
                            expected = i;
                            break;
                        }
                    }
                }
            }
            if (result != expected) fail(step, std::string(end ? "findSoundEnd" : "findSoundStart") + "(" +
                                                   std::to_string(limit) + ", " + std::to_string(db) + ") gave " +
                                                   std::to_string(result) + ", expected " + std::to_string(expected));
            if (reader.positionFrames != position) fail(step, "a search moved the position");
        } else if (op == 8) {
            // Re-open the reader on the same object: the object must survive.
            openReader(step);
            if (ownedByReaders && !(model.pcm ? readerOpen : sourceOpen)) return outcome;  // freed: stop here
        } else if (op == 9) {
            // Bad addresses go to a reader of their own and take nothing.
            const int64_t before = object->referenceCount.load();
            RawPcmReader stranger;
            memoryFileReader strangerSource(nullptr);
            const std::string texts[] = {"0", "junk", "99999999999999999999",
                                         std::to_string(uintptr_t(object) + 1 + bytes.byte()),
                                         std::to_string(bytes.u64())};
            for (const std::string& text : texts) {
                if (text == std::to_string(uintptr_t(object))) continue;
                if (stranger.open((std::string(MemoryAudio::rawPcmPrefix) + text).c_str()) ||
                    strangerSource.open((std::string(MemoryAudio::audioFilePrefix) + text).c_str(), true, nullptr, 0,
                                        0, nullptr) != DecoderPathNull) {
                    // Another live object may sit there by chance; only ours is known.
                    if (MemoryAudio::isLive(reinterpret_cast<const void*>(std::strtoull(text.c_str(), nullptr, 0))))
                        continue;
                    fail(step, "bad address " + text + " accepted");
                }
            }
            if (object->referenceCount.load() != before) fail(step, "a refused open kept a reference");
        }
    }

    // The end: readers let go; an object of count 0 goes with them.
    source.close();
    reader.close();
    if (ownedByReaders) {
        if (MemoryAudio::isLive(object)) {
            // Its only holder was a reader that never opened (nothing freed it).
            if (model.pcm ? readerOpen : sourceOpen) fail(0, "the last reader's close did not free the object");
            MemoryAudio::retain(object);
            MemoryAudio::releaseAndFree(object);
        }
    } else {
        MemoryAudio::releaseAndFree(object);
    }
    return outcome;
}

}  // namespace qt::fuzz
