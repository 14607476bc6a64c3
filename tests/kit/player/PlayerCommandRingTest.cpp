// The command ring on one thread: claim, publish and drain order, the wrap of
// the read position and of the claim counter, head-of-line blocking, foreign
// codes, and the bounded claim that refuses a 257th waiting command.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/kit/player/PlayerSharedStateTestAccess.h"

namespace {

using Quarrytone::jumpCommand;
using Quarrytone::pauseCommand;
using Quarrytone::playCommand;
using Quarrytone::playerCommand;
using Quarrytone::playerCommandCopy;
using Quarrytone::playerCommandType;
using Quarrytone::playerSharedState;
using Quarrytone::playerSharedStateTestAccess;
using Access = playerSharedStateTestAccess;

// The shared block is 10 KiB of ring; keep it off the stack.
std::unique_ptr<playerSharedState> makeState() { return std::make_unique<playerSharedState>(); }

// Posts a jump whose ms value tags it.
bool postTagged(playerSharedState& state, double tag) {
    // Returns false when the ring refuses the claim, so callers can count or assert refusals; a
    // granted slot must be published or it holds back every later command.
    playerCommand* slot = state.claimCommand();
    if (!slot) return false;
    // The flags are stop false, synchronised true, ownQuantum false, waitForQuantum true, deferred
    // false, as the first test checks field by field.
    slot->publish(jumpCommand{tag, false, true, false, true, false});
    return true;
}

// Drains everything, returning the tags (ms of jumps; -code for other commands).
std::vector<double> drain(playerSharedState& state) {
    std::vector<double> taken;
    playerCommandCopy command;
    // Stops at the first slot not yet published, so an open claim ends the drain even with
    // published commands behind it.
    while (state.takeCommand(command)) {
        // A jump tagged with a negative ms would read like a foreign code; the tests only use tags
        // of zero or more.
        taken.push_back(command.code == playerCommandType::jump ? command.payload<jumpCommand>().ms
                                                                : -static_cast<double>(command.code));
    }
    return taken;
}

TEST(PlayerCommandRing, PostsComeOutInOneDrainInSlotOrderWithTheirPayloads) {
    auto state = makeState();
    // Three posts mixing two payload types show that each slot keeps its own code and payload.
    ASSERT_TRUE(postTagged(*state, 1.5));
    playerCommand* pause = state->claimCommand();
    ASSERT_NE(pause, nullptr);
    pause->publish(pauseCommand{0.75f, 321});
    ASSERT_TRUE(postTagged(*state, 3.5));

    playerCommandCopy command;
    ASSERT_TRUE(state->takeCommand(command));
    EXPECT_EQ(command.code, playerCommandType::jump);
    const jumpCommand jump = command.payload<jumpCommand>();
    EXPECT_EQ(jump.ms, 1.5);
    EXPECT_FALSE(jump.stop);
    EXPECT_TRUE(jump.synchronised);
    EXPECT_FALSE(jump.ownQuantum);
    EXPECT_TRUE(jump.waitForQuantum);
    EXPECT_FALSE(jump.deferred);

    ASSERT_TRUE(state->takeCommand(command));
    EXPECT_EQ(command.code, playerCommandType::pause);
    EXPECT_EQ(command.payload<pauseCommand>().decelerateSeconds, 0.75f);
    EXPECT_EQ(command.payload<pauseCommand>().slipMs, 321);

    EXPECT_EQ(drain(*state), (std::vector<double>{3.5}));
    EXPECT_FALSE(state->takeCommand(command));
    // Every drained slot is empty again and counted as consumed.
    for (uint32_t slot = 0; slot < 3; ++slot) EXPECT_EQ(Access::slotCode(*state, slot), 0);
    EXPECT_EQ(Access::consumed(*state), 3u);
    EXPECT_EQ(Access::readIndex(*state), 3);
}

TEST(PlayerCommandRing, ReadIndexWrapsFrom255To0) {
    auto state = makeState();
    // Posting and draining one at a time walks the read index through slots 0 to 254 without
    // filling the ring.
    for (int i = 0; i < 255; ++i) {
        ASSERT_TRUE(postTagged(*state, i));
        ASSERT_EQ(drain(*state).size(), 1u);
    }
    ASSERT_EQ(Access::readIndex(*state), 255);
    // These two land in slot 255 and then slot 0, so the expected read index after the drain is 1.
    ASSERT_TRUE(postTagged(*state, 1000));
    ASSERT_TRUE(postTagged(*state, 1001));
    EXPECT_EQ(drain(*state), (std::vector<double>{1000, 1001}));
    EXPECT_EQ(Access::readIndex(*state), 1);
}

TEST(PlayerCommandRing, ClaimCounterWrapsAroundTwoToThe32) {
    auto state = makeState();
    // 0xFFFFFFF0 is 2^32 - 16, so the 17th post makes the claim counter wrap.
    Access::setCounters(*state, 0xFFFFFFF0u);
    std::vector<double> expected;
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(postTagged(*state, i));
        expected.push_back(i);
    }
    EXPECT_EQ(Access::writeCounter(*state), 24u);  // 0xFFFFFFF0 + 40, modulo 2^32
    EXPECT_EQ(drain(*state), expected);
    // A full ring is still recognised across the wrap.
    Access::setCounters(*state, 0xFFFFFF80u);
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(postTagged(*state, i));
    EXPECT_FALSE(postTagged(*state, 256));
    EXPECT_EQ(drain(*state).size(), 256u);
}

