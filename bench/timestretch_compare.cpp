// Our TimeStretcher side by side with Rubber Band (default and finer engines) and
// SoundTouch on the same 60 s stereo pluck file at the same four settings: tempo
// 0.8 and 1.25 without pitch change, pitch +300 and -300 cents at tempo 1.
//
//   QT_STRETCH_FIXTURE=pluck60.f32 bench_timestretch_compare
//       [--benchmark_out=result.json --benchmark_out_format=json]
//
// scripts/bench-timestretch makes the fixture with sox, runs this, and prints the
// table. The fixture is raw interleaved float32 stereo at 44.1 kHz (default path:
// <build>/bench-fixtures/pluck60.f32); it is loaded once.
//
// Each benchmark reports one implementation at one setting: the best CPU time of
// the calling thread for one pass over the whole file out of five (or
// QT_STRETCH_PASSES) passes (the reported "Time" is that figure; counters: cpu_s,
// rtf = cpu_s / 60 s of audio, x_realtime, out_frames and length_error_pct against
// 60 s / rate). The passes of the four implementations at one setting are
// interleaved, so that a busy machine weighs on all of them alike: the first
// benchmark of a setting runs round after round of one pass of each (in an order
// that rotates from round to round) and keeps every implementation's best; the
// other three read their figures from it. Everything an implementation needs up
// front (the object, planar input for Rubber Band, output room) is made before the
// clock starts; every pass starts on a fresh object.
//
// How each runs:
//   ours:        TimeStretcher(44100, 0.75); push 512 frames, pull everything
//                available; at the end one frame (N) of silence pushes the tail out.
//   Rubber Band: real-time mode, one thread, default or finer engine; time ratio
//                1 / rate, pitch scale 2^(cents / 1200); 512-frame blocks, the last
//                one final, retrieving what is available after each.
//   SoundTouch:  default settings, float samples, setTempo(rate) and
//                setPitchSemiTones(cents / 100); putSamples / receiveSamples in
//                512-frame blocks, then flush.
//
// With QT_STRETCH_OUTPUT_DIR set (and QT_STRETCH_SINE naming a raw float32 stereo
// 440 Hz sine, default <build>/bench-fixtures/sine440.f32), each benchmark also runs
// the sine through a fresh object, untimed, and writes the result to
// OUTPUT_DIR/<implementation>_<setting>.f32, so that the script can measure that
// every implementation lands the same pitch.

#include <benchmark/benchmark.h>
#include <rubberband/RubberBandStretcher.h>
#include <soundtouch/SoundTouch.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "kit/timestretch/TimeStretcher.h"

