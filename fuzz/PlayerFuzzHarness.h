/*
 * Supplies the shared byte-to-value helpers and a general player fuzz script. The script replays a
 * byte string as setup plus steps against one AdvancedAudioPlayer and up to four MemoryAudio
 * objects, and reports the first broken rule. runPlayerScript starts the buffer pool, makes player
 * sleeps no-ops, records pool usage and runs a PlayerScript in its own scope. The script's
 * destructor frees the player and then the objects before usage is compared. run builds the player
 * and objects, then runStep draws opens, controls, settings, object growth, masterStems,
 * scripted-pair results or renders; render alone checks output contents, while render and
 * masterStems both check the open lock.
 */
#pragma once
// The player fuzz harness, shared by the libFuzzer target (fuzz/player_fuzz.cpp)
// and the replay test of the normal build (tests/fuzz/).
//
// A script builds one AdvancedAudioPlayer (any output rate, cached-point count,
// buffer seconds, lead-in and stems switch) and up to four MemoryAudio objects
// (raw PCM at any rate, or encoded, complete or growing, of 0 to 300,000
// frames), then runs steps: opens of those objects, of malloc'd blocks and of
// URLs (memory addresses that are valid, 0, overflowing, with junk, unknown;
// "hls://" paths; anything), every control call with any argument (NaN,
// infinities, huge and negative values), writes of every setting, appends to
// growing objects, render calls of 0 to 120,000 frames of either kind with any
// volume and now and then a null output, masterStems, and a scripted provider
// pair in place of the stream pair with random results (errors, stalls,
// malformed slices, duration changes, data that ends before the duration,
// refused and held requests, a live source near INT_MAX, four stems with long
// names).
//
// What must hold (besides no sanitizer report and no hang):
// - after every render call and masterStems the open lock is 0 or 2;
// - a render call with a null output or under 64 frames returns false and
//   leaves the output as it was;
// - a call that wrote audio at a finite volume within +-4 leaves finite samples;
// - once the player is gone, the buffer pool is back at its baseline.

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/EffectsFuzzHarness.h"
#include "fuzz/FuzzBytes.h"
#include "kit/foundation/BufferPool.h"
#include "kit/foundation/KitGlobals.h"
#include "kit/media/readers/MemoryAudio.h"
#include "kit/player/AdvancedAudioPlayer.h"
#include "tests/kit/player/PlayerEngineTestAccess.h"
#include "tests/kit/player/ScriptedPcmProviderPair.h"

