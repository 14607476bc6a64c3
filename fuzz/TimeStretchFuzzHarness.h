/*
 * Runs one fuzz script over the time-stretch code, chosen by the first input byte, with every
 * later decision read from the same ByteReader. runTimeStretchScript hands that reader to one of
 * four runners: stretcher, resampler, framer or push sizes. Each runner returns a FuzzOutcome
 * holding only the first failure, along with a trimmed history of recent calls so the finding can
 * be reproduced. The stretcher and framer runners read poolBytesInUse before building their
 * objects inside an inner scope, then read it again after that scope, so any pool buffer still
 * held counts as a failure. TimeStretchFuzzLimits caps the work, and the runners count their
 * budgets down from it.
 */
#pragma once
// The time-stretch fuzz harness, shared by the libFuzzer target
// (fuzz/timestretch_fuzz.cpp) and the replay test of the normal build
// (tests/fuzz/).
//
// The first byte picks one of four scripts:
//
// - TimeStretcher streams: setting writes of any value (NaN, infinities, huge
//   rates and cents, any sound mode byte), interleaved blocks of 0..100000
//   frames (with null inputs and negative counts, and handed over in pieces
//   from one frame up), slice entries of every
//   geometry (offsets inside their buffers, the prepend marker, null buffers,
//   shared buffers, and entries the stretcher must ignore), pulls of any size,
//   setChannelPairs, clear and trimInput.
//   Oracles: a pull that says false leaves the output untouched; while every
//   sample given since the last clear was finite and within +-4, everything that
//   comes out (all pairs) is finite; the buffer pool is back at its baseline
//   once the stretcher is gone.
//
// - rateResampler calls: any ratio, increment, direction and quality, both
//   output forms, in place, missing pointers.
//   Oracles: the output fits in the room the class comment says a caller needs
//   (an output vector of exactly that size, so a write beyond it is a sanitizer
//   report), the count is within outputFramesBound of the smallest working ratio,
//   nothing is written past the returned count, float output is always finite,
//   and, away from the ratio floor, a block split into consecutive calls gives
//   the same output, bit for bit, as one call.
//
// - spectralFramer slice geometries: a stream of frames (up to four pairs)
//   handed over in pieces of every geometry, with entries that must be ignored
//   in between, trims from the back, advances and pair changes. Oracle: every
//   analysis (and every synthesis from it) equals, bit for bit, that of a second
//   framer given the same frames as one entry; the pool is back at its baseline
//   afterwards.
//
// - Push sizes: one stream with fixed settings pushed in pieces of 1 frame and
//   up and in 512-frame blocks. Oracle: every frame taken, the same output.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/EffectsFuzzHarness.h"
#include "fuzz/FuzzBytes.h"
#include "kit/foundation/BufferPool.h"
#include "kit/foundation/BufferSlice.h"
#include "kit/timestretch/TimeStretcher.h"
#include "kit/timestretch/rateResampler.h"
#include "kit/timestretch/spectralFramer.h"

