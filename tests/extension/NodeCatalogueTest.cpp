/*
 * Checks the Quarrytone node catalogue three ways against one table of expected rows. The builder
 * array and nodeCatalogue() must give the same thirteen rows in the same order. Each named builder
 * must return its own row. The factory must list those rows and create a node for each, while
 * creating nothing for any other type string. Only the factory test sets the host's tempDirPath,
 * before it constructs the factory.
 */
#include "extension/NodeCatalogue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "extension/QuarrytoneNodeFactory.h"
#include "loomwire/Loomwire.h"
#include "support/TestPaths.h"

namespace loomwire::extensions::quarrytone {
namespace {

// One expected row. The single category becomes the one-element categories vector that expectEntry
// compares against.
struct Entry {
    const char* type;
    const char* displayName;
    const char* description;
    const char* category;
};

// Row i is compared with index i of the builder array, nodeCatalogue() and the factory's list, so
// reordering rows here changes what every test expects.
const Entry expectedCatalogue[] = {
    {"AdvancedAudioPlayer", "Advanced Audio Player",
     "Audio playback node with advanced features like time-stretching, pitch-shifting, scratching, and "
     "synchronization.",
     "Music"},
    {"QuantizedAudioPlayer", "Quantized Audio Player", "Audio playback node with quantized playback features.",
     "Music"},
    {"AEC", "Acoustic Echo Cancellation",
     "Acoustic Echo Cancellation node for removing echo from microphone signals.", "Effects"},
    {"AutomaticVocalPitchCorrection", "Automatic Vocal Pitch Correction",
     "Applies automatic vocal pitch correction on the incoming audio.", "Effects"},
    {"Compressor", "Compressor", "Dynamic range compression of audio signals.", "Effects"},
    {"Echo", "Echo", "Applies echo effect on the incoming audio.", "Effects"},
    {"Flanger", "Flanger", "Applies flanger effect on the incoming audio.", "Effects"},
    {"GuitarDistortion", "Guitar Distortion", "Applies guitar distortion effect on the incoming audio.",
     "Effects"},
    {"Filter", "Filter", "Audio filter node for applying various filter types to audio signals.", "Effects"},
    {"PitchShift", "Pitch Shift", "Applies pitch shifting effect on the incoming audio.", "Effects"},
    {"Reverb", "Reverb", "Applies reverb effect on the incoming audio.", "Effects"},
    {"ThreeBandEQ", "Three Band EQ",
     "Three band equalizer node for adjusting low, mid, and high frequency gains.", "Effects"},
    {"Whoosh", "Whoosh", "Whoosh effect node adding white noise sweeps to audio signals.", "Effects"},
};

// Every field must match exactly, the extension name is always "Quarrytone" and metadata must be
// empty. Each message carries the expected type, so a failure names its row.
void expectEntry(const NodeTypeInfo& info, const Entry& expected) {
    EXPECT_EQ(info.extensionName, "Quarrytone") << expected.type;
    EXPECT_EQ(info.type, expected.type);
    EXPECT_EQ(info.displayName, expected.displayName) << expected.type;
    EXPECT_EQ(info.description, expected.description) << expected.type;
    EXPECT_EQ(info.categories, std::vector<std::string>{expected.category}) << expected.type;
    EXPECT_TRUE(info.metadata.empty()) << expected.type;
}

TEST(NodeCatalogue, ThirteenBuildersWithTheirTextsInOrder) {
    // The size check comes first because the loop below indexes catalogueBuilders by the table's
    // length.
    ASSERT_EQ(std::size(catalogueBuilders), std::size(expectedCatalogue));
    for (size_t i = 0; i < std::size(expectedCatalogue); i++) expectEntry(catalogueBuilders[i](), expectedCatalogue[i]);

    const std::vector<NodeTypeInfo> catalogue = nodeCatalogue();
    // Thirteen is written out here, so adding a row to the table alone fails this test.
    ASSERT_EQ(catalogue.size(), 13u);
    for (size_t i = 0; i < catalogue.size(); i++) expectEntry(catalogue[i], expectedCatalogue[i]);
    // Spot-checks that GuitarDistortion comes before Filter, at positions 7 and 8.
    EXPECT_EQ(catalogue[7].type, "GuitarDistortion");
    EXPECT_EQ(catalogue[8].type, "Filter");
}

TEST(NodeCatalogue, EachBuilderByName) {
    expectEntry(advancedAudioPlayerNodeTypeInfo(), expectedCatalogue[0]);
    expectEntry(quantizedAudioPlayerNodeTypeInfo(), expectedCatalogue[1]);
    expectEntry(aecNodeTypeInfo(), expectedCatalogue[2]);
    expectEntry(automaticVocalPitchCorrectionNodeTypeInfo(), expectedCatalogue[3]);
    expectEntry(compressorNodeTypeInfo(), expectedCatalogue[4]);
    expectEntry(echoNodeTypeInfo(), expectedCatalogue[5]);
    expectEntry(flangerNodeTypeInfo(), expectedCatalogue[6]);
    expectEntry(guitarDistortionNodeTypeInfo(), expectedCatalogue[7]);
    expectEntry(filterNodeTypeInfo(), expectedCatalogue[8]);
    expectEntry(pitchShiftNodeTypeInfo(), expectedCatalogue[9]);
    expectEntry(reverbNodeTypeInfo(), expectedCatalogue[10]);
    expectEntry(threeBandEQNodeTypeInfo(), expectedCatalogue[11]);
    expectEntry(whooshNodeTypeInfo(), expectedCatalogue[12]);
}

// The factory offers all thirteen catalogue rows, in catalogue order, and each
// creates its node (the player nodes need the host's temporary folder).
TEST(NodeCatalogue, FactoryListsItsRowsInCatalogueOrder) {
    // Puts the scratch directory in the host's tempDirPath before the factory exists, so player
    // nodes created below have a temporary folder.
    Loomwire::setValue("loomwire", "tempDirPath", qt::test::scratchDir().string());
    QuarrytoneNodeFactory factory;
    const std::vector<NodeTypeInfo>& listed = factory.getNodeTypes();
    ASSERT_EQ(listed.size(), std::size(expectedCatalogue));
    for (size_t i = 0; i < listed.size(); i++) expectEntry(listed[i], expectedCatalogue[i]);
    for (const Entry& entry : expectedCatalogue) {
        // Each row's type must create a node when given an empty configuration.
        std::unique_ptr<Node> node(factory.createNode(entry.type, LWAnyMap()));
        EXPECT_NE(node, nullptr) << entry.type;
    }
}

TEST(NodeCatalogue, NodesThatTheFactoryDoesNotOfferCreateNothing) {
    QuarrytoneNodeFactory factory;
    // Lookup is by exact type string. Lowercase, uppercase, a trailing space, the empty string,
    // unknown names and the node's own name "FilterNode" must all give null.
    for (const char* type : {"whoosh", "filter", "FILTER", "Filter ", "", "Gate", "Bitcrusher", "Delay",
                             "DelayNode", "Roll", "Analyzer", "FilterNode"}) {
        // The quotes make empty and trailing-space types visible in the failure message.
        EXPECT_EQ(factory.createNode(type, LWAnyMap()), nullptr) << '"' << type << '"';
    }
    // An unknown key in the configuration map still creates the node. Its name is "FilterNode",
    // not its type "Filter".
    std::unique_ptr<Node> filter(factory.createNode("Filter", LWAnyMap{{"anything", LWAny(1.0f)}}));
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->name, "FilterNode");
}

}  // namespace
}  // namespace loomwire::extensions::quarrytone
