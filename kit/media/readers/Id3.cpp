#include "kit/media/readers/Id3.h"

namespace Quarrytone {

int32_t readId3Size(int32_t version, const uint8_t* b, bool tagHeader) {
    constexpr uint32_t cap = 268435456u;
    uint32_t value;
    const bool anyHighBit = ((b[0] | b[1] | b[2] | b[3]) & 0x80) != 0;
    if ((version == 3 && !tagHeader) || (version == 4 && anyHighBit)) {
        value = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    } else if (version == 2 && !tagHeader) {
        return static_cast<int32_t>(uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2]);
    } else {
        value = 0;
        for (int i = 0; i < 4; ++i) value = value * 128u + b[i];
    }
    return static_cast<int32_t>(value > cap ? cap : value);
}

}  // namespace Quarrytone
