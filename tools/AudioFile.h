#pragma once
// Audio file input and output of the host, through libsndfile. Samples cross
// these classes as interleaved 32-bit float frames.
#include <cstdint>
#include <string>

typedef struct sf_private_tag SNDFILE;

namespace qthost {

class AudioReader {
public:
    // Opens path; throws HostError when it is missing, unreadable or not audio.
    explicit AudioReader(const std::string& path);
    ~AudioReader();
    AudioReader(const AudioReader&) = delete;
    AudioReader& operator=(const AudioReader&) = delete;

    std::uint32_t sampleRate() const { return sampleRate_; }
    std::uint32_t channels() const { return channels_; }
    // Frame count from the header; -1 when the file does not say.
    std::int64_t frames() const { return frames_; }
    const std::string& path() const { return path_; }

    // Reads up to `frames` frames into `interleaved` (frames x channels floats).
    // Returns the frames read, 0 at the end, -1 on a read error (see errorText()).
    std::int64_t read(float* interleaved, std::int64_t frames);
    std::string errorText() const;

private:
    std::string path_;
    SNDFILE* file_ = nullptr;
    std::uint32_t sampleRate_ = 0;
    std::uint32_t channels_ = 0;
    std::int64_t frames_ = -1;
};

// The libsndfile format for an output path, chosen by its extension.
struct OutputFormat {
    int sndfileFormat = 0;
    std::string description;  // "32-bit float WAV"
};
// Throws HostError for an extension that the host does not write.
OutputFormat outputFormatFor(const std::string& path);

// Writes to a temporary file beside the destination; commit() renames it into
// place. Until then the destination is untouched, and the temporary file is
// removed by abandon(), by the destructor, or by SIGINT/SIGTERM/SIGHUP.
class AudioWriter {
public:
    enum class Mode {
        ByExtension,  // the format of outputFormatFor(path), written from float samples
        Wav16,        // 16-bit PCM WAV (path ending in .wav, .wave or nothing), from int16 samples
    };

    // Throws HostError when the format cannot hold this audio or the folder is not writable.
    AudioWriter(const std::string& path, std::uint32_t sampleRate, std::uint32_t channels,
                Mode mode = Mode::ByExtension);
    ~AudioWriter();
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;

    // Writes `frames` interleaved frames; false on a write error (see errorText()).
    // Every command's output passes here: it first throws Interrupted once a
    // signal asked the command to stop (throwIfInterrupted).
    bool write(const float* interleaved, std::int64_t frames);
    // The same for 16-bit samples, written as they are (Wav16 mode).
    bool write(const std::int16_t* interleaved, std::int64_t frames);
    std::string errorText() const;

    // Finishes the file and moves it to the destination; throws HostError on failure
    // (the temporary file is removed then).
    void commit();
    void abandon();

    const OutputFormat& format() const { return format_; }
    const std::string& temporaryPath() const { return temporaryPath_; }

private:
    std::string path_;
    std::string temporaryPath_;
    OutputFormat format_;
    SNDFILE* file_ = nullptr;
};

}  // namespace qthost
