#pragma once
// The audio elementary stream of an MPEG transport stream (ISO/IEC 13818-1),
// as HLS segments carry it: the program association table names the program
// map, the program map names the audio stream (stream type 15, ADTS AAC, or 3,
// MPEG-1 audio), and the payloads of that stream's PES packets, without their
// headers, are the stream.
//
// The demuxer reads 188-byte packets at fixed positions (a packet that does not
// begin with 0x47 is skipped; a short tail is ignored). Every index it uses is
// bounded by its packet and by the section it reads, so any input gives at most
// its own size of output. On ffmpeg's segments the output equals ffmpeg's own
// stream copy byte for byte.

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace Quarrytone {

inline constexpr size_t kTransportPacketBytes = 188;

// Receives the extracted bytes; false stops the demux (a write failed).
using HlsDemuxSink = bool (*)(void* context, const uint8_t* data, size_t size);

// Demuxes packets fed in any number of calls, each holding whole packets.
class HlsTransportStreamDemuxer {
public:
    HlsTransportStreamDemuxer(HlsDemuxSink sink, void* context) : sink(sink), context(context) {}

    // Feeds size / 188 whole packets (a remainder is ignored). False when the
    // sink refused bytes.
    bool feed(const uint8_t* data, size_t size);

    // Bytes given to the sink so far.
    int64_t written() const { return total; }
    // The stream found is MPEG-1 audio (else ADTS AAC, or none yet).
    bool mpegAudio() const { return isMpegAudio; }
    // The audio PID, or -1 while no program map has named one.
    int32_t audioPid() const { return audio; }

private:
    bool packet(const uint8_t* p);
    void programAssociation(const uint8_t* p, size_t payload);
    void programMap(const uint8_t* p, size_t payload);
    bool audioPayload(const uint8_t* p, size_t payload, bool unitStart);
    bool emit(const uint8_t* data, size_t size);

    HlsDemuxSink sink;
    void* context;
    int64_t total = 0;
    int32_t programMapPid = -1;
    int32_t audio = -1;
    bool isMpegAudio = false;
    bool pesOpen = false;
    bool pesUnbounded = false;  // PES packet length 0: runs to the next unit start
    int64_t pesRemaining = 0;
};

// The span form: demuxes `size` bytes of memory into `sink`. Returns the bytes
// written, or -1 when the sink refused bytes; *mpegAudio (may be null) tells
// MPEG-1 audio from ADTS AAC.
int64_t hlsDemuxTransportStream(const uint8_t* data, size_t size, HlsDemuxSink sink, void* context,
                                bool* mpegAudio);

// The file form: reads `input` from its current position to the end and
// appends the stream to `output`. Returns the bytes written, or -1 when a read
// or write failed.
int64_t hlsDemuxTransportStream(std::FILE* input, std::FILE* output, bool* mpegAudio);

}  // namespace Quarrytone
