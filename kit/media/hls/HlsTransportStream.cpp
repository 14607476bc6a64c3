#include "kit/media/hls/HlsTransportStream.h"

#include <algorithm>
#include <cstdlib>

namespace Quarrytone {

namespace {

constexpr size_t kPacket = kTransportPacketBytes;
constexpr uint8_t kSyncByte = 0x47;
constexpr uint8_t kStreamTypeMpeg1Audio = 3;
constexpr uint8_t kStreamTypeAdtsAac = 15;
constexpr uint8_t kTableProgramAssociation = 0;
constexpr uint8_t kTableProgramMap = 2;

// The section that starts in this packet's payload, bounded by the packet and
// by its own length: [begin, end) in the packet. False when there is none (no
// unit start, a pointer past the packet, a header that does not fit, another
// table, or a section that is not yet current).
bool sectionIn(const uint8_t* p, size_t payload, uint8_t tableId, size_t* begin, size_t* end) {
    if ((p[1] & 0x40) == 0) return false;  // a continuation: sections are read only where they start
    const size_t section = payload + 1 + p[payload];
    if (section + 8 > kPacket) return false;
    const uint8_t* s = p + section;
    if (s[0] != tableId || (s[5] & 0x01) == 0) return false;
    const size_t length = (size_t(s[1] & 0x0F) << 8) | s[2];
    *begin = section;
    *end = std::min(section + 3 + length, kPacket);
    return true;
}

}  // namespace

bool HlsTransportStreamDemuxer::emit(const uint8_t* data, size_t size) {
    if (size == 0) return true;
    total += int64_t(size);
    return sink(context, data, size);
}

void HlsTransportStreamDemuxer::programAssociation(const uint8_t* p, size_t payload) {
    size_t begin = 0, end = 0;
    if (!sectionIn(p, payload, kTableProgramAssociation, &begin, &end)) return;
    // Programs of four bytes from section byte 8 up to the CRC; program 0 is the
    // network information, not a program.
    const size_t entriesEnd = end >= begin + 12 ? end - 4 : begin + 8;
    for (size_t i = begin + 8; i + 4 <= entriesEnd; i += 4) {
        const uint32_t number = (uint32_t(p[i]) << 8) | p[i + 1];
        if (number == 0) continue;
        programMapPid = int32_t((uint32_t(p[i + 2] & 0x1F) << 8) | p[i + 3]);
        return;
    }
}

void HlsTransportStreamDemuxer::programMap(const uint8_t* p, size_t payload) {
    size_t begin = 0, end = 0;
    if (!sectionIn(p, payload, kTableProgramMap, &begin, &end) || begin + 12 > end) return;
    const size_t infoLength = (size_t(p[begin + 10] & 0x0F) << 8) | p[begin + 11];
    const size_t entriesEnd = end >= begin + 16 ? end - 4 : begin + 12;
    for (size_t i = begin + 12 + infoLength; i + 5 <= entriesEnd;) {
        const uint8_t streamType = p[i];
        const int32_t pid = int32_t((uint32_t(p[i + 1] & 0x1F) << 8) | p[i + 2]);
        const size_t esInfoLength = (size_t(p[i + 3] & 0x0F) << 8) | p[i + 4];
        if (streamType == kStreamTypeMpeg1Audio || streamType == kStreamTypeAdtsAac) {
            audio = pid;
            isMpegAudio = streamType == kStreamTypeMpeg1Audio;
            return;
        }
        i += 5 + esInfoLength;
    }
}

bool HlsTransportStreamDemuxer::audioPayload(const uint8_t* p, size_t payload, bool unitStart) {
    const uint8_t* data = p + payload;
    size_t size = kPacket - payload;
    if (unitStart && size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) {
        // A new PES packet: only audio stream ids carry the stream, and its
        // header must fit in this packet.
        pesOpen = false;
        if (size < 9 || data[3] < 0xC0 || data[3] > 0xDF) return true;
        const size_t header = 9 + size_t(data[8]);
        if (header > size) return true;
        const int64_t length = (int64_t(data[4]) << 8) | data[5];
        pesOpen = true;
        pesUnbounded = length == 0;
        pesRemaining = pesUnbounded ? 0 : std::max<int64_t>(length + 6 - int64_t(header), 0);
        data += header;
        size -= header;
    } else if (!pesOpen) {
        return true;
    }
    if (!pesUnbounded) {
        size = size_t(std::min<int64_t>(int64_t(size), pesRemaining));
        pesRemaining -= int64_t(size);
        if (pesRemaining == 0) pesOpen = false;
    }
    return emit(data, size);
}

bool HlsTransportStreamDemuxer::packet(const uint8_t* p) {
    if (p[0] != kSyncByte || (p[3] & 0x10) == 0) return true;  // not a packet, or no payload
    size_t payload = 4;
    if (p[3] & 0x20) payload = 5 + size_t(p[4]);  // after the adaptation field
    if (payload >= kPacket) return true;
    const int32_t pid = int32_t((uint32_t(p[1] & 0x1F) << 8) | p[2]);
    if (audio < 0) {
        if (pid == 0)
            programAssociation(p, payload);
        else if (pid == programMapPid)
            programMap(p, payload);
        return true;
    }
    if (pid != audio) return true;
    return audioPayload(p, payload, (p[1] & 0x40) != 0);
}

bool HlsTransportStreamDemuxer::feed(const uint8_t* data, size_t size) {
    for (size_t at = 0; at + kPacket <= size; at += kPacket)
        if (!packet(data + at)) return false;
    return true;
}

int64_t hlsDemuxTransportStream(const uint8_t* data, size_t size, HlsDemuxSink sink, void* context,
                                bool* mpegAudio) {
    HlsTransportStreamDemuxer demuxer(sink, context);
    const bool ok = demuxer.feed(data, size);
    if (mpegAudio != nullptr) *mpegAudio = demuxer.mpegAudio();
    return ok ? demuxer.written() : -1;
}

namespace {

bool writeToFile(void* context, const uint8_t* data, size_t size) {
    return std::fwrite(data, 1, size, static_cast<std::FILE*>(context)) == size;
}

}  // namespace

int64_t hlsDemuxTransportStream(std::FILE* input, std::FILE* output, bool* mpegAudio) {
    constexpr size_t kBlock = kPacket * 512;
    auto* block = static_cast<uint8_t*>(std::malloc(kBlock));
    if (block == nullptr) return -1;
    HlsTransportStreamDemuxer demuxer(writeToFile, output);
    bool ok = true;
    for (;;) {
        const size_t got = std::fread(block, 1, kBlock, input);
        if (got > 0 && !demuxer.feed(block, got - got % kPacket)) {
            ok = false;
            break;
        }
        if (got < kBlock) {
            ok = std::ferror(input) == 0;
            break;
        }
    }
    std::free(block);
    if (mpegAudio != nullptr) *mpegAudio = demuxer.mpegAudio();
    return ok ? demuxer.written() : -1;
}

}  // namespace Quarrytone