TEST(PlayerCommandRing, AnUnpublishedClaimHoldsBackLaterCommands) {
    auto state = makeState();
    // Slot order follows claim order, not publish order: a gets the earlier slot.
    playerCommand* a = state->claimCommand();
    playerCommand* b = state->claimCommand();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    b->publish(jumpCommand{2.0, false, false, false, false, false});
    // b is published but waits behind the unpublished a, so nothing comes out yet.
    EXPECT_TRUE(drain(*state).empty());
    a->publish(jumpCommand{1.0, false, false, false, false, false});
    EXPECT_EQ(drain(*state), (std::vector<double>{1.0, 2.0}));
}

TEST(PlayerCommandRing, CodesOutsideTheTableAreConsumedInOrder) {
    auto state = makeState();
    // 19, -5 and 1000 are read as codes outside the table; 7 is only a marker for the jump that
    // follows.
    for (int32_t code : {19, -5, 1000, 7}) {
        playerCommandCopy copy;
        if (code == 7) {
            copy.set(jumpCommand{42.0, false, false, false, false, false});
        } else {
            copy.code = static_cast<playerCommandType>(code);
        }
        ASSERT_TRUE(state->post(copy));
    }
    // Foreign codes come out negated (-19, 5, -1000) and do not block the jump behind them.
    EXPECT_EQ(drain(*state), (std::vector<double>{-19, 5, -1000, 42.0}));
    EXPECT_EQ(Access::consumed(*state), 4u);
}

TEST(PlayerCommandRing, A257thWaitingCommandIsRefusedAndCounted) {
    auto state = makeState();
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(postTagged(*state, i)) << i;
    // The refused claim and the refused post each add one to refusedCommands, and neither moves
    // the write counter past 256.
    EXPECT_EQ(state->claimCommand(), nullptr);
    EXPECT_FALSE(state->post(playerCommandCopy{}));
    EXPECT_EQ(state->refusedCommands(), 2u);
    EXPECT_EQ(Access::writeCounter(*state), 256u);

    // One taken frees exactly one slot; the refused posts left nothing behind.
    playerCommandCopy command;
    ASSERT_TRUE(state->takeCommand(command));
    // Tag 0 is the oldest command, so taking it frees exactly one slot.
    EXPECT_EQ(command.payload<jumpCommand>().ms, 0.0);
    EXPECT_TRUE(postTagged(*state, 256));
    EXPECT_FALSE(postTagged(*state, 257));
    std::vector<double> rest = drain(*state);
    ASSERT_EQ(rest.size(), 256u);
    // Tags 1 to 256 come out in order; 256 went into the freed slot and 257 was refused.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(rest[i], i + 1);
}

TEST(PlayerCommandRing, DiscardDropsPublishedCommandsButNotALaterPublishedClaim) {
    auto state = makeState();
    ASSERT_TRUE(postTagged(*state, 1.0));
    playerCommand* late = state->claimCommand();
    ASSERT_TRUE(postTagged(*state, 3.0));
    // Drops published commands from the read position on and stops at the first unpublished slot,
    // so only tag 1.0 is consumed here.
    state->discardPublishedCommands();
    EXPECT_EQ(Access::consumed(*state), 1u);  // stopped at the unpublished claim
    late->publish(playCommand{});
    // The late claim is published as a play command (-2.0 in drain tags), and the 3.0 behind it
    // survives the discard.
    EXPECT_EQ(drain(*state), (std::vector<double>{-2.0, 3.0}));
}

TEST(PlayerCommandRing, CopiedCommandsKeepTheirCodeAndAllPayloadBytes) {
    auto state = makeState();
    playerCommandCopy kept;
    kept.set(Quarrytone::loopCommand{-44100, 88200, 3, 7, true, false, true, false, true});
    ASSERT_TRUE(state->post(kept));
    playerCommandCopy taken;
    ASSERT_TRUE(state->takeCommand(taken));
    EXPECT_EQ(taken.code, playerCommandType::loop);
    // Compares every payload byte, not only the named fields, so the whole buffer must travel
    // through the ring.
    EXPECT_EQ(std::memcmp(taken.bytes, kept.bytes, sizeof(kept.bytes)), 0);
    const auto loop = taken.payload<Quarrytone::loopCommand>();
    // A negative start frame must come back unchanged.
    EXPECT_EQ(loop.startFrame, -44100);
    EXPECT_EQ(loop.endFrame, 88200);
    EXPECT_EQ(loop.repetitions, 3);
    EXPECT_EQ(loop.id, 7);
    EXPECT_TRUE(loop.synchronised && !loop.jumpToStart && loop.ownQuantum && !loop.waitForQuantum &&
                loop.deferred);
}

}  // namespace
