// The five time-effect nodes (Echo, Delay, Reverb, Flanger, Roll) under a control
// thread that writes every property through the host boundary and every accessor
// of the node (in range, out of range, not finite, toggled switches) while the
// audio side runs blocks at changing bus rates. The run must be clean under
// ThreadSanitizer and keep the output finite. Afterwards a final in-range write
// to each field survives the next block.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "extension/DelayNode.h"
#include "extension/EchoNode.h"
#include "extension/FlangerNode.h"
#include "extension/ReverbNode.h"
#include "extension/RollNode.h"
#include "kit/foundation/Platform.h"
#include "tests/extension/NodeTestSupport.h"

namespace loomwire::extensions::quarrytone {
namespace {

using qt::test::PlanarBlock;
using qt::test::runBlock;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Blocks per node: a count, not a time, so that a loaded machine runs the same
// blocks, only slower. More where it matters (the thread sanitizer's run); fewer
// elsewhere keep the plain suite fast.
#if defined(QT_THREAD_SANITIZER)
constexpr uint32_t kBlocks = 4000;
#else
constexpr uint32_t kBlocks = 2000;
#endif

// A value for a float field: in range, at the edges, far out, not finite.
float wildValue(uint32_t i, float minimum, float maximum) {
    const float values[] = {minimum, maximum, 0.5f * (minimum + maximum), minimum - 1000.0f, maximum * 1000.0f + 1.0f,
                            nan,     -inf,    inf,                        1e30f,             -0.0f};
    return values[i % std::size(values)];
}

// A field reached through an accessor pair only (or also through a property):
// the control side writes it; the final check writes `inRange` and expects it back.
struct Accessor {
    std::function<void(float)> set;
    std::function<float()> get;
    float minimum, maximum, inRange;
};

struct PropertyInfo {
    std::string name;
    bool boolean;
    float minimum, maximum;
};

std::vector<PropertyInfo> propertiesOf(Node& node) {
    std::vector<PropertyInfo> list;
    for (const auto& registered : node.getProperties()) {
        PropertyInfo p{registered.name, registered.schema.at("type").convert<std::string>() == "boolean", 0, 0};
        if (!p.boolean) {
            p.minimum = registered.schema.at("min").convert<float>();
            p.maximum = registered.schema.at("max").convert<float>();
        }
        list.push_back(p);
    }
    return list;
}

// Runs kBlocks blocks on this thread (and on until the control thread has done
// 50 rounds) while a control thread writes; then checks that in-range writes
// survive a block.
template <typename NodeClass>
void hammer(NodeClass& node, const std::vector<Accessor>& accessors, const std::function<void(uint32_t)>& calls) {
    const std::vector<PropertyInfo> properties = propertiesOf(node);
    ASSERT_FALSE(properties.empty());
    std::atomic<bool> done{false};
    std::atomic<uint32_t> rounds{0};
    std::thread control([&] {
        for (uint32_t i = 0; !done.load(std::memory_order_relaxed); i++) {
            for (size_t p = 0; p < properties.size(); p++) {
                const PropertyInfo& info = properties[p];
                if (info.boolean) {
                    // Toggled every few rounds, so the fades and resets run too.
                    if (i % 4 == 0) (void)node.setValue(info.name, LWAny(((i + 4 * uint32_t(p)) / 12) % 2 == 0));
                } else {
                    (void)node.setValue(info.name, LWAny(wildValue(i + uint32_t(p), info.minimum, info.maximum)));
                }
                (void)node.getValue(info.name);
            }
            for (size_t a = 0; a < accessors.size(); a++) {
                accessors[a].set(wildValue(i * 3 + uint32_t(a), accessors[a].minimum, accessors[a].maximum));
                (void)accessors[a].get();
            }
            calls(i);
            rounds.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::yield();
        }
    });

    const uint32_t rates[] = {48000, 48000, 44100, 96000};
    bool finite = true;
    uint32_t blocks = 0;
    while (blocks < kBlocks || rounds.load() < 50) {
        const uint32_t rate = rates[(blocks / 16) % std::size(rates)];
        const uint32_t frames = blocks % 7 == 3 ? 1024 : 256;
        PlanarBlock in(2, frames, rate), out(2, frames, rate);
        qt::test::fillStereoNoise(in, 100 + blocks % 5, 200 + blocks % 3);
        EXPECT_TRUE(runBlock(node, in, out));
        finite = finite && qt::test::stereoIsFinite(out);
        blocks++;
    }
    done = true;
    control.join();
    EXPECT_TRUE(finite);
    EXPECT_GT(rounds.load(), 10u);

    // A final in-range write survives the next block, field by field (a Reverb
    // "mix" rewrites "dry" and "wet", so each field is checked right after its own
    // write).
    const auto oneBlock = [&] {
        PlanarBlock in(2, 256, 48000), out(2, 256, 48000);
        qt::test::fillStereoNoise(in, 7, 8);
        EXPECT_TRUE(runBlock(node, in, out));
        EXPECT_TRUE(qt::test::stereoIsFinite(out));
    };
    const bool hasSwitch = node.findProperty("enabled") != nullptr;
    for (bool enabled : {true, false}) {
        if (hasSwitch) {
            ASSERT_TRUE(node.setValue("enabled", LWAny(enabled)).isOk());
            oneBlock();
            EXPECT_EQ(node.getValue("enabled").value().template convert<bool>(), enabled);
        }
        for (const PropertyInfo& info : properties) {
            if (info.boolean) continue;
            SCOPED_TRACE(info.name);
            const float value = info.minimum + 0.375f * (info.maximum - info.minimum);
            ASSERT_TRUE(node.setValue(info.name, LWAny(value)).isOk());
            oneBlock();
            EXPECT_EQ(node.getValue(info.name).value().template convert<float>(), value);
        }
        for (const Accessor& a : accessors) {
            a.set(a.inRange);
            oneBlock();
            EXPECT_EQ(a.get(), a.inRange);
        }
    }
}

TEST(TimeEffectNodesConcurrency, Echo) {
    EchoNode node(48000, 48000);
    const std::vector<Accessor> accessors = {
        {[&](float v) { node.setBeats(v); }, [&] { return node.getBeats(); }, 0.03125f, 2.0f, 0.25f},
        {[&](float v) { node.setBpm(v); }, [&] { return node.getBpm(); }, 40.0f, 250.0f, 140.0f},
        {[&](float v) { node.setDecay(v); }, [&] { return node.getDecay(); }, 0.0f, 0.99f, 0.3f},
        {[&](float v) { node.setDry(v); }, [&] { return node.getDry(); }, 0.0f, 1.0f, 0.8f},
        {[&](float v) { node.setWet(v); }, [&] { return node.getWet(); }, 0.0f, 1.0f, 0.6f},
    };
    hammer(node, accessors, [&](uint32_t i) { node.setMix(wildValue(i, 0.0f, 1.0f)); });
}

TEST(TimeEffectNodesConcurrency, Delay) {
    DelayNode node(48000, 96000, 5000);
    hammer(node, {}, [](uint32_t) {});
}

TEST(TimeEffectNodesConcurrency, Reverb) {
    ReverbNode node(48000, 96000);
    const std::vector<Accessor> accessors = {
        {[&](float v) { node.setWidth(v); }, [&] { return node.getWidth(); }, 0.0f, 1.0f, 0.25f},
        {[&](float v) { node.setDamping(v); }, [&] { return node.getDamping(); }, 0.0f, 1.0f, 0.75f},
        {[&](float v) { node.setRoomSize(v); }, [&] { return node.getRoomSize(); }, 0.0f, 1.0f, 0.5f},
        {[&](float v) { node.setPreDelayMs(v); }, [&] { return node.getPreDelayMs(); }, 0.0f, 500.0f, 20.0f},
        {[&](float v) { node.setLowCutFrequency(v); }, [&] { return node.getLowCutFrequency(); }, 20.0f,
         20000.0f, 200.0f},
    };
    hammer(node, accessors, [](uint32_t) {});
}

TEST(TimeEffectNodesConcurrency, Flanger) {
    FlangerNode node(44100);
    // Every field is a property; the accessors reach the same fields.
    const std::vector<Accessor> accessors = {
        {[&](float v) { node.setDepth(v); }, [&] { return node.getDepth(); }, 0.0f, 1.0f, 0.9f},
        {[&](float v) { node.setClipperMaximum(v); }, [&] { return node.getClipperMaximum(); }, -80.0f, 12.0f, 3.0f},
    };
    hammer(node, accessors, [&](uint32_t i) {
        node.setStereo(i % 3 == 0);
        (void)node.isStereo();
    });
}

TEST(TimeEffectNodesConcurrency, Roll) {
    RollNode node(48000, 96000);
    const std::vector<Accessor> accessors = {
        {[&](float v) { node.setBeats(v); }, [&] { return node.getBeats(); }, 0.015625f, 4.0f, 0.5f},
        {[&](float v) { node.setBpm(v); }, [&] { return node.getBpm(); }, 40.0f, 250.0f, 125.0f},
        {[&](float v) { node.setWet(v); }, [&] { return node.getWet(); }, 0.0f, 1.0f, 0.4f},
    };
    hammer(node, accessors, [](uint32_t) {});
}

}  // namespace
}  // namespace loomwire::extensions::quarrytone
