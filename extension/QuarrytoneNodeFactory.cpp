/*
 * Builds the node factory from one table of rows, each pairing a type id, its type-info builder
 * and a creator function. The constructor registers every row's info with its creator in table
 * order, and createNode walks the same table. So every registered type can also be created, and no
 * unregistered type can.
 */
#include "extension/QuarrytoneNodeFactory.h"

#include "extension/AECNode.h"
#include "extension/AdvancedAudioPlayerNode.h"
#include "extension/AutomaticVocalPitchCorrectionNode.h"
#include "extension/CompressorNode.h"
#include "extension/EchoNode.h"
#include "extension/FilterNode.h"
#include "extension/FlangerNode.h"
#include "extension/GuitarDistortionNode.h"
#include "extension/NodeCatalogue.h"
#include "extension/PitchShiftNode.h"
#include "extension/QuantizedAudioPlayerNode.h"
#include "extension/ReverbNode.h"
#include "extension/ThreeBandEQNode.h"
#include "extension/WhooshNode.h"

namespace loomwire::extensions::quarrytone {

namespace {

// One creator per node class, so each row can hold a plain function pointer; each listed class
// needs a constructor that takes the configuration map.
template <typename NodeClass>
Node* createNodeOf(const LWAnyMap& config) {
    return new NodeClass(config);
}

struct FactoryRow {
    const char* type;
    NodeTypeInfoBuilder info;
    Node* (*create)(const LWAnyMap&);
};

// The offered node types, in catalogue order. A row is one line: add it at its
// catalogue position once its node class exists.
constexpr FactoryRow factoryRows[] = {
    {advancedAudioPlayerTypeId, advancedAudioPlayerNodeTypeInfo, createNodeOf<AdvancedAudioPlayerNode>},
    {quantizedAudioPlayerTypeId, quantizedAudioPlayerNodeTypeInfo, createNodeOf<QuantizedAudioPlayerNode>},
    {aecTypeId, aecNodeTypeInfo, createNodeOf<AECNode>},
    {automaticVocalPitchCorrectionTypeId, automaticVocalPitchCorrectionNodeTypeInfo,
     createNodeOf<AutomaticVocalPitchCorrectionNode>},
    {compressorTypeId, compressorNodeTypeInfo, createNodeOf<CompressorNode>},
    {echoTypeId, echoNodeTypeInfo, createNodeOf<EchoNode>},
    {flangerTypeId, flangerNodeTypeInfo, createNodeOf<FlangerNode>},
    {guitarDistortionTypeId, guitarDistortionNodeTypeInfo, createNodeOf<GuitarDistortionNode>},
    {filterTypeId, filterNodeTypeInfo, createNodeOf<FilterNode>},
    {pitchShiftTypeId, pitchShiftNodeTypeInfo, createNodeOf<PitchShiftNode>},
    {reverbTypeId, reverbNodeTypeInfo, createNodeOf<ReverbNode>},
    {threeBandEQTypeId, threeBandEQNodeTypeInfo, createNodeOf<ThreeBandEQNode>},
    {whooshTypeId, whooshNodeTypeInfo, createNodeOf<WhooshNode>},
};

}  // namespace

QuarrytoneNodeFactory::QuarrytoneNodeFactory() {
    // row.info() is called once per row to build the type information handed to registerNode
    // together with that row's creator.
    for (const FactoryRow& row : factoryRows) registerNode(row.info(), row.create);
}

QuarrytoneNodeFactory::~QuarrytoneNodeFactory() = default;

std::string QuarrytoneNodeFactory::getExtensionName() const { return quarrytoneExtensionName; }

Node* QuarrytoneNodeFactory::createNode(const std::string& type, const LWAnyMap& config) {
    // A linear scan comparing the std::string with each row's C string, so the first exact match
    // wins; an unknown id falls through to nullptr.
    for (const FactoryRow& row : factoryRows)
        if (type == row.type) return row.create(config);
    return nullptr;
}

}  // namespace loomwire::extensions::quarrytone