namespace qt::fuzz {

// Per-script budgets; the runners copy these into local counters and decrement them as they hand
// over work.
struct TimeStretchFuzzLimits {
    // Bounds the operation loops of the stretcher, resampler and framer scripts; the push-size
    // script has no loop over operations and ignores it.
    size_t maxSteps = 256;
    // Frames x channel pairs handed to a TimeStretcher per script, all blocks and
    // slices together.
    int64_t maxStretchWork = 300000;
    // Input frames given to a rateResampler per script, and the most output frames
    // one call may be sized for.
    int64_t maxResamplerFrames = 400000;
    // A resampler call whose computed output room exceeds this is shrunk until it fits.
    int64_t maxResamplerOutput = 1 << 20;
    // Analysis frames a framer script may run (each compared with a reference).
    int32_t maxFramerAnalyses = 48;
    // When set, gets one line per step (for reproducing a finding).
    void (*trace)(const std::string& line) = nullptr;
};

// Adds up BufferPool::bytesUsed with 0 as the first argument over 64 values of the second, giving
// one number to compare before and after a test.
inline int64_t poolBytesInUse() {
    int64_t sum = 0;
    for (int32_t k = 0; k < 64; ++k) sum += Quarrytone::BufferPool::bytesUsed(0, k);
    return sum;
}

namespace detail {

// True when every sample of every buffer of the entry's frame range is finite.
inline bool entryFinite(const Quarrytone::BufferSlice& e) {
    // Frames before zero are skipped: an entry from -3 to 5 has frames 0 to 4 checked.
    const int32_t first = e.startFrame < 0 ? 0 : e.startFrame;
    // An empty or inverted range has nothing to check and counts as finite.
    if (e.endFrame <= first) return true;
    for (const float* b : e.buffers) {
        // Buffers are interleaved pairs, two floats per frame, so frame f starts at float 2f; null
        // buffers are skipped.
        if (b != nullptr && !allFinite(b + int64_t(first) * 2, size_t(e.endFrame - first) * 2)) return false;
    }
    return true;
}

// A pool buffer of `frames` frames (at least one), or null when the pool has none.
inline float* poolFrames(int64_t frames) {
    // Eight bytes per frame, which is two floats; a request for zero frames still gets one frame,
    // so the pointer can be written through for padding.
    return Quarrytone::BufferPool::acquire(size_t(std::max<int64_t>(frames, 1)) * 8);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// TimeStretcher streams.

inline FuzzOutcome runStretcherScript(ByteReader& bytes, const TimeStretchFuzzLimits& limits) {
    using namespace Quarrytone;
    // The pool is started before the baseline is taken, so both readings come from a running pool.
    BufferPool::start();
    // Taken before the stretcher exists; compared with the count after its scope closes.
    const int64_t baseline = poolBytesInUse();
    FuzzOutcome outcome;
    // Only the last 400 characters are kept (see note), so a long script still gives a short
    // report.
    std::string settings;  // the latest writes, for the report
    auto note = [&](const std::string& s) {
        settings += " " + s;
        if (settings.size() > 400) settings.erase(0, settings.size() - 400);
    };
    {
        // The construction byte picks the minimum rate, and bytes from 0xf0 up read it as a raw
        // float, so NaN and extremes reach the constructor.
        const uint8_t construction = bytes.byte();
        const uint8_t rateSelector = bytes.byte();
        const uint32_t rate = pickRate(rateSelector, bytes.u32());
        static const float minimumRates[] = {0.75f, 0.5f, 0.25f, 0.01f, -1.0f, 0.6f, 2.0f, 0.0f};
        // The table holds negative and zero values as well as usual ones, so the constructor sees
        // those too.
        float minimumRate = minimumRates[construction % 8];
        if (construction >= 0xf0) minimumRate = bytes.f32();
        // Held in a unique_ptr inside the inner scope, so it is destroyed before the pool is
        // measured again.
        auto stretcher = std::make_unique<TimeStretcher>(rate, minimumRate);
        note("built(" + std::to_string(rate) + ", " + std::to_string(minimumRate) + ")");
        TimeStretcher& s = *stretcher;
        // Work budget in frames times pairs. setChannelPairs may drive it negative, which is why
        // every clamp below uses max(workLeft, 0).
        int64_t workLeft = limits.maxStretchWork;
        // Follows the count given to setChannelPairs, clamped to 1..4, so the work charge scales
        // with how many pairs the stretcher processes.
        int32_t pairs = 1;
        // Set back to true only by clear; one unclean block or entry turns off the finite-output
        // oracle until then.
        bool clean = true;  // every sample since the last clear finite and within +-4
        // Written into the pull buffer beforehand, so any write by a pull that returns false shows
        // up.
        constexpr float sentinel = -12345.5f;
        auto fail = [&](size_t step, const std::string& what) {
            outcome.ok = false;
            outcome.failure = "stretcher step " + std::to_string(step) + ": " + what + " [" + settings + "]";
        };
        // Checks and drops everything in the output list; false on a non-finite
        // sample while clean.
        auto drain = [&]() {
            bool finite = true;
            for (int32_t i = 0; i < s.outputList.entryCount(); ++i) finite = detail::entryFinite(s.outputList.entry(i)) && finite;
            s.outputList.clear();
            return finite || !clean;
        };

        // Stops at maxSteps or when the input runs out; ByteReader reads past the end are not
        // checked here.
        for (size_t step = 0; step < limits.maxSteps && !bytes.empty(); ++step) {
            auto trace = [&](const std::string& what) {
                if (limits.trace) limits.trace("step " + std::to_string(step) + ": " + what);
            };
            // Operations 0 to 5 write settings, 6 to 8 push, 9 to 11 render entries, 12 and 13
            // pull, 14 drains, 15 sets pairs, 16 clears, and 17 falls to trimInput.
            const uint8_t op = bytes.byte() % 18;
            switch (op) {
                case 0: {  // stretchRate
                    // The five ways give a raw float, a special value from pickFloat, a linear
                    // range 0.005..4.505 (u16 65535 gives 4.505), huge rates from 1000 up in steps
                    // of 0.75, or one of two ordinary rates.
                    const uint8_t how = bytes.byte() % 5;
                    float v;
                    if (how == 0) v = bytes.f32();
                    else if (how == 1) v = pickFloat(bytes.byte());
                    else if (how == 2) v = 0.005f + float(bytes.u16()) * (4.5f / 65535.0f);
                    else if (how == 3) v = 1000.0f + float(bytes.u32() % 2000000u) * 0.75f;
                    else v = bytes.byte() % 2 ? 1.0f : 0.8f;
                    s.stretchRate = v;
                    note("rate=" + std::to_string(v));
                    trace("stretchRate = " + std::to_string(v));
                    break;
                }
                case 1: {  // pitchCents
                    const uint8_t how = bytes.byte() % 4;
                    int32_t v;
                    // The four ways give any int, a range of -2600..2600, whole semitones from
                    // -2500 to 2500, or an int extreme.
                    if (how == 0) v = int32_t(bytes.u32());
                    else if (how == 1) v = int32_t(bytes.u16() % 5201) - 2600;
                    else if (how == 2) v = (int32_t(bytes.byte() % 51) - 25) * 100;
                    else v = bytes.byte() % 2 ? INT32_MIN : INT32_MAX;
                    s.pitchCents = v;
                    note("cents=" + std::to_string(v));
                    trace("pitchCents = " + std::to_string(v));
                    break;
                }
                case 2: {
                    const uint8_t selector = bytes.byte();
                    const uint32_t v = pickRate(selector, bytes.u32());
                    s.inputSampleRate = v;
                    note("inputRate=" + std::to_string(v));
                    trace("inputSampleRate = " + std::to_string(v));
                    break;
                }
                case 3: {
                    const uint8_t v = bytes.byte();
                    // Any byte is written, including values past the modes the stretcher knows.
                    s.soundMode = v;
                    note("mode=" + std::to_string(v));
                    trace("soundMode = " + std::to_string(v));
                    break;
                }
                case 4: {
                    const uint8_t how = bytes.byte() % 3;
                    // The three ways give a raw float, a special float, or 0..1 in steps of 1/255.
                    const float v = how == 0 ? bytes.f32() : how == 1 ? pickFloat(bytes.byte()) : float(bytes.byte()) / 255.0f;
                    s.formantAmount = v;
                    note("formant=" + std::to_string(v));
                    trace("formantAmount = " + std::to_string(v));
                    break;
                }
                case 5:
                    s.startCompensation = !s.startCompensation;
                    note(std::string("compensation=") + (s.startCompensation ? "1" : "0"));
                    trace("startCompensation toggled");
                    break;
                case 6:
                case 7:
                case 8: {  // pushFrames
                    const uint8_t shape = bytes.byte();
                    int64_t frames;
                    // Shape picks the size: up to 100000 frames (1 in 8), zero, 1..64, or up to
                    // 4096 (5 in 8).
                    switch (shape % 8) {
                        case 0: frames = bytes.u32() % 100001u; break;
                        case 1: frames = 0; break;
                        case 2: frames = 1 + bytes.byte() % 64; break;
                        default: frames = bytes.u16() % 4097u; break;
                    }
                    // Capped by the budget: with workLeft 1000 and 4 pairs, at most 250 frames.
                    frames = std::clamp<int64_t>(frames, 0, std::max<int64_t>(workLeft, 0) / pairs);
                    workLeft -= frames * pairs;
                    // The block is always filled, so the script consumes the same bytes whichever
                    // push form follows.
                    std::vector<float> block(size_t(frames) * 2);
                    const bool blockClean = detail::fillSignal(bytes, block.data(), block.size());
                    // The null and negative-count forms leave clean unchanged: the block's samples
                    // count only when handed over with a valid count.
                    if (shape & 0x80) {
                        s.pushFrames(nullptr, int32_t(frames));
                        trace("pushFrames(null, " + std::to_string(frames) + ")");
                    } else if (shape & 0x40) {
                        // A zero-frame block uses INT32_MIN, so the count is still negative.
                        s.pushFrames(block.data(), frames > 0 ? -int32_t(frames) : INT32_MIN);
                        trace("pushFrames with a negative count");
                    } else if (shape & 0x20) {
                        // The block in pieces of 1 to `largest` frames.
                        clean = clean && blockClean;
                        const uint8_t sizes = bytes.byte();
                        // Bit 7 of sizes allows pieces up to 64 frames; otherwise pieces are at
                        // most 8.
                        const int64_t largest = sizes & 0x80 ? 1 + sizes % 64 : 1 + sizes % 8;
                        int64_t done = 0;
                        for (int64_t i = 0; done < frames; ++i) {
                            // Piece sizes cycle through 1 + (7i + sizes) % largest: with largest 8
                            // and sizes 3 they run 4, 3, 2, 1, 8, ... until the block is used up.
                            const int64_t piece = std::min<int64_t>(frames - done, 1 + (i * 7 + sizes) % largest);
                            s.pushFrames(block.data() + done * 2, int32_t(piece));
                            done += piece;
                        }
                        trace("pushFrames " + std::to_string(frames) + " in pieces of up to " + std::to_string(largest) +
                              (blockClean ? " clean" : " unclean"));
                    } else {
                        clean = clean && blockClean;
                        s.pushFrames(block.data(), int32_t(frames));
                        trace("pushFrames " + std::to_string(frames) + (blockClean ? " clean" : " unclean"));
                    }
                    break;
                }
                case 9:
                case 10:
                case 11: {  // render a slice entry of some geometry
                    const uint8_t geometry = bytes.byte();
                    // Bit 7 allows up to 100000 frames; otherwise fewer than 3000. Both are
                    // clamped to the budget next.
                    int64_t frames = (geometry & 0x80) ? bytes.u32() % 100001u : bytes.u16() % 3000u;
                    frames = std::clamp<int64_t>(frames, 0, std::max<int64_t>(workLeft, 0) / pairs);
                    workLeft -= frames * pairs;
                    // A prepend entry gets no padding, so its endFrame equals its frame count.
                    const int32_t pad = (geometry & 0x40) && geometry % 8 != 1 ? bytes.u16() % 2048 : 0;
                    // Fields in order: four buffers, startFrame, endFrame, sourcePosition and
                    // sourceFrames. The range starts after the padding.
                    BufferSlice entry{{nullptr, nullptr, nullptr, nullptr}, pad, pad + int32_t(frames), 0, 0.0f};
                    // Geometry 1 marks a prepend. Cases 2 to 4 build ranges the stretcher must
                    // ignore: a small negative start, INT32_MIN, or an end at or before the start.
                    switch (geometry % 8) {
                        case 1: entry.startFrame = spectralFramer::kPrependMarker; break;
                        case 2: entry.startFrame = -1 - bytes.byte(); break;                          // ignored
                        case 3: entry.startFrame = INT32_MIN; break;                                  // ignored
                        case 4: entry.endFrame = entry.startFrame - int32_t(bytes.byte() % 3); break;  // ignored
                        default: break;
                    }
                    // Kind 2 makes the slot point at buffer 0 with a reference of its own.
                    const uint8_t layout = bytes.byte();  // 2 bits per buffer: null, own, shared with 0, own
                    bool entryClean = true;
                    for (int p = 0; p < 4; ++p) {
                        const int kind = (layout >> (2 * p)) & 3;
                        // A kind-0 slot stays null. Buffer 0 has nothing to share with, so kind 2
                        // leaves it null as well.
                        if (kind == 0 || (p == 0 && kind == 2)) continue;
                        if (kind == 2) {
                            entry.buffers[p] = entry.buffers[0];
                            // The extra retain gives each slot that points at the shared buffer
                            // its own reference.
                            BufferPool::retain(entry.buffers[0]);
                            continue;
                        }
                        // When the pool is empty the slot stays null and takes no bytes from the
                        // script, so later bytes shift.
                        float* buffer = detail::poolFrames(pad + frames);
                        if (buffer == nullptr) continue;
                        // The padding frames before the range are zeroed, and only the range gets
                        // script signal.
                        std::memset(buffer, 0, size_t(pad) * 8);
                        entryClean = detail::fillSignal(bytes, buffer + size_t(pad) * 2, size_t(frames) * 2) && entryClean;
                        entry.buffers[p] = buffer;
                    }
                    // Position and source frame count are arbitrary; only a quarter of the entries
                    // get a nonzero sourceFrames.
                    entry.sourcePosition = int32_t(bytes.u32());
                    entry.sourceFrames = bytes.byte() % 4 == 0 ? pickFloat(bytes.byte()) : 0.0f;
                    // An entry that is ignored never reaches the output; a valid one
                    // counts for the finite check.
                    const bool valid = entry.buffers[0] != nullptr && entry.endFrame > entry.startFrame &&
                                       (entry.startFrame >= 0 || entry.startFrame == spectralFramer::kPrependMarker);
                    // The validity rule repeats the one the stretcher applies. Only an entry it
                    // will use can make the input unclean.
                    if (valid) clean = clean && entryClean;
                    // The harness releases none of the entry's buffers, so the pool check after
                    // destruction counts any the stretcher keeps.
                    s.render(entry);
                    trace("render entry " + std::to_string(entry.startFrame) + ".." + std::to_string(entry.endFrame) +
                          " layout " + std::to_string(layout) + (valid ? "" : " (to be ignored)") +
                          (entryClean ? " clean" : " unclean"));
                    break;
                }
                case 12:
                case 13: {  // pullFrames
                    // n may be everything available, more than available, negative, or
                    // 1..available (3 of 6 ways). With nothing available, the last way gives 0.
                    const uint8_t how = bytes.byte() % 6;
                    const int32_t available = s.framesAvailable();
                    int32_t n;
                    switch (how) {
                        case 0: n = available; break;
                        case 1: n = available + 1 + bytes.byte(); break;
                        case 2: n = -int32_t(bytes.byte()); break;
                        default: {
                            const uint32_t pick = bytes.u32();
                            n = available > 0 ? 1 + int32_t(pick % uint32_t(available)) : 0;
                            break;
                        }
                    }
                    // Room for at least one frame, so data() is never null, even for n <= 0.
                    const size_t room = size_t(std::max(n, 1)) * 2;
                    std::vector<float> out(room, sentinel);
                    const bool nullOutput = bytes.byte() % 16 == 0;
                    const bool pulled = s.pullFrames(nullOutput ? nullptr : out.data(), n);
                    trace("pullFrames " + std::to_string(n) + " of " + std::to_string(available) + ": " +
                          (pulled ? "true" : "false"));
                    // A pull must refuse a null output, a non-positive count, and a count past
                    // what is available.
                    if (pulled && (nullOutput || n <= 0 || n > available)) {
                        fail(step, "pullFrames accepted " + std::to_string(n) + " of " + std::to_string(available) +
                                       (nullOutput ? " with a null output" : ""));
                        return outcome;
                    }
                    // A refused pull must leave every float, the extra frame included, at the
                    // sentinel.
                    if (!pulled) {
                        for (float v : out) {
                            if (v != sentinel) {
                                fail(step, "pullFrames returned false but wrote");
                                return outcome;
                            }
                        }
                    } else if (clean && !allFinite(out.data(), size_t(n) * 2)) {
                        fail(step, "non-finite output frames from clean input (pulled " + std::to_string(n) + ")");
                        return outcome;
                    }
                    break;
                }
                case 14: {
                    if (!drain()) {
                        fail(step, "non-finite output entry from clean input");
                        return outcome;
                    }
                    trace("drained the output list");
                    break;
                }
                case 15: {
                    const uint8_t how = bytes.byte();
                    // The count is a raw u32 when bit 7 is set, otherwise 0..5; bit 6 asks to keep
                    // the old contents.
                    const uint32_t count = how & 0x80 ? bytes.u32() : how % 6;
                    const bool keep = (how & 0x40) != 0;
                    // Growing is charged a fixed 2048 units of the budget, so repeated pair
                    // changes also end the script's work.
                    if (count > 1) workLeft -= 2048;  // growing allocates and clears records
                    s.setChannelPairs(count, keep);
                    // Zero and huge counts are taken as 1 and 4 for the work charge.
                    pairs = int32_t(std::clamp<uint32_t>(count, 1u, 4u));
                    note("pairs=" + std::to_string(count) + (keep ? "k" : ""));
                    trace("setChannelPairs(" + std::to_string(count) + ", " + (keep ? "keep" : "free") + ")");
                    break;
                }
                case 16:
                    s.clear();
                    // A clear must leave no output frames to pull.
                    if (s.framesAvailable() != 0) {
                        fail(step, "clear left output frames");
                        return outcome;
                    }
                    // After a clear the earlier input is gone, so the finite oracle applies again.
                    clean = true;
                    trace("clear");
                    break;
                default: {
                    const uint8_t how = bytes.byte() % 3;
                    // The three ways give any int, 0..4095, or a small negative count.
                    const int32_t n = how == 0 ? int32_t(bytes.u32()) : how == 1 ? int32_t(bytes.u16() % 4096) : -int32_t(bytes.byte());
                    s.trimInput(n);
                    trace("trimInput(" + std::to_string(n) + ")");
                    break;
                }
            }
            // Output nobody pulls is checked and dropped, so that long scripts do
            // not hold the pool.
            if (s.framesAvailable() > 400000 && !drain()) {
                fail(step, "non-finite output entry from clean input");
                return outcome;
            }
        }
        // Drains before the stretcher is destroyed, so output entries still in the list are
        // checked. The report uses maxSteps as the step number.
        if (!drain()) {
            fail(limits.maxSteps, "non-finite output entry from clean input (at the end)");
            return outcome;
        }
    }
    // Measured after the inner scope, so the stretcher and its lists are gone.
    const int64_t after = poolBytesInUse();
    if (after != baseline) {
        outcome.ok = false;
        outcome.failure = "stretcher: pool bytes in use " + std::to_string(after) + " after destruction, baseline " +
                          std::to_string(baseline) + " [" + settings + "]";
    }
    return outcome;
}

// ---------------------------------------------------------------------------
// rateResampler calls.

namespace detail {

// Six ways give a raw float, a special float, 0.05..8.05, a band 0.0005..0.0205 near the ratio
// floor, exactly 1, or a multiple of 0.25 up to 2.
inline float resamplerRatio(ByteReader& bytes) {
    switch (bytes.byte() % 6) {
        case 0: return bytes.f32();
        case 1: return pickFloat(bytes.byte());
        case 2: return 0.05f + float(bytes.u16()) * (8.0f / 65535.0f);
        case 3: return 0.0005f + float(bytes.u16()) * (0.02f / 65535.0f);
        case 4: return 1.0f;
        default: return float(1 + bytes.byte() % 8) * 0.25f;
    }
}

// Gives a raw float, a special float, a small ramp from -32768e-8 to 32767e-8 (2 of 6 ways), or no
// ramp (2 of 6).
inline float resamplerIncrement(ByteReader& bytes) {
    switch (bytes.byte() % 6) {
        case 0: return bytes.f32();
        case 1: return pickFloat(bytes.byte());
        case 2:
        case 3: return (float(bytes.u16()) - 32768.0f) * 1e-8f;
        default: return 0.0f;
    }
}

// The ratio a call starts from, as the class comment says.
inline float startingResamplerRatio(float r) {
    // A NaN, infinite, zero or negative ratio starts at 1; anything else is raised to
    // minimumRatio.
    if (!std::isfinite(r) || !(r > 0.0f)) return 1.0f;
    return std::max(r, Quarrytone::rateResampler::minimumRatio);
}

// An increment that is not finite or lies outside ±incrementLimit counts as no ramp, both for the
// room and for the plain-path check.
inline float usableResamplerIncrement(float inc) {
    if (!std::isfinite(inc) || inc < -Quarrytone::rateResampler::incrementLimit ||
        inc > Quarrytone::rateResampler::incrementLimit)
        return 0.0f;
    return inc;
}

}  // namespace detail

inline FuzzOutcome runResamplerScript(ByteReader& bytes, const TimeStretchFuzzLimits& limits) {
    using Quarrytone::rateResampler;
    FuzzOutcome outcome;
    // The one-call side. Its output is the one the bounds and the finite oracle check.
    rateResampler a;  // takes every block in one call
    rateResampler b;  // the same blocks, split into pieces now and then
    // Input frame budget over all calls of the script.
    int64_t framesLeft = limits.maxResamplerFrames;
    std::string history;
    auto fail = [&](size_t step, const std::string& what) {
        outcome.ok = false;
        outcome.failure = "resampler step " + std::to_string(step) + ": " + what + " [" + history + "]";
    };
    // Cleared by any call b did not repeat; set again only by the resync.
    bool twinsInStep = true;  // a and b have seen the same calls with the same outcome
    SignalNoise noise(1);

    for (size_t step = 0; step < limits.maxSteps && !bytes.empty(); ++step) {
        // Ratio and reset go to both sides, so they stay twins; ops 2 to 7 make a call, and op 7
        // may also resync afterwards.
        const uint8_t op = bytes.byte() % 8;
        if (op == 0) {
            const float r = detail::resamplerRatio(bytes);
            a.ratio = r;
            b.ratio = r;
            history += " ratio=" + std::to_string(r);
        } else if (op == 1) {
            a.reset();
            b.reset();
            history += " reset";
        } else {
            const uint8_t shape = bytes.byte();
            int32_t n;
            // n may be up to 100000, negative, 1..8, or below 5000 (5 of 8 ways).
            switch (shape % 8) {
                case 0: n = int32_t(bytes.u32() % 100001u); break;
                case 1: n = -int32_t(bytes.byte()); break;
                case 2: n = 1 + bytes.byte() % 8; break;
                default: n = int32_t(bytes.u16() % 5000u); break;
            }
            const bool reverse = (shape & 0x08) != 0;
            const bool highQuality = (shape & 0x10) != 0;
            // The form is read from the top three bits of shape.
            const uint8_t form = (shape >> 5) % 8;  // 0-3 to float, 4 to short, 5 in place, 6 null work, 7 null pointer
            // The raw increment goes to the call. The harness computes room and the plain-path
            // test from the usable one.
            const float increment = detail::resamplerIncrement(bytes);
            const float inc = detail::usableResamplerIncrement(increment);
            // Both twins hold the same ratio when twinsInStep holds, so start is computed from a
            // alone.
            const float start = detail::startingResamplerRatio(a.ratio);
            // The room a caller sizes for: the bound at the starting ratio for a
            // rising or constant ratio, else at the lowest ratio the ramp can reach
            // (with some slack for the float accumulation of the ramp).
            double lowest = start;
            // A falling ramp ends at start + inc*n, less slack. Example: start 1, inc -1e-4, n
            // 1000 gives end 0.9 and slack 0.000241, so lowest is about 0.89976, floored at
            // minimumRatio.
            if (inc < 0.0f && n > 0) {
                const double end = double(start) + double(inc) * double(n);
                lowest = std::max<double>(rateResampler::minimumRatio,
                                          end - double(n) * double(start) * 2.4e-7 - 1e-6);
            }
            // Room follows outputFramesBound at the lowest ratio the call can reach; no input
            // means no room.
            int64_t room = n > 0 ? rateResampler::outputFramesBound(n, float(lowest)) : 0;
            if (room > limits.maxResamplerOutput || n > framesLeft) {
                // Too much for one input: shrink the call.
                // A huge ratio allows far more input than any call takes: cap the
                // double before it becomes an integer.
                const double fitting = std::min(double(limits.maxResamplerOutput) * lowest / 2.0, 2147483647.0);
                n = int32_t(std::min<int64_t>({n, framesLeft, int64_t(fitting)}));
                room = n > 0 ? rateResampler::outputFramesBound(n, float(lowest)) : 0;
                // A shorter call ends its ramp higher, so lowest and room are computed again for
                // the new n.
                if (inc < 0.0f && n > 0) {
                    const double end = double(start) + double(inc) * double(n);
                    lowest = std::max<double>(rateResampler::minimumRatio,
                                              end - double(n) * double(start) * 2.4e-7 - 1e-6);
                    room = rateResampler::outputFramesBound(n, float(lowest));
                }
            }
            // Only positive counts use up the budget.
            if (n > 0) framesLeft -= n;
            // One frame more than n, so there is a frame even for zero or negative n and the
            // pointer is never null.
            std::vector<int16_t> input(size_t(std::max(n, 0)) * 2 + 2);
            {
                // Kinds: full-scale noise, a square wave at the int16 extremes, the generator's
                // state bits, and quiet noise.
                const uint8_t kind = bytes.byte();
                SignalNoise gen(bytes.u32());
                for (auto& v : input) {
                    switch (kind % 4) {
                        case 0: v = int16_t(gen.next() * 32767.0f); break;
                        case 1: v = gen.next() > 0 ? INT16_MAX : INT16_MIN; break;
                        case 2: v = int16_t(gen.state >> 16); gen.next(); break;
                        default: v = int16_t(gen.next() * 100.0f); break;
                    }
                }
            }
            // The output buffers are sized exactly to the room, so a write past it lands outside
            // the vector and the sanitizer reports it.
            const size_t roomFloats = size_t(room) * 2;
            const std::string call = " call(n=" + std::to_string(n) + (reverse ? ",rev" : "") + (highQuality ? ",hq" : "") +
                                     ",inc=" + std::to_string(increment) + ",form=" + std::to_string(form) + ")";
            history += call;
            if (history.size() > 500) history.erase(0, history.size() - 500);
            const float ratioBefore = start;
            int32_t written = 0;
            // Sentinels for the float and short outputs; any changed value past the returned count
            // is a write beyond it.
            constexpr float fsent = -7.25f;
            constexpr int16_t ssent = 12345;
            if (form <= 3) {
                std::vector<float> out(roomFloats, fsent);
                // Zero room passes a null output, which goes with n <= 0.
                written = a.processShortToFloat(input.data(), out.empty() ? nullptr : out.data(), n, reverse, highQuality, increment);
                // Everything past the returned frames must still hold the sentinel.
                for (size_t i = size_t(std::max(written, 0)) * 2; i < out.size(); ++i) {
                    if (out[i] != fsent) {
                        fail(step, "wrote beyond the returned count " + std::to_string(written));
                        return outcome;
                    }
                }
                if (written > 0 && !allFinite(out.data(), size_t(written) * 2)) {
                    fail(step, "non-finite output");
                    return outcome;
                }
                // The twin: the same block in pieces (reverse: from the end), where
                // the bit-exact rule holds (away from the ratio floor).
                std::vector<float> pieces;
                uint32_t cut = bytes.u16();
                // The split must give bit-exact output only when b is in step, the block is
                // nonempty and at most 20000 frames, the ratio stays at 0.05 or above, and the
                // form is not 3.
                const bool comparable = twinsInStep && n > 0 && lowest >= 0.05 && n <= 20000 && form != 3;
                if (comparable) {
                    int32_t done = 0;
                    std::vector<float> piece;
                    while (done < n) {
                        // Each piece has 1..n/2 frames from a simple generator: with n 10 and cut
                        // 7, the first piece is 3 frames.
                        int32_t k = std::min<int32_t>(n - done, 1 + int32_t(cut % uint32_t(std::max(n / 2, 1))));
                        cut = cut * 1103515245u + 12345u;
                        // In reverse the pieces are taken from the end, so b walks the block in
                        // the same order a did.
                        const int16_t* from = reverse ? input.data() + size_t(n - done - k) * 2 : input.data() + size_t(done) * 2;
                        // Each piece buffer has room for its own bound plus four spare frames,
                        // filled with the sentinel.
                        piece.assign(size_t(rateResampler::outputFramesBound(k, float(lowest))) * 2 + 8, fsent);
                        const int32_t w = b.processShortToFloat(from, piece.data(), k, reverse, highQuality, increment);
                        // Only the frames each call reports are added, so the joined output can be
                        // compared with a's directly.
                        pieces.insert(pieces.end(), piece.begin(), piece.begin() + size_t(std::max(w, 0)) * 2);
                        done += k;
                    }
                    // The same frame count is required, and the bits must match exactly.
                    if (pieces.size() != size_t(std::max(written, 0)) * 2 ||
                        (written > 0 && std::memcmp(pieces.data(), out.data(), pieces.size() * sizeof(float)) != 0)) {
                        // The first float that differs is found only to report its frame.
                        size_t at = 0;
                        while (at < pieces.size() && at < size_t(std::max(written, 0)) * 2 && pieces[at] == out[at]) ++at;
                        fail(step, "split call differs: " + std::to_string(pieces.size() / 2) + " frames in pieces, " +
                                       std::to_string(written) + " in one call, first difference at frame " +
                                       std::to_string(at / 2));
                        return outcome;
                    }
                    // Both sides must end at the same ratio, where two NaN ratios also count as
                    // equal.
                    if (!(a.ratio == b.ratio) && !(std::isnan(a.ratio) && std::isnan(b.ratio))) {
                        fail(step, "split call ends at another ratio");
                        return outcome;
                    }
                } else {
                    // From here b is out of step until the next resync.
                    twinsInStep = false;  // b missed this call; compared again after a resync
                }
            } else {
                std::vector<int16_t> out;
                std::vector<float> work(roomFloats + 2, 0.0f);
                // Form 6 passes no work buffer; only the plain path may then produce frames.
                float* workPointer = form == 6 ? nullptr : work.data();
                const int16_t* in = input.data();
                int16_t* target;
                if (form == 5) {  // in place: the input buffer with room for the output
                    // In place, the input vector grows to the output room and the new room is
                    // filled with the sentinel; in is read again because the resize may move the
                    // data.
                    input.resize(std::max(input.size(), roomFloats + 2), ssent);
                    in = input.data();
                    target = input.data();
                } else {
                    out.assign(roomFloats, ssent);
                    target = out.empty() ? nullptr : out.data();
                }
                // A null input must produce no frames at all.
                if (form == 7) {
                    written = a.processShortToShort(nullptr, workPointer, target, n, reverse, highQuality, increment);
                    if (written != 0) {
                        fail(step, "a null input was accepted");
                        return outcome;
                    }
                } else {
                    written = a.processShortToShort(in, workPointer, target, n, reverse, highQuality, increment);
                }
                // Only form 4 has a separate output whose tail can be checked; in place, the tail
                // already holds input.
                if (form == 4) {
                    for (size_t i = size_t(std::max(written, 0)) * 2; i < out.size(); ++i) {
                        if (out[i] != ssent) {
                            fail(step, "wrote beyond the returned count " + std::to_string(written));
                            return outcome;
                        }
                    }
                }
                // Forward, no ramp and ratio 1 is the plain path, which has no interpolation and
                // may run without a work buffer.
                const bool plain = !reverse && inc == 0.0f && start == 1.0f;
                if (form == 6 && !plain && written != 0) {
                    fail(step, "interpolated without a work buffer");
                    return outcome;
                }
                // b never repeats the short forms, so it is out of step afterwards.
                twinsInStep = false;
            }
            // Negative counts, and any output for a call without input, are rejected for every
            // form.
            if (written < 0 || (n <= 0 && written != 0)) {
                fail(step, "returned " + std::to_string(written) + " for " + std::to_string(n) + " frames");
                return outcome;
            }
            if (n > 0 && form != 7) {
                const float after = a.ratio;
                // The bound uses the smaller of the starting and final ratio, so a ramp in either
                // direction is covered.
                const float smallest = std::min(ratioBefore, detail::startingResamplerRatio(after));
                const int64_t bound = rateResampler::outputFramesBound(n, smallest);
                if (written > bound || int64_t(written) > room) {
                    fail(step, "wrote " + std::to_string(written) + " frames, bound " + std::to_string(bound) +
                                   ", room " + std::to_string(room));
                    return outcome;
                }
                // The plain path must give one frame per input frame, except for the null-work
                // form, which may give none.
                if (!reverse && inc == 0.0f && start == 1.0f && written != n && !(form == 6 && written == 0)) {
                    fail(step, "the plain path wrote " + std::to_string(written) + " of " + std::to_string(n));
                    return outcome;
                }
            }
            // A resync happens only on op 7: both sides are reset to the same ratio and compared
            // again.
            if (!twinsInStep && op == 7) {
                // Resynchronise the twin now and then: both reset, same ratio.
                a.reset();
                b.reset();
                b.ratio = a.ratio;
                twinsInStep = true;
                history += " resync";
            }
        }
    }
    return outcome;
}

// ---------------------------------------------------------------------------
// spectralFramer slice geometries against one entry.

inline FuzzOutcome runFramerScript(ByteReader& bytes, const TimeStretchFuzzLimits& limits) {
    using namespace Quarrytone;
    BufferPool::start();
    const int64_t baseline = poolBytesInUse();
    FuzzOutcome outcome;
    std::string history;
    auto fail = [&](size_t step, const std::string& what) {
        outcome.ok = false;
        outcome.failure = "framer step " + std::to_string(step) + ": " + what + " [" + history + "]";
    };
    {
        const uint8_t sizeByte = bytes.byte();
        // Mostly the small sizes, which are cheap; now and then any log size.
        const uint32_t logSize = sizeByte < 200 ? 8 + sizeByte % 2 : sizeByte % 16;
        const uint32_t overlap = bytes.byte() % 80;
        // The subject gets the stream in pieces, while the reference gets the same frames as one
        // entry before each analysis.
        spectralFramer subject(logSize, overlap);
        spectralFramer reference(logSize, overlap);
        const int32_t n = subject.frameSize();
        history = "N=" + std::to_string(n);
        // What each buffer index holds, frame by frame, in input order.
        std::deque<float> model[4];
        int32_t analyses = 0;
        // Budget of 40 frame sizes of input over the whole script.
        int64_t framesLeft = int64_t(n) * 40;
        // Two sides, subject and reference, of four arrays of n/2 floats each, the buffers the
        // analysis writes.
        std::vector<float> spectra[2][4];
        for (auto& side : spectra) {
            for (auto& v : side) v.assign(size_t(n) / 2, 0.0f);
        }
        std::vector<float> outSubject, outReference;
        // Every sample given since the last reset finite and within +-4: then the
        // synthesis is finite too (huge finite input may overflow the transforms).
        bool bounded = true;
        auto trim = [&]() {
            if (history.size() > 500) history.erase(0, history.size() - 500);
        };

        for (size_t step = 0; step < limits.maxSteps && !bytes.empty(); ++step) {
            const uint8_t op = bytes.byte() % 12;
            if (op < 4) {  // a piece of the stream, in some geometry
                const uint8_t geometry = bytes.byte();
                // Bit 7 allows up to 3n frames; otherwise fewer than 300. Both are capped by the
                // budget.
                int32_t frames = (geometry & 0x80) ? int32_t(bytes.u16() % uint32_t(3 * n + 1)) : int32_t(bytes.u16() % 300u);
                frames = int32_t(std::min<int64_t>(frames, framesLeft));
                framesLeft -= frames;
                const int32_t pad = (geometry & 0x40) ? bytes.u16() % 700 : 0;
                BufferSlice entry{{nullptr, nullptr, nullptr, nullptr}, pad, pad + frames, int32_t(bytes.u16()), 0.0f};
                bool toFront = false;
                switch (geometry % 8) {
                    // A prepend entry covers frames 0..frames of its buffer and is added to the
                    // front of the model.
                    case 1:
                        entry.startFrame = spectralFramer::kPrependMarker;
                        entry.endFrame = frames;
                        toFront = true;
                        break;
                    // Geometries 2 and 3 give ranges the framer must ignore: a negative start, or
                    // an end at or before the start.
                    case 2: entry.startFrame = -1 - bytes.byte(); break;
                    case 3: entry.endFrame = entry.startFrame - int32_t(bytes.byte() % 2); break;
                    default: break;
                }
                // Padding applies only to entries added at the back; a prepend entry's data starts
                // at frame 0.
                const int32_t offset = toFront ? 0 : pad;
                const uint8_t layout = bytes.byte();
                std::vector<float> content[4];
                for (int p = 0; p < 4; ++p) {
                    const int kind = (layout >> (2 * p)) & 3;
                    // Content starts as zeros, so null slots and slots the pool cannot fill appear
                    // in the model as silence.
                    content[p].assign(size_t(frames) * 2, 0.0f);
                    if (kind == 0) continue;
                    // A shared slot copies buffer 0's content into the model and takes its own
                    // reference; with no buffer 0 it stays null.
                    if (kind == 2 && p > 0) {
                        if (entry.buffers[0] != nullptr) {
                            entry.buffers[p] = entry.buffers[0];
                            BufferPool::retain(entry.buffers[0]);
                            content[p] = content[0];
                        }
                        continue;
                    }
                    float* buffer = detail::poolFrames(offset + frames);
                    // With the pool empty the slot stays null and its content stays zero; no
                    // signal bytes are read for it.
                    if (buffer == nullptr) continue;
                    if (!detail::fillSignal(bytes, content[p].data(), content[p].size())) bounded = false;
                    std::memset(buffer, 0, size_t(offset) * 8);
                    if (frames > 0) std::memcpy(buffer + size_t(offset) * 2, content[p].data(), content[p].size() * sizeof(float));
                    entry.buffers[p] = buffer;
                }
                // The same acceptance rule as the framer's: a buffer 0, and either a nonempty
                // prepend or a range with a non-negative start that ends after it.
                const bool accepted = entry.buffers[0] != nullptr &&
                                      (toFront ? frames > 0 : entry.startFrame >= 0 && entry.endFrame > entry.startFrame);
                subject.addSlice(entry);
                if (accepted) {
                    for (int p = 0; p < 4; ++p) {
                        // Each index's model grows by the entry's frames, in the same place the
                        // framer puts them.
                        if (toFront) model[p].insert(model[p].begin(), content[p].begin(), content[p].end());
                        else model[p].insert(model[p].end(), content[p].begin(), content[p].end());
                    }
                }
                history += " slice(" + std::to_string(entry.startFrame) + ".." + std::to_string(entry.endFrame) + ",l" +
                           std::to_string(layout) + (accepted ? ")" : ",ignored)");
            } else if (op == 4) {  // interleaved frames, pair 0 only
                // Up to 2n frames, capped by the budget.
                int32_t frames = int32_t(std::min<int64_t>(bytes.u16() % uint32_t(2 * n + 1), framesLeft));
                framesLeft -= frames;
                std::vector<float> block(size_t(frames) * 2);
                const bool blockBounded = detail::fillSignal(bytes, block.data(), block.size());
                const bool nullInput = bytes.byte() % 8 == 0;
                const bool added = subject.addInterleaved(nullInput ? nullptr : block.data(), frames);
                // Only a non-null input with at least one frame may be taken.
                if (added != (!nullInput && frames > 0)) {
                    fail(step, "addInterleaved returned " + std::string(added ? "true" : "false") + " for " +
                                   std::to_string(frames) + " frames" + (nullInput ? " of a null input" : ""));
                    return outcome;
                }
                if (added) {
                    bounded = bounded && blockBounded;
                    // Interleaved input fills only pair 0; the other indexes get zeros in the
                    // model.
                    model[0].insert(model[0].end(), block.begin(), block.end());
                    for (int p = 1; p < 4; ++p) model[p].insert(model[p].end(), block.size(), 0.0f);
                }
                history += " interleaved(" + std::to_string(frames) + ")";
            } else if (op == 5) {  // trim from the back
                // Either under one frame size or any int, including negative counts.
                const int32_t k = bytes.byte() % 2 ? int32_t(bytes.u16() % uint32_t(n)) : int32_t(bytes.u32());
                subject.inputList().dropBack(k);
                // The model drops at most what it holds, and a non-positive count drops nothing.
                if (k > 0) {
                    const size_t drop = std::min(model[0].size(), size_t(k) * 2);
                    for (auto& m : model) m.erase(m.end() - std::ptrdiff_t(drop), m.end());
                }
                history += " dropBack(" + std::to_string(k) + ")";
            } else if (op == 6) {  // advance
                const uint8_t how = bytes.byte() % 4;
                // k may be negative, up to 3n, or up to n/2.
                const int32_t k = how == 0 ? -int32_t(bytes.byte()) : how == 1 ? int32_t(bytes.u32() % uint32_t(3 * n)) : int32_t(bytes.u16() % uint32_t(n / 2 + 1));
                subject.advance(k);
                // The model treats a non-positive advance as an advance of n/4 frames.
                const int32_t dropped = k <= 0 ? n / 4 : k;
                const size_t drop = std::min(model[0].size(), size_t(dropped) * 2);
                for (auto& m : model) m.erase(m.begin(), m.begin() + std::ptrdiff_t(drop));
                history += " advance(" + std::to_string(k) + ")";
            } else if (op == 7) {  // channel pairs on both
                const uint8_t how = bytes.byte();
                const uint32_t count = how & 0x80 ? bytes.u32() : how % 6;
                const bool keep = (how & 0x40) != 0;
                // Pairs and conversions go to both framers alike, so their later analyses stay
                // comparable.
                subject.setChannelPairs(count, keep);
                reference.setChannelPairs(count, keep);
                history += " pairs(" + std::to_string(count) + (keep ? "k)" : ")");
            } else if (op == 8) {
                const bool sumDifference = bytes.byte() % 2;
                subject.convertBusySlots(sumDifference);
                reference.convertBusySlots(sumDifference);
                history += " convert";
            } else if (op == 9) {
                // Only 1 in 4 of these ops resets; the model is cleared with both framers, and
                // bounded is set again.
                if (bytes.byte() % 4 == 0) {
                    subject.reset();
                    reference.reset();
                    for (auto& m : model) m.clear();
                    bounded = true;
                    history += " reset";
                }
            } else {  // analyse, compare, synthesise, compare
                trim();
                // The subject must hold exactly the frames in the model and still need the rest of
                // a frame size.
                const int32_t buffered = int32_t(model[0].size() / 2);
                if (subject.inputList().lengthFrames() != buffered || subject.framesNeeded() != std::max(n - buffered, 0)) {
                    fail(step, "buffered " + std::to_string(subject.inputList().lengthFrames()) + " frames, expected " +
                                   std::to_string(buffered));
                    return outcome;
                }
                // Bit 0 picks rectangular form, bits 1 and 2 together pick mono, bits 3 and 4 pick
                // the hop, and bit 7 picks the pi value.
                const uint8_t how = bytes.byte();
                const bool rectangular = how & 1;
                const bool mono = (how & 6) == 6;
                int32_t hop;
                switch ((how >> 3) % 4) {
                    case 0: hop = 0; break;
                    case 1: hop = 1 + int32_t(bytes.u16() % uint32_t(2 * n)); break;
                    default: hop = n / 4 + int32_t(bytes.byte() % 5) - 2; break;
                }
                // Skipped only after the bytes are read, so the rest of the script reads the same
                // bytes with or without the cap.
                if (analyses >= limits.maxFramerAnalyses) continue;
                ++analyses;
                // A non-positive hop gives output of a quarter frame size.
                const int32_t outFrames = hop <= 0 ? n / 4 : hop;
                // The reference: one entry holding the model's first N frames.
                reference.inputList().clear();
                // The reference holds at most one frame size, the first frames of the model.
                const int32_t take = std::min(buffered, n);
                if (take > 0) {
                    BufferSlice whole{{nullptr, nullptr, nullptr, nullptr}, 0, take, 0, 0.0f};
                    for (int p = 0; p < 4; ++p) {
                        whole.buffers[p] = detail::poolFrames(take);
                        if (whole.buffers[p] == nullptr) {
                            // If the pool runs short, every buffer taken so far goes back and the
                            // analysis is skipped.
                            for (float* b : whole.buffers) BufferPool::release(b);
                            whole.buffers[0] = nullptr;
                            break;
                        }
                        std::copy(model[p].begin(), model[p].begin() + std::ptrdiff_t(take) * 2, whole.buffers[p]);
                    }
                    if (whole.buffers[0] == nullptr) continue;  // the pool is short; nothing to compare
                    reference.addSlice(whole);
                }
                const int32_t pairs = subject.channelPairs();
                const float piValue = (how & 0x80) ? 3.14159265f : 0.5f;
                history += std::string(" analyse(") + (rectangular ? "rect" : "polar") + (mono ? ",mono" : "") + ",H=" +
                           std::to_string(hop) + ")";
                // Goes one pair past the count, where both framers must refuse.
                for (int32_t p = 0; p < (mono ? 1 : pairs + 1); ++p) {
                    bool got[2];
                    for (int side = 0; side < 2; ++side) {
                        spectralFramer& f = side == 0 ? subject : reference;
                        auto& v = spectra[side];
                        // Both sides start from the same fill, so values a call leaves unwritten
                        // still compare equal and nothing carries over from the last pair.
                        for (auto& a : v) std::fill(a.begin(), a.end(), -3.0f);
                        got[side] = mono ? f.toFrequencyMono(v[0].data(), v[2].data(), piValue, rectangular)
                                         : f.toFrequency(v[0].data(), v[1].data(), v[2].data(), v[3].data(), piValue,
                                                         rectangular, p);
                    }
                    // An analysis must succeed exactly when a full frame is buffered and the pair
                    // exists.
                    const bool expected = buffered >= n && p < pairs;
                    if (got[0] != expected || got[1] != expected) {
                        fail(step, "toFrequency(pair " + std::to_string(p) + ") returned " + (got[0] ? "true" : "false") +
                                       " (reference " + (got[1] ? "true" : "false") + ") with " + std::to_string(buffered) +
                                       " frames buffered");
                        return outcome;
                    }
                    if (!expected) continue;
                    for (int a = 0; a < 4; ++a) {
                        // Bit-for-bit equality with the reference, for each of the four arrays.
                        if (std::memcmp(spectra[0][a].data(), spectra[1][a].data(), size_t(n / 2) * sizeof(float)) != 0) {
                            fail(step, "analysis of pair " + std::to_string(p) + " differs from the one-entry reference (array " +
                                           std::to_string(a) + ")");
                            return outcome;
                        }
                        if (!allFinite(spectra[0][a].data(), size_t(n / 2))) {
                            fail(step, "non-finite analysis of pair " + std::to_string(p));
                            return outcome;
                        }
                    }
                    // A mono analysis has no synthesis step here.
                    if (mono) break;
                    // Synthesis from the same spectra: both framers have had the
                    // same synthesis calls, so their outputs must agree too.
                    outSubject.assign(size_t(outFrames) * 2, -5.0f);
                    outReference.assign(size_t(outFrames) * 2, -5.0f);
                    const int32_t o1 = subject.toTime(spectra[0][0].data(), spectra[0][1].data(), spectra[0][2].data(),
                                                      spectra[0][3].data(), outSubject.data(), piValue, hop, rectangular, p);
                    const int32_t o2 = reference.toTime(spectra[1][0].data(), spectra[1][1].data(), spectra[1][2].data(),
                                                        spectra[1][3].data(), outReference.data(), piValue, hop, rectangular, p);
                    // Both syntheses must report the same count, equal to the framer's overlap,
                    // and the same samples.
                    if (o1 != o2 || o1 != subject.overlap() ||
                        std::memcmp(outSubject.data(), outReference.data(), outSubject.size() * sizeof(float)) != 0) {
                        fail(step, "synthesis of pair " + std::to_string(p) + " differs from the reference");
                        return outcome;
                    }
                    // Finite synthesis is required only while all input since the last reset was
                    // bounded.
                    if (bounded && !allFinite(outSubject.data(), outSubject.size())) {
                        fail(step, "non-finite synthesis of pair " + std::to_string(p));
                        return outcome;
                    }
                }
            }
        }
    }
    // Measured after both framers have left scope.
    const int64_t after = poolBytesInUse();
    if (after != baseline) {
        outcome.ok = false;
        outcome.failure = "framer: pool bytes in use " + std::to_string(after) + " after destruction, baseline " +
                          std::to_string(baseline) + " [" + history + "]";
    }
    return outcome;
}

// ---------------------------------------------------------------------------
// Push sizes: one stream with fixed settings (any rate, shift, sound mode,
// formant amount, start compensation, frame size and sample rate), pushed into
// one stretcher in pieces of sizes from the script (from one frame up) and into
// another in 512-frame blocks, each pulled empty after every push. Oracle: both
// take every frame and give the same output, sample for sample (equal, both
// NaN, or within float rounding).

inline FuzzOutcome runPushSizeScript(ByteReader& bytes, const TimeStretchFuzzLimits& limits) {
    using namespace Quarrytone;
    BufferPool::start();
    FuzzOutcome outcome;
    // A negative minimum rate is among the choices, so the constructor's handling of it is also
    // tried.
    static const float minimumRates[] = {0.75f, 0.5f, 0.25f, -1.0f};
    const float minimumRate = minimumRates[bytes.byte() % 4];
    const uint8_t rateSelector = bytes.byte();
    uint32_t sampleRate = pickRate(rateSelector, bytes.u32());
    // A zero sample rate is replaced with 44100 so the stream has a usable rate.
    if (sampleRate == 0) sampleRate = 44100;
    static const float rates[] = {1.0f, 0.8f, 1.25f, 0.5f, 2.0f, 0.3f, 3.7f, 0.6f};
    const uint8_t rateByte = bytes.byte();
    // With bit 7 set the rate is 0.25..4.0 in 127 steps; otherwise it comes from the table.
    const float rate = rateByte & 0x80 ? 0.25f + float(rateByte % 128) * (3.75f / 127.0f) : rates[rateByte % 8];
    const uint8_t centsHow = bytes.byte();
    // No shift, whole semitones within two octaves, or any cent value in ±2400.
    const int32_t cents = centsHow % 3 == 0 ? 0 : centsHow % 3 == 1 ? (int32_t(bytes.byte() % 49) - 24) * 100
                                                                    : int32_t(bytes.u16() % 4801) - 2400;
    const uint8_t mode = bytes.byte() % 3;
    const uint8_t formantByte = bytes.byte();
    // An odd byte gives a formant amount of byte/255; an even byte gives 0.
    const float formant = formantByte % 2 ? float(formantByte) / 255.0f : 0.0f;
    const bool compensation = bytes.byte() % 4 != 0;
    const uint8_t sizes = bytes.byte();
    // Bit 7 allows pieces up to 100 frames; otherwise at most 6.
    const int32_t largest = sizes & 0x80 ? 1 + sizes % 100 : 1 + sizes % 6;
    // At most 20000 frames, and never more than half the stretch budget, as both runs push the
    // same input.
    const int64_t frames = std::min<int64_t>(bytes.u16() % 20001u, limits.maxStretchWork / 2);
    std::vector<float> input(size_t(frames) * 2);
    detail::fillSignal(bytes, input.data(), input.size());
    const std::string settings = "rate " + std::to_string(rate) + ", " + std::to_string(cents) + " c, mode " +
                                 std::to_string(mode) + ", formant " + std::to_string(formant) + ", compensation " +
                                 (compensation ? "on" : "off") + ", minimum rate " + std::to_string(minimumRate) +
                                 ", " + std::to_string(sampleRate) + " Hz, " + std::to_string(frames) +
                                 " frames, pieces of up to " + std::to_string(largest);
    // Builds a fresh stretcher with the fixed settings, pushes the whole input and appends each
    // pull to output. It returns the number of frames the stretcher would not take.
    auto run = [&](bool pieces, std::vector<float>& output) {
        TimeStretcher s(sampleRate, minimumRate);
        s.stretchRate = rate;
        s.pitchCents = cents;
        s.soundMode = mode;
        s.formantAmount = formant;
        s.startCompensation = compensation;
        int64_t refused = 0;
        int64_t done = 0;
        for (int64_t i = 0; done < frames; ++i) {
            // Piece sizes cycle through 1 + (5i + sizes) % largest; the other run always pushes
            // 512 frames, with a shorter last block.
            const int64_t piece = std::min<int64_t>(frames - done, pieces ? 1 + (i * 5 + sizes) % largest : 512);
            // The difference between what was offered and what pushFrames reports taken is counted
            // as refused.
            refused += piece - s.pushFrames(input.data() + done * 2, int32_t(piece));
            done += piece;
            const int32_t available = s.framesAvailable();
            // Pulling everything after each push keeps the stretcher's output from piling up
            // between pushes.
            if (available > 0) {
                const size_t at = output.size();
                output.resize(at + size_t(available) * 2);
                s.pullFrames(output.data() + at, available);
            }
        }
        return refused;
    };
    std::vector<float> subject, reference;
    const int64_t refusedPieces = run(true, subject);
    const int64_t refusedBlocks = run(false, reference);
    // A refused frame fails the run at once, since the outputs would then cover different input.
    if (refusedPieces != 0 || refusedBlocks != 0) {
        outcome.ok = false;
        outcome.failure = "push sizes: " + std::to_string(refusedPieces) + " / " + std::to_string(refusedBlocks) +
                          " frames refused [" + settings + "]";
        return outcome;
    }
    if (subject.size() != reference.size()) {
        outcome.ok = false;
        outcome.failure = "push sizes: " + std::to_string(subject.size() / 2) + " frames out of small pushes, " +
                          std::to_string(reference.size() / 2) + " out of 512-frame pushes [" + settings + "]";
        return outcome;
    }
    for (size_t i = 0; i < subject.size(); ++i) {
        const float a = subject[i];
        const float b = reference[i];
        // Samples match when equal, both NaN, or finite and within 1e-6 of the reference's size,
        // at least 1: for a reference of 1000 the tolerance is 0.001.
        if (a == b || (std::isnan(a) && std::isnan(b))) continue;
        if (std::isfinite(a) && std::isfinite(b) && std::abs(a - b) <= 1e-6f * std::max(1.0f, std::abs(b))) continue;
        outcome.ok = false;
        outcome.failure = "push sizes: sample " + std::to_string(i) + " is " + std::to_string(a) +
                          " out of small pushes, " + std::to_string(b) + " out of 512-frame pushes [" + settings + "]";
        return outcome;
    }
    return outcome;
}

// The number of runners, used to reduce the first byte to a script choice.
inline constexpr size_t timeStretchScriptKinds = 4;

// The first byte picks the script: 0 stretcher, 1 resampler, 2 framer, 3 push
// sizes.
inline FuzzOutcome runTimeStretchScript(const uint8_t* data, size_t size, TimeStretchFuzzLimits limits = {}) {
    ByteReader bytes(data, size);
    // The first byte modulo 4 picks the runner, which reads the rest of the bytes from the same
    // reader.
    switch (bytes.byte() % timeStretchScriptKinds) {
        case 0: return runStretcherScript(bytes, limits);
        case 1: return runResamplerScript(bytes, limits);
        case 2: return runFramerScript(bytes, limits);
        default: return runPushSizeScript(bytes, limits);
    }
}

}  // namespace qt::fuzz
