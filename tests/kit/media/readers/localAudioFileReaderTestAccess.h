#pragma once
// Reads the mode and window of a localAudioFileReader in tests, and makes every
// map of a reader fail.

#include "kit/media/readers/localAudioFileReader.h"

namespace Quarrytone {

struct localAudioFileReaderTestAccess {
    enum class Mode { Closed, WholeMap, Window, Buffer };

    static Mode mode(const localAudioFileReader& reader) {
        const localReaderState& s = *reader.state;
        if (s.wholeData) return Mode::WholeMap;
        if (s.mapDescriptor >= 0) return Mode::Window;
        if (s.readBuffer) return Mode::Buffer;
        return Mode::Closed;
    }
    static void setMapsFail(localAudioFileReader& reader, bool fail) { reader.mapsFail = fail; }
    static const localReaderState& state(const localAudioFileReader& reader) { return *reader.state; }
};

}  // namespace Quarrytone
