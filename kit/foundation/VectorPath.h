#pragma once
// Which vector instructions the kit's hot loops use, chosen at run time.
//
// The kit is built for the x86-64 baseline (SSE2); loops that have an AVX2 form
// compile it with a function target and take it only on machines that report
// AVX2. Every vector form does the same float operations in the same order as
// its plain loop, so the path changes the speed, never the result.
//
// `capVectorPath` is a test seam: it lowers the widest path the loops may take
// (VectorPath::avx2 lifts the cap again), so that the narrower forms can be held
// to the plain loops on a machine that has the wider ones. Loops with a plain
// form run it under VectorPath::scalar; the sample utilities' SSE2 loops are
// chosen at compile time and keep running under that cap.

#include <cstdint>

namespace Quarrytone {

enum class VectorPath : int32_t { scalar = 0, sse2 = 1, avx2 = 2 };

// The widest path this machine runs, as far as the cap allows. Cheap: a relaxed
// atomic load after the first call.
VectorPath vectorPath();

// The widest path this machine runs, without the cap.
VectorPath machineVectorPath();

// Caps vectorPath() at `widest`. For tests; not for the audio thread's callers
// to change while another thread depends on a path.
void capVectorPath(VectorPath widest);

}  // namespace Quarrytone
