#include "Tags.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Decode.h"
#include "UserInfo.h"
#include "kit/media/decoder/FileDecoder.h"
#include "kit/media/network/WebRequest.h"
#include "kit/media/readers/Id3.h"
#include "kit/player/AdvancedAudioPlayer.h"

namespace qthost {

namespace {

using Quarrytone::FileDecoder;

constexpr std::int32_t kMaxFrameSize = 65536;

constexpr std::uint32_t frameId(const char* id) {
    std::uint32_t v = 0;
    for (int i = 0; id[i] != 0; ++i) v |= std::uint32_t(std::uint8_t(id[i])) << (8 * i);
    return v;
}

// The length of the valid UTF-8 sequence at s (n bytes left), or 0.
std::size_t utf8Sequence(const unsigned char* s, std::size_t n) {
    const unsigned char c = s[0];
    std::size_t length;
    std::uint32_t minimum;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) length = 2, minimum = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) length = 3, minimum = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) length = 4, minimum = 0x10000;
    else return 0;
    if (n < length) return 0;
    std::uint32_t code = c & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        code = code << 6 | (s[i] & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// UTF-8 as it is; other bytes, control characters and backslashes escaped.
std::string printable(const char* text, std::size_t n) {
    std::string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t i = 0; i < n;) {
        const std::size_t length = utf8Sequence(s + i, n - i);
        if (length == 0 || s[i] < 0x20 || s[i] == 0x7F || s[i] == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, s[i] == '\\' ? "\\\\" : "\\x%02X", s[i]);
            out += escaped;
            ++i;
            continue;
        }
        out.append(text + i, length);
        i += length;
    }
    return out;
}

std::string printable(const char* text) { return text ? printable(text, std::strlen(text)) : std::string("(none)"); }

// The text of an ID3v2 comment frame: encoding, language (3 bytes), a
// description ended by a zero (two for UTF-16), then the comment.
std::string id3Comment(const unsigned char* data, std::uint32_t size) {
    if (size < 5) return {};
    const unsigned char encoding = data[0];
    const bool wide = encoding == 1 || encoding == 2;
    std::uint32_t p = 4;
    if (wide) {
        while (p + 1 < size && (data[p] != 0 || data[p + 1] != 0)) p += 2;
        p += 2;
    } else {
        while (p < size && data[p] != 0) ++p;
        p += 1;
    }
    if (p > size) return {};
    // The encoding byte in front of the text, as the conversion takes it.
    std::vector<unsigned char> text;
    text.push_back(encoding);
    text.insert(text.end(), data + p, data + size);
    std::vector<char> out(Quarrytone::id3TextCapacity(std::int32_t(text.size())));
    if (Quarrytone::id3TextToUtf8(text.data(), std::int32_t(text.size()), false, out.data()) < 0) return {};
    return out.data();
}

// The whole file of an http:// or https:// URL, fetched by the kit's client
// into the host kit's temporary folder (as the download reader fetches it) and
// deleted when this goes.
class DownloadedFile {
public:
    explicit DownloadedFile(const std::string& url) {
        const char* folder = Quarrytone::AdvancedAudioPlayer::tempFolderPath();
        if (folder == nullptr) throw HostError(sourceFailureText(url, Quarrytone::DecoderNoTempFolder, ""));
        Quarrytone::WebRequest request(url.c_str());
        // No limit but the 2 GiB of a source's byte offsets, as for a download.
        request.receiveLimit = INT32_MAX;
        std::unique_ptr<Quarrytone::WebReply> reply(request.transfer(nullptr, nullptr, folder, false, nullptr));
        if (!reply) throw HostError(sourceFailureText(url, Quarrytone::WebStatusOutOfMemory, ""));
        const bool owned = reply->filePath != nullptr && reply->fileOwned;
        if (reply->status != 200 || !owned) {
            if (owned) ::unlink(reply->filePath);
            throw HostError(sourceFailureText(
                url, reply->status != 200 ? std::int32_t(reply->status) : std::int32_t(Quarrytone::WebStatusFileError),
                reply->failure));
        }
        path_ = reply->filePath;
    }
    ~DownloadedFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    DownloadedFile(const DownloadedFile&) = delete;
    DownloadedFile& operator=(const DownloadedFile&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

void printTags(const Arguments& args) {
    FileDecoder decoder;
    // A URL: the metadata-only open of the finished download, which the
    // download reader does not serve while the file arrives.
    std::unique_ptr<DownloadedFile> download;
    if (isDownload(args.inputPath)) {
        download = std::make_unique<DownloadedFile>(args.inputPath);
        // Named by the URL, not by the temporary file.
        openDecoder(decoder, download->path(), true, 0, args.inputPath);
    } else {
        openDecoder(decoder, args.inputPath, true, 0);
    }

    // The walk of readTags, keeping the first comment it hands out.
    std::string comment;
    bool haveComment = false;
    decoder.startTagWalk(false, kMaxFrameSize);
    while (decoder.nextTagFrame() != 0) {
        const std::uint32_t id = decoder.tagFrameId();
        if (haveComment || (id != frameId("COMM") && id != frameId("COM"))) continue;
        const auto* data = reinterpret_cast<const unsigned char*>(decoder.tagFrameData());
        const std::uint32_t size = decoder.tagFrameSize();
        if (data == nullptr) continue;
        const std::int32_t kind = decoder.tagKind();
        // An ID3v2 comment frame, or the ID3v1 / MP4 comment as stored.
        comment = kind >= 2 ? printable(id3Comment(data, size).c_str()) : printable(decoder.tagFrameData());
        haveComment = true;
    }

    std::printf("file: %s\n", printable(hideUserInfo(args.inputPath, UserInfoIn::Source).c_str()).c_str());
    std::printf("format: %s (format kind %d)\n", formatKindName(decoder.formatKind()), decoder.formatKind());
    std::printf("rate: %u Hz\n", decoder.sampleRate());
    std::printf("duration: %d frames = %.3f s\n", decoder.durationFrames(), decoder.durationSeconds());
    std::printf("title: %s\n", printable(decoder.title(false)).c_str());
    std::printf("artist: %s\n", printable(decoder.artist(false)).c_str());
    std::printf("album: %s\n", printable(decoder.album(false)).c_str());
    std::printf("comment: %s\n", haveComment ? comment.c_str() : "(none)");
    if (decoder.bpm() != 0.0f) std::printf("bpm: %g\n", double(decoder.bpm()));
    else std::printf("bpm: (none)\n");
    if (decoder.trackNumber() != 0) std::printf("track: %d\n", decoder.trackNumber());
    else std::printf("track: (none)\n");
    if (decoder.pictureSize() > 0) std::printf("picture: %d bytes\n", decoder.pictureSize());
    else std::printf("picture: (none)\n");
    std::printf("stems: %s\n", printable(decoder.stemsMetadata()).c_str());
}

}  // namespace qthost
