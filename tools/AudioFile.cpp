/*
 * Wraps libsndfile for the host. AudioReader opens a file and reads interleaved float frames;
 * AudioWriter writes float or 16-bit frames to a new file. The writer picks its format from the
 * path, or 16-bit WAV in decode mode, and checks the format and the folder before creating
 * anything. It writes into a hidden temporary file beside the destination, registered with
 * cleanUpFileOnSignal while it exists. commit closes that file and renames it onto the path; on
 * any failure, or in the destructor, abandon deletes it and the destination stays untouched.
 */
#include "AudioFile.h"

#include "Arguments.h"
#include "SignalCleanup.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace qthost {

namespace {

std::string inQuotes(const std::string& path) { return "'" + path + "'"; }

// Keeps the dot and lowers the case, so "Mix.FLAC" gives ".flac", and a name without an extension
// gives "", which outputFormatFor maps to WAV.
std::string lowerExtension(const std::string& path) {
    std::string extension = fs::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

std::string sndfileMajorName(int format) {
    SF_FORMAT_INFO info{};
    info.format = format & SF_FORMAT_TYPEMASK;
    // Asks libsndfile for the name of the major type alone, for the channel and rate message, and
    // falls back to "this format" when it gives none.
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof(info)) == 0 && info.name) return info.name;
    return "this format";
}

}  // namespace

// ---------------------------------------------------------------- AudioReader

AudioReader::AudioReader(const std::string& path) : path_(path) {
    std::error_code ec;
    // The error_code form reports a missing path through ec instead of throwing, and exists() is
    // then false.
    const auto status = fs::status(path, ec);
    if (!fs::exists(status)) throw HostError("cannot read " + inQuotes(path) + ": no such file");
    if (fs::is_directory(status)) throw HostError("cannot read " + inQuotes(path) + ": it is a folder");

    SF_INFO info{};
    file_ = sf_open(path.c_str(), SFM_READ, &info);
    if (!file_) {
        // With a null handle, sf_error and sf_strerror describe the open that just failed.
        const int error = sf_error(nullptr);
        std::string reason = sf_strerror(nullptr);
        if (error == SF_ERR_UNRECOGNISED_FORMAT) reason = "not an audio file (" + reason + ")";
        throw HostError("cannot read " + inQuotes(path) + ": " + reason);
    }
    // Checked before the casts to unsigned, which would turn a negative count into a huge one.
    if (info.channels <= 0 || info.samplerate <= 0) {
        sf_close(file_);
        file_ = nullptr;
        throw HostError("cannot read " + inQuotes(path) + ": it has no channels or no sample rate");
    }
    sampleRate_ = static_cast<std::uint32_t>(info.samplerate);
    channels_ = static_cast<std::uint32_t>(info.channels);
    // frames_ is -1 whenever libsndfile gives a negative length or SF_COUNT_MAX.
    frames_ = (info.frames >= 0 && info.frames != SF_COUNT_MAX) ? info.frames : -1;
}

AudioReader::~AudioReader() {
    if (file_) sf_close(file_);
}

std::int64_t AudioReader::read(float* interleaved, std::int64_t frames) {
    const sf_count_t got = sf_readf_float(file_, interleaved, frames);
    // A short count without an error means the end of the file: asking 4096 frames with 1000 left
    // returns 1000, and the next call returns 0.
    if (got < frames && sf_error(file_) != SF_ERR_NO_ERROR) return -1;
    return got;
}

std::string AudioReader::errorText() const { return sf_strerror(file_); }

// ---------------------------------------------------------------- output format

