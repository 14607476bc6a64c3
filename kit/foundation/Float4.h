#pragma once
// Four-lane float vectors (GCC/Clang vector extensions) with unaligned loads and
// stores. Each lane does exactly the scalar operations, in the same order, so a
// vector loop gives the same bits as its scalar form.

#include <cstring>

namespace Quarrytone {

typedef float v4 __attribute__((vector_size(16)));

inline v4 load4(const float* p) {
    v4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store4(float* p, v4 v) { std::memcpy(p, &v, sizeof v); }
inline v4 splat(float x) { return v4{x, x, x, x}; }

}  // namespace Quarrytone
