#pragma once
// The decoder front-end: reads one audio source and turns it into interleaved
// stereo signed 16-bit frames (4 bytes a frame, left first).
//
// Sources, by a case-insensitive prefix of the path:
//   "memory://raw_pcm_16.<address>"  raw PCM in a MemoryAudio (read directly)
//   "memory://audiofile.<address>"   an encoded file in a MemoryAudio
//   "http://", "https://"            downloads, decoded while they arrive
//   "ipod-library://"                the platform's media library (1005 here)
//   anything else                    a local path
// Formats: WAV, AIFF and AIFC (PCM); MPEG-1 Layer III (also inside a RIFF file
// or a QuickTime movie); AAC in ADTS and MP4/M4A, four-stem files included.
// Tags: ID3v1 and "TAG+", ID3v2.2 to 2.4, MP4 metadata atoms and QuickTime
// "keys" metadata (readTags and the getters below).
//
// A decoder is used by one thread at a time: the thread that opens it also
// decodes from it. After an open, decode, seek and seekExact allocate nothing
// (the searches and decodeWholeFile allocate their scratch).

#include <cstdint>

#include "kit/media/decoder/DecoderStatus.h"
#include "kit/media/network/WebRequest.h"

namespace Quarrytone {

struct MemoryAudio;
struct FileDecoderInternals;

class FileDecoder {
public:
    // Settings of the stream reader: switch variants by measured bandwidth, failed
    // segment downloads tolerated, seconds of segments fetched ahead.
    int32_t hlsAutoSwitch = 1;
    int32_t hlsFailureLimit = 100;
    int32_t hlsPrefetchSeconds = 86400;

    FileDecoder();
    ~FileDecoder();
    FileDecoder(const FileDecoder&) = delete;
    FileDecoder& operator=(const FileDecoder&) = delete;

    // Opens `path` (UTF-8). metadataOnly: duration, rate and tags only, no read
    // position (decode then gives -3 and the seeks false). byteOffset and
    // byteLength select a slice of a local file (0 and 0: the whole file).
    // stemIndex: 0 for ordinary files, 1 to 4 for a stem of a four-stem file.
    // request: the HTTP request template for downloads, or null.
    // Returns 0, 7 while the source is still arriving (repeat the open on the same
    // decoder later), or a status code (statusText).
    DecoderStatus open(const char* path, bool metadataOnly, int32_t byteOffset, int32_t byteLength,
                       int32_t stemIndex, WebRequest* request);

    // Opens an encoded file held in `block` (from malloc; the decoder takes it over
    // and frees it, also when the open fails).
    DecoderStatus openMemoryBlock(void* block, int32_t sizeBytes, bool metadataOnly);

    // Opens a MemoryAudio: raw PCM when its sample rate is above 0, else an
    // encoded file. 1001 for null.
    DecoderStatus openMemoryObject(MemoryAudio* memoryAudio, bool metadataOnly);

    // Opens an HLS stream: `url` is the playlist's http://, https:// or file://
    // URL (the part after "hls://"). liveOffsetSeconds: where a live stream
    // starts, in seconds before its live edge (negative: its first listed
    // segment). request: the template of every playlist, key and segment
    // request, or null. Returns 0; the first playlist request's HTTP status or
    // network code; 1000, 1001 (no URL), 1015 (no temporary folder), 2001 (not
    // a stream) or 2002 (no variant loaded). From then on decode, the seeks and
    // the getters serve the stream (formatKind 5, 48000 Hz; decode's output
    // must hold frames + HlsReader::kLargestCodedFrame frames); the three hls
    // settings are read before every call.
    DecoderStatus openStream(const char* url, int8_t liveOffsetSeconds, WebRequest* request);

    // Opens the reader again once a source whose length was provisional at open
    // has its final length (decode does this by itself); nothing otherwise.
    void reopenWhenComplete();

    // Completion callback of the download source: keeps a copy of the finished
    // file's path (downloadedFilePath) until the source leaves that download
    // (null: the copy goes). Safe on the download thread.
    static void onDownloadComplete(void* internals, const char* path);

    // The stem metadata text of a four-stem MP4 file, owned by the decoder; null
    // for every other source.
    const char* stemsMetadata();

    // Writes up to `frames` frames into output and returns how many (> 0); 0 at
    // the end of the stream, -1 when the data has not arrived yet, -2 when the
    // stream's downloads failed too often, -3 on an error, without an open
    // source, or where the audio of a download cut short ends (cutShort). A
    // file reader delivers at least framesPerChunk frames per call, so output
    // must hold max(frames, framesPerChunk()) frames.
    int32_t decode(int16_t* output, int32_t frames);

    // Seeks to the reader's frame boundary at or before `frame` (seek) or to the
    // frame itself (seekExact). A negative frame plays that much silence before
    // frame 0. A frame at or past the known duration answers true and leaves the
    // position where it is. False when the bytes are not there yet (the next
    // decode repeats the seek) or on an error.
    bool seek(int32_t frame);
    bool seekExact(int32_t frame);

    // The first audible frame within the first `limit` frames (limit < 1: the
    // whole file), 0 when there is none; the last decode's result when it was
    // negative. thresholdDb: 0 or more selects the default threshold (32 of
    // 32767). Leaves the position where the search ended.
    int32_t findSoundStart(int32_t limit, int32_t thresholdDb);
    // The frame after the last audible frame within the last `limit` frames
    // (limit 0: the whole file), searched backwards in blocks of five seconds;
    // the search's floor when there is none; the last decode's result when it was
    // negative. Leaves the position where the search ended.
    int32_t findSoundEnd(int32_t limit, int32_t thresholdDb);