namespace {

constexpr int32_t kSampleRate = 44100;
constexpr int32_t kBlock = 512;
constexpr int kDefaultPasses = 5;

// QT_STRETCH_PASSES overrides the number of passes (for quick looks and profiling).
int passes();
// QT_STRETCH_KINDS (a comma-separated list of ours, rubberband, rubberband_finer,
// soundtouch) runs only those; the others' rows report that they were left out.
bool selected(const char* kindName) {
    const char* value = std::getenv("QT_STRETCH_KINDS");
    if (value == nullptr || *value == 0) return true;
    const std::string list = std::string(",") + value + ",";
    return list.find(std::string(",") + kindName + ",") != std::string::npos;
}

int passes() {
    const char* value = std::getenv("QT_STRETCH_PASSES");
    const int n = value != nullptr ? std::atoi(value) : kDefaultPasses;
    return n > 0 ? n : kDefaultPasses;
}

struct Setting {
    const char* name;
    double rate;
    int32_t cents;
};
constexpr Setting kSettings[] = {
    {"rate0.8", 0.8, 0},
    {"rate1.25", 1.25, 0},
    {"cents+300", 1.0, 300},
    {"cents-300", 1.0, -300},
};

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::string defaultPath(const char* variable, const char* file) {
    if (const char* value = std::getenv(variable)) return value;
    return std::string(QT_BINARY_DIR) + "/bench-fixtures/" + file;
}

// Raw interleaved float32 stereo; empty when the file is missing or unreadable.
std::vector<float> loadRaw(const std::string& path) {
    std::vector<float> samples;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return samples;
    std::fseek(file, 0, SEEK_END);
    const long bytes = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    if (bytes > 0) {
        samples.resize(static_cast<size_t>(bytes) / (2 * sizeof(float)) * 2);
        if (std::fread(samples.data(), sizeof(float), samples.size(), file) != samples.size()) samples.clear();
    }
    std::fclose(file);
    return samples;
}

const std::vector<float>& pluck() {
    static const std::vector<float> samples = loadRaw(defaultPath("QT_STRETCH_FIXTURE", "pluck60.f32"));
    return samples;
}

// One implementation: prepare() does everything that is not timed, run() one pass.
// The output is interleaved stereo in `output` (room reserved by prepare).
class Implementation {
public:
    virtual ~Implementation() = default;
    virtual void prepare(const std::vector<float>& input, const Setting& setting) = 0;
    virtual void run() = 0;
    // Interleaved stereo output of the last run.
    virtual std::vector<float> result() const = 0;
    virtual int64_t outputFrames() const = 0;
};

class Ours final : public Implementation {
public:
    void prepare(const std::vector<float>& in, const Setting& setting) override {
        input = &in;
        frames = static_cast<int64_t>(in.size() / 2);
        stretcher = std::make_unique<Quarrytone::TimeStretcher>(kSampleRate, 0.75f);
        stretcher->stretchRate = static_cast<float>(setting.rate);
        stretcher->pitchCents = setting.cents;
        const auto room = static_cast<size_t>(static_cast<double>(frames + 4096) / setting.rate) + 65536;
        output.assign(2 * room, 0.0f);
        silence.assign(2 * 2048, 0.0f);
        produced = 0;
    }
    void run() override {
        Quarrytone::TimeStretcher& s = *stretcher;
        const float* in = input->data();
        for (int64_t done = 0; done < frames; done += kBlock) {
            const auto n = static_cast<int32_t>(std::min<int64_t>(kBlock, frames - done));
            s.pushFrames(in + 2 * done, n);
            pullAvailable();
        }
        for (int32_t i = 0; i < 4; ++i) {
            s.pushFrames(silence.data() + 2 * kBlock * i, kBlock);
            pullAvailable();
        }
    }
    std::vector<float> result() const override {
        return {output.begin(), output.begin() + 2 * produced};
    }
    int64_t outputFrames() const override { return produced; }

private:
    void pullAvailable() {
        const int32_t available = stretcher->framesAvailable();
        if (available <= 0) return;
        const int64_t room = static_cast<int64_t>(output.size() / 2) - produced;
        const auto n = static_cast<int32_t>(std::min<int64_t>(available, room));
        if (n > 0 && stretcher->pullFrames(output.data() + 2 * produced, n)) produced += n;
    }

