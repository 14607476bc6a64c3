#pragma once
// What the threaded pair and provider step tests share: access to the pair's
// private state, the seams (the player's sleep, the steps' decoder factory, a
// latch that holds decoder creation), scripted decoders over FakeCodec, and
// small source files written at test time.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/ProviderStepsFuzzHarness.h"
#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/decoder/FileDecoderInternals.h"
#include "kit/player/playerSharedState.h"
#include "kit/player/providerSteps.h"
#include "kit/player/threadedPcmProvider.h"
#include "kit/player/threadedPcmProviderPair.h"
#include "tests/kit/player/ThreadedPcmProviderTestAccess.h"
#include "tests/kit/media/MediaTestSupport.h"
#include "tests/kit/player/PlayerTestSupport.h"

namespace qt::test {

using Quarrytone::FileDecoder;
using Quarrytone::pcmOpenParams;
using Quarrytone::pcmPairInfo;
using Quarrytone::pcmReadResult;
using Quarrytone::providerControl;
using Quarrytone::threadedPcmProvider;
using Quarrytone::threadedPcmProviderPair;
using PairAccess = Quarrytone::threadedPcmProviderPairTestAccess;
using qt::fuzz::ScriptedCodecs;
using qt::fuzz::StepProvider;

// ---- The player's sleep ------------------------------------------------------------
// Records every wait (in ms) instead of sleeping it, or sleeps it for real
// (`realSleep`), at most `longestSleepMs` of it; `onSleep` runs first with the
// wait's index and length. One at a time per process.
class ScopedSleepRecorder {
public:
    explicit ScopedSleepRecorder(bool realSleep = false, uint32_t longestSleepMs = UINT32_MAX) {
        std::lock_guard<std::mutex> lock(mutex());
        current() = this;
        real = realSleep;
        longest = longestSleepMs;
        Quarrytone::setPlayerSleepFunction(&record);
    }
    ~ScopedSleepRecorder() {
        Quarrytone::setPlayerSleepFunction(nullptr);
        std::lock_guard<std::mutex> lock(mutex());
        current() = nullptr;
    }
    ScopedSleepRecorder(const ScopedSleepRecorder&) = delete;
    ScopedSleepRecorder& operator=(const ScopedSleepRecorder&) = delete;

    std::vector<uint32_t> waits() {
        std::lock_guard<std::mutex> lock(mutex());
        return recorded;
    }
    size_t count(uint32_t ms) {
        size_t n = 0;
        for (uint32_t w : waits()) n += w == ms;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        recorded.clear();
    }

    std::function<void(size_t index, uint32_t ms)> onSleep;
    bool real = false;
    uint32_t longest = UINT32_MAX;

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static ScopedSleepRecorder*& current() {
        static ScopedSleepRecorder* c = nullptr;
        return c;
    }
    static void record(uint32_t ms) {
        std::function<void(size_t, uint32_t)> hook;
        size_t index = 0;
        bool sleep = true;
        uint32_t length = ms;
        {
            std::lock_guard<std::mutex> lock(mutex());
            if (ScopedSleepRecorder* self = current()) {
                index = self->recorded.size();
                self->recorded.push_back(ms);
                hook = self->onSleep;
                sleep = self->real;
                length = std::min(ms, self->longest);
            }
        }
        if (hook) hook(index, ms);
        if (sleep) std::this_thread::sleep_for(std::chrono::milliseconds(length));
    }
    std::vector<uint32_t> recorded;
};

// ---- The steps' decoder factory ----------------------------------------------------
class ScopedDecoderFactory {
public:
    explicit ScopedDecoderFactory(Quarrytone::providerDecoderFactory factory)
        : previous(Quarrytone::setProviderDecoderFactory(factory)) {}
    ~ScopedDecoderFactory() { Quarrytone::setProviderDecoderFactory(previous); }
    ScopedDecoderFactory(const ScopedDecoderFactory&) = delete;
    ScopedDecoderFactory& operator=(const ScopedDecoderFactory&) = delete;

private:
    Quarrytone::providerDecoderFactory previous;
};

// Holds every decoder creation of the steps until the test lets it through
// (one at a time with allowOne, or all from then on with release); counts the
// creations that have arrived. One at a time per process.
class DecoderLatch {
public:
    DecoderLatch() : factory(&create) {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().permits = 0;
        state().arrived = 0;
    }
    ~DecoderLatch() { release(); }

    void release() {
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            state().permits = INT_MAX / 2;
        }
        state().changed.notify_all();
    }
    void allowOne() {
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            ++state().permits;
        }
        state().changed.notify_all();
    }
    int arrived() {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().arrived;
    }
    // Waits until `count` creations have arrived at the latch; false only
    // after the hang guard (WaitFor.h).
    bool waitForArrivals(int count) {
        std::unique_lock<std::mutex> lock(state().mutex);
        return state().changed.wait_for(lock, kHangGuard, [&] { return state().arrived >= count; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int permits = 0;
        int arrived = 0;
    };
    static State& state() {
        static State s;
        return s;
    }
    static FileDecoder* create() {
        std::unique_lock<std::mutex> lock(state().mutex);
        ++state().arrived;
        state().changed.notify_all();
        state().changed.wait(lock, [] { return state().permits > 0; });
        --state().permits;
        return new FileDecoder();
    }
    ScopedDecoderFactory factory;
};

// ---- Source files ----------------------------------------------------------------------

inline std::filesystem::path writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    } else {
        ADD_FAILURE() << "cannot write " << path;
    }
    return path;
}

// Interleaved counter samples (PlayerTestSupport's counter source) for frames
// [0, frames).
inline std::vector<int16_t> counterSamples(int32_t frames) {
    std::vector<int16_t> samples(2 * static_cast<size_t>(frames));
    for (int32_t i = 0; i < frames; ++i) {
        samples[2 * i] = counterLeft(i);
        samples[2 * i + 1] = counterRight(i);
    }
    return samples;
}

// The running test's scratch folder, emptied on the first call of each test
// only (scratchDir empties it on every call).
inline std::filesystem::path testDir() {
    static std::string test;
    static std::filesystem::path dir;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    if (name != test) {
        test = name;
        dir = scratchDir();
    }
    return dir;
}

// A 16-bit stereo WAV of counter frames in the test's scratch folder.
inline std::filesystem::path counterWav(const std::string& name, int32_t frames, uint32_t rate = kRate) {
    return writeBytes(testDir() / name, wavBytes(counterSamples(frames), 2, rate));
}

// Open parameters of a plain file open.
inline pcmOpenParams openParams(const char* path) {
    pcmOpenParams params{};
    params.path = const_cast<char*>(path);
    params.hlsFailureLimit = 100;
    params.hlsPrefetchSeconds = 86400;
    params.hlsAutoSwitch = 1;
    return params;
}

}  // namespace qt::test
