#pragma once
// One grain of the pitch-synchronous overlap-add shifter: the raised-cosine
// window that the grain is multiplied by, and where the grain reads in the
// corrector's input ring.
//
// Window value n is gain/2 x (1 - cos(phi0 + n w)) with w = 2 pi / length. The
// values come from recurrences rather than one cosine each: the first 16 from two
// cosines and the two-term recurrence of cos(w), every later one from the 8-step
// recurrence y(n+8) = 2 cos(8w) y(n) - y(n-8), 32 at a time. The recurrence runs
// in double precision: with float coefficients 2 cos(8w) rounds to within a few
// percent of 2 - 64 w^2 for long grains (thousands of samples at high sample
// rates), and the window drifts by up to 0.02; in double it stays within 1e-7.
//
// The record is plain data (no pointers, no allocation) so that eight of them
// sit inside the corrector's single state block.

#include <cstdint>

namespace Quarrytone {

struct GrainResynth {
    static constexpr int32_t lookAheadSize = 32;
    static constexpr int32_t recurrenceSize = 16;

    // Sets up the window of a grain `length` samples long at `gain`. A non-zero
    // `fraction` (the grain's position after its whole sample) starts the window
    // at phase (1 - fraction) w, and the window then has whole part of
    // (length - fraction) values. The first 32 values are prepared at once.
    // A length that is not a finite number of at least 1 gives no values.
    void start(float length, float gain, float fraction);

    // Writes the next min(count, remaining) window values to `output` and returns
    // that number. The sequence is continuous whatever the call sizes.
    int32_t nextWindow(float* output, int32_t count);

    // Window state.
    double recurrence[recurrenceSize];  // the 16 latest values of -gain/2 cos(.)
    float lookAhead[lookAheadSize];     // window values computed ahead of use
    double cosineStep;                  // 2 cos(8w)
    float halfGain;
    int32_t remaining;        // window values still to be produced
    int32_t lookAheadCursor;  // values of the look-ahead already handed out

    // Grain schedule state, used by the corrector's shifter.
    int32_t active;      // 0 = free, else the slot number + 1 given at start
    int32_t startIndex;  // ring index of the next sample this grain reads
    int32_t length;      // whole part of 2 x period
    int32_t written;     // samples of this grain already added to the output

private:
    // Computes the next 32 values into the look-ahead and resets its cursor.
    void refill();
};

}  // namespace Quarrytone