    // Decodes a whole encoded file held in `block` (taken over, as by
    // openMemoryBlock) into a new raw PCM MemoryAudio with reference count 0; null
    // when it cannot be decoded, its duration is unknown, or it would not fit 2 GiB.
    static MemoryAudio* decodeWholeFile(void* block, int32_t sizeBytes);

    // The duration in frames (0 or less: unknown); for a download cut short,
    // the length its header gives.
    int32_t durationFrames();
    double durationSeconds();
    uint32_t sampleRate();
    // 0 MP3, 1 AAC/MP4, 2 AIFF, 3 WAV or raw PCM, 4 platform decoder, 5 HLS.
    int32_t formatKind();
    uint32_t framesPerChunk();
    int32_t positionFrames();
    float bufferedStartFraction();
    float bufferedEndFraction();
    // The finished download's file (a copy the decoder owns until it leaves that
    // download: its next open of another source, or its destruction); null
    // before a download has finished.
    const char* downloadedFilePath();
    // Bytes per second of a running download; for an HLS stream its measured
    // bandwidth in bits per second; 0 otherwise.
    int32_t downloadRate();
    // Bytes of the source there are so far: a download's received bytes (its
    // body so far), the length of other sources; 0 before an open and for HLS
    // streams and raw PCM. A caller that waits for a download to open sees
    // from it whether the bytes still arrive.
    int64_t arrivedBytes();

    // True when the source is complete and its audio ends before the length
    // that its own header or sample table gives (a WAV or AIFF data size, an
    // MP3 Xing, Info or VBRI frame count, an MP4 sample table): *framesHeld
    // (may be null) receives the frames the source holds, *framesStated (may
    // be null) those the header gives. False while a download is still
    // arriving, for sources whose data names no length, and outside codec
    // mode. A local file cut short decodes what it holds; a download cut
    // short (its transfer ended before that length) decodes what it holds
    // and then fails: durationFrames gives the length its header gives,
    // decode gives -3 where the audio ends, and failureCause says why.
    bool cutShort(int32_t* framesHeld, int32_t* framesStated);

    // Frames the reader gave as silence in their place so far (a damaged
    // frame, a frame whose bytes lie outside the source), each counted once:
    // true when there are any, with *frames of them between *first and the
    // frame before *end (each may be null). False outside codec mode.
    bool framesLost(int32_t* frames, int32_t* first, int32_t* end);

    // The English text of a status code; "Decoder Error" for codes nobody knows.
    static const char* statusText(int32_t code);

    // Why the source failed, in a few words, when a status code alone does not
    // say: a download's certificate verification reason, time-out or early end
    // (WebReply::failure), a download whose transfer ended before the length
    // its header gives ("the source ended after N of the M frames its header
    // gives", once it is complete), or an HLS stream's failed
    // playlist, segment or key with its status and attempts ("segment URI
    // failed after 3 attempts: 404 Not found."). Copied into `text` (capacity
    // bytes, at least 1; "" when there is nothing to add). Returns the status
    // of a failed download of the source (an HTTP status or network code; 3
    // for a download cut short), 0 when none failed.
    int32_t failureCause(char* text, int32_t capacity);

    // ---- Tags ----------------------------------------------------------------
    // Reads the file's tags once per open: the ID3v2 tag (2.2 to 2.4) or the
    // ID3v1 tag ("TAG", or "TAG+" with it) that the open found, or an MP4 file's
    // metadata atoms, and then QuickTime metadata for what is still missing.
    // ID3v2 text is converted to UTF-8; ID3v1 text is handed out as stored.
    // skipPictures: no picture is copied. maxFrameSize: on a source that is not
    // complete, frames larger than this are not handed to the walk's getters.
    // Nothing for raw PCM, or when the tags were read already.
    void readTags(bool skipPictures, int32_t maxFrameSize);
    // The walk that readTags runs, for callers that want every further ID3v2
    // frame: startTagWalk reads an ID3v1 or MP4 file's tags at once and sets up
    // the ID3v2 frame walk; each nextTagFrame takes the title, artist, album,
    // BPM, track and picture frames it meets on the way and returns the size of
    // the next other frame, which the frame getters then show (compressed and
    // encrypted frames are passed over); 0 at the end.
    // An ID3v1 or MP4 comment is handed out as one "COMM" frame of 29 or 31 bytes.
    void startTagWalk(bool skipPictures, int32_t maxFrameSize);
    uint32_t nextTagFrame();
    // Fills each of artist, title and album that is still empty from the
    // QuickTime metadata found at open.
    void fillTagsFromMetadata();

    // The current frame: its ID (first character in the low byte, "COMM" for a
    // comment), its data as stored in the file (valid until the next call on this
    // decoder), its size, and its text from `offset` (the encoding byte first) as a
    // new UTF-8 string from malloc (free it), or null.
    uint32_t tagFrameId();
    const char* tagFrameData();
    uint32_t tagFrameSize();
    char* tagFrameText(int32_t offset);

    // The tags. The texts and the picture belong to the decoder (until its next
    // open) unless takeOwnership hands them over: the decoder then forgets them
    // and the caller frees them with free. Null and 0 when not found.
    char* artist(bool takeOwnership);
    char* title(bool takeOwnership);
    char* album(bool takeOwnership);
    uint8_t* picture(bool takeOwnership);
    int32_t pictureSize();
    int32_t trackNumber();
    float bpm();
    // The tag the open found: 0 none, 1 ID3v1 (or "TAG+"), 2 to 4 the ID3v2 major
    // version.
    int32_t tagKind();

    FileDecoderInternals* internals;
};

}  // namespace Quarrytone