namespace qt::fuzz {

// Bounds for one script: total rendered frames, frames per render call and frames per memory
// object. When trace is set, it receives one line for setup, for each open and for each call.
struct PlayerFuzzLimits {
    size_t maxSteps = 200;
    uint64_t maxFrames = 600000;      // frames rendered per script, all calls together
    uint32_t maxCallFrames = 120000;
    int32_t maxObjectFrames = 300000;
    void (*trace)(const std::string& line) = nullptr;
};

namespace detail {

using Quarrytone::AdvancedAudioPlayer;
using Quarrytone::MemoryAudio;
using Quarrytone::playerSharedStateTestAccess;

// Reads a rate selector, then the raw value pickRate may use (in that order:
// the order of argument evaluation is up to the compiler).
inline uint32_t playerRate(ByteReader& bytes) {
    const uint8_t selector = bytes.byte();
    return pickRate(selector, bytes.u32());
}

// A selector byte of 0 mod 4 takes any 64-bit pattern, 1 mod 4 takes one of 33 listed values
// including NaN and the infinities, and 2 or 3 takes a u16 spread over -2000..18000 ms. A u16 of
// 32768 gives about 8000.15 ms.
inline double playerDouble(ByteReader& bytes) {
    static const double values[] = {0.0,  -0.0,   1.0,     -1.0,      0.5,       2.0,       1.25,        0.3,
                                    3.0,  100.0,  0.00001, 1e9,       -1e9,      1e12,      -1e12,       1e300,
                                    -1e300, 5e-324, 2147483647.0, -2147483648.0, 4294967296.0, 120.0, 15.0, 400.0,
                                    750.0, 10000.0, -500.0, 0.9,     0.1,       16.0,
                                    std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity()};
    switch (bytes.byte() % 4) {
        case 0: return bytes.f64();
        case 1: return values[bytes.byte() % (sizeof values / sizeof values[0])];
        default: return static_cast<double>(bytes.u16()) * (20000.0 / 65535.0) - 2000.0;  // -2 s .. 18 s
    }
}

// Selector mod 3 picks any 32-bit pattern, pickFloat of a byte, or a byte divided by 64, which
// reaches 3.984 at 255.
inline float playerFloat(ByteReader& bytes) {
    switch (bytes.byte() % 3) {
        case 0: return bytes.f32();
        case 1: return pickFloat(bytes.byte());
        default: return static_cast<float>(bytes.byte()) / 64.0f;  // 0 .. 4
    }
}

// A quarter of draws are any 32-bit pattern, a quarter are INT_MIN or INT_MAX, and half land in
// -500..3499.
inline int32_t playerInt(ByteReader& bytes) {
    switch (bytes.byte() % 4) {
        case 0: return static_cast<int32_t>(bytes.u32());
        case 1: return bytes.byte() % 2 ? INT_MIN : INT_MAX;
        default: return static_cast<int32_t>(bytes.u16() % 4000) - 500;
    }
}

// Returns any 32-bit value, zero, or 0..1999, each for one selector value in three.
inline uint32_t playerUnsigned(ByteReader& bytes) {
    switch (bytes.byte() % 3) {
        case 0: return bytes.u32();
        case 1: return 0;
        default: return bytes.u16() % 2000;
    }
}

// Mode 0 draws 0..maximum, mode 1 draws a listed size just below, at or above 64 and 16384, and
// modes 2 and 3 draw 64..2111. The result is clamped, so with maximum 20000 the listed 32768 and
// 100000 both become 20000.
inline uint32_t renderFrames(ByteReader& bytes, uint32_t maximum) {
    static const uint32_t sizes[] = {0, 1, 63, 64, 65, 512, 1024, 4096, 16383, 16384, 16385, 16447, 16448, 32768, 100000};
    uint32_t frames;
    switch (bytes.byte() % 4) {
        case 0: frames = bytes.u32() % (maximum + 1); break;
        case 1: frames = sizes[bytes.byte() % (sizeof sizes / sizeof sizes[0])]; break;
        default: frames = 64 + bytes.u16() % 2048; break;
    }
    return frames < maximum ? frames : maximum;
}

// Half the time this is a listed size, otherwise a u32 reduced mod maximum + 1. Both are clamped
// to maximum, so with maximum 300000 every listed size passes unchanged.
inline int32_t objectFrames(ByteReader& bytes, int32_t maximum) {
    static const int32_t sizes[] = {0, 1, 10, 511, 512, 513, 4096, 48000, 88200};
    int32_t frames = bytes.byte() % 2 ? sizes[bytes.byte() % (sizeof sizes / sizeof sizes[0])]
                                      : static_cast<int32_t>(bytes.u32() % static_cast<uint32_t>(maximum + 1));
    return frames < maximum ? frames : maximum;
}

// malloc'd frames: a counter, or noise from a seed.
inline int16_t* makeFrames(int64_t first, int32_t frames, uint32_t seed) {
    // Allocates two int16 values per frame plus four spare bytes, so even a zero-frame block is a
    // real allocation; the caller frees it or hands it on.
    auto* block = static_cast<int16_t*>(std::malloc(static_cast<size_t>(frames) * 4 + 4));
    // An allocation failure ends the process instead of passing null on.
    if (block == nullptr) std::abort();
    SignalNoise noise(seed);
    for (int32_t i = 0; i < frames; ++i) {
        const int64_t n = first + i;
        // An even seed writes a counter: the left sample is n & 0x7FFF and the right is n >> 15,
        // so frame n = 40000 stores 7232 and 1. An odd seed writes two noise values per frame.
        // Passing first lets a later append continue the counter.
        block[2 * i] = seed & 1 ? static_cast<int16_t>(noise.next() * 32767.0f) : static_cast<int16_t>(n & 0x7FFF);
        block[2 * i + 1] = seed & 1 ? static_cast<int16_t>(noise.next() * 32767.0f) : static_cast<int16_t>(n >> 15);
    }
    return block;
}

// Sums bytesUsed(0, k) over every k below kPoolMaxBlocks; runPlayerScript compares this sum before
// and after the player.
inline int64_t poolBytesInUse() {
    int64_t sum = 0;
    for (int32_t k = 0; k < Quarrytone::kPoolMaxBlocks; ++k) sum += Quarrytone::BufferPool::bytesUsed(0, k);
    return sum;
}

// Installed as the player's sleep function, so sleeps inside the player return immediately during
// a script.
inline void noSleep(uint32_t) {}

// Pairs a created memory object with what the script appended. frames counts only frames added
// through append, not through setSize, and seed picks counter or noise so later appends continue
// the same pattern.
struct FuzzObject {
    MemoryAudio* object = nullptr;
    int64_t frames = 0;
    uint32_t seed = 0;
};

class PlayerScript {
public:
    PlayerScript(ByteReader& bytes, const PlayerFuzzLimits& limits) : bytes(bytes), limits(limits) {}

