// Hand-controlled motions: scratching, the jog wheel, the speed bend, the
// brake of a pause and the slip timeline.

#include "kit/player/pcmProvider.h"
#include "kit/player/playerEngine.h"
#include "kit/player/playerSharedState.h"

namespace Quarrytone {

// Step 14: scratch coasting and braking, jog handling.
void playerEngine::runScratchAndJog() {}

// Step 15: the bend timer; the ratio is published.
void playerEngine::runBendTimer() {
    info->bendRatio = static_cast<float>(bendSpeed / appliedSpeed);
}

// Step 17: the slip timeline.
void playerEngine::advanceSlip() {}

void playerEngine::endScratch(bool, bool) {}

void playerEngine::clearJogCounters() {}

// While slipping the Shadow provider reads for the slip timeline.
void playerEngine::issueSlipRead(pcmProvider& provider) { provider.cancel(); }

void playerEngine::takeSlipResult(const pcmReadResult&) {}

}  // namespace Quarrytone
