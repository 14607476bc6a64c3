// The stereo-rule nodes refuse a one-channel bus, but a host may process one
// anyway: the mono channel goes through the effect with silence on the right,
// and no frames an earlier block left in the scratch reach the effect.
#include <gtest/gtest.h>

#include "extension/FlangerNode.h"
#include "extension/ReverbNode.h"
#include "tests/extension/NodeTestSupport.h"

namespace {

using namespace loomwire::extensions::quarrytone;
using qt::test::PlanarBlock;

template <typename NodeClass>
class StereoPathRefusedBus : public ::testing::Test {};

using StereoRuleNodes = ::testing::Types<FlangerNode, ReverbNode>;
TYPED_TEST_SUITE(StereoPathRefusedBus, StereoRuleNodes);

// Two nodes that saw different stereo blocks before give the same output for the
// same mono block and for every block after it.
TYPED_TEST(StereoPathRefusedBus, EarlierBlocksDoNotLeakIntoAMonoBlock) {
    TypeParam a(loomwire::LWAnyMap{}), b(loomwire::LWAnyMap{});
    {
        PlanarBlock inA(2, 4096, 48000), inB(2, 4096, 48000), out(2, 4096, 48000);
        qt::test::fillStereoNoise(inA, 1, 2);
        qt::test::fillStereoNoise(inB, 1, 3);
        ASSERT_TRUE(qt::test::runBlock(a, inA, out));
        ASSERT_TRUE(qt::test::runBlock(b, inB, out));
    }
    a.setEnabled(true);
    b.setEnabled(true);
    PlanarBlock mono(1, 4096, 48000), monoOutA(1, 4096, 48000), monoOutB(1, 4096, 48000);
    qt::test::fillNoise(mono.channel(0), 5);
    ASSERT_TRUE(qt::test::runBlock(a, mono, monoOutA));
    ASSERT_TRUE(qt::test::runBlock(b, mono, monoOutB));
    EXPECT_EQ(monoOutA.channel(0), monoOutB.channel(0));
    EXPECT_NE(monoOutA.channel(0), mono.channel(0)) << "the mono channel went through the effect";
    for (uint32_t block = 0; block < 4; block++) {
        PlanarBlock in(2, 512, 48000), outA(2, 512, 48000), outB(2, 512, 48000);
        qt::test::fillStereoNoise(in, 30 + block, 40 + block);
        ASSERT_TRUE(qt::test::runBlock(a, in, outA));
        ASSERT_TRUE(qt::test::runBlock(b, in, outB));
        ASSERT_EQ(outA.channel(0), outB.channel(0)) << "block " << block;
        ASSERT_EQ(outA.channel(1), outB.channel(1)) << "block " << block;
    }
}

}  // namespace