    // Destroys the player before releasing any object it may have been opened on.
    ~PlayerScript() {
        player.reset();
        for (FuzzObject& o : objects) {
            if (o.object != nullptr) MemoryAudio::releaseAndFree(o.object);
        }
    }

    FuzzOutcome run() {
        // Setup order is: rate via playerRate, then cached points as a full byte. Next come buffer
        // seconds (any u32 when a byte is 0 mod 3, else 0 or 2) and lead-in (any u32 one time in
        // four, else 0..2). The stems switch is read last.
        const uint32_t rate = playerRate(bytes);
        const uint8_t cachedPoints = bytes.byte();
        const uint32_t bufferSeconds = bytes.byte() % 3 == 0 ? bytes.u32() : (bytes.byte() % 2) * 2;
        const uint32_t leadIn = bytes.byte() % 4 == 0 ? bytes.u32() : bytes.byte() % 3;
        const bool stems = bytes.byte() % 2 != 0;
        trace("player rate " + std::to_string(rate) + " cached " + std::to_string(cachedPoints) + " buffer " +
              std::to_string(bufferSeconds) + " lead-in " + std::to_string(leadIn) + " stems " + std::to_string(stems));
        player = std::make_unique<AdvancedAudioPlayer>(rate, cachedPoints, bufferSeconds, leadIn, 0.501f, 2.0f, stems);

        // Zero to four objects are made before any step, so steps that pick objects may find none.
        const int objectCount = bytes.byte() % 5;
        for (int i = 0; i < objectCount; ++i) addObject();

        // Steps stop at maxSteps, when the bytes run out, or at the first failure.
        for (size_t step = 0; step < limits.maxSteps && !bytes.empty() && outcome.ok; ++step) runStep();
        return outcome;
    }

private:
    void trace(const std::string& line) {
        if (limits.trace) limits.trace(line);
    }
    void fail(const std::string& what) {
        if (!outcome.ok) return;
        outcome.ok = false;
        outcome.failure = what;
    }

    void addObject() {
        FuzzObject o;
        const uint8_t kind = bytes.byte();
        // Rate is 0 when kind is 0 mod 8 and any u32 when it is 1 mod 8. Otherwise it is 48000 for
        // an even kind and 44100 for an odd one, so kind 2 gives 48000 and kind 3 gives 44100.
        const int64_t rate = kind % 8 == 0 ? 0 : kind % 8 == 1 ? static_cast<int64_t>(bytes.u32()) : 48000 - (kind % 2) * 3900;
        // Two byte values in three make a complete object, created with its frame count. A growing
        // one is created with a count of 0 yet still receives the initial frames below.
        const bool complete = bytes.byte() % 3 != 0;
        o.frames = objectFrames(bytes, limits.maxObjectFrames);
        o.seed = bytes.u32();
        o.object = MemoryAudio::create(1, rate, complete ? o.frames : 0, complete);
        // The initial block is freed here only when append returns false.
        if (o.frames > 0) {
            int16_t* block = makeFrames(0, static_cast<int32_t>(o.frames), o.seed);
            if (!MemoryAudio::append(o.object, block, static_cast<uint64_t>(o.frames))) std::free(block);
        }
        // The index in the trace is the object's position in objects, taken before push_back.
        trace("object " + std::to_string(objects.size()) + " rate " + std::to_string(rate) + " frames " +
              std::to_string(o.frames) + (complete ? " complete" : " growing"));
        objects.push_back(o);
    }

    MemoryAudio* pickObject() {
        const uint8_t pick = bytes.byte();
        // The selector byte is read even with no objects, so the stream advances the same way; one
        // value in eight, or an empty list, yields null.
        if (objects.empty() || pick % 8 == 7) return nullptr;
        return objects[pick % objects.size()].object;
    }

