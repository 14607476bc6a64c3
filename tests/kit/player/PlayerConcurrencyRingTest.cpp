// The command ring under eight posting threads and one draining thread that
// takes the commands in render-step-sized rounds. The producers never wait for
// a slot (a full ring refuses), so the run ends however the threads are
// scheduled: the consumer drains until every producer is done.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "tests/kit/player/PlayerSharedStateTestAccess.h"

namespace {

using namespace Quarrytone;

constexpr int kProducers = 8;
constexpr int kAttemptsPerProducer = 20000;

// Every payload field derives from (producer, sequence), so a torn or stale
// payload shows up as a mismatch.
loopCommand tagged(int producer, int sequence) {
    return loopCommand{producer, sequence, ~sequence, static_cast<uint8_t>(producer * 31 + sequence),
                       (sequence & 1) != 0, (sequence & 2) != 0, (sequence & 4) != 0, (producer & 1) != 0,
                       (sequence & 8) != 0};
}

bool samePayload(const loopCommand& a, const loopCommand& b) {
    return a.startFrame == b.startFrame && a.endFrame == b.endFrame && a.repetitions == b.repetitions &&
           a.id == b.id && a.synchronised == b.synchronised && a.jumpToStart == b.jumpToStart &&
           a.ownQuantum == b.ownQuantum && a.waitForQuantum == b.waitForQuantum && a.deferred == b.deferred;
}

TEST(PlayerConcurrency, RingEightProducersOneDrainingConsumerLoseNothingAndKeepOrder) {
    auto state = std::make_unique<playerSharedState>();
    std::vector<std::vector<int>> accepted(kProducers);
    std::vector<std::vector<int>> taken(kProducers);
    std::atomic<int> producersDone{0};
    std::atomic<int> badPayloads{0};
    std::atomic<int> foreignCodes{0};
    std::atomic<bool> go{false};

    std::thread consumer([&] {
        while (!go.load()) std::this_thread::yield();
        playerCommandCopy command;
        int round = 0;
        for (;;) {
            const bool last = producersDone.load() == kProducers;
            // One render step: everything present, in ring order.
            while (state->takeCommand(command)) {
                if (command.code != playerCommandType::loop) {
                    ++foreignCodes;
                    continue;
                }
                const loopCommand loop = command.payload<loopCommand>();
                if (loop.startFrame < 0 || loop.startFrame >= kProducers ||
                    !samePayload(loop, tagged(loop.startFrame, loop.endFrame))) {
                    ++badPayloads;
                    continue;
                }
                taken[loop.startFrame].push_back(loop.endFrame);
            }
            if (last) break;
            // Blocks of varying length let the ring fill up now and then.
            if (++round % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
            else std::this_thread::yield();
        }
    });

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            while (!go.load()) std::this_thread::yield();
            for (int sequence = 0; sequence < kAttemptsPerProducer; ++sequence) {
                if (playerCommand* slot = state->claimCommand()) {
                    slot->publish(tagged(p, sequence));
                    accepted[p].push_back(sequence);
                }
                // A control thread now and then between calls; the ring still
                // fills when the consumer pauses. (A yield after every call
                // made a run on two busy cores take minutes.)
                if (sequence % 16 == 15) std::this_thread::yield();
            }
            ++producersDone;
        });
    }
    go = true;
    for (std::thread& producer : producers) producer.join();
    consumer.join();

    EXPECT_EQ(badPayloads.load(), 0);
    EXPECT_EQ(foreignCodes.load(), 0);
    size_t acceptedTotal = 0;
    for (int p = 0; p < kProducers; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(taken[p], accepted[p]);  // each accepted command once, in the producer's order
        acceptedTotal += accepted[p].size();
    }
    EXPECT_EQ(acceptedTotal + state->refusedCommands(), size_t{kProducers} * kAttemptsPerProducer);
    EXPECT_GT(acceptedTotal, 0u);
    playerCommandCopy left;
    EXPECT_FALSE(state->takeCommand(left));
}

}  // namespace
