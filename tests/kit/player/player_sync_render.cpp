// Test driver: two players, B following A's tempo and beat phase, rendered
// block by block; writes both outputs as raw float32 stereo and one line per
// block with both rendered positions.
//
//   player_sync_render A.s16 B.s16 OUT_A.f32 OUT_B.f32 POSITIONS.txt
//       [--in-rate HZ] [--out-rate HZ] [--block FRAMES] [--seconds S]
//       [--bpm-a X] [--grid-a MS] [--bpm-b X] [--grid-b MS]
//       [--mode node|phase] [--stretch on|off] [--call-ms MS]
//
// A plays from 0. Before each block B's follow values are copied from A's
// getters (node mode: tempo and ms since beat; phase mode adds the phase and
// the quantum); then A renders, then B. B gets syncKind 2 and, once A's
// rendered position reaches --call-ms, one playSynced call. POSITIONS.txt has
// one line per block: output frame at the block end, A's and B's rendered
// positions in ms, whether B wrote audio, and B's playbackSpeed.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kit/foundation/KitGlobals.h"
#include "kit/media/readers/MemoryAudio.h"
#include "kit/player/AdvancedAudioPlayer.h"

using Quarrytone::AdvancedAudioPlayer;
using Quarrytone::MemoryAudio;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: player_sync_render A.s16 B.s16 OUT_A.f32 OUT_B.f32 POSITIONS.txt [--in-rate HZ]\n"
                 "       [--out-rate HZ] [--block FRAMES] [--seconds S] [--bpm-a X] [--grid-a MS] [--bpm-b X]\n"
                 "       [--grid-b MS] [--mode node|phase] [--stretch on|off] [--call-ms MS]\n");
    return 2;
}

MemoryAudio* load(const char* path, uint32_t rate) {
    FILE* in = std::fopen(path, "rb");
    if (in == nullptr) {
        std::perror(path);
        return nullptr;
    }
    std::vector<unsigned char> bytes;
    unsigned char chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(in);
    const auto frames = static_cast<uint32_t>(bytes.size() / 4);
    void* data = std::malloc(static_cast<size_t>(frames) * 4 + 4);
    if (data == nullptr) return nullptr;
    std::memcpy(data, bytes.data(), static_cast<size_t>(frames) * 4);
    MemoryAudio* object = MemoryAudio::create(1, rate, frames, true);
    MemoryAudio::append(object, data, frames);
    return object;
}

bool openAndWait(AdvancedAudioPlayer& player, MemoryAudio* object, std::vector<float>& buffer, uint32_t block) {
    player.openMemoryObject(object);
    player.renderStereo(buffer.data(), false, block, 1.0f);
    return player.pollEvent() == Quarrytone::playerEvent::loaded;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) return usage();
    uint32_t inRate = 44100, outRate = 44100, block = 512;
    double seconds = 60.0, bpmA = 120.0, gridA = 250.0, bpmB = 126.0, gridB = 100.0, callMs = 437.0;
    bool phaseMode = false, stretch = false;
    for (int i = 6; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) return usage();
        const char* value = argv[++i];
        if (option == "--in-rate") {
            inRate = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        } else if (option == "--out-rate") {
            outRate = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        } else if (option == "--block") {
            block = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        } else if (option == "--seconds") {
            seconds = std::strtod(value, nullptr);
        } else if (option == "--bpm-a") {
            bpmA = std::strtod(value, nullptr);
        } else if (option == "--grid-a") {
            gridA = std::strtod(value, nullptr);
        } else if (option == "--bpm-b") {
            bpmB = std::strtod(value, nullptr);
        } else if (option == "--grid-b") {
            gridB = std::strtod(value, nullptr);
        } else if (option == "--mode") {
            phaseMode = std::strcmp(value, "phase") == 0;
        } else if (option == "--stretch") {
            stretch = std::strcmp(value, "off") != 0;
        } else if (option == "--call-ms") {
            callMs = std::strtod(value, nullptr);
        } else {
            return usage();
        }
    }
    if (block < 64 || outRate == 0) return usage();

    int status = 0;
    MemoryAudio* objectA = load(argv[1], inRate);
    MemoryAudio* objectB = load(argv[2], inRate);
    FILE* outA = std::fopen(argv[3], "wb");
    FILE* outB = std::fopen(argv[4], "wb");
    FILE* positions = std::fopen(argv[5], "w");
    if (objectA == nullptr || objectB == nullptr || outA == nullptr || outB == nullptr || positions == nullptr) {
        std::fprintf(stderr, "cannot open the inputs or outputs\n");
        status = 1;
    } else {
        AdvancedAudioPlayer a(outRate, 0, 2, 0, 0.501f, 2.0f, false);
        AdvancedAudioPlayer b(outRate, 0, 2, 0, 0.501f, 2.0f, false);
        std::vector<float> bufferA(2 * static_cast<size_t>(block)), bufferB(2 * static_cast<size_t>(block));
        b.stretchEnabled = stretch;
        b.syncKind = 2;
        if (!openAndWait(a, objectA, bufferA, block) || !openAndWait(b, objectB, bufferB, block)) {
            std::fprintf(stderr, "open failed\n");
            status = 1;
        } else {
            // An open clears the tempo and the grid.
            a.trackBpm = bpmA;
            a.beatgridStartMs = gridA;
            b.trackBpm = bpmB;
            b.beatgridStartMs = gridB;
            a.play();
            bool called = false;
            const auto total = static_cast<long long>(seconds * outRate);
            for (long long done = 0; done < total; done += block) {
                b.followBpm = a.effectiveBpm();
                b.followMsSinceBeat = a.msSinceBeat();
                if (phaseMode) {
                    b.followPhase = a.quantumPhase();
                    b.followQuantum = a.currentQuantumBeats();
                }
                if (!called && a.renderedPositionMs() >= callMs) {
                    b.playSynced();
                    called = true;
                }
                if (!a.renderStereo(bufferA.data(), false, block, 1.0f)) std::fill(bufferA.begin(), bufferA.end(), 0.0f);
                const bool wroteB = b.renderStereo(bufferB.data(), false, block, 1.0f);
                if (!wroteB) std::fill(bufferB.begin(), bufferB.end(), 0.0f);
                std::fwrite(bufferA.data(), sizeof(float), bufferA.size(), outA);
                std::fwrite(bufferB.data(), sizeof(float), bufferB.size(), outB);
                std::fprintf(positions, "%lld %.9f %.9f %d %.12g\n", done + block, a.renderedPositionMs(),
                             b.renderedPositionMs(), wroteB ? 1 : 0, static_cast<double>(b.playbackSpeed));
            }
        }
    }
    if (outA != nullptr) std::fclose(outA);
    if (outB != nullptr) std::fclose(outB);
    if (positions != nullptr) std::fclose(positions);
    if (objectA != nullptr) MemoryAudio::releaseAndFree(objectA);
    if (objectB != nullptr) MemoryAudio::releaseAndFree(objectB);
    Quarrytone::KitGlobals::tearDown();
    return status;
}