    std::string pickUrl() {
        char text[160];
        const uint8_t kind = bytes.byte() % 10;
        // kind is read before pickObject consumes its byte, and address is 0 when no object was
        // picked.
        const auto address = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pickObject()));
        // Kinds 0..7 each vary one memory URL form: decimal, upper-case scheme with a hex address,
        // trailing text, an address too large for 64 bits, an address 8 past the object, the
        // audiofile scheme, an hls path of up to 23 text bytes, and a minus sign. Kinds 8 and 9
        // give up to 39 bytes of any text.
        switch (kind) {
            case 0: std::snprintf(text, sizeof text, "memory://raw_pcm_16.%llu", address); break;
            case 1: std::snprintf(text, sizeof text, "MEMORY://RAW_PCM_16.0x%llx", address); break;
            case 2: std::snprintf(text, sizeof text, "memory://raw_pcm_16.%llu%s", address, "junk"); break;
            case 3: std::snprintf(text, sizeof text, "memory://raw_pcm_16.18446744073709551616"); break;
            case 4: std::snprintf(text, sizeof text, "memory://raw_pcm_16.%llu", address + 8); break;
            case 5: std::snprintf(text, sizeof text, "memory://audiofile.%llu", address); break;
            case 6: std::snprintf(text, sizeof text, "hls://%s", bytes.text(bytes.byte() % 24).c_str()); break;
            case 7: std::snprintf(text, sizeof text, "memory://raw_pcm_16.-%llu", address); break;
            default: std::snprintf(text, sizeof text, "%s", bytes.text(bytes.byte() % 40).c_str()); break;
        }
        return offlinePath(text);
    }

    void open() {
        // how, skip and measure are all read before the switch, and each flag is true for one byte
        // value in four.
        const uint8_t how = bytes.byte() % 6;
        const bool skip = bytes.byte() % 4 == 0;
        const bool measure = bytes.byte() % 4 == 0;
        switch (how) {
            case 0:
            case 1: {
                MemoryAudio* object = pickObject();
                trace("openMemoryObject");
                // The object may be null, when none exists or the pick chose null.
                player->openMemoryObject(object, skip, measure);
                break;
            }
            case 2: {
                const std::string url = pickUrl();
                trace("open " + url);
                // The URL is built first, so its bytes are consumed even when one value in sixteen
                // passes null instead.
                player->open(bytes.byte() % 16 == 0 ? nullptr : url.c_str(), nullptr, skip, measure);
                break;
            }
            case 3: {
                const int32_t frames = objectFrames(bytes, limits.maxObjectFrames);
                const uint32_t rate = playerRate(bytes);
                trace("openMemoryBlock " + std::to_string(frames) + " at " + std::to_string(rate));
                // A fresh block is made only for a positive count; zero frames passes null with a
                // count of 0. The seed is the only byte read inside this argument list.
                player->openMemoryBlock(frames > 0 ? makeFrames(0, frames, bytes.u32()) : nullptr, rate,
                                        static_cast<uint32_t>(frames), skip, measure);
                break;
            }
            case 4: {
                const std::string url = pickUrl();
                trace("openRange " + url);
                const int32_t offset = playerInt(bytes);
                const int32_t length = playerInt(bytes);
                player->openRange(url.c_str(), offset, length, nullptr, skip, measure);
                break;
            }
            default:
                // open is called even when installScriptedPair returned early without installing a
                // pair.
                installScriptedPair();
                player->open("scripted", nullptr, skip, measure);
                break;
        }
    }

    // A scripted pair as the stream pair (only while no open is pending).
    void installScriptedPair() {
        auto& shared = playerSharedStateTestAccess::shared(*player);
        std::vector<MemoryAudio*> pcm;
        for (const FuzzObject& o : objects) {
            // Only objects with a positive sample rate are offered to the pair.
            if (MemoryAudio::sampleRate(o.object) > 0) pcm.push_back(o.object);
        }
        // The early return comes before any byte is read, so a refused install consumes nothing.
        if (playerSharedStateTestAccess::lock(shared) != 0 || pcm.empty()) return;
        auto* pair = new qt::test::ScriptedPcmProviderPair();
        const bool four = bytes.byte() % 2 != 0;
        // Each stem picks any eligible object and repeats are allowed, so four stems may share one
        // object.
        for (int s = 0; s < (four ? 4 : 1); ++s) pair->objects.push_back(pcm[bytes.byte() % pcm.size()]);
        // One time in four the offset sits just under INT_MAX: a u16 of 100 gives 2147483647 - 400
        // = 2147483247.
        pair->frameOffset = bytes.byte() % 4 == 0 ? INT_MAX - static_cast<int64_t>(bytes.u16()) * 4 : 0;
        pair->live = bytes.byte() % 4 == 0;
        // The error code is nonzero only for one byte value in eight; the rate and duration below
        // are written only one time in four each.
        pair->errorCode = bytes.byte() % 8 == 0 ? playerInt(bytes) : 0;
        pair->openPolls = bytes.byte() % 4;
        if (bytes.byte() % 4 == 0) pair->sampleRate = playerRate(bytes);
        if (bytes.byte() % 4 == 0) pair->durationFrames = playerInt(bytes);
        for (int s = 0; s < 4; ++s) {
            // Each stem gets a name of 5 or 200 copies of one letter and a colour of 7 or 50 '#'
            // characters.
            pair->names[s] = std::string(bytes.byte() % 2 ? 200 : 5, static_cast<char>('a' + s));
            pair->colours[s] = std::string(bytes.byte() % 2 ? 50 : 7, '#');
        }
        pair->compressorThreshold = playerFloat(bytes);
        pair->limiterCeiling = playerFloat(bytes);
        // Half the time the buffered end is 1.0, otherwise any playerFloat value.
        pair->bufferedEnd = bytes.byte() % 2 ? 1.0f : playerFloat(bytes);
        trace(std::string("scripted pair, ") + (four ? "four stems" : "one stem") +
              (pair->live ? ", live" : "") + " offset " + std::to_string(pair->frameOffset));
        Quarrytone::playerEngineTestAccess::setStreamPair(*player, pair);
        // scripted keeps a non-owning pointer so scriptResults can change the pair's results in
        // later steps.
        scripted = pair;
    }