OutputFormat outputFormatFor(const std::string& path) {
    struct Row {
        const char* extension;
        int format;
        const char* description;
    };
    // Matched against the lowercased extension, so ".WAV" finds the WAV row, and the empty row
    // lets a name without an extension be written as WAV.
    static const Row rows[] = {
        {"", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "32-bit float WAV"},
        {".wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "32-bit float WAV"},
        {".wave", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "32-bit float WAV"},
        {".aif", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, "32-bit float AIFF-C"},
        {".aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, "32-bit float AIFF-C"},
        {".aifc", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, "32-bit float AIFF-C"},
        {".flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, "24-bit FLAC"},
        {".caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT, "32-bit float CAF"},
        {".w64", SF_FORMAT_W64 | SF_FORMAT_FLOAT, "32-bit float W64"},
        {".rf64", SF_FORMAT_RF64 | SF_FORMAT_FLOAT, "32-bit float RF64"},
        {".ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, "Ogg Vorbis"},
        {".oga", SF_FORMAT_OGG | SF_FORMAT_VORBIS, "Ogg Vorbis"},
    };
    const std::string extension = lowerExtension(path);
    for (const Row& row : rows)
        if (extension == row.extension) return OutputFormat{row.format, row.description};
    throw HostError("cannot write " + inQuotes(path) + ": unknown output type '" + extension +
                    "' (use .wav, .flac, .aiff, .caf, .w64, .rf64 or .ogg)");
}

// ---------------------------------------------------------------- AudioWriter

namespace {

OutputFormat formatFor(const std::string& path, AudioWriter::Mode mode) {
    if (mode == AudioWriter::Mode::ByExtension) return outputFormatFor(path);
    const std::string extension = lowerExtension(path);
    // Decode output is always 16-bit PCM WAV, so only a WAV name or no extension is allowed.
    if (extension != "" && extension != ".wav" && extension != ".wave")
        throw HostError("cannot write " + inQuotes(path) + ": decode writes 16-bit WAV; give OUT a .wav name");
    return OutputFormat{SF_FORMAT_WAV | SF_FORMAT_PCM_16, "16-bit WAV"};
}

}  // namespace

AudioWriter::AudioWriter(const std::string& path, std::uint32_t sampleRate, std::uint32_t channels, Mode mode)
    : path_(path), format_(formatFor(path, mode)) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(sampleRate);
    info.channels = static_cast<int>(channels);
    info.format = format_.sndfileFormat;
    // The format is checked first, so an impossible channel count or rate fails before any file
    // exists.
    if (!sf_format_check(&info))
        throw HostError("cannot write " + inQuotes(path) + ": " + sndfileMajorName(info.format) + " cannot hold " +
                        std::to_string(channels) + " channels at " + std::to_string(sampleRate) + " Hz");

    std::error_code ec;
    if (fs::is_directory(path, ec)) throw HostError("cannot write " + inQuotes(path) + ": it is a folder");
    const fs::path destination(path);
    // A bare file name has an empty parent, which means the current folder.
    const fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
    if (!fs::is_directory(folder, ec))
        throw HostError("cannot write " + inQuotes(path) + ": folder " + inQuotes(folder.string()) + " does not exist");

    // For "out/mix.wav" the pattern is "out/.mix.wav.quarrytone-XXXXXX". Keeping it in the
    // destination folder keeps commit's rename within one filesystem.
    std::string pattern = (folder / ("." + destination.filename().string() + ".quarrytone-XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw HostError("cannot write " + inQuotes(path) + ": " + std::strerror(errno));
    temporaryPath_ = pattern;
    cleanUpFileOnSignal(temporaryPath_);
    // mkstemp makes the file private; the result gets the usual permissions.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    ::close(fd);

    // Above, the umask is read by setting it to 0 and restoring it, so with a mask of 022 the file
    // gets 0644. The descriptor is then closed, and libsndfile opens the file again by path.
    file_ = sf_open(temporaryPath_.c_str(), SFM_WRITE, &info);
    if (!file_) {
        const std::string reason = sf_strerror(nullptr);
        abandon();
        throw HostError("cannot write " + inQuotes(path) + ": " + reason);
    }
    // Integer formats clip out-of-range samples instead of wrapping them.
    sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

// A writer destroyed without commit deletes its temporary file and leaves the destination as it
// was.
AudioWriter::~AudioWriter() { abandon(); }

bool AudioWriter::write(const float* interleaved, std::int64_t frames) {
    throwIfInterrupted();
    return sf_writef_float(file_, interleaved, frames) == frames;
}

bool AudioWriter::write(const std::int16_t* interleaved, std::int64_t frames) {
    throwIfInterrupted();
    return sf_writef_short(file_, interleaved, frames) == frames;
}

std::string AudioWriter::errorText() const { return sf_strerror(file_); }

void AudioWriter::commit() {
    // The file is closed before the rename, so the destination appears only once it is complete.
    // file_ is cleared so that abandon does not close it a second time.
    const int closeError = sf_close(file_);
    file_ = nullptr;
    if (closeError != 0) {
        // The handle is gone, so the close error code itself is turned into text.
        const std::string reason = sf_error_number(closeError);
        abandon();
        throw HostError("cannot write " + inQuotes(path_) + ": " + reason);
    }
    // rename replaces an existing file at the path.
    if (::rename(temporaryPath_.c_str(), path_.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        abandon();
        throw HostError("cannot write " + inQuotes(path_) + ": " + reason);
    }
    // Unregistered and cleared, so the destructor's abandon has nothing left to delete.
    cleanUpFileOnSignal({});
    temporaryPath_.clear();
}

// Every step is guarded, so abandon can run twice, as it does after a failed commit and again in
// the destructor.
void AudioWriter::abandon() {
    if (file_) {
        sf_close(file_);
        file_ = nullptr;
    }
    if (!temporaryPath_.empty()) {
        // Unregistered before the unlink, so no signal handler is left pointing at a path that is
        // being removed.
        cleanUpFileOnSignal({});
        ::unlink(temporaryPath_.c_str());
        temporaryPath_.clear();
    }
}

}  // namespace qthost
