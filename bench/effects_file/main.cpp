// Runs one kit effect over a file of raw interleaved stereo 32-bit float samples
// (native byte order, no header) in blocks, the way an owner runs it in place,
// and writes the result in the same raw form. The side-by-side script
// (scripts/bench-effects) times this program against sox on the same file.
//
//   bench_effects_file EFFECT IN.f32 OUT.f32 [NAME=VALUE ...] [--rate HZ] [--block FRAMES]
//
// EFFECT is one of Whoosh, ThreeBandEQ, Gate, Compressor, Compressor2, Limiter,
// GuitarDistortion, Bitcrusher, or "copy" (no effect: the program's own cost of
// reading and writing). NAME=VALUE writes a public field of the effect before
// the first block (a bool takes 0/1/true/false); the effect is enabled. Prints
// one line: the frames, the seconds spent inside process calls and their
// fraction of the audio's duration, and the whole run's seconds.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/effects/Bitcrusher.h"
#include "kit/effects/Compressor.h"
#include "kit/effects/Compressor2.h"
#include "kit/effects/Gate.h"
#include "kit/effects/GuitarDistortion.h"
#include "kit/effects/Limiter.h"
#include "kit/effects/ThreeBandEQ.h"
#include "kit/effects/Whoosh.h"

namespace {

using Clock = std::chrono::steady_clock;
using Setter = std::function<bool(const std::string&)>;

// Succeeds only if strtof consumed the whole string and at least one character, so "" and "2x"
// fail while "2" and "-1.5" pass; a trailing space also fails.
bool parseFloat(const std::string& text, float& out) {
    char* end = nullptr;
    out = std::strtof(text.c_str(), &end);
    return end && *end == '\0' && end != text.c_str();
}

// Returns a setter that holds a reference to the field, so the setter works only while the effect
// that owns the field is alive. A bool field takes exactly the four spellings below; any other
// type parses a float and casts it, so for an integer T "7.9" stores 7.
template <typename T>
Setter setterFor(Quarrytone::Param<T>& field) {
    return [&field](const std::string& text) {
        if constexpr (std::is_same_v<T, bool>) {
            if (text == "1" || text == "true") field = true;
            else if (text == "0" || text == "false") field = false;
            else return false;
        } else {
            // Any T other than bool passes through a float first, so an integer parameter accepts
            // "8" and "8.0" alike.
            float v;
            if (!parseFloat(text, v)) return false;
            field = static_cast<T>(v);
        }
        return true;
    };
}

// The setters in fields refer to members of the object fx owns, so an Effect must be kept as one
// unit; "copy" leaves fx null and fields empty.
struct Effect {
    std::unique_ptr<Quarrytone::FX> fx;
    std::map<std::string, Setter> fields;
};

// Returns true for a known effect, with fx set and its settable fields registered by name. Returns
// true for "copy" with nothing set, and false for any other name.
bool makeEffect(const std::string& name, uint32_t rate, Effect& e) {
    using namespace Quarrytone;
    auto& f = e.fields;
    if (name == "Whoosh") {
        auto k = std::make_unique<Whoosh>(rate);
        f["wet"] = setterFor(k->wet);
        f["frequency"] = setterFor(k->frequency);
        // The move transfers ownership only; the object stays at its heap address, so the
        // references captured just above stay valid.
        e.fx = std::move(k);
    } else if (name == "ThreeBandEQ") {
        auto k = std::make_unique<ThreeBandEQ>(rate);
        f["low"] = setterFor(k->low);
        f["mid"] = setterFor(k->mid);
        f["high"] = setterFor(k->high);
        e.fx = std::move(k);
    } else if (name == "Gate") {
        auto k = std::make_unique<Gate>(rate);
        f["wet"] = setterFor(k->wet);
        f["bpm"] = setterFor(k->bpm);
        f["beats"] = setterFor(k->beats);
        e.fx = std::move(k);
    } else if (name == "Compressor") {
        auto k = std::make_unique<Compressor>(rate);
        f["inputGain"] = setterFor(k->inputGain);
        f["outputGain"] = setterFor(k->outputGain);
        f["wet"] = setterFor(k->wet);
        f["attack"] = setterFor(k->attack);
        f["release"] = setterFor(k->release);
        f["ratio"] = setterFor(k->ratio);
        f["threshold"] = setterFor(k->threshold);
        f["highPassCutoffFrequency"] = setterFor(k->highPassCutoffFrequency);
        e.fx = std::move(k);
    } else if (name == "Compressor2") {
        auto k = std::make_unique<Compressor2>(rate);
        f["attack"] = setterFor(k->attack);
        f["hold"] = setterFor(k->hold);
        f["release"] = setterFor(k->release);
        f["ratio"] = setterFor(k->ratio);
        f["threshold"] = setterFor(k->threshold);
        f["knee"] = setterFor(k->knee);
        f["makeupGain"] = setterFor(k->makeupGain);
        f["automaticMakeup"] = setterFor(k->automaticMakeup);
        e.fx = std::move(k);
    } else if (name == "Limiter") {
        auto k = std::make_unique<Limiter>(rate);
        f["ceiling"] = setterFor(k->ceiling);
        f["threshold"] = setterFor(k->threshold);
        f["release"] = setterFor(k->release);
        e.fx = std::move(k);
    } else if (name == "GuitarDistortion") {
        auto k = std::make_unique<GuitarDistortion>(rate);
        f["gain"] = setterFor(k->gain);
        f["drive"] = setterFor(k->drive);
        f["bassFrequency"] = setterFor(k->bassFrequency);
        f["trebleFrequency"] = setterFor(k->trebleFrequency);
        f["eq80Hz"] = setterFor(k->eq80Hz);
        f["eq240Hz"] = setterFor(k->eq240Hz);
        f["eq750Hz"] = setterFor(k->eq750Hz);
        f["eq2200Hz"] = setterFor(k->eq2200Hz);
        f["eq6600Hz"] = setterFor(k->eq6600Hz);
        f["distortionSound1"] = setterFor(k->distortionSound1);
        f["distortionSound2"] = setterFor(k->distortionSound2);
        f["marshallCabinetSimulation"] = setterFor(k->marshallCabinetSimulation);
        f["adaCabinetSimulation"] = setterFor(k->adaCabinetSimulation);
        f["vtwinCabinetSimulation"] = setterFor(k->vtwinCabinetSimulation);
        e.fx = std::move(k);
    } else if (name == "Bitcrusher") {
        auto k = std::make_unique<Bitcrusher>(rate);
        f["frequency"] = setterFor(k->frequency);
        f["bits"] = setterFor(k->bits);
        e.fx = std::move(k);
    } else {
        // "copy" builds no effect, so main skips the process call and times only reading and
        // writing.
        return name == "copy";
    }
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_effects_file EFFECT IN.f32 OUT.f32 [NAME=VALUE ...] [--rate HZ] [--block FRAMES]\n"
                 "  EFFECT: Whoosh ThreeBandEQ Gate Compressor Compressor2 Limiter GuitarDistortion\n"
                 "          Bitcrusher copy\n");
    // Exit status 2 marks a command-line error; I/O failures return 1.
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const auto start = Clock::now();
    // EFFECT, IN and OUT are required; options follow them in any order.
    if (argc < 4) return usage();
    const std::string effectName = argv[1];
    uint32_t rate = 48000;
    uint32_t block = 512;
    std::vector<std::pair<std::string, std::string>> settings;
    for (int i = 4; i < argc; ++i) {
        const std::string arg = argv[i];
        // A trailing "--rate" with no value falls through to the NAME=VALUE test, finds no '=',
        // and prints usage.
        if ((arg == "--rate" || arg == "--block") && i + 1 < argc) {
            // No end check: "48k" reads as 48, and text with no digits reads as 0, which the next
            // line rejects.
            const long v = std::strtol(argv[++i], nullptr, 10);
            if (v <= 0) return usage();
            (arg == "--rate" ? rate : block) = uint32_t(v);
        } else if (const auto eq = arg.find('='); eq != std::string::npos && eq > 0) {
            // Splits at the first '=', so "a=b=c" sets a to "b=c"; eq > 0 rejects an empty name
            // such as "=5".
            settings.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
        } else {
            return usage();
        }
    }

