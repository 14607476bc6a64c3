// Test driver: runs a TimeStretcher over raw interleaved float32 stereo.
//
//   stretch_render IN OUT [--rate R] [--cents C] [--min-rate M] [--block B]
//                  [--sound-mode S] [--formant A] [--keep START:COUNT]...
//                  [--trace FILE] [--hold-off-resets] [--sample-rate HZ]
//
// IN and OUT are raw interleaved float32 stereo files ("-" for stdin/stdout).
// The input is read and pushed in blocks of B frames (default 512); after every
// push everything available is pulled. With --keep only the given ranges of
// output frames are written (in output order; ranges may repeat), so a long run
// writes only the windows a check looks at. --trace writes one line per push:
// "pushed pulled available needed". --hold-off-resets keeps transient phase
// resets from happening (a diagnostic: the phase propagation alone).
// --sample-rate gives the input's rate (default 44100).
//
// At the end it prints "pushed=P pulled=Q available=A needed=N" (to stderr when
// the output goes to stdout).

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TimeStretcherTestAccess.h"
#include "kit/timestretch/TimeStretcher.h"

namespace {

struct Range {
    int64_t start;
    int64_t count;
};

struct Options {
    const char* input = nullptr;
    const char* output = nullptr;
    const char* trace = nullptr;
    double rate = 1.0;
    long cents = 0;
    double minimumRate = 0.75;
    long block = 512;
    long soundMode = 1;
    double formant = 0.0;
    long sampleRate = 44100;
    std::vector<Range> keep;
    bool holdResets = false;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "stretch_render: %s\n"
                 "usage: stretch_render IN OUT [--rate R] [--cents C] [--min-rate M] [--block B]\n"
                 "                      [--sound-mode S] [--formant A] [--keep START:COUNT]... [--trace FILE]\n"
                 "                      [--hold-off-resets] [--sample-rate HZ]\n",
                 why);
    std::exit(2);
}

double toDouble(const char* text) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0) usage("not a number");
    return v;
}

long toLong(const char* text) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0) usage("not an integer");
    return v;
}

Options parse(int argc, char** argv) {
    Options o;
    std::vector<const char*> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage("option without a value");
            return argv[++i];
        };
        if (a == "--rate") {
            o.rate = toDouble(value());
        } else if (a == "--cents") {
            o.cents = toLong(value());
        } else if (a == "--min-rate") {
            o.minimumRate = toDouble(value());
        } else if (a == "--block") {
            o.block = toLong(value());
        } else if (a == "--sound-mode") {
            o.soundMode = toLong(value());
        } else if (a == "--formant") {
            o.formant = toDouble(value());
        } else if (a == "--sample-rate") {
            o.sampleRate = toLong(value());
        } else if (a == "--hold-off-resets") {
            o.holdResets = true;
        } else if (a == "--trace") {
            o.trace = value();
        } else if (a == "--keep") {
            const std::string window = value();
            const size_t colon = window.find(':');
            if (colon == std::string::npos) usage("--keep wants START:COUNT");
            const long start = toLong(window.substr(0, colon).c_str());
            const long count = toLong(window.substr(colon + 1).c_str());
            if (start < 0 || count < 0) usage("--keep wants START:COUNT >= 0");
            o.keep.push_back({start, count});
        } else if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
            usage("unknown option");
        } else {
            positional.push_back(argv[i]);
        }
    }
    if (positional.size() != 2) usage("want IN and OUT");
    if (o.block < 1 || o.block > 100000000) usage("--block out of range");
    if (o.soundMode < 0 || o.soundMode > 255) usage("--sound-mode out of range");
    if (o.sampleRate < 1 || o.sampleRate > 1000000) usage("--sample-rate out of range");
    o.input = positional[0];
    o.output = positional[1];
    return o;
}

// Writes the frames [position, position + frames) of the output stream,
// restricted to the kept ranges (all of them without --keep).
void writeKept(std::FILE* out, const Options& o, int64_t position, const float* frames, int64_t count) {
    if (o.keep.empty()) {
        if (std::fwrite(frames, sizeof(float) * 2, static_cast<size_t>(count), out) != static_cast<size_t>(count)) {
            std::perror("stretch_render: write");
            std::exit(1);
        }
        return;
    }
    for (const Range& r : o.keep) {
        const int64_t from = std::max(position, r.start);
        const int64_t to = std::min(position + count, r.start + r.count);
        if (to <= from) continue;
        const auto n = static_cast<size_t>(to - from);
        if (std::fwrite(frames + (from - position) * 2, sizeof(float) * 2, n, out) != n) {
            std::perror("stretch_render: write");
            std::exit(1);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    std::FILE* in = std::strcmp(o.input, "-") == 0 ? stdin : std::fopen(o.input, "rb");
    if (in == nullptr) {
        std::perror(o.input);
        return 1;
    }
    std::FILE* out = std::strcmp(o.output, "-") == 0 ? stdout : std::fopen(o.output, "wb");
    if (out == nullptr) {
        std::perror(o.output);
        return 1;
    }
    std::FILE* trace = nullptr;
    if (o.trace != nullptr) {
        trace = std::fopen(o.trace, "w");
        if (trace == nullptr) {
            std::perror(o.trace);
            return 1;
        }
    }

    Quarrytone::TimeStretcher stretcher(static_cast<uint32_t>(o.sampleRate), static_cast<float>(o.minimumRate));
    stretcher.stretchRate = static_cast<float>(o.rate);
    stretcher.pitchCents = static_cast<int32_t>(o.cents);
    stretcher.soundMode = static_cast<uint8_t>(o.soundMode);
    stretcher.formantAmount = static_cast<float>(o.formant);

    std::vector<float> block(static_cast<size_t>(o.block) * 2);
    std::vector<float> pulled;
    int64_t pushedFrames = 0;
    int64_t pulledFrames = 0;
    for (;;) {
        const size_t got = std::fread(block.data(), sizeof(float) * 2, static_cast<size_t>(o.block), in);
        if (got == 0) break;
        stretcher.pushFrames(block.data(), static_cast<int32_t>(got));
        if (o.holdResets) Quarrytone::TimeStretcherTestAccess::holdOffTransientResets(stretcher);
        pushedFrames += static_cast<int64_t>(got);
        const int32_t available = stretcher.framesAvailable();
        if (available > 0) {
            pulled.resize(static_cast<size_t>(available) * 2);
            if (!stretcher.pullFrames(pulled.data(), available)) {
                std::fprintf(stderr, "stretch_render: pullFrames(%d) failed\n", available);
                return 1;
            }
            writeKept(out, o, pulledFrames, pulled.data(), available);
            pulledFrames += available;
        }
        if (trace != nullptr) {
            std::fprintf(trace, "%lld %lld %d %u\n", static_cast<long long>(pushedFrames),
                         static_cast<long long>(pulledFrames), stretcher.framesAvailable(), stretcher.framesNeeded());
        }
        if (got < static_cast<size_t>(o.block)) break;
    }
    if (std::ferror(in)) {
        std::perror("stretch_render: read");
        return 1;
    }
    if (trace != nullptr) std::fclose(trace);
    if (out != stdout) std::fclose(out);
    if (in != stdin) std::fclose(in);
    std::fprintf(out == stdout ? stderr : stdout, "pushed=%lld pulled=%lld available=%d needed=%u\n", static_cast<long long>(pushedFrames),
                static_cast<long long>(pulledFrames), stretcher.framesAvailable(), stretcher.framesNeeded());
    return 0;
}
