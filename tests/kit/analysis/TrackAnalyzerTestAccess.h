#pragma once
// Reads the private record of a TrackAnalyzer in tests.

#include "kit/analysis/TrackAnalyzer.h"
#include "kit/analysis/TrackAnalyzerInternal.h"

namespace Quarrytone {

struct TrackAnalyzerTestAccess {
    static const TrackAnalyzerRecord& record(const TrackAnalyzer& analyzer) { return *analyzer.record; }
};

}  // namespace Quarrytone
