#pragma once
// Reader of AAC audio in MP4/M4A files (four-stem files included) and in raw
// ADTS streams.
//
// MP4: the atoms are walked once. The walk keeps the iTunes-style metadata
// (0xA9 "ART", "nam", "alb", "cmt", "gen", "tmpo", "trkn", "covr"), a
// four-stem file's "stem" JSON, and the sample tables of up to 64 tracks; the
// chosen track's tables become a table of frame offsets. Atom sizes are read in
// 64 bits (0: to the end of the source, 1: a 64-bit size follows), containers
// are entered at most 16 levels deep, a child that runs past its parent ends the
// parent, and every count is held to the bytes of its atom (a count beyond
// them is read as far as they go). A chunk whose size entries do not fill it
// has the wrong entry found by the frames that decode in place and mended; a
// sample-to-chunk table that does not start at chunk 1 and rise gives way to
// the layout the chunk offsets and sizes give. The track read is
// track 0 (or the first track with an "mp4a" entry when track 0 has none), or,
// in a four-stem file, the stem index given to the constructor (0 the mix, 1 to
// 4 the stems). An Apple Lossless track is refused with the type hint of the
// platform decoder.
//
// ADTS: the frames are found by their headers (a complete source is scanned to
// its end, also in a metadata-only open; a source still arriving, over its
// first 256 KiB), the sampling rate by a vote of the headers.
//
// Output: 1,024 stereo 16-bit frames per AAC frame at the stream's rate, or
// 2,048 at twice the core rate when the stream carries SBR (its first frame
// that decodes has SBR data; a metadata-only open probes it too). No gapless
// trimming: frame 0 of a stream is silent (the decoder's start, before its
// first complete overlap), also when it does not decode; from frame 1 on, the
// output is the decoder's, the encoder's priming included. Another frame that
// does not decode is tried once more from a fresh decoder (silence in its
// place when that decodes it) and left out when it fails again. A seek to
// another frame restarts the decoder two frames early.
// After the first decode, decode and seek allocate nothing on the reader's
// side.
//
// Rates: the movie header's time scale when it is one of the twelve MPEG-4
// rates, else the first sample entry's 16.16 rate; an entry rate of 0 (the
// field holds no rate above 65,535 Hz) takes its track's media time scale when
// that is one of the twelve.
//
// Used by one thread at a time.

#include <cstdint>

#include "kit/media/readers/musicCodec.h"

namespace Quarrytone {

class aacDecoder;
class musicFlowDecoder;

// The tracks whose sample tables the walk keeps.
inline constexpr int32_t mp4MaxTracks = 64;

// The working record of one open's atom walk.
struct mp4ParseState {
    int64_t mediaStart = 0;  // the media data ("mdat" payload)
    int64_t mediaEnd = 0;
    int64_t sampleCounts[mp4MaxTracks] = {};         // "stsz" sample count
    int64_t firstChunkOffsets[mp4MaxTracks] = {};    // first "stco" entry
    int64_t chunkOffsetTables[mp4MaxTracks] = {};    // source offset of the "stco" entries
    int64_t chunkCounts[mp4MaxTracks] = {};          // "stco"/"co64" entry count (at most its room)
    int64_t chunkOffsetRoom[mp4MaxTracks] = {};      // the entries the "stco"/"co64" atom holds
    int32_t chunkOffsetWidths[mp4MaxTracks] = {};    // 4 ("stco") or 8 ("co64") bytes an entry
    int64_t sampleSizeRoom[mp4MaxTracks] = {};       // the entries the "stsz" atom holds
    int64_t timingSamples[mp4MaxTracks] = {};        // the samples the "stts" table names
    int64_t sampleToChunkCounts[mp4MaxTracks] = {};  // "stsc" entry count (at most its room)
    int64_t sampleToChunkTables[mp4MaxTracks] = {};  // source offset of the "stsc" entries
    int64_t position = 0;                            // offset of the next atom
    int32_t* sampleRate = nullptr;                   // the open's sample-rate output
    int32_t atomCount = 0;                           // atoms of interest met
    int32_t trackCount = 0;  // "trak" atoms met; during a track's children, its index
    int32_t stemCount = 0;   // stems listed by the "stem" atom
    // Minus the constant sample size, or the source offset of the "stsz" sizes.
    int64_t sampleSizes[mp4MaxTracks] = {};
    bool requiredSeen = false;     // media, AAC-like timing, sizes and a rate (stays set)
    bool allMetadataSeen = false;  // requiredSeen and all seven metadata atoms
    bool mediaSeen = false, timingSeen = false, sizesSeen = false, rateSeen = false, coverSeen = false,
         titleSeen = false, artistSeen = false, genreSeen = false, commentSeen = false, albumSeen = false,
         tempoSeen = false;
    bool appleLosslessSeen = false;
    bool metadataOnly = false;
    bool mp4aTrack[mp4MaxTracks] = {};  // the track's first sample entry is "mp4a"

