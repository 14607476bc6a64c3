#pragma once
// A look inside a Filter for tests. Not part of the kit's public surface.

#include "kit/effects/Filter.h"

namespace Quarrytone {

struct FilterTestAccess {
    // The 32 block coefficients the kernels run with (value 4j + r is row r,
    // column j; row 0 of columns 3..7 is b0, b1, b2, c1, c2).
    static const double* coefficientsInUse(const Filter& filter);
    // The frequency the last design used: the clamped `frequency`, or the
    // nearest frequency towards the middle of the band whose poles are sound.
    static double designedFrequency(const Filter& filter);
    // How a change while running treats the history: as the filter chooses
    // (kept, or for designs far apart the new one started afresh: from rest
    // over the recent input), or always one way.
    enum class ChangeRule { Chosen, CarryAlways, RestartAlways };
    static void setChangeRule(Filter& filter, ChangeRule rule);
};

}  // namespace Quarrytone