    void scriptResults() {
        // Does nothing, and reads no byte, until a pair has been installed.
        if (scripted == nullptr) return;
        const uint8_t what = bytes.byte() % 8;
        // Cases 0..2 arm a single next result, 4 and 5 toggle standing behaviour, and 3 and 7 set
        // frame counts from playerInt; 6, the default, rewrites the buffered end.
        switch (what) {
            case 0: scripted->nextError = true; break;
            case 1: scripted->nextStalled = true; break;
            case 2: scripted->nextBadSlice = true; break;
            case 3: scripted->nextDurationFrames = playerInt(bytes); break;
            case 4: scripted->refuseRequests = !scripted->refuseRequests; break;
            case 5: scripted->holdResults = !scripted->holdResults; break;
            case 7: scripted->dataEnd = playerInt(bytes); break;
            default: scripted->bufferedEnd = playerFloat(bytes); break;
        }
        trace("scripted result " + std::to_string(what));
    }

    void control() {
        AdvancedAudioPlayer& p = *player;
        // There are twenty-six calls: 0..22 are listed and 23..25 all go to readGetters, so
        // getters are read in three of every 26 control steps.
        const uint8_t call = bytes.byte() % 26;
        trace("control " + std::to_string(call));
        switch (call) {
            case 0: p.play(); break;
            case 1: {
                const float seconds = playerFloat(bytes);
                p.pause(seconds, playerUnsigned(bytes));
                break;
            }
            case 2: p.togglePlay(); break;
            case 3: p.playSynced(); break;
            case 4: p.playSyncedFromMs(playerDouble(bytes)); break;
            case 5: p.resync(); break;
            case 6: p.adoptDownloadedFile(); break;
            case 7: p.seekFraction(playerDouble(bytes)); break;
            case 8: {
                const double ms = playerDouble(bytes);
                const uint8_t flags = bytes.byte();
                p.jumpToMs(ms, flags & 1, flags & 2, flags & 4, flags & 8);
                break;
            }
            case 9: {
                const double ms = playerDouble(bytes);
                // The cached-point index here is any byte.
                p.precacheMs(ms, bytes.byte());
                break;
            }
            case 10: {
                const double start = playerDouble(bytes), length = playerDouble(bytes);
                const uint8_t flags = bytes.byte();
                const uint8_t id = bytes.byte();
                // Repetitions come straight from playerUnsigned, so they can be 0, up to 1999, or
                // any u32.
                p.loopFromMs(start, length, flags & 1, id, flags & 2, playerUnsigned(bytes), flags & 4, flags & 8);
                break;
            }
            case 11: {
                const double start = playerDouble(bytes), end = playerDouble(bytes);
                const uint8_t flags = bytes.byte();
                const uint8_t id = bytes.byte();
                p.loopRangeMs(start, end, flags & 1, id, flags & 2, playerUnsigned(bytes), flags & 4, flags & 8);
                break;
            }
            case 12: p.leaveLoop(bytes.byte() & 1); break;
            case 13: {
                const bool reverse = bytes.byte() & 1;
                p.setBackwards(reverse, playerUnsigned(bytes));
                break;
            }
            case 14: {
                const float amount = playerFloat(bytes);
                const uint8_t flags = bytes.byte();
                p.nudgeRate(amount, flags & 1, flags & 2, playerUnsigned(bytes));
                break;
            }
            case 15: p.endNudge(); break;
            case 16: {
                const uint32_t slip = playerUnsigned(bytes);
                p.beginScratch(slip, bytes.byte() & 1);
                break;
            }
            case 17: {
                const double velocity = playerDouble(bytes);
                p.scratchMove(velocity, playerFloat(bytes));
                break;
            }
            case 18: p.finishScratch(bytes.byte() & 1); break;
            case 19: {
                // mode is a signed remainder in -2..2, and the declarators are sequenced, so ticks
                // reads its bytes first.
                const int32_t ticks = playerInt(bytes), mode = playerInt(bytes) % 3;
                p.touchPlatter(ticks, mode, playerInt(bytes));
                break;
            }
            case 20: {
                const int32_t ticks = playerInt(bytes);
                const uint8_t flags = bytes.byte();
                const float amount = playerFloat(bytes);
                p.turnPlatter(ticks, flags & 1, amount, playerUnsigned(bytes), flags & 2);
                break;
            }
            case 21: {
                const float release = playerFloat(bytes);
                p.releasePlatter(release, bytes.byte() & 1);
                break;
            }
            case 22: {
                char text[64];
                // The size 0..63 never exceeds the 64-byte local buffer and can be 0; this static
                // call leaves the player untouched.
                const uint32_t size = bytes.byte() % 64;
                AdvancedAudioPlayer::printToBuffer(text, size, "%d %s", playerInt(bytes), "x");
                break;
            }
            default: readGetters(); break;
        }
    }

