/*
 * Replays a byte script against one AdvancedAudioPlayer opened on a memory object filled with
 * counter frames, and reports the first broken rule as a FuzzOutcome. runPlayerDjScript starts the
 * buffer pool, makes player sleeps no-ops and records pool usage. It then runs a PlayerDjScript in
 * its own scope, so the player and the object are gone before usage is measured again.
 * PlayerDjScript::run reads the setup bytes, opens the object, renders once and then draws each
 * step as a control call, a setting write or a render. Every render goes through renderBlock,
 * which holds the sample, position and end-of-track checks.
 */
#pragma once
// The DJ-controls fuzz harness, shared by the libFuzzer target
// (fuzz/player_dj_fuzz.cpp) and the replay test of the normal build
// (tests/fuzz/).
//
// A script builds one AdvancedAudioPlayer (output rate, cached-point count,
// buffer seconds, lead-in) on a counter of up to about 6 s at 44.1 or 48 kHz,
// opened through the memory pair, then runs steps: the transport, jump, loop,
// precache, reverse, nudge, scratch and jog calls with any argument (NaN,
// infinities, huge and negative values), writes of the speed, tempo, grid,
// quantum, sync and follow settings with any value, and render calls of 64 to
// 48000 frames.
//
// What must hold (besides no sanitizer report and no hang):
// - a call that wrote audio leaves finite samples;
// - the rendered position lies within -(lead-in) .. the duration;
// - after a render call that reached the track's end (takeEndOfFile) without
//   repeatAtEnd, outside loops, reverse play and scratches, playback is off;
// - once the player is gone, the buffer pool is back at its baseline.

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/PlayerFuzzHarness.h"

namespace qt::fuzz {

// Bounds for one DJ script; the defaults apply when the caller passes none. When trace is set, it
// receives one line for setup, for each call and for each render.
struct PlayerDjFuzzLimits {
    size_t maxSteps = 300;
    uint64_t maxFrames = 2000000;  // frames rendered per script, all calls together
    void (*trace)(const std::string& line) = nullptr;
};

namespace detail {

class PlayerDjScript {
public:
    // Holds references only, so the ByteReader and the limits must outlive the script;
    // runPlayerDjScript keeps both in its enclosing scope.
    PlayerDjScript(ByteReader& bytes, const PlayerDjFuzzLimits& limits) : bytes(bytes), limits(limits) {}

    // Destroys the player before releasing the object it was opened on; object stays null if run
    // never created it.
    ~PlayerDjScript() {
        player.reset();
        if (object != nullptr) MemoryAudio::releaseAndFree(object);
    }

    FuzzOutcome run() {
        static const uint32_t outputRates[] = {44100, 48000, 22050, 96000};
        // Setup reads five bytes, then a u16, in this order: output rate (one of four), cached
        // points 0..7, buffer seconds 0 or 2, lead-in 0..2 s and source rate 44.1 or 48 kHz.
        const uint32_t rate = outputRates[bytes.byte() % 4];
        const uint8_t cachedPoints = bytes.byte() % 8;
        const uint32_t bufferSeconds = (bytes.byte() % 2) * 2;
        leadInSeconds = bytes.byte() % 3;
        sourceRate = bytes.byte() % 2 ? 48000u : 44100u;
        // The counter is 4096 frames plus a multiple of four, up to 4096 + 65535 * 4 = 266236
        // frames, about 6.04 s at 44.1 kHz; a u16 of 1000 gives 8096 frames, about 183.6 ms.
        sourceFrames = 4096 + static_cast<int32_t>(bytes.u16() % 65536) * 4;
        trace("player rate " + std::to_string(rate) + " cached " + std::to_string(cachedPoints) + " buffer " +
              std::to_string(bufferSeconds) + " lead-in " + std::to_string(leadInSeconds) + " counter " +
              std::to_string(sourceFrames) + " at " + std::to_string(sourceRate));
        player = std::make_unique<AdvancedAudioPlayer>(rate, cachedPoints, bufferSeconds, leadInSeconds, 0.501f, 2.0f,
                                                       false);
        // The object is created complete with its full frame count; the counter block is freed
        // here only if append returns false, and otherwise it stays with the object.
        object = MemoryAudio::create(1, sourceRate, sourceFrames, true);
        int16_t* block = makeFrames(0, sourceFrames, 0);
        if (!MemoryAudio::append(object, block, static_cast<uint64_t>(sourceFrames))) std::free(block);
        player->openMemoryObject(object);
        // Room for 48000 stereo frames, the largest count render can choose, so renderBlock never
        // writes past the buffer.
        output.assign(2 * 48000, 0.0f);
        // A first 512-frame render runs with playback still off and already passes through all of
        // renderBlock's checks.
        renderBlock(512);
        // Three byte values in four start playback before the steps begin.
        if (bytes.byte() % 4 != 0) player->play();

        // Steps stop at maxSteps, when the bytes run out or at the first failure; op 0..2 is a
        // control call, 3..4 a setting write and 5..7 a render, so 3/8, 2/8 and 3/8 of steps.
        for (size_t step = 0; step < limits.maxSteps && !bytes.empty() && outcome.ok; ++step) {
            const uint8_t op = bytes.byte() % 8;
            if (op < 3) {
                control();
            } else if (op < 5) {
                setting();
            } else {
                render();
            }
        }
        return outcome;
    }

private:
    void trace(const std::string& line) {
        if (limits.trace) limits.trace(line);
    }
    // Keeps only the first failure, so the reported text names the check that broke first.
    void fail(const std::string& what) {
        if (!outcome.ok) return;
        outcome.ok = false;
        outcome.failure = what;
    }