    // Walk bookkeeping.
    int64_t levelEnd = 0;       // end of the container whose children are read
    int32_t depth = 0;          // containers entered
    bool stopped = false;       // the walk ends (Apple Lossless in a full open)
    int64_t timingTotal = 0;    // metadata-only: the duration of a timing table that is not AAC's
    uint32_t mediaTimeScales[mp4MaxTracks] = {};  // each track's "mdhd" time scale
};

class aacFile : public musicCodec {
public:
    // stemIndex: the track of a four-stem file (0 the mix, 1 to 4 the stems);
    // ignored for other files.
    explicit aacFile(int32_t stemIndex);
    ~aacFile() override;

    bool open(audioDataProvider* source, int32_t startOffset, formatHelp* help, int32_t* durationFrames,
              int32_t* sampleRate, int32_t* framesPerChunk, int32_t* tagOffset, bool metadataOnly,
              bool* buffering) override;
    CodecResult seek(int32_t frame, bool exact, int32_t* newPosition) override;
    CodecResult decode(int16_t* output, int32_t* frames) override;

    // The ADTS header check over the 7 bytes at `bytes`: sync word, layer 0, one
    // raw data block, a sampling index below 12, and a frame length (header
    // included) of at least the header. Returns the frame length, or -1;
    // *headerLength (7, or 9 with CRC) and *frequencyIndex may be null.
    static int32_t checkAdtsHeader(const uint8_t* bytes, int32_t* headerLength, int32_t* frequencyIndex);
    static constexpr int32_t adtsCheckBytes = 7;

    // The elements of the JSON text's "stems" array (the key compared without
    // regard to case), at most 4; 0 when the text does not parse, is not an
    // object, or has no such array.
    static int32_t countStems(const char* text);

    // The source from `start` is an MP4 file ("ftyp" first) whose top-level
    // atoms reach its end, or run past it, without a "moov" after media data
    // ("mdat"): a file cut before its sample tables.
    static bool movieAtomMissing(audioDataProvider* source, int32_t start);

    // The MPEG-4 sampling frequency of index 0 to 11; 0 for other indexes.
    static int32_t sampleRateOfIndex(int32_t index);
    // The index of one of the twelve frequencies; -1 for other rates.
    static int32_t indexOfSampleRate(int32_t rate);

    // The frame table covers the whole source (false for an ADTS table built
    // over a source that was still arriving: the decoder opens it again once the
    // source is complete).
    bool isTableComplete() const { return tableComplete; }

    // MP4: the frames the sample table names, and those of them whose bytes
    // the source holds (the frames left in the frame table). ADTS names none.
    headerLength lengthInHeader() const override;
    const char* openFailureCause() const override;
    // Each frame counted once, however often decoding passes it.
    lostFrames lostSoFar() const override { return lost; }

    // Metadata, read by the decoder's tag reader. Texts are NUL-terminated
    // copies of the atom values (UTF-8 as stored), owned by the reader.
    char* artist = nullptr;
    char* title = nullptr;
    char* album = nullptr;
    char* stemsJson = nullptr;  // the "stem" atom's JSON when it lists at least one stem
    char* comment = nullptr;
    char* genre = nullptr;
    int32_t tempo = 0;        // "tmpo", beats per minute
    int32_t coverOffset = 0;  // the "covr" image in the source (kept only when it lies inside)
    int32_t coverSize = 0;
    // 1 one contiguous run (ADTS, or MP4 without chunk tables), 0 chunked MP4
    // without stems, otherwise the track count of a four-stem file.
    int32_t trackLayout = 0;
    int32_t trackNumber = 0;  // "trkn"

private:
    friend struct aacFileTestAccess;