    void readGetters() {
        AdvancedAudioPlayer& p = *player;
        // Every getter result is added into a volatile so each call runs; nothing here is checked
        // beyond the sanitizers.
        volatile double sink = 0.0;
        sink = sink + p.positionMs() + p.renderedPositionMs() + p.positionSeconds() + p.displayPositionMs() +
               p.positionFraction() + p.durationMs() + p.durationSeconds() + p.leadingSilenceMs() + p.soundEndMs() +
               p.bufferedStart() + p.bufferedEnd() + p.downloadRate() + p.effectiveBpm() + p.msSinceBeat() +
               p.currentBeatInBar() + p.quantumPhase() + p.currentQuantumBeats() + p.msToPendingStart() +
               p.syncOffsetMs() + p.bendRatio() + p.jogMs() + p.lastErrorCode() + p.isBuffering() +
               p.isPlaybackOn() + p.isStems() + p.isReverse() + p.isSlipping() + p.isScratching() + p.isLooping();
        const double ms = playerDouble(bytes);
        const uint8_t beatNumber = bytes.byte() % 6;
        const double phase = playerDouble(bytes);
        const double quantum = playerDouble(bytes);
        sink = sink + p.nearestBeatMs(ms, beatNumber) + p.beatInBar(ms) + p.phaseDistanceMs(phase, quantum) +
               p.msIsInsideRange(ms);
        // Stem indexes 0..5 go past the four stems a pair can have, and null names and colours are
        // skipped before strlen.
        const uint8_t stem = bytes.byte() % 6;
        if (const char* name = p.stemName(stem)) sink = sink + static_cast<double>(std::strlen(name));
        if (const char* color = p.stemColor(stem)) sink = sink + static_cast<double>(std::strlen(color));
        if (const char* path = p.downloadedFilePath()) sink = sink + static_cast<double>(std::strlen(path));
        // pollEvent and takeEndOfFile are called here as well, interleaved with the other steps.
        sink = sink + static_cast<int>(p.pollEvent()) + p.takeEndOfFile();
        (void)AdvancedAudioPlayer::statusText(playerInt(bytes));
    }

    void setting() {
        AdvancedAudioPlayer& p = *player;
        // There are twenty-one fields, each written straight from the byte helpers with no range
        // limit; field 20 falls to the default.
        const uint8_t field = bytes.byte() % 21;
        trace("setting " + std::to_string(field));
        switch (field) {
            case 0: p.renderSampleRate = playerRate(bytes); break;
            case 1: p.playbackSpeed = playerDouble(bytes); break;
            case 2: p.stretchEnabled = bytes.byte() & 1; break;
            case 3: p.formantAmount = playerFloat(bytes); break;
            case 4: p.trackBpm = playerDouble(bytes); break;
            case 5: p.foldDoubleHalfTempo = bytes.byte() & 1; break;
            case 6: p.beatgridStartMs = playerDouble(bytes); break;
            case 7: p.quantumBeats = playerDouble(bytes); break;
            case 8: p.syncKind = playerInt(bytes); break;
            case 9: p.followBpm = playerDouble(bytes); break;
            case 10: p.followMsSinceBeat = playerDouble(bytes); break;
            case 11: p.followPhase = playerDouble(bytes); break;
            case 12: p.followQuantum = playerDouble(bytes); break;
            case 13: p.pitchCents = playerInt(bytes); break;
            case 14: p.repeatAtEnd = bytes.byte() & 1; break;
            case 15: p.forwardAtStart = bytes.byte() & 1; break;
            case 16: p.hlsAutoSwitch = bytes.byte() & 1; break;
            // hlsLiveOffsetSeconds gets a full byte, 0..255.
            case 17: p.hlsLiveOffsetSeconds = bytes.byte(); break;
            case 18: p.hlsFailureLimit = playerInt(bytes); break;
            case 19: p.hlsPrefetchSeconds = playerInt(bytes); break;
            default: p.stretchSound = bytes.byte(); break;
        }
    }

