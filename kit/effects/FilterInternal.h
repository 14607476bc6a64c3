#pragma once
// A look inside a Filter for tests. Not part of the kit's public surface.

#include "kit/effects/Filter.h"

namespace Quarrytone {

struct FilterTestAccess {
    // The 32 block coefficients the kernels run with (float 4j + r is row r,
    // column j; row 0 of columns 3..7 is b0, b1, b2, c1, c2).
    static const float* coefficientsInUse(const Filter& filter);
    // false: a change into a design near Nyquist carries the old history into
    // it, as every other change does (the rule before such changes started the
    // new coefficients from rest).
    static void setRestartsNearNyquist(Filter& filter, bool restarts);
};

}  // namespace Quarrytone
