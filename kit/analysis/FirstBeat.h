#pragma once
// First-beat location: where a track's beatgrid starts.
//
// Works on per-point series (a point is 1/150 second; point p starts at
// p x 6.6666665 ms). `gateOnsets` keeps the onsets that stand out from the
// surrounding second, in runs of plausible length; `locateFirstBeat` follows
// chains of onsets that recur every beat, takes the strongest chain, folds its
// start into the first bar (four beats), moves it to the attack before the beat
// and finally snaps it to a caller's hint that lies close to a beat.

#include <cstdint>

namespace Quarrytone {

struct beatChain {
    int32_t firstPoint;  // the onset that started the chain (after merging: the earliest start)
    int32_t lastPoint;   // the chain's last hit (after merging: the latest)
    float strength;      // mean onset of the hits (after merging: the sum; 0 once merged away)
};

// Writes into `out` (count values, zero-filled by the caller) the onsets minus
// 1.5 times the mean of the preceding second (the following second for the
// first second), floored at 0; each run of values above 0 gets +10 on its first
// value, and a finished run shorter than minimumRun or longer than maximumRun is
// cleared (a run still open at the end stays). 300 points or fewer write nothing.
void gateOnsets(const float* onsets, float* out, int32_t count, int32_t minimumRun, int32_t maximumRun);

// The beatgrid start in ms, in 0..one bar without a hint; 0 when no chain of at
// least 16 beats is found, the tempo lies outside 40..250 BPM (or is not
// finite) or memory runs out. `onsets` is scratch (changed); `averages` and
// `peaks` are the point averages and peaks scaled to 0..1. A hint that is not
// above 0 or not finite counts as none.
double locateFirstBeat(float beatTempo, unsigned count, float* onsets, const float* averages, const float* peaks,
                       double firstBeatHintMs);

// The last step of locateFirstBeat: the beat position start + k x beat (k
// towards the hint) that lies within 26.67 ms (four points) of the hint, else
// `start`. A beat is at least 240 ms, so at most one position can match.
double snapToHint(double start, float beatTempo, double firstBeatHintMs);

}  // namespace Quarrytone