    void control() {
        AdvancedAudioPlayer& p = *player;
        // Calls 0..20 are listed and 21 falls to the default. Cases that read several values
        // mostly read them into locals first, because call arguments may be evaluated in any order
        // and the bytes must be consumed in a fixed order.
        const uint8_t call = bytes.byte() % 22;
        trace("control " + std::to_string(call));
        switch (call) {
            case 0: p.play(); break;
            case 1: {
                const float seconds = playerFloat(bytes);
                p.pause(seconds, playerUnsigned(bytes));
                break;
            }
            case 2: p.playSynced(); break;
            case 3: p.playSyncedFromMs(playerDouble(bytes)); break;
            case 4: p.resync(); break;
            case 5:
            case 6: {
                const double ms = playerDouble(bytes);
                const uint8_t flags = bytes.byte();
                trace("  jumpToMs " + std::to_string(ms) + " flags " + std::to_string(flags));
                // Bits 0 to 3 of the flag byte each drive one boolean argument and higher bits are
                // ignored, so flags 0x15 sets the first and third.
                p.jumpToMs(ms, flags & 1, flags & 2, flags & 4, flags & 8);
                break;
            }
            case 7: {
                const double ms = playerDouble(bytes);
                // The cached-point index is 255 when the first byte is 7 mod 8. Otherwise it is a
                // second byte mod 8, so values are 0..7 or 255, and the second byte is read only
                // in that case.
                p.precacheMs(ms, bytes.byte() % 8 == 7 ? 255 : bytes.byte() % 8);
                break;
            }
            case 8: {
                const double start = playerDouble(bytes), length = playerDouble(bytes);
                const uint8_t flags = bytes.byte();
                const uint8_t id = bytes.byte();
                // Repetitions are capped to 0..7 here.
                const uint32_t repetitions = playerUnsigned(bytes) % 8;
                trace("  loopFromMs " + std::to_string(start) + " " + std::to_string(length) + " flags " +
                      std::to_string(flags) + " repetitions " + std::to_string(repetitions));
                p.loopFromMs(start, length, flags & 1, id, flags & 2, repetitions, flags & 4, flags & 8);
                break;
            }
            case 9: {
                const double start = playerDouble(bytes), end = playerDouble(bytes);
                const uint8_t flags = bytes.byte();
                const uint8_t id = bytes.byte();
                const uint32_t repetitions = playerUnsigned(bytes) % 8;
                trace("  loopRangeMs " + std::to_string(start) + " " + std::to_string(end) + " flags " +
                      std::to_string(flags) + " repetitions " + std::to_string(repetitions));
                p.loopRangeMs(start, end, flags & 1, id, flags & 2, repetitions, flags & 4, flags & 8);
                break;
            }
            case 10: p.leaveLoop(bytes.byte() & 1); break;
            case 11: {
                const bool reverse = bytes.byte() & 1;
                const uint32_t slip = playerUnsigned(bytes);
                trace("  setBackwards " + std::to_string(reverse) + " slip " + std::to_string(slip));
                p.setBackwards(reverse, slip);
                break;
            }
            case 12: {
                const float amount = playerFloat(bytes);
                const uint8_t flags = bytes.byte();
                p.nudgeRate(amount, flags & 1, flags & 2, playerUnsigned(bytes));
                break;
            }
            case 13: p.endNudge(); break;
            case 14: {
                const uint32_t slip = playerUnsigned(bytes);
                p.beginScratch(slip, bytes.byte() & 1);
                break;
            }
            case 15: {
                const double velocity = playerDouble(bytes);
                p.scratchMove(velocity, playerFloat(bytes));
                break;
            }
            case 16: p.finishScratch(bytes.byte() & 1); break;
            case 17: {
                // The two declarators are sequenced, so ticks takes its bytes before mode. mode is
                // a signed remainder and ranges -2..2; for example, INT_MIN % 3 gives -2.
                const int32_t ticks = playerInt(bytes), mode = playerInt(bytes) % 3;
                p.touchPlatter(ticks, mode, playerInt(bytes));
                break;
            }
            case 18: {
                const int32_t ticks = playerInt(bytes);
                const uint8_t flags = bytes.byte();
                const float amount = playerFloat(bytes);
                p.turnPlatter(ticks, flags & 1, amount, playerUnsigned(bytes), flags & 2);
                break;
            }
            case 19: {
                const float release = playerFloat(bytes);
                p.releasePlatter(release, bytes.byte() & 1);
                break;
            }
            case 20: {
                const double fraction = playerDouble(bytes);
                trace("  seekFraction " + std::to_string(fraction));
                p.seekFraction(fraction);
                break;
            }
            default: {
                // Call 21 sums the timing getters into a volatile so the calls are kept; the
                // result is never checked.
                volatile double sink = p.phaseDistanceMs(playerDouble(bytes), playerDouble(bytes)) +
                                       p.nearestBeatMs(playerDouble(bytes), bytes.byte() % 6) + p.msToPendingStart() +
                                       p.syncOffsetMs() + p.bendRatio() + p.jogMs() + p.displayPositionMs();
                (void)sink;
                break;
            }
        }
    }

