// Test driver: plays raw 16-bit stereo PCM through an AdvancedAudioPlayer and
// writes the rendered blocks as raw float32 stereo.
//
//   player_render IN.s16 OUT.f32 [--in-rate HZ] [--out-rate HZ] [--speed X]
//                 [--stretch on|off] [--cents N] [--keep START:COUNT]
//                 [--block FRAMES] [--max-seconds S]
//
// The input is held in a MemoryAudio and opened as "memory://raw_pcm_16.".
// Output starts with the first block that holds audio and runs until the end
// of the track (or --max-seconds of output). --keep writes only output frames
// START .. START + COUNT - 1. On stderr the driver prints the engine's split of
// the speed and how fast the position moved over the kept frames:
//   stretch=S resampler=R ratio=Q position_rate=P frames=N

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kit/foundation/KitGlobals.h"
#include "kit/media/readers/MemoryAudio.h"
#include "kit/player/AdvancedAudioPlayer.h"
#include "tests/kit/player/PlayerEngineTestAccess.h"

using Quarrytone::AdvancedAudioPlayer;
using Quarrytone::MemoryAudio;
using Access = Quarrytone::playerEngineTestAccess;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: player_render IN.s16 OUT.f32 [--in-rate HZ] [--out-rate HZ] [--speed X]\n"
                 "       [--stretch on|off] [--cents N] [--keep START:COUNT] [--block FRAMES]\n"
                 "       [--max-seconds S]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const char* inPath = argv[1];
    const char* outPath = argv[2];
    uint32_t inRate = 44100, outRate = 48000, block = 512;
    double speed = 1.0, maxSeconds = 120.0;
    bool stretch = true;
    int32_t cents = 0;
    long long keepStart = 0, keepCount = -1;
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) return usage();
        const char* value = argv[++i];
        if (option == "--in-rate") {
            inRate = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        } else if (option == "--out-rate") {
            outRate = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        } else if (option == "--speed") {
            speed = std::strtod(value, nullptr);
        } else if (option == "--stretch") {
            stretch = std::strcmp(value, "off") != 0;
        } else if (option == "--cents") {
            cents = static_cast<int32_t>(std::strtol(value, nullptr, 10));
        } else if (option == "--block") {
            block = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        } else if (option == "--max-seconds") {
            maxSeconds = std::strtod(value, nullptr);
        } else if (option == "--keep") {
            if (std::sscanf(value, "%lld:%lld", &keepStart, &keepCount) != 2) return usage();
        } else {
            return usage();
        }
    }
    if (block < 64 || outRate == 0) return usage();

    FILE* in = std::fopen(inPath, "rb");
    if (in == nullptr) {
        std::perror(inPath);
        return 1;
    }
    std::vector<unsigned char> bytes;
    unsigned char chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(in);
    const auto frames = static_cast<uint32_t>(bytes.size() / 4);
    void* data = std::malloc(static_cast<size_t>(frames) * 4 + 4);
    std::memcpy(data, bytes.data(), static_cast<size_t>(frames) * 4);

    int status = 0;
    {
        MemoryAudio* object = MemoryAudio::create(1, inRate, frames, true);
        MemoryAudio::append(object, data, frames);
        AdvancedAudioPlayer player(outRate, 0, 2, 0, 0.501f, 2.0f, false);
        player.stretchEnabled = stretch;
        player.playbackSpeed = speed;
        player.pitchCents = cents;
        player.openMemoryObject(object);

        std::vector<float> buffer(2 * static_cast<size_t>(block));
        player.renderStereo(buffer.data(), false, block, 1.0f);
        if (player.pollEvent() != Quarrytone::playerEvent::loaded) {
            std::fprintf(stderr, "open failed: %d\n", player.lastErrorCode());
            status = 1;
        } else {
            player.play();
            FILE* out = std::fopen(outPath, "wb");
            if (out == nullptr) {
                std::perror(outPath);
                status = 1;
            } else {
                const long long limit = static_cast<long long>(maxSeconds * outRate);
                const long long keepEnd = keepCount < 0 ? limit : keepStart + keepCount;
                long long produced = 0;
                bool started = false;
                // The position after the first and the last block that end
                // inside the kept range, with the output frame they end at.
                double positionAtStart = 0.0, positionAtEnd = 0.0;
                long long startFrame = -1, endFrame = -1;
                for (int idle = 0; produced < keepEnd && produced < limit;) {
                    const bool wrote = player.renderStereo(buffer.data(), false, block, 1.0f);
                    if (!wrote) std::fill(buffer.begin(), buffer.end(), 0.0f);
                    if (!started) {
                        if (!wrote) {
                            if (++idle > 1000) break;
                            continue;
                        }
                        started = true;
                    }
                    for (uint32_t f = 0; f < block; ++f, ++produced) {
                        if (produced >= keepStart && produced < keepEnd) {
                            std::fwrite(&buffer[2 * static_cast<size_t>(f)], sizeof(float), 2, out);
                        }
                    }
                    if (produced >= keepStart && produced <= keepEnd) {
                        if (startFrame < 0) {
                            startFrame = produced;
                            positionAtStart = player.positionMs();
                        }
                        endFrame = produced;
                        positionAtEnd = player.positionMs();
                    }
                    if (player.takeEndOfFile()) break;
                }
                std::fclose(out);
                const long long kept = std::min(produced, keepEnd) - keepStart;
                const double positionRate = endFrame > startFrame ? (positionAtEnd - positionAtStart) /
                                                                        ((endFrame - startFrame) * 1000.0 / outRate)
                                                                  : 0.0;
                std::fprintf(stderr, "stretch=%.9g resampler=%.9g ratio=%.9g position_rate=%.9g frames=%lld\n",
                             Access::stretchRate(player), Access::resamplerRate(player),
                             static_cast<double>(Access::rateRatio(player)), positionRate, kept);
            }
        }
        MemoryAudio::releaseAndFree(object);
    }
    Quarrytone::KitGlobals::tearDown();
    return status;
}
