#include "kit/media/decoder/aacDecoder.h"

#include <neaacdec.h>

#include <cstdlib>
#include <cstring>

#include "kit/media/readers/aacFile.h"

namespace Quarrytone {

namespace {

constexpr int32_t rawMinimumBytes = 4;
constexpr int32_t commonFrameRoom = 8192 + aacDecoder::paddingBytes;
constexpr int32_t plainFrames = 1024;
constexpr int32_t sbrFrames = 2048;

// The library's SBR field: 1 SBR (upsampled), 3 no SBR but upsampled.
bool doublesRate(unsigned char sbrField) { return sbrField == SBR_UPSAMPLED || sbrField == NO_SBR_UPSAMPLED; }

}  // namespace

aacDecoder::aacDecoder(bool) {}

aacDecoder::~aacDecoder() {
    close();
    std::free(scratch);
}

void aacDecoder::audioSpecificConfig(int32_t objectType, int32_t frequencyIndex, int32_t channelConfiguration,
                                     uint8_t config[2]) {
    // 5 bits object type, 4 bits sampling index, 4 bits channel configuration,
    // then the frame-length, core-coder and extension flags, all 0.
    config[0] = uint8_t((objectType & 31) << 3 | (frequencyIndex & 15) >> 1);
    config[1] = uint8_t((frequencyIndex & 1) << 7 | (channelConfiguration & 15) << 3);
}

void aacDecoder::close() {
    if (handle != nullptr) NeAACDecClose(static_cast<NeAACDecHandle>(handle));
    handle = nullptr;
    firstFrame = true;
}

void aacDecoder::reset() { close(); }

void aacDecoder::setAdtsConfiguration(const uint8_t* header) {
    int32_t frequency = 0;
    if (aacFile::checkAdtsHeader(header, nullptr, &frequency) < 0) return;
    const int32_t type = (header[2] >> 6) + 1;
    // Channel configuration 0 (a program config element in the stream) is
    // initialised as stereo; the element itself is read with the frame.
    int32_t channels = (header[2] & 1) << 2 | header[3] >> 6;
    if (channels == 0) channels = 2;
    if (type != objectType || frequency != frequencyIndex || channels != channelConfiguration) {
        // Another stream configuration: a new initialisation.
        close();
        objectType = type;
        frequencyIndex = frequency;
        channelConfiguration = channels;
    }
}

void aacDecoder::setImplicitSbrUpsampling(bool upsample) {
    if (upsample != upsampleImplicitSbr) close();
    upsampleImplicitSbr = upsample;
}

void aacDecoder::setSampleRateIndex(int32_t index) {
    if (index < 0 || index > 11) return;
    if (index != frequencyIndex) close();
    frequencyIndex = index;
}

bool aacDecoder::initialise() {
    NeAACDecHandle h = NeAACDecOpen();
    if (h == nullptr) return false;
    NeAACDecConfigurationPtr config = NeAACDecGetCurrentConfiguration(h);
    config->outputFormat = FAAD_FMT_16BIT;
    config->downMatrix = 1;
    config->defObjectType = LC;
    // Without the upsampling a stream of 24 kHz or less is not doubled on the
    // guess that it may carry implicit SBR. SBR data, when a frame has it, is
    // found before the frame's channels are reconstructed, so an HE-AAC stream
    // (SBR in its first frame) still decodes full-band at twice its core rate.
    config->dontUpSampleImplicitSBR = upsampleImplicitSbr ? 0 : 1;
    if (NeAACDecSetConfiguration(h, config) == 0) {
        NeAACDecClose(h);
        return false;
    }
    uint8_t asc[2];
    audioSpecificConfig(objectType, frequencyIndex, channelConfiguration, asc);
    unsigned long rate = 0;
    unsigned char channels = 0;
    if (NeAACDecInit2(h, asc, sizeof asc, &rate, &channels) < 0) {
        NeAACDecClose(h);
        return false;
    }
    handle = h;
    firstFrame = true;
    return true;
}

bool aacDecoder::ensureScratch(int32_t bytes) {
    if (bytes <= scratchSize) return true;
    // Room for any ADTS frame from the start, so that ordinary streams never
    // grow it again.
    if (bytes < commonFrameRoom) bytes = commonFrameRoom;
    auto* grown = static_cast<uint8_t*>(std::realloc(scratch, size_t(bytes)));
    if (grown == nullptr) return false;
    scratch = grown;
    scratchSize = bytes;
    return true;
}

int32_t aacDecoder::decodeRaw(const uint8_t* frame, int32_t size, int16_t* output) {
    lastConsumed = 0;
    if (size > maxFrameBytes) return FlowNotDecodable;
    if (!ensureScratch(size + paddingBytes)) return FlowNotDecodable;
    if (handle == nullptr && !initialise()) return FlowNotDecodable;
    std::memcpy(scratch, frame, size_t(size));
    std::memset(scratch + size, 0, paddingBytes);

    NeAACDecFrameInfo info;
    std::memset(&info, 0, sizeof info);
    const auto* samples = static_cast<const int16_t*>(
        NeAACDecDecode(static_cast<NeAACDecHandle>(handle), &info, scratch, static_cast<unsigned long>(size)));
    if (info.error != 0) return FlowNotDecodable;
    // The bytes the frame's syntax took (its raw data block up to the end
    // element, byte-aligned). A frame that ran past the bytes given read the
    // zeros after them: it was not all there.
    if (info.bytesconsumed > static_cast<unsigned long>(size)) return FlowNotDecodable;
    lastConsumed = int32_t(info.bytesconsumed);
    const int32_t frames = doublesRate(info.sbr) ? sbrFrames : plainFrames;
    const int32_t channels = info.channels;
    if (frames > outputLimit) return FlowNotDecodable;
    if (info.samples == 0 && firstFrame) {
        // The library delivers the first frame after an initialisation one
        // frame later: this one is silence.
        firstFrame = false;
        sbr = frames == sbrFrames;
        lastRate = int32_t(info.samplerate);
        lastChannels = channels;
        if (output != nullptr) std::memset(output, 0, size_t(frames) * 4);
        return FlowDecoded;
    }
    if (samples == nullptr || channels < 1 || info.samples != static_cast<unsigned long>(frames) * channels)
        return FlowNotDecodable;
    firstFrame = false;
    sbr = frames == sbrFrames;
    lastRate = int32_t(info.samplerate);
    lastChannels = channels;
    if (output == nullptr) return FlowDecoded;
    if (channels == 2) {
        std::memcpy(output, samples, size_t(frames) * 4);
    } else if (channels == 1) {
        for (int32_t i = 0; i < frames; ++i) output[2 * i] = output[2 * i + 1] = samples[i];
    } else {
        // More channels than the mix-down handles: the first two.
        for (int32_t i = 0; i < frames; ++i) {
            output[2 * i] = samples[size_t(i) * channels];
            output[2 * i + 1] = samples[size_t(i) * channels + 1];
        }
    }
    return FlowDecoded;
}

int32_t aacDecoder::decodeFrame(int32_t* syncOffset, const uint8_t** data, int32_t size, int16_t* output) {
    const uint8_t* bytes = *data;
    if (size < 0) size = 0;
    if (syncOffset == nullptr) {
        if (size < rawMinimumBytes) return FlowNeedsMoreBytes;
        const int32_t result = decodeRaw(bytes, size, output);
        if (result == FlowDecoded) *data = bytes + lastConsumed;
        return result;
    }

    // Sync form: the first ADTS header in the bytes.
    int32_t at = 0;
    int32_t headerLength = 0, frameLength = -1;
    for (; at + aacFile::adtsCheckBytes <= size; ++at) {
        frameLength = aacFile::checkAdtsHeader(bytes + at, &headerLength, nullptr);
        if (frameLength >= 0) break;
    }
    if (frameLength < 0) {
        // No header starts before the last few bytes, which may begin one.
        *syncOffset = size > aacFile::adtsCheckBytes - 1 ? size - (aacFile::adtsCheckBytes - 1) : 0;
        return FlowNeedsMoreBytes;
    }
    *syncOffset = at;
    if (frameLength > size - at) return FlowNeedsMoreBytes;
    const uint8_t* header = bytes + at;
    setAdtsConfiguration(header);
    const int32_t payload = frameLength - headerLength;
    if (payload < rawMinimumBytes) return FlowNotDecodable;
    const int32_t result = decodeRaw(header + headerLength, payload, output);
    if (result == FlowDecoded) *data = header + frameLength;
    return result;
}

}  // namespace Quarrytone