    void setting() {
        AdvancedAudioPlayer& p = *player;
        // There are sixteen fields, and cases 0 and 1 both write the speed, so one setting step in
        // eight changes it.
        const uint8_t field = bytes.byte() % 16;
        trace("setting " + std::to_string(field));
        switch (field) {
            case 0:
            case 1: {
                const double speed = playerDouble(bytes);
                trace("  speed " + std::to_string(speed));
                p.playbackSpeed = speed;
                break;
            }
            case 2: p.stretchEnabled = bytes.byte() & 1; break;
            case 3: p.trackBpm = playerDouble(bytes); break;
            case 4: p.beatgridStartMs = playerDouble(bytes); break;
            case 5: p.quantumBeats = playerDouble(bytes); break;
            // syncKind is any int when a byte is 3 mod 4, and otherwise a second byte mod 3,
            // giving 0..2.
            case 6: p.syncKind = static_cast<int32_t>(bytes.byte() % 4 == 3 ? playerInt(bytes) : bytes.byte() % 3); break;
            case 7: p.followBpm = playerDouble(bytes); break;
            case 8: p.followMsSinceBeat = playerDouble(bytes); break;
            case 9: p.followPhase = playerDouble(bytes); break;
            case 10: p.followQuantum = playerDouble(bytes); break;
            case 11: p.repeatAtEnd = bytes.byte() & 1; break;
            case 12: p.forwardAtStart = bytes.byte() & 1; break;
            case 13: p.foldDoubleHalfTempo = bytes.byte() & 1; break;
            case 14: p.pitchCents = playerInt(bytes); break;
            default: p.renderSampleRate = bytes.byte() % 2 ? 48000u : 44100u; break;
        }
    }

    void render() {
        static const uint32_t sizes[] = {64, 65, 512, 4096, 16384, 16447, 16448, 48000};
        // Half the time this is one of eight fixed sizes. Otherwise it is 64 + u16 mod 47937, i.e.
        // 64..48000; a u16 of 47936 gives exactly 48000.
        uint32_t frames = bytes.byte() % 2 ? sizes[bytes.byte() % 8] : 64 + bytes.u16() % (48000 - 64 + 1);
        renderBlock(frames);
    }

