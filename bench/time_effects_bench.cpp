// CPU cost of the time-based effects (Echo, DelayLine through DelayNode, Reverb,
// Flanger, Roll) in their On state, as the kit object alone and through its
// node, plus the silent-tail (denormal) cases. Each effect's cases live in their
// own header under time_effects/.

#include "time_effects/EchoRollBench.h"
#include "time_effects/ReverbDelayBench.h"
#include "time_effects/FlangerBench.h"
