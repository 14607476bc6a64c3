#pragma once
// The byte source for "ipod-library://" paths: the platform's media library,
// which this platform does not have. Every open fails with 1005 ("Unknown file
// format."), so such an open ends at once.

#include <cstdint>

#include "kit/media/readers/audioDataProvider.h"

namespace Quarrytone {

class iPodReader : public audioDataProvider {
public:
    iPodReader() = default;
    ~iPodReader() override;

    // 1005 for every path.
    int32_t open(const char* path, bool allowMap, formatHelp* help, int32_t byteOffset,
                 int32_t byteLength, WebRequest* request) override;
    // Nothing to release.
    void close() override;
    // -1 with 1014.
    int32_t read(const char** data, int32_t offset, int32_t* size, int32_t* error) override;
};

}  // namespace Quarrytone