    // Frames searched back for one that decodes from a fresh decoder.
    static constexpr int32_t preRollSearch = 10;

    // The atom walk.
    bool readAtom(mp4ParseState* state, bool* buffering);
    void readAtoms(mp4ParseState* state, int64_t end, bool* buffering);
    void checkRequiredAtoms(mp4ParseState* state);
    void setSampleRate(uint32_t value, mp4ParseState* state);
    void readTimingTable(mp4ParseState* state, int64_t payload, int64_t payloadSize, bool* buffering);
    void readMetadataText(mp4ParseState* state, const char* type, int64_t payload, int64_t payloadSize,
                          bool* buffering);

    // The contiguous layout: frameCount frames from `position`, sizes from the
    // source offset `sizes` (> 0) or the constant -sizes (< 0). False when the
    // sizes cannot be read or the first frame does not fit the source.
    bool buildSampleTable(int64_t* position, uint32_t* offsets, int64_t sizes, uint32_t* count, bool* buffering,
                          audioDataProvider* source);
    // The chunked layout of track t. A frame whose bytes lie outside the source
    // keeps its place with size 0 (silence) when a later frame is there; the
    // table ends with the last frame whose bytes are all in the source.
    bool buildChunkTable(const mp4ParseState& state, int32_t t, int32_t* tagOffset, bool* buffering);
    // The bytes the raw frame at `offset` uses when it decodes from a fresh
    // decoder out of at most `size` bytes there (64 KiB at most); -1 when it
    // does not, or when the table's checks have read their frames.
    int64_t rawFrameBytes(int64_t offset, int64_t size);
    // The raw frame at `offset` decodes from a fresh decoder using exactly
    // `size` bytes.
    bool frameFits(int64_t offset, int64_t size);
    // Frames [first, last) of a chunk at `offset` whose bytes end at chunkEnd
    // (a boundary of the file's layout, or the source's end): when the frame
    // the entries put last before chunkEnd does not fit its entry (or, with
    // entries that fill the chunk exactly, one of the frames checked across a
    // long chunk does not), the first entry that does not is found (a binary
    // search on frames that fit) and its size becomes the bytes up to where
    // the next frame fits (by the boundary and the sizes after it, or by the
    // bytes the frame's syntax uses). Up to maxMendsPerChunk entries, within
    // the table's probes.
    void mendChunkEntries(int64_t offset, uint32_t first, uint32_t last, int64_t chunkEnd, bool endIsBoundary);
    // The size of a frame at `offset` whose table entry (`size`) runs past the
    // end of its chunk (chunkEnd: the next chunk, the media data's end or the
    // source's end): the bytes its raw frame uses when that decodes inside the
    // entry, else (when chunkEnd is a boundary of the file's layout, not its
    // end) the bytes left before chunkEnd after the chunk's later frames
    // (`rest` bytes); the entry itself when its bytes are in the source; -1
    // when they are not (the frame and the rest of its chunk).
    int64_t repairedSize(int64_t offset, int64_t size, int64_t chunkEnd, bool chunkEndIsBoundary, int64_t rest);
    // SBR from the first frame that decodes from a fresh decoder (frame 0, or
    // one of the next ten when it does not): 0 frame 0 unreadable, 1 AAC (also
    // when none decodes), 2 AAC with SBR.
    int32_t probeFirstFrame();
    // Drops zero-length frames; true when at least `fewest` remain (4 of an
    // ADTS scan; 1 of an MP4 table, whose atoms already name the format).
    bool compactFrameTable(uint32_t* offsets, uint32_t* count, uint32_t fewest);
    bool decodeFrameAt(int16_t* output, int32_t index, bool* end, bool* buffering);
    // After frame `failed` did not decode: a fresh decoder fed the frames
    // before it (as a seek's pre-roll), so that the next frame decodes as
    // after a seek to it. `scratch` takes one frame's output.
    void primeDecoder(int32_t failed, int16_t* scratch);
    // The first frame from `from` on that decodes from a fresh decoder using
    // the bytes its table gives (also one whose bytes are still arriving);
    // -1 when none does.
    int32_t nextDecodableFrame(int32_t from, int16_t* scratch);
    void raiseDurationToPosition();

