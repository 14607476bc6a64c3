// The HTTP client's download rates against a local nginx, for
// scripts/bench-network, which starts the server, makes the file and runs curl
// on the same URLs. Each benchmark is one whole transfer (manual time).
//
//   QT_NET_PLAIN_URL    http:// URL of the file (plain rows)
//   QT_NET_TLS_URL      https:// URL of the same file (TLS row)
//   QT_NET_TEMP_DIR     folder for the file-mode download
//   SSL_CERT_FILE       the CA that signed the server's certificate
//
// Rows:
//   Plain/file      file mode (temporary folder, flushEachBlock), as a
//                   progressive download runs it
//   Plain/discard   discard mode
//   Tls/discard     discard mode over TLS; its label names the cipher suite
//   Aead/record16k  mbedTLS's raw AEAD rate for the suite the TLS server picks,
//                   decrypting 16 KiB records
//   Progressive/read  the download reader on the plain URL (the kit's
//                   temporary folder in QT_NET_TEMP_DIR): every byte read
//                   forward in 64 KiB pieces from open to the last byte, as a
//                   decoder reads a file that is still arriving; first_ms is
//                   the time to the first 64 KiB
//   FirstAudio/decoder  FileDecoder on QT_FIRST_AUDIO_SOURCE (a URL or a local
//                   path): from the open to the first decoded non-zero sample,
//                   repeating an open that answers 7 and a decode that answers
//                   -1 every millisecond; first_audio_ms
//
// Counters: MBps, and for the plain rows pauses, pause_ms (monotonic time in
// the pauses), active_ms (wall minus pause_ms), reads and bytes_per_read.
#include <benchmark/benchmark.h>
#include <mbedtls/chachapoly.h>
#include <mbedtls/gcm.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kit/foundation/KitGlobals.h"
#include "kit/foundation/Platform.h"
#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/network/WebConnection.h"
#include "kit/media/network/WebRequest.h"
#include "kit/media/network/httpParse.h"
#include "kit/media/readers/formatHelp.h"
#include "kit/media/readers/localAudioFileReader.h"
#include "kit/media/readers/progressiveAudioFileReader.h"
#include "kit/player/AdvancedAudioPlayer.h"

using namespace Quarrytone;

namespace {

const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

void runTransfer(benchmark::State& state, const char* url, bool fileMode) {
    const char* folder = fileMode ? env("QT_NET_TEMP_DIR") : nullptr;
    if (url == nullptr || (fileMode && folder == nullptr)) {
        state.SkipWithError("set QT_NET_PLAIN_URL / QT_NET_TLS_URL and QT_NET_TEMP_DIR");
        return;
    }
    uint64_t bytes = 0;
    WebPacingCounters counters;
    for (auto _ : state) {
        WebRequest request(url);
        request.discardBody = !fileMode;
        request.receiveLimit = 0xffffffffu;
        resetWebPacingCounters();
        const auto start = std::chrono::steady_clock::now();
        WebReply* reply = request.transfer(nullptr, nullptr, folder, true, nullptr);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        counters = webPacingCounters();
        state.SetIterationTime(seconds);
        if (reply == nullptr || reply->status != 200) {
            state.SkipWithError(("transfer failed with status " + std::to_string(reply ? reply->status : 1)).c_str());
            delete reply;
            return;
        }
        bytes = reply->received;
        if (reply->fileOwned) std::remove(reply->filePath);
        delete reply;
        state.counters["MBps"] = double(bytes) / 1e6 / seconds;
        state.counters["active_ms"] = seconds * 1000.0 - double(counters.pauseMs);
    }
    state.counters["bytes"] = double(bytes);
    state.counters["pauses"] = double(counters.pauses);
    state.counters["pause_ms"] = double(counters.pauseMs);
    state.counters["reads"] = double(counters.reads);
    state.counters["bytes_per_read"] = counters.reads > 0 ? double(counters.readBytes) / double(counters.reads) : 0.0;
}

void BM_PlainFile(benchmark::State& state) { runTransfer(state, env("QT_NET_PLAIN_URL"), true); }
void BM_PlainDiscard(benchmark::State& state) { runTransfer(state, env("QT_NET_PLAIN_URL"), false); }

// The suite a connection to the TLS URL negotiates.
std::string negotiatedSuite() {
    const char* url = env("QT_NET_TLS_URL");
    UrlParts parts;
    if (url == nullptr || !splitUrl(url, parts)) return "";
    WebConnection connection(parts.tls);
    if (!connection.connect(parts.host.text, parts.port, 10)) return "";
    return connection.cipherSuite();
}

void BM_TlsDiscard(benchmark::State& state) {
    state.SetLabel(negotiatedSuite());
    runTransfer(state, env("QT_NET_TLS_URL"), false);
}

// Decrypts and authenticates 16 KiB records with the suite's AEAD, as the
// client does for every record of a TLS download.
void BM_AeadRecord16k(benchmark::State& state) {
    const std::string suite = negotiatedSuite();
    state.SetLabel(suite);
    constexpr size_t kRecord = 16384;
    std::vector<unsigned char> plain(kRecord, 0x5a), cipher(kRecord), out(kRecord);
    unsigned char key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    unsigned char nonce[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    unsigned char aad[13] = {0};
    unsigned char tag[16];
    const bool chacha = suite.find("CHACHA20-POLY1305") != std::string::npos;
    const unsigned keyBits = suite.find("AES-256-GCM") != std::string::npos ? 256 : 128;
    if (!chacha && suite.find("GCM") == std::string::npos) {
        state.SkipWithError(("no AEAD measured for suite \"" + suite + "\"").c_str());
        return;
    }
    mbedtls_gcm_context gcm;
    mbedtls_chachapoly_context chachapoly;
    mbedtls_gcm_init(&gcm);
    mbedtls_chachapoly_init(&chachapoly);
    if (chacha) {
        mbedtls_chachapoly_setkey(&chachapoly, key);
        mbedtls_chachapoly_encrypt_and_tag(&chachapoly, kRecord, nonce, aad, sizeof aad, plain.data(), cipher.data(),
                                           tag);
    } else {
        mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, keyBits);
        mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, kRecord, nonce, sizeof nonce, aad, sizeof aad,
                                  plain.data(), cipher.data(), sizeof tag, tag);
    }
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        int failures = 0;
        constexpr int kRecords = 4096;  // 64 MiB
        for (int i = 0; i < kRecords; ++i) {
            const int result = chacha ? mbedtls_chachapoly_auth_decrypt(&chachapoly, kRecord, nonce, aad, sizeof aad,
                                                                        tag, cipher.data(), out.data())
                                      : mbedtls_gcm_auth_decrypt(&gcm, kRecord, nonce, sizeof nonce, aad, sizeof aad,
                                                                 tag, sizeof tag, cipher.data(), out.data());
            failures += result != 0;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["MBps"] = double(kRecords) * kRecord / 1e6 / seconds;
        if (failures != 0) state.SkipWithError("a record did not authenticate");
        benchmark::DoNotOptimize(out.data());
    }
    mbedtls_gcm_free(&gcm);
    mbedtls_chachapoly_free(&chachapoly);
}

