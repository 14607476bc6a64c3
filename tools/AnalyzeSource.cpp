// The decoded source of `quarrytone analyze`: local audio files read through
// libsndfile as interleaved stereo 16-bit frames (a mono file on both sides,
// only the first two channels of a wider one).
#include "Analyze.h"

#include "Arguments.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace qthost {

namespace {

class SndfileSource final : public PcmChunkSource {
public:
    explicit SndfileSource(const std::string& path) : path_(path) {
        file_ = sf_open(path.c_str(), SFM_READ, &info_);
        if (file_ == nullptr) throw HostError(path + ": " + sf_strerror(nullptr));
        if (info_.channels < 1 || info_.samplerate < 1) {
            sf_close(file_);
            throw HostError(path + ": not an audio file with channels and a sample rate");
        }
    }
    ~SndfileSource() override { sf_close(file_); }

    std::uint32_t sampleRate() const override { return static_cast<std::uint32_t>(info_.samplerate); }
    std::int64_t durationFrames() const override { return info_.frames; }
    std::uint32_t framesPerChunk() const override { return 0; }

    std::int64_t decode(std::int16_t* out, std::uint32_t maxFrames) override {
        const std::size_t channels = static_cast<std::size_t>(info_.channels);
        if (channels == 2) return read(out, maxFrames);
        buffer_.resize(static_cast<std::size_t>(maxFrames) * channels);
        const std::int64_t frames = read(buffer_.data(), maxFrames);
        for (std::int64_t f = 0; f < frames; ++f) {
            const std::int16_t* frame = buffer_.data() + f * channels;
            out[2 * f] = frame[0];
            out[2 * f + 1] = channels == 1 ? frame[0] : frame[1];
        }
        return frames;
    }

private:
    std::int64_t read(std::int16_t* to, std::uint32_t maxFrames) {
        const sf_count_t frames = sf_readf_short(file_, to, maxFrames);
        if (frames < static_cast<sf_count_t>(maxFrames) && sf_error(file_) != SF_ERR_NO_ERROR)
            throw HostError(path_ + ": decode error at frame " + std::to_string(position_ + std::max<sf_count_t>(frames, 0)) +
                            ": " + sf_strerror(file_));
        position_ += frames;
        return frames;
    }

    std::string path_;
    SF_INFO info_{};
    SNDFILE* file_ = nullptr;
    std::vector<std::int16_t> buffer_;
    std::int64_t position_ = 0;
};

}  // namespace

std::unique_ptr<PcmChunkSource> openPcmSource(const std::string& path) {
    if (path.find("://") != std::string::npos)
        throw HostError(path + ": not a local file (analyze reads local files only)");
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) throw HostError(path + ": is a directory");
    return std::make_unique<SndfileSource>(path);
}

}  // namespace qthost
