/*
 * Checks the switch state machine that effects share, and the FX base class. A table drives
 * switchStep through every state with both an enable and a disable, first under the standard rules
 * and then with both tail rules on. The same loop confirms that a call whose value matches the one
 * already seen leaves the state alone. Further tests fix the enum's byte values, the FxSwitch
 * record's start, step and reset behaviour, and the base class's defaults, rate constructor and
 * deletion through a base pointer.
 */
#include "kit/effects/FX.h"

#include <gtest/gtest.h>

#include <memory>

using Quarrytone::FX;
using Quarrytone::FxSwitch;
using Quarrytone::FxSwitchRules;
using Quarrytone::FxSwitchState;
using Quarrytone::switchStep;

namespace {

using S = FxSwitchState;

// One row per state and direction, where enabled is the value the toggle sets. The two targets
// differ only when Tail is enabled or On is disabled.
struct SwitchCase {
    S from;
    bool enabled;
    S to;           // standard rules
    S toWithTail;   // disableToTail and enableFromTail
};

// Every state against both directions of a toggle.
const SwitchCase switchCases[] = {
    {S::Off, true, S::SwitchingOn, S::SwitchingOn},
    {S::SwitchingOff, true, S::On, S::On},
    {S::Tail, true, S::Tail, S::On},
    {S::On, true, S::On, S::On},
    {S::SwitchingOn, true, S::SwitchingOn, S::SwitchingOn},
    {S::Off, false, S::Off, S::Off},
    {S::SwitchingOff, false, S::SwitchingOff, S::SwitchingOff},
    {S::Tail, false, S::Tail, S::Tail},
    {S::On, false, S::SwitchingOff, S::Tail},
    {S::SwitchingOn, false, S::Off, S::Off},
};

TEST(FxSwitchStep, MovesOnAToggleByTheStandardAndTailRules) {
    for (const SwitchCase& c : switchCases) {
        SCOPED_TRACE(testing::Message() << "from " << int(c.from) << " enabled " << c.enabled);
        // Starting seen at the opposite value makes this call a toggle, and switchStep must write
        // the new value back into seen.
        bool seen = !c.enabled;
        EXPECT_EQ(switchStep(c.from, seen, c.enabled), c.to);
        EXPECT_EQ(seen, c.enabled);
        seen = !c.enabled;
        // FxSwitchRules{true, true} turns on both tail rules.
        EXPECT_EQ(switchStep(c.from, seen, c.enabled, FxSwitchRules{true, true}), c.toWithTail);
        // Without a toggle nothing moves.
        seen = c.enabled;
        EXPECT_EQ(switchStep(c.from, seen, c.enabled), c.from);
        EXPECT_EQ(seen, c.enabled);
    }
}

// Fixes each state's numeric value and the enum's one-byte size.
TEST(FxSwitchStep, StoredValuesAreTheStateBytes) {
    EXPECT_EQ(static_cast<int>(S::Off), 0);
    EXPECT_EQ(static_cast<int>(S::SwitchingOff), 1);
    EXPECT_EQ(static_cast<int>(S::Tail), 2);
    EXPECT_EQ(static_cast<int>(S::On), 3);
    EXPECT_EQ(static_cast<int>(S::SwitchingOn), 4);
    EXPECT_EQ(sizeof(S), 1u);
}

TEST(FxSwitchStep, RecordStartsOffAndOnlyTheValueSeenAtACallCounts) {
    FxSwitch sw;
    EXPECT_EQ(sw.state, S::Off);
    EXPECT_FALSE(sw.enabledSeen);
    // A fresh record has seen false, so step(false) is no toggle and returns false. step returns
    // true only when its value differs from the one seen.
    EXPECT_FALSE(sw.step(false));
    EXPECT_EQ(sw.state, S::Off);
    EXPECT_TRUE(sw.step(true));
    EXPECT_EQ(sw.state, S::SwitchingOn);
    // Disabled before the fade-in block ran: straight back to Off.
    EXPECT_TRUE(sw.step(false));
    EXPECT_EQ(sw.state, S::Off);
    // Enable, let a block run (the effect moves itself to On), disable, re-enable
    // before the fade-out block: back to On without a second fade.
    sw.step(true);
    // Sets On by hand, as an effect does once its fade-in block has run.
    sw.state = S::On;
    sw.step(false);
    EXPECT_EQ(sw.state, S::SwitchingOff);
    sw.step(true);
    EXPECT_EQ(sw.state, S::On);
    // An effect's reset goes back to Off and keeps the value seen.
    sw.reset();
    EXPECT_EQ(sw.state, S::Off);
    EXPECT_TRUE(sw.enabledSeen);
    // reset kept enabledSeen true, so enabling again is no toggle and the state stays Off.
    EXPECT_FALSE(sw.step(true));
    EXPECT_EQ(sw.state, S::Off);
}

// Minimal concrete FX that flags its own destruction through the caller's bool, so the test can
// see the destructor run when the object is deleted through an FX pointer.
class Probe : public FX {
public:
    explicit Probe(bool* destroyed) : destroyed(destroyed) {}
    Probe(uint32_t rate, bool* destroyed) : FX(rate), destroyed(destroyed) {}
    ~Probe() override { *destroyed = true; }
    bool process(const float*, float*, uint32_t) override { return false; }

private:
    bool* destroyed;
};

TEST(FxBase, DefaultsAndDeletionThroughTheBase) {
    bool destroyed = false;
    {
        std::unique_ptr<FX> fx = std::make_unique<Probe>(&destroyed);
        EXPECT_FALSE(fx->enabled);
        EXPECT_EQ(static_cast<uint32_t>(fx->samplerate), 0u);
        fx->enabled = true;
        fx->samplerate = 48000u;
        EXPECT_TRUE(fx->enabled);
        EXPECT_EQ(static_cast<uint32_t>(fx->samplerate), 48000u);
    }
    EXPECT_TRUE(destroyed);
    // The rate constructor stores its argument as samplerate.
    Probe withRate(44100u, &destroyed);
    EXPECT_EQ(static_cast<uint32_t>(withRate.samplerate), 44100u);
}

}  // namespace
