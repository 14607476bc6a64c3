// The built-in semitone bin maps, generated once from their ratios.

#include <cmath>

#include "kit/timestretch/TimeStretcher.h"

namespace Quarrytone {

namespace {

// -12..-1 semitones, then +1..+12.
constexpr double kRatios[kBuiltInShiftTables] = {
    0.5000000, 0.5297316, 0.5612311, 0.5946037, 0.6299607, 0.6674201, 0.7071069, 0.7491538,
    0.7937008, 0.8408968, 0.8908991, 0.9438748, 1.0594637, 1.1224627, 1.1892079, 1.2599220,
    1.3348409, 1.4142147, 1.4983084, 1.5874025, 1.6817944, 1.7817992, 1.8877506, 2.0000000,
};

// Keeps each table's entries beside the ShiftTableInfo that points into them, so those pointers
// live as long as the object.
struct BuiltInTables {
    int16_t entries[kBuiltInShiftTables][TimeStretcher::kShiftTableSize];
    ShiftTableInfo info[kBuiltInShiftTables];

    BuiltInTables() {
        for (int32_t i = 0; i < kBuiltInShiftTables; ++i) {
            const int16_t count = fillShiftTable(kRatios[i], entries[i]);
            info[i] = ShiftTableInfo{entries[i], count, static_cast<float>(kRatios[i])};
        }
    }
};

// Built once on the first call, even when threads reach it together, and kept until program exit,
// so the references returned from it stay valid.
const BuiltInTables& tables() {
    static const BuiltInTables built;
    return built;
}

}  // namespace

// Entry k is k x ratio truncated, for as long as that product stays below kShiftTableSize; the
// rest are zero. At ratio 2 the entries are 0, 2, 4, ... and the count is half the size; a NaN
// ratio gives count 0.
int16_t fillShiftTable(double ratio, int16_t* table) {
    int32_t count = 0;
    for (; count < TimeStretcher::kShiftTableSize; ++count) {
        const double value = static_cast<double>(count) * ratio;
        if (!(value < static_cast<double>(TimeStretcher::kShiftTableSize))) break;
        table[count] = static_cast<int16_t>(value);
    }
    for (int32_t k = count; k < TimeStretcher::kShiftTableSize; ++k) table[k] = 0;
    return static_cast<int16_t>(count);
}

// Out-of-range indices clamp to the first or last table.
const ShiftTableInfo& builtInShiftTable(int32_t index) {
    if (index < 0) index = 0;
    if (index >= kBuiltInShiftTables) index = kBuiltInShiftTables - 1;
    return tables().info[index];
}

double builtInShiftRatio(int32_t index) {
    if (index < 0) index = 0;
    if (index >= kBuiltInShiftTables) index = kBuiltInShiftTables - 1;
    return kRatios[index];
}

}  // namespace Quarrytone