    const std::vector<float>* input = nullptr;
    int64_t frames = 0;
    int64_t produced = 0;
    std::unique_ptr<Quarrytone::TimeStretcher> stretcher;
    std::vector<float> output;
    std::vector<float> silence;
};

class RubberBandPeer final : public Implementation {
public:
    explicit RubberBandPeer(bool finer) : finer(finer) {}
    void prepare(const std::vector<float>& in, const Setting& setting) override {
        frames = static_cast<int64_t>(in.size() / 2);
        for (int c = 0; c < 2; ++c) {
            planar[c].resize(static_cast<size_t>(frames));
            for (int64_t i = 0; i < frames; ++i) planar[c][static_cast<size_t>(i)] = in[static_cast<size_t>(2 * i + c)];
            const auto room = static_cast<size_t>(static_cast<double>(frames) / setting.rate) + 65536;
            out[c].assign(room, 0.0f);
        }
        using RB = RubberBand::RubberBandStretcher;
        RB::Options options = RB::OptionProcessRealTime | RB::OptionThreadingNever;
        if (finer) options |= RB::OptionEngineFiner;
        stretcher = std::make_unique<RB>(static_cast<size_t>(kSampleRate), 2, options, 1.0 / setting.rate,
                                         std::exp2(static_cast<double>(setting.cents) / 1200.0));
        stretcher->setMaxProcessSize(kBlock);
        produced = 0;
    }
    void run() override {
        RubberBand::RubberBandStretcher& s = *stretcher;
        for (int64_t done = 0; done < frames; done += kBlock) {
            const auto n = static_cast<size_t>(std::min<int64_t>(kBlock, frames - done));
            const float* blocks[2] = {planar[0].data() + done, planar[1].data() + done};
            s.process(blocks, n, done + kBlock >= frames);
            retrieveAvailable();
        }
        retrieveAvailable();
    }
    std::vector<float> result() const override {
        std::vector<float> interleaved(2 * static_cast<size_t>(produced));
        for (int64_t i = 0; i < produced; ++i) {
            interleaved[static_cast<size_t>(2 * i)] = out[0][static_cast<size_t>(i)];
            interleaved[static_cast<size_t>(2 * i + 1)] = out[1][static_cast<size_t>(i)];
        }
        return interleaved;
    }
    int64_t outputFrames() const override { return produced; }

private:
    void retrieveAvailable() {
        const int available = stretcher->available();
        if (available <= 0) return;
        const int64_t room = static_cast<int64_t>(out[0].size()) - produced;
        const auto n = static_cast<size_t>(std::min<int64_t>(available, room));
        float* targets[2] = {out[0].data() + produced, out[1].data() + produced};
        produced += static_cast<int64_t>(stretcher->retrieve(targets, n));
    }

    bool finer;
    int64_t frames = 0;
    int64_t produced = 0;
    std::vector<float> planar[2];
    std::vector<float> out[2];
    std::unique_ptr<RubberBand::RubberBandStretcher> stretcher;
};

class SoundTouchPeer final : public Implementation {
public:
    void prepare(const std::vector<float>& in, const Setting& setting) override {
        input = &in;
        frames = static_cast<int64_t>(in.size() / 2);
        stretcher = std::make_unique<soundtouch::SoundTouch>();
        stretcher->setSampleRate(kSampleRate);
        stretcher->setChannels(2);
        stretcher->setTempo(setting.rate);
        stretcher->setPitchSemiTones(static_cast<double>(setting.cents) / 100.0);
        const auto room = static_cast<size_t>(static_cast<double>(frames) / setting.rate) + 65536;
        output.assign(2 * room, 0.0f);
        produced = 0;
    }
    void run() override {
        soundtouch::SoundTouch& s = *stretcher;
        const float* in = input->data();
        for (int64_t done = 0; done < frames; done += kBlock) {
            const auto n = static_cast<unsigned>(std::min<int64_t>(kBlock, frames - done));
            s.putSamples(in + 2 * done, n);
            receiveAll();
        }
        s.flush();
        receiveAll();
    }
    std::vector<float> result() const override {
        return {output.begin(), output.begin() + 2 * produced};
    }
    int64_t outputFrames() const override { return produced; }

private:
    void receiveAll() {
        for (;;) {
            const int64_t room = static_cast<int64_t>(output.size() / 2) - produced;
            if (room <= 0) return;
            const unsigned got = stretcher->receiveSamples(output.data() + 2 * produced,
                                                           static_cast<unsigned>(std::min<int64_t>(room, 4096)));
            if (got == 0) return;
            produced += got;
        }
    }

    const std::vector<float>* input = nullptr;
    int64_t frames = 0;
    int64_t produced = 0;
    std::unique_ptr<soundtouch::SoundTouch> stretcher;
    std::vector<float> output;
};

enum class Kind { Ours, RubberBandDefault, RubberBandFiner, SoundTouch };

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Ours: return "ours";
        case Kind::RubberBandDefault: return "rubberband";
        case Kind::RubberBandFiner: return "rubberband_finer";
        case Kind::SoundTouch: return "soundtouch";
    }
    return "?";
}

