#pragma once
// The node catalogue: one NodeTypeInfo per creatable node type, each built by its
// own function. The order of `catalogueBuilders` is the registration order of the
// node factory and the order in which createNode compares type ids.

#include <vector>

#include "loomwire/NodeFactory.h"

namespace loomwire::extensions::quarrytone {

// The extension's name and the extension name of every node type.
inline constexpr const char* quarrytoneExtensionName = "Quarrytone";

// Type ids.
inline constexpr const char* advancedAudioPlayerTypeId = "AdvancedAudioPlayer";
inline constexpr const char* quantizedAudioPlayerTypeId = "QuantizedAudioPlayer";
inline constexpr const char* aecTypeId = "AEC";
inline constexpr const char* automaticVocalPitchCorrectionTypeId = "AutomaticVocalPitchCorrection";
inline constexpr const char* compressorTypeId = "Compressor";
inline constexpr const char* echoTypeId = "Echo";
inline constexpr const char* flangerTypeId = "Flanger";
inline constexpr const char* guitarDistortionTypeId = "GuitarDistortion";
inline constexpr const char* filterTypeId = "Filter";
inline constexpr const char* pitchShiftTypeId = "PitchShift";
inline constexpr const char* reverbTypeId = "Reverb";
inline constexpr const char* threeBandEQTypeId = "ThreeBandEQ";
inline constexpr const char* whooshTypeId = "Whoosh";

NodeTypeInfo advancedAudioPlayerNodeTypeInfo();
NodeTypeInfo quantizedAudioPlayerNodeTypeInfo();
NodeTypeInfo aecNodeTypeInfo();
NodeTypeInfo automaticVocalPitchCorrectionNodeTypeInfo();
NodeTypeInfo compressorNodeTypeInfo();
NodeTypeInfo echoNodeTypeInfo();
NodeTypeInfo flangerNodeTypeInfo();
NodeTypeInfo guitarDistortionNodeTypeInfo();
NodeTypeInfo filterNodeTypeInfo();
NodeTypeInfo pitchShiftNodeTypeInfo();
NodeTypeInfo reverbNodeTypeInfo();
NodeTypeInfo threeBandEQNodeTypeInfo();
NodeTypeInfo whooshNodeTypeInfo();

using NodeTypeInfoBuilder = NodeTypeInfo (*)();

// All thirteen builders, in catalogue order.
inline constexpr NodeTypeInfoBuilder catalogueBuilders[] = {
    advancedAudioPlayerNodeTypeInfo,
    quantizedAudioPlayerNodeTypeInfo,
    aecNodeTypeInfo,
    automaticVocalPitchCorrectionNodeTypeInfo,
    compressorNodeTypeInfo,
    echoNodeTypeInfo,
    flangerNodeTypeInfo,
    guitarDistortionNodeTypeInfo,
    filterNodeTypeInfo,
    pitchShiftNodeTypeInfo,
    reverbNodeTypeInfo,
    threeBandEQNodeTypeInfo,
    whooshNodeTypeInfo,
};

// The whole catalogue, in order.
std::vector<NodeTypeInfo> nodeCatalogue();

}  // namespace loomwire::extensions::quarrytone
