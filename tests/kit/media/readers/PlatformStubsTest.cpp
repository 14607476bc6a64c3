// The sources and the codec that stand for services of another platform (or of
// a later part of the kit) fail in the fixed ways the decoder relies on.
#include <gtest/gtest.h>

#include <climits>

#include "kit/media/decoder/DecoderStatus.h"
#include "kit/media/readers/appleCodec.h"
#include "kit/media/readers/formatHelp.h"
#include "kit/media/readers/iPodReader.h"
#include "kit/media/readers/localAudioFileReader.h"
#include "tests/kit/media/MediaTestSupport.h"

using namespace Quarrytone;

// The reader refuses any URL, even a null one, with DecoderUnknownFormat; reads fail with
// DecoderReadError, and length is 0 after close.
TEST(PlatformStubs, IPodLibrarySourcesFailWith1005) {
    iPodReader reader;
    formatHelp help;
    EXPECT_EQ(reader.open("ipod-library://x", true, &help, 0, 0, nullptr), DecoderUnknownFormat);
    EXPECT_EQ(reader.open(nullptr, false, nullptr, 0, 0, nullptr), DecoderUnknownFormat);
    const char* data = nullptr;
    int32_t size = 10, error = 0;
    EXPECT_EQ(reader.read(&data, 0, &size, &error), ReadFailed);
    EXPECT_EQ(error, DecoderReadError);
    reader.close();
    EXPECT_EQ(reader.length, 0);
}

TEST(PlatformStubs, ThePlatformDecoderNeverOpensAndNeverWaits) {
    qt::test::FakeByteSource source(std::vector<uint8_t>(4096, 0));
    formatHelp help;
    appleCodec codec;
    int32_t duration = 77, rate = 77, chunk = 77, tag = 77;
    bool buffering = true;
    // The open fails and clears buffering, so the caller is not left waiting on it.
    EXPECT_FALSE(codec.open(&source, 0, &help, &duration, &rate, &chunk, &tag, false, &buffering));
    EXPECT_FALSE(buffering);
    int32_t position = 0;
    EXPECT_EQ(codec.seek(0, true, &position), CodecError);
    // A failed seek also sets the position to INT_MAX.
    EXPECT_EQ(position, INT_MAX);
    int16_t output[8] = {};
    int32_t frames = 2;
    EXPECT_EQ(codec.decode(output, &frames), CodecError);
    // A failed decode reports zero frames written.
    EXPECT_EQ(frames, 0);

    char* artist = nullptr;
    char* title = nullptr;
    char* album = nullptr;
    // Metadata fails and leaves all three pointers null, so the caller has nothing to free.
    EXPECT_FALSE(appleCodec::metadata(&source, &artist, &title, &album));
    EXPECT_EQ(artist, nullptr);
    EXPECT_EQ(title, nullptr);
    EXPECT_EQ(album, nullptr);
}