    Effect effect;
    if (!makeEffect(effectName, rate, effect)) {
        std::fprintf(stderr, "bench_effects_file: unknown effect '%s'\n", effectName.c_str());
        return usage();
    }
    // Settings apply in command-line order, so a repeated name keeps its last value; any bad
    // setting exits before a file is opened.
    for (const auto& [name, value] : settings) {
        const auto field = effect.fields.find(name);
        if (field == effect.fields.end() || !field->second(value)) {
            std::fprintf(stderr, "bench_effects_file: %s has no field '%s' taking '%s'\n", effectName.c_str(),
                         name.c_str(), value.c_str());
            return 2;
        }
    }
    // Enabling comes after the settings, whatever they were; "copy" has nothing to enable.
    if (effect.fx) effect.fx->enabled = true;

    std::FILE* in = std::fopen(argv[2], "rb");
    if (!in) {
        std::perror(argv[2]);
        return 1;
    }
    std::FILE* out = std::fopen(argv[3], "wb");
    if (!out) {
        std::perror(argv[3]);
        return 1;
    }
    // Large stdio buffers: the file I/O is the same for every effect and is
    // measured on its own by the "copy" run.
    static char inBuffer[1 << 20], outBuffer[1 << 20];
    // setvbuf must be called before any other operation on the stream, so it comes straight after
    // fopen.
    std::setvbuf(in, inBuffer, _IOFBF, sizeof inBuffer);
    std::setvbuf(out, outBuffer, _IOFBF, sizeof outBuffer);