std::unique_ptr<Implementation> make(Kind kind) {
    switch (kind) {
        case Kind::Ours: return std::make_unique<Ours>();
        case Kind::RubberBandDefault: return std::make_unique<RubberBandPeer>(false);
        case Kind::RubberBandFiner: return std::make_unique<RubberBandPeer>(true);
        case Kind::SoundTouch: return std::make_unique<SoundTouchPeer>();
    }
    return nullptr;
}

void writeRaw(const std::string& path, const std::vector<float>& samples) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return;
    std::fwrite(samples.data(), sizeof(float), samples.size(), file);
    std::fclose(file);
}

constexpr Kind kKinds[] = {Kind::Ours, Kind::RubberBandDefault, Kind::RubberBandFiner, Kind::SoundTouch};
constexpr int kKindCount = 4;

struct PassResult {
    double best = 1e30;
    int64_t outFrames = 0;
};

// The interleaved passes of every implementation at one setting, run once.
const PassResult& interleavedResult(const std::vector<float>& input, const Setting& setting, Kind kind) {
    static std::vector<std::pair<std::string, std::vector<PassResult>>> done;
    for (const auto& [name, results] : done) {
        if (name == setting.name) return results[static_cast<size_t>(kind)];
    }
    std::vector<PassResult> results(kKindCount);
    for (int pass = 0, count = passes(); pass < count; ++pass) {
        for (int i = 0; i < kKindCount; ++i) {
            const Kind k = kKinds[(i + pass) % kKindCount];
            if (!selected(kindName(k))) continue;
            std::unique_ptr<Implementation> implementation = make(k);
            implementation->prepare(input, setting);
            const double start = threadSeconds();
            implementation->run();
            const double used = threadSeconds() - start;
            benchmark::ClobberMemory();
            PassResult& r = results[static_cast<size_t>(k)];
            r.best = std::min(r.best, used);
            r.outFrames = implementation->outputFrames();
        }
    }
    done.emplace_back(setting.name, std::move(results));
    return done.back().second[static_cast<size_t>(kind)];
}

void BM_Stretch(benchmark::State& state, Kind kind, Setting setting) {
    const std::vector<float>& input = pluck();
    if (input.empty()) {
        state.SkipWithError("no fixture: run scripts/bench-timestretch or set QT_STRETCH_FIXTURE");
        for (auto _ : state) {
        }
        return;
    }
    if (!selected(kindName(kind))) {
        state.SkipWithError("left out by QT_STRETCH_KINDS");
        for (auto _ : state) {
        }
        return;
    }
    const double seconds = static_cast<double>(input.size() / 2) / kSampleRate;
    double best = 1e30;
    int64_t outFrames = 0;
    for (auto _ : state) {
        const PassResult& result = interleavedResult(input, setting, kind);
        best = result.best;
        outFrames = result.outFrames;
        state.SetIterationTime(best);
    }
    const double expected = static_cast<double>(input.size() / 2) / setting.rate;
    state.counters["cpu_s"] = best;
    state.counters["rtf"] = best / seconds;
    state.counters["x_realtime"] = seconds / best;
    state.counters["out_frames"] = static_cast<double>(outFrames);
    state.counters["length_error_pct"] = 100.0 * (static_cast<double>(outFrames) - expected) / expected;
    state.SetLabel(std::string(kindName(kind)) + " " + setting.name);

    if (const char* directory = std::getenv("QT_STRETCH_OUTPUT_DIR")) {
        const std::vector<float> sine = loadRaw(defaultPath("QT_STRETCH_SINE", "sine440.f32"));
        if (!sine.empty()) {
            std::unique_ptr<Implementation> implementation = make(kind);
            implementation->prepare(sine, setting);
            implementation->run();
            writeRaw(std::string(directory) + "/" + kindName(kind) + "_" + setting.name + ".f32",
                     implementation->result());
        }
    }
}

int registerAll() {
    for (const Setting& setting : kSettings) {
        for (Kind kind : kKinds) {
            const std::string name = std::string("BM_Stretch/") + kindName(kind) + "/" + setting.name;
            benchmark::RegisterBenchmark(name.c_str(), BM_Stretch, kind, setting)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    return 0;
}
const int registered = registerAll();

}  // namespace