    void renderBlock(uint32_t frames) {
        // The budget is tested before adding, so the total can pass maxFrames by at most one call
        // of up to 48000 frames; later renders are skipped and run no checks.
        if (framesRendered >= limits.maxFrames) return;
        framesRendered += frames;
        AdvancedAudioPlayer& p = *player;
        trace("render " + std::to_string(frames));
        // Renders without mixing at volume 1.0 into the shared output; the return value tells
        // whether audio was written.
        const bool wrote = p.renderStereo(output.data(), false, frames, 1.0f);
        if (limits.trace) {
            trace("  at " + std::to_string(p.renderedPositionMs()) + " ms, playing " +
                  std::to_string(p.isPlaybackOn()) +
                  " reverse " + std::to_string(p.isReverse()) + " looping " + std::to_string(p.isLooping()) +
                  " scratching " + std::to_string(p.isScratching()) + " frame " +
                  std::to_string(Quarrytone::playerEngineTestAccess::positionFrame(p)) + " range " +
                  std::to_string(Quarrytone::playerEngineTestAccess::rangeStart(p)) + ".." +
                  std::to_string(Quarrytone::playerEngineTestAccess::rangeEnd(p)));
        }
        // Samples are checked only when the call reports writing, and only the first 2 * frames
        // floats are checked.
        if (wrote && !allFinite(output.data(), 2 * static_cast<size_t>(frames))) {
            fail("a render call of " + std::to_string(frames) + " frames wrote samples that are not finite");
            return;
        }
        const double position = p.renderedPositionMs();
        // A lead-in of 0 s is stored as 1 s.
        const double lowest = -1000.0 * (leadInSeconds == 0 ? 1 : leadInSeconds) - 1e-6;
        // The upper bound is the counter's duration: 8096 frames at 44100 Hz give about 183.58 ms,
        // plus the same tolerance.
        const double highest = static_cast<double>(sourceFrames) * 1000.0 / sourceRate + 1e-6;
        // Written as a negated range test so that a NaN position also fails.
        if (!(position >= lowest && position <= highest)) {
            fail("rendered position " + std::to_string(position) + " ms outside " + std::to_string(lowest) + " .. " +
                 std::to_string(highest));
            return;
        }
        // takeEndOfFile is evaluated first, so it is called after every render that reaches this
        // point. The remaining terms exclude repeat, loops, reverse play and scratches, where
        // playing on past the end is not a failure.
        if (p.takeEndOfFile() && !p.repeatAtEnd && !p.isLooping() && !p.isReverse() && !p.isScratching() &&
            p.isPlaybackOn()) {
            fail("playback still on after the track's end");
        }
    }

    ByteReader& bytes;
    const PlayerDjFuzzLimits& limits;
    std::unique_ptr<AdvancedAudioPlayer> player;
    // Owned here and released in the destructor after the player; null until run creates it.
    MemoryAudio* object = nullptr;
    // Kept from setup for renderBlock's lower position bound.
    uint32_t leadInSeconds = 0;
    // sourceRate and sourceFrames together give renderBlock's upper position bound.
    uint32_t sourceRate = 44100;
    int32_t sourceFrames = 0;
    std::vector<float> output;
    // Running total compared with limits.maxFrames.
    uint64_t framesRendered = 0;
    FuzzOutcome outcome;
};

}  // namespace detail

// Runs one script; starts the pool.
inline FuzzOutcome runPlayerDjScript(const uint8_t* data, size_t size, const PlayerDjFuzzLimits& limits = {}) {
    // Pool usage is sampled after start and again after the script's scope closes, so pool memory
    // the player or object still holds shows up as a difference.
    Quarrytone::BufferPool::start();
    // Player sleeps become no-ops for the run; the previous function is restored before the final
    // measure.
    const Quarrytone::playerSleepFunction previous = Quarrytone::setPlayerSleepFunction(&detail::noSleep);
    const int64_t baseline = detail::poolBytesInUse();
    ByteReader bytes(data, size);
    FuzzOutcome outcome;
    {
        detail::PlayerDjScript script(bytes, limits);
        outcome = script.run();
    }
    Quarrytone::setPlayerSleepFunction(previous);
    const int64_t after = detail::poolBytesInUse();
    // The pool check reports only when no earlier failure was recorded, so the first failure stays
    // the outcome.
    if (outcome.ok && after != baseline) {
        outcome.ok = false;
        outcome.failure = "pool bytes in use " + std::to_string(after) + " after the player, baseline " +
                          std::to_string(baseline);
    }
    return outcome;
}

}  // namespace qt::fuzz