    void grow() {
        // No byte is read when there are no objects.
        if (objects.empty()) return;
        FuzzObject& o = objects[bytes.byte() % objects.size()];
        const uint8_t how = bytes.byte() % 4;
        // how 0 marks the object complete, 1 sets any int size including negative ones, and 2 or 3
        // appends 1..20000 frames; only a successful append changes o.frames.
        if (how == 0) {
            MemoryAudio::markComplete(o.object);
        } else if (how == 1) {
            MemoryAudio::setSize(o.object, playerInt(bytes));
        } else if (o.frames < limits.maxObjectFrames) {
            const int32_t frames = 1 + bytes.u16() % 20000;
            // Starting at o.frames with the object's seed continues the counter where the last
            // append ended.
            int16_t* block = makeFrames(o.frames, frames, o.seed);
            if (MemoryAudio::append(o.object, block, static_cast<uint64_t>(frames))) {
                o.frames += frames;
            } else {
                std::free(block);
            }
        }
        trace("grow " + std::to_string(how));
    }

    void checkLock(const char* after) {
        const uint32_t lock = playerSharedStateTestAccess::lock(playerSharedStateTestAccess::shared(*player));
        // Lock values other than 0 and 2 fail, and the message names the call that came just
        // before.
        if (lock != 0 && lock != 2) fail(std::string("open lock ") + std::to_string(lock) + " after " + after);
    }

    void render() {
        // Bytes are read in this order: frame count, a flag byte, then four volumes only when bit
        // 5 is set. All of them are read before the budget test.
        const uint32_t frames = renderFrames(bytes, limits.maxCallFrames);
        const uint8_t flags = bytes.byte();
        const bool stemsCall = flags & 1;
        const bool mix = flags & 2;
        // When bits 2..4 are all set, one flag value in eight, one of the four pointers becomes
        // null.
        const bool nullOutput = (flags & 0x1C) == 0x1C;
        float volumes[4];
        for (float& v : volumes) v = flags & 0x20 ? playerFloat(bytes) : 1.0f;
        // The sum is tested before adding, so the total never passes maxFrames; a skipped call
        // reads no null-index byte.
        if (framesRendered + frames > limits.maxFrames) return;
        framesRendered += frames;
        const size_t samples = 2 * static_cast<size_t>(frames);
        // Each buffer gets two guard samples past the 2 * frames it may write. It is filled with a
        // sentinel, 0.25 when mixing and 7.0 otherwise, so untouched samples can be recognised.
        for (int s = 0; s < 4; ++s) outputs[s].assign(samples + 2, mix ? 0.25f : 7.0f);
        float* pointers[4] = {outputs[0].data(), outputs[1].data(), outputs[2].data(), outputs[3].data()};
        // The null can land on any of the four pointers, but a stereo call uses only the first, so
        // flags 0x1C with index 2 still make a normal stereo call.
        if (nullOutput) pointers[bytes.byte() % 4] = nullptr;
        trace("render " + std::to_string(frames) + (stemsCall ? " stems" : " stereo") + (mix ? " mix" : "") +
              (nullOutput ? " null" : "") + " volume " + std::to_string(volumes[0]));
        const bool wrote = stemsCall ? player->renderStems(pointers, mix, frames, volumes)
                                     : player->renderStereo(pointers[0], mix, frames, volumes[0]);
        trace(wrote ? "  wrote" : "  nothing");
        checkLock("a render call");
        // Stereo calls check only output 0; stem calls check all four.
        const int outputsUsed = stemsCall ? 4 : 1;
        bool anyNull = false;
        for (int s = 0; s < outputsUsed; ++s) anyNull = anyNull || pointers[s] == nullptr;
        // A call with a null pointer it uses, or with under 64 frames, must report nothing
        // written.
        if ((anyNull || frames < 64) && wrote) fail("a render call without outputs or under 64 frames wrote");
        // Such a refused call must also leave every sample, guards included, at the sentinel.
        if (frames < 64 || anyNull) {
            for (int s = 0; s < outputsUsed; ++s) {
                for (size_t i = 0; i < samples + 2; ++i) {
                    if (outputs[s][i] != (mix ? 0.25f : 7.0f)) {
                        fail("a refused render call changed its output");
                        return;
                    }
                }
            }
        }
        // For every call the two guard samples must keep the sentinel, which catches a write of
        // frames + 1.
        for (int s = 0; s < outputsUsed; ++s) {
            if (outputs[s][samples] != (mix ? 0.25f : 7.0f) || outputs[s][samples + 1] != (mix ? 0.25f : 7.0f)) {
                fail("a render call wrote past its frames");
                return;
            }
        }
        if (!wrote) return;
        for (int s = 0; s < outputsUsed; ++s) {
            // Outputs whose volume is NaN or above 4 in magnitude are not checked, since the
            // negated test also skips NaN; for a stereo call, volumes[0] is the volume that was
            // passed.
            if (!(std::fabs(volumes[s]) <= 4.0f)) continue;
            if (!allFinite(outputs[s].data(), samples)) {
                fail("non-finite output at a finite volume");
                return;
            }
        }
    }