    // One block of interleaved stereo frames, reused for input and output on every pass.
    std::vector<float> samples(2 * size_t(block));
    uint64_t frames = 0;
    // Only the process calls add to this; reading, writing and setup count in the whole-run time
    // alone.
    Clock::duration inside{};
    for (;;) {
        // Reads whole 8-byte frames: a 1004-byte file gives 125 frames, and the last 4 bytes are
        // neither processed nor written.
        const size_t got = std::fread(samples.data(), sizeof(float) * 2, block, in);
        if (got == 0) break;
        if (effect.fx) {
            const auto t0 = Clock::now();
            // In place: input and output are the same buffer, as an owner runs it. The last block
            // may be shorter than the rest.
            effect.fx->process(samples.data(), samples.data(), uint32_t(got));
            inside += Clock::now() - t0;
        }
        if (std::fwrite(samples.data(), sizeof(float) * 2, got, out) != got) {
            std::perror(argv[3]);
            return 1;
        }
        frames += got;
        // A short read means end of file or an error, so the loop stops there. With 1000 frames
        // and block 512 it reads 512, then 488, then stops without a third fread.
        if (got < block) break;
    }
    // fread gives the same short count for EOF and for an error; ferror tells the two apart.
    if (std::ferror(in)) {
        std::perror(argv[2]);
        return 1;
    }
    std::fclose(in);
    // Closing flushes the large output buffer, so a late write failure can show up only here.
    if (std::fclose(out) != 0) {
        std::perror(argv[3]);
        return 1;
    }
    const double processSeconds = std::chrono::duration<double>(inside).count();
    // The rate is used only to build the effect and to turn frames into seconds; the file itself
    // carries none.
    const double audioSeconds = double(frames) / rate;
    const double wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // With zero frames the fraction prints as 0 rather than dividing by zero.
    std::printf("%s: %llu frames (%.1f s of audio), process %.4f s (%.5f of real time), run %.3f s\n",
                effectName.c_str(), static_cast<unsigned long long>(frames), audioSeconds, processSeconds,
                audioSeconds > 0 ? processSeconds / audioSeconds : 0.0, wallSeconds);
    return 0;
}