void BM_ProgressiveRead(benchmark::State& state) {
    const char* url = env("QT_NET_PLAIN_URL");
    const char* folder = env("QT_NET_TEMP_DIR");
    if (url == nullptr || folder == nullptr) {
        state.SkipWithError("set QT_NET_PLAIN_URL and QT_NET_TEMP_DIR");
        return;
    }
    AdvancedAudioPlayer::setTempFolder(folder);
    constexpr int32_t kPiece = 65536;
    int64_t bytes = 0;
    for (auto _ : state) {
        localAudioFileReader finished;
        progressiveAudioFileReader reader(nullptr, nullptr, &finished, nullptr, nullptr);
        formatHelp help;
        const auto start = std::chrono::steady_clock::now();
        double firstMs = 0.0;
        int32_t status = reader.open(url, true, &help, 0, 0, nullptr);
        bytes = 0;
        while (status == 0) {
            const char* data = nullptr;
            int32_t size = kPiece;
            int32_t error = 0;
            const int32_t result = reader.read(&data, int32_t(bytes), &size, &error);
            if (result == ReadNotYet) {
                sleepMs(1);
                continue;
            }
            if (result < 0) status = error;
            if (result <= 0) break;
            benchmark::DoNotOptimize(data[size - 1]);
            if (bytes == 0)
                firstMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            bytes += size;
            if (result == ReadAtEnd) break;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (status != 0) {
            state.SkipWithError(("download failed with status " + std::to_string(status)).c_str());
            break;
        }
        state.counters["MBps"] = double(bytes) / 1e6 / seconds;
        state.counters["first_ms"] = firstMs;
    }
    state.counters["bytes"] = double(bytes);
    // The download thread unlinks its file once the reader has left.
    for (int i = 0; i < 400 && kitThreadCount.load() > 0; ++i) sleepMs(5);
    AdvancedAudioPlayer::setTempFolder(nullptr);
}

void BM_FirstAudio(benchmark::State& state) {
    const char* source = env("QT_FIRST_AUDIO_SOURCE");
    const char* folder = env("QT_NET_TEMP_DIR");
    if (source == nullptr || folder == nullptr) {
        state.SkipWithError("set QT_FIRST_AUDIO_SOURCE and QT_NET_TEMP_DIR");
        return;
    }
    AdvancedAudioPlayer::setTempFolder(folder);
    for (auto _ : state) {
        FileDecoder decoder;
        std::vector<int16_t> frames(2 * size_t(65536));
        const auto start = std::chrono::steady_clock::now();
        const uint64_t deadline = monotonicMs() + 20000;
        DecoderStatus status = DecoderBuffering;
        while (status == DecoderBuffering && monotonicMs() < deadline) {
            status = decoder.open(source, false, 0, 0, 0, nullptr);
            if (status == DecoderBuffering) sleepMs(1);
        }
        bool heard = false;
        while (status == DecoderOk && !heard && monotonicMs() < deadline) {
            if (decoder.framesPerChunk() > 65536) {
                status = -3;
                break;
            }
            const int32_t n = decoder.decode(frames.data(), 1024);
            if (n == -1) {
                sleepMs(1);
                continue;
            }
            if (n <= 0) {
                status = n == 0 ? -4 : n;
                break;
            }
            for (int32_t i = 0; i < 2 * n && !heard; ++i) heard = frames[size_t(i)] != 0;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (!heard) {
            state.SkipWithError(("no audio: status " + std::to_string(status)).c_str());
            break;
        }
        state.counters["first_audio_ms"] = seconds * 1000.0;
    }
    // Leaving the decoder cancels the download; its thread unlinks the file.
    for (int i = 0; i < 400 && kitThreadCount.load() > 0; ++i) sleepMs(5);
    AdvancedAudioPlayer::setTempFolder(nullptr);
}

}  // namespace

BENCHMARK(BM_PlainFile)->Name("Plain/file")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDiscard)->Name("Plain/discard")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsDiscard)->Name("Tls/discard")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgressiveRead)->Name("Progressive/read")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstAudio)->Name("FirstAudio/decoder")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AeadRecord16k)->Name("Aead/record16k")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