    void master() {
        // Capped at 20000 frames, so the listed 32768 and 100000 sizes clamp to 20000.
        const uint32_t frames = renderFrames(bytes, 20000);
        // Input and output both hold two samples beyond 2 * frames; after the call, only the lock
        // is checked.
        std::vector<float> input(2 * static_cast<size_t>(frames) + 2);
        SignalNoise noise(bytes.u32());
        for (float& v : input) v = noise.next();
        // One time in eight a NaN replaces the first input sample, and that byte is read only when
        // frames is positive.
        if (frames > 0 && bytes.byte() % 8 == 0) input[0] = std::numeric_limits<float>::quiet_NaN();
        std::vector<float> output(input.size(), 0.0f);
        const float volume = playerFloat(bytes);
        trace("masterStems " + std::to_string(frames));
        player->masterStems(input.data(), output.data(), frames, volume);
        checkLock("masterStems");
    }

    void runStep() {
        // Render takes 7 of 16 step values, control 3 and setting 2; open, grow, masterStems and
        // scriptResults take one each.
        const uint8_t op = bytes.byte() % 16;
        switch (op) {
            case 0: open(); break;
            case 1:
            case 2:
            case 3: control(); break;
            case 4:
            case 5: setting(); break;
            case 6: grow(); break;
            case 7: master(); break;
            case 8: scriptResults(); break;
            default: render(); break;
        }
    }

    ByteReader& bytes;
    const PlayerFuzzLimits& limits;
    std::unique_ptr<AdvancedAudioPlayer> player;
    std::vector<FuzzObject> objects;
    qt::test::ScriptedPcmProviderPair* scripted = nullptr;  // owned by the engine
    // One buffer per stem output; stereo calls use only the first.
    std::vector<float> outputs[4];
    uint64_t framesRendered = 0;
    FuzzOutcome outcome;
};

}  // namespace detail

// Runs one script; the pool must be running (runPlayerScript starts it).
inline FuzzOutcome runPlayerScript(const uint8_t* data, size_t size, const PlayerFuzzLimits& limits = {}) {
    // Pool usage is taken after start and again after the script's scope closes, when the player
    // and every object have been released.
    Quarrytone::BufferPool::start();
    // Sleeps inside the player return at once during the run; the previous function is restored
    // before the final measure.
    const Quarrytone::playerSleepFunction previous = Quarrytone::setPlayerSleepFunction(&detail::noSleep);
    const int64_t baseline = detail::poolBytesInUse();
    ByteReader bytes(data, size);
    FuzzOutcome outcome;
    {
        detail::PlayerScript script(bytes, limits);
        outcome = script.run();
    }
    Quarrytone::setPlayerSleepFunction(previous);
    const int64_t after = detail::poolBytesInUse();
    // An earlier failure wins, so the pool difference is reported only when every step passed.
    if (outcome.ok && after != baseline) {
        outcome.ok = false;
        outcome.failure = "pool bytes in use " + std::to_string(after) + " after the player, baseline " +
                          std::to_string(baseline);
    }
    return outcome;
}

}  // namespace qt::fuzz
