// The ID3v2 size rule: syncsafe tag sizes, plain version 2.3 frame sizes,
// version 2.4 sizes written without syncsafe coding, 24-bit version 2.2 frame
// sizes, and the cap.
#include <gtest/gtest.h>

#include <cstdint>

#include "kit/media/readers/Id3.h"

namespace {

TEST(Id3Size, TheSizeRule) {
    struct Case {
        int32_t version;
        uint8_t b[4];
        bool tagHeader;
        int32_t size;
    };
    const Case cases[] = {
        {3, {0x00, 0x00, 0x07, 0x68}, true, 1000},            // syncsafe: 7 x 128 + 0x68
        {4, {0x00, 0x00, 0x07, 0x68}, false, 1000},           // version 2.4 frames are syncsafe too
        {3, {0x00, 0x00, 0x07, 0x68}, false, 0x0768},         // version 2.3 frames are plain
        {4, {0x00, 0x00, 0x01, 0x80}, false, 0x0180},         // a high bit: written plain
        {4, {0x00, 0x00, 0x01, 0x80}, true, 0x0180},
        {2, {0x01, 0x02, 0x03, 0x7f}, false, 0x010203},       // version 2.2 frames: 24 bits
        {2, {0x00, 0x00, 0x07, 0x68}, true, 1000},            // the tag header is syncsafe
        {3, {0x7f, 0x7f, 0x7f, 0x7f}, true, 268435455},       // the largest syncsafe value
        {3, {0x7f, 0xff, 0xff, 0xff}, false, 268435456},      // capped
        {4, {0xff, 0xff, 0xff, 0xff}, true, 268435456},
        {3, {0x80, 0x80, 0x80, 0x80}, true, 268435456},       // high bits in a syncsafe header
    };
    for (const Case& c : cases)
        EXPECT_EQ(Quarrytone::readId3Size(c.version, c.b, c.tagHeader), c.size)
            << "version " << c.version << (c.tagHeader ? " header" : " frame");
}

}  // namespace
