// The decoded source of `quarrytone analyze`: a local file opened and read by
// the kit's FileDecoder exactly as `decode` does it (HostDecoder).
#include "Analyze.h"

#include "Arguments.h"
#include "Decode.h"

#include <algorithm>
#include <climits>

namespace qthost {

namespace {

class FileDecoderSource final : public PcmChunkSource {
public:
    explicit FileDecoderSource(const std::string& path) : source_(path) {}

    std::uint32_t sampleRate() const override { return decoder().sampleRate(); }
    // INT_MAX stands for a duration the decoder does not know.
    std::int64_t durationFrames() const override {
        const std::int32_t frames = decoder().durationFrames();
        return frames > 0 && frames < INT32_MAX ? frames : 0;
    }
    std::uint32_t framesPerChunk() const override { return decoder().framesPerChunk(); }
    std::int64_t decode(std::int16_t* out, std::uint32_t maxFrames) override {
        const std::int32_t frames =
            source_.read(out, static_cast<std::int32_t>(std::min<std::uint32_t>(maxFrames, INT32_MAX)), position_);
        position_ += frames;
        return frames;
    }

private:
    // The decoder's getters are not const.
    Quarrytone::FileDecoder& decoder() const { return const_cast<HostDecoder&>(source_).decoder(); }

    HostDecoder source_;
    std::int64_t position_ = 0;
};

}  // namespace

std::unique_ptr<PcmChunkSource> openPcmSource(const std::string& path) {
    if (path.find("://") != std::string::npos)
        throw HostError(path + ": not a local file (analyze reads local files only)");
    return std::make_unique<FileDecoderSource>(path);
}

}  // namespace qthost
