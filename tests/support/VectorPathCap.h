#pragma once
// Runs a scope with the kit's vector loops capped at one path (VectorPath.h), and
// lifts the cap again when it closes.
//
//   for (VectorPath path : qt::test::allVectorPaths()) {
//       qt::test::VectorPathCap cap(path);
//       ...
//   }

#include <array>

#include "kit/foundation/VectorPath.h"

namespace qt::test {

class VectorPathCap {
public:
    explicit VectorPathCap(Quarrytone::VectorPath widest) { Quarrytone::capVectorPath(widest); }
    ~VectorPathCap() { Quarrytone::capVectorPath(Quarrytone::VectorPath::avx2); }
    VectorPathCap(const VectorPathCap&) = delete;
    VectorPathCap& operator=(const VectorPathCap&) = delete;
};

inline constexpr std::array<Quarrytone::VectorPath, 3> allVectorPaths() {
    return {Quarrytone::VectorPath::scalar, Quarrytone::VectorPath::sse2, Quarrytone::VectorPath::avx2};
}

inline const char* vectorPathName(Quarrytone::VectorPath path) {
    switch (path) {
        case Quarrytone::VectorPath::scalar: return "scalar";
        case Quarrytone::VectorPath::sse2: return "sse2";
        case Quarrytone::VectorPath::avx2: return "avx2";
    }
    return "?";
}

}  // namespace qt::test