    // The track a full open reads (trackIndex, trackLayout); false for a stem
    // that is not among the tracks. *contiguous: read as one run from the media
    // data with track 0's sizes.
    bool chooseTrack(const mp4ParseState& state, bool* contiguous);
    // The frame table of the track a full open reads (the decoder set to the
    // rate's index): the track's sample count, or 0 when the rate is not one of
    // the twelve, a needed atom is missing or the table cannot be built.
    int64_t buildMp4FrameTable(const mp4ParseState& state, int32_t sampleRate, int32_t* tagOffset, bool* buffering);
    void freeFrameTable();
    bool openMp4(const mp4ParseState& state, int32_t* sampleRate, int32_t* framesPerChunk, int32_t* tagOffset,
                 bool* buffering);
    bool openAdts(int32_t startOffset, int32_t* sampleRate, int32_t* framesPerChunk, int32_t* tagOffset,
                  bool metadataOnly, bool* buffering);
    // Sets the caller's duration; false past INT32_MAX frames.
    bool setDuration(int64_t frames);
    // Bytes of frame `index`: its table size (chunked MP4), else the distance
    // to the next offset (negative for offsets out of order).
    int64_t frameSize(uint32_t index) const;
    // A frame table offset, or the source's end when it lies beyond.
    int32_t clampToSource(uint32_t offset) const;

    audioDataProvider* source = nullptr;
    aacDecoder* decoder = nullptr;          // owned
    musicFlowDecoder* frameDecoder = nullptr;  // what decodes: the decoder above, or a test's stand-in
    const bool* sbrFlag = nullptr;          // the SBR flag of frameDecoder
    int32_t* durationFrames = nullptr;      // the caller's duration variable
    uint32_t* frameOffsets = nullptr;       // frameCount + 1 entries: each frame's raw data, then the end
    uint32_t* frameSizes = nullptr;         // chunked MP4 only: each frame's "stsz" size
    int32_t frameLength = 0;                // output frames per AAC frame
    uint32_t frameCount = 0;
    int64_t tableFrames = 0;                // MP4: output frames the sample table names
    int64_t tableSamples = 0;               // MP4: samples the chosen track's table names
    int32_t currentFrame = -1;              // index of the next frame to decode
    int32_t skipFrames = 0;                 // output frames still to drop after a sample-exact seek
    int32_t trackIndex = 0;
    bool restartPending = false;            // the next decode resets the decoder and runs the pre-roll
    int32_t failureRun = 0;                 // frames in a row that did not decode
    int32_t silentUntil = 0;                // frames before this one that do not decode are silence
    int32_t undecodableFrom = INT32_MAX;    // no frame from this one on decodes (a run of failures
                                            // with nothing decodable after it): decoding there fails
    int32_t lastFrameBytesUsed = 0;         // bytes the last frame that decoded used
    bool lastFrameCut = false;              // the last frame read had fewer bytes than its size
    int32_t probesLeft = 0;                 // frames the table's checks may still read
    bool tableComplete = false;             // frameOffsets covers the whole source
    lostFrames lost;                        // frames given as silence (in output frames)
    int64_t framesNamedWithoutAny = 0;      // the table's frames, of a file cut before its first whole one
    char failureText[128] = {};
    int32_t lostCountedTo = 0;              // the frame index below which they were counted

    // Test seams, each bringing back an earlier rule: frames 0 and 1 and the
    // first 64 frames of frame 2 silent; a sample entry rate of 0 taken as
    // index 0 (96,000 Hz) whatever its track's time scale; a metadata-only
    // duration from the track with the fewest samples, whichever it is.
    bool silenceHead2112 = false;
    bool entryRateZeroIsIndex = false;
    bool durationOfSmallestTrack = false;
};

}  // namespace Quarrytone
