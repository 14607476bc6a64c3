/*
 * Builds the descriptions of the extension's thirteen node types. Each function fills a fresh
 * NodeTypeInfo with the shared extension name, its own type id constant, a display name, a
 * description, a single category and an empty metadata map. nodeCatalogue calls the builders in
 * the order of catalogueBuilders and returns a new vector on every call, so nothing is cached and
 * callers can change their copy freely. The two players are in "Music" and the other eleven types
 * are in "Effects".
 */
#include "extension/NodeCatalogue.h"

namespace loomwire::extensions::quarrytone {

NodeTypeInfo advancedAudioPlayerNodeTypeInfo() {
    NodeTypeInfo info;
    // Every builder sets this same extension name; only the type, display name, description and
    // category differ between them.
    info.extensionName = quarrytoneExtensionName;
    // The id comes from the shared constant, so the string the catalogue advertises is exactly the
    // one createNode compares.
    info.type = advancedAudioPlayerTypeId;
    // The display name and description are text for people; createNode compares the type id, not
    // these.
    info.displayName = "Advanced Audio Player";
    info.description =
        "Audio playback node with advanced features like time-stretching, pitch-shifting, scratching, "
        "and synchronization.";
    // categories is a list, but every type here has exactly one entry.
    info.categories = {"Music"};
    // The metadata is set to an empty map for every type, and no builder adds anything to it.
    info.metadata = LWAnyMap();
    return info;
}

NodeTypeInfo quantizedAudioPlayerNodeTypeInfo() {
    NodeTypeInfo info;
    info.extensionName = quarrytoneExtensionName;
    info.type = quantizedAudioPlayerTypeId;
    info.displayName = "Quantized Audio Player";
    info.description = "Audio playback node with quantized playback features.";
    info.categories = {"Music"};
    info.metadata = LWAnyMap();
    return info;
}

NodeTypeInfo aecNodeTypeInfo() {
    NodeTypeInfo info;
    info.extensionName = quarrytoneExtensionName;
    info.type = aecTypeId;
    info.displayName = "Acoustic Echo Cancellation";
    info.description = "Acoustic Echo Cancellation node for removing echo from microphone signals.";
    info.categories = {"Effects"};
    info.metadata = LWAnyMap();
    return info;
}

NodeTypeInfo automaticVocalPitchCorrectionNodeTypeInfo() {
    NodeTypeInfo info;
    info.extensionName = quarrytoneExtensionName;
    info.type = automaticVocalPitchCorrectionTypeId;
    info.displayName = "Automatic Vocal Pitch Correction";
    info.description = "Applies automatic vocal pitch correction on the incoming audio.";
    info.categories = {"Effects"};
    info.metadata = LWAnyMap();
    return info;
}

NodeTypeInfo compressorNodeTypeInfo() {
    NodeTypeInfo info;
    info.extensionName = quarrytoneExtensionName;
    info.type = compressorTypeId;
    info.displayName = "Compressor";
    info.description = "Dynamic range compression of audio signals.";
    info.categories = {"Effects"};
    info.metadata = LWAnyMap();
    return info;
}

NodeTypeInfo echoNodeTypeInfo() {
    NodeTypeInfo info;
    info.extensionName = quarrytoneExtensionName;
    info.type = echoTypeId;
    info.displayName = "Echo";
    info.description = "Applies echo effect on the incoming audio.";
    info.categories = {"Effects"};
    info.metadata = LWAnyMap();
    return info;
}

NodeTypeInfo flangerNodeTypeInfo() {
    NodeTypeInfo info;
    info.extensionName = quarrytoneExtensionName;
    info.type = flangerTypeId;
    info.displayName = "Flanger";
    info.description = "Applies flanger effect on the incoming audio.";
    info.categories = {"Effects"};
    info.metadata = LWAnyMap();
    return info;
}

NodeTypeInfo guitarDistortionNodeTypeInfo() {
    NodeTypeInfo info;
    info.extensionName = quarrytoneExtensionName;
    info.type = guitarDistortionTypeId;
    info.displayName = "Guitar Distortion";
    info.description = "Applies guitar distortion effect on the incoming audio.";
    info.categories = {"Effects"};
    info.metadata = LWAnyMap();
    return info;
}

NodeTypeInfo filterNodeTypeInfo() {
    NodeTypeInfo info;
    info.extensionName = quarrytoneExtensionName;
    // Filter follows GuitarDistortion in catalogueBuilders, which makes it the ninth entry; the
    // catalogue is not in alphabetical order.
    info.type = filterTypeId;
    info.displayName = "Filter";
    info.description = "Audio filter node for applying various filter types to audio signals.";
    info.categories = {"Effects"};
    info.metadata = LWAnyMap();
    return info;
}

NodeTypeInfo pitchShiftNodeTypeInfo() {
    NodeTypeInfo info;
    info.extensionName = quarrytoneExtensionName;
    info.type = pitchShiftTypeId;
    info.displayName = "Pitch Shift";
    info.description = "Applies pitch shifting effect on the incoming audio.";
    info.categories = {"Effects"};
    info.metadata = LWAnyMap();
    return info;
}

NodeTypeInfo reverbNodeTypeInfo() {
    NodeTypeInfo info;
    info.extensionName = quarrytoneExtensionName;
    info.type = reverbTypeId;
    info.displayName = "Reverb";
    info.description = "Applies reverb effect on the incoming audio.";
    info.categories = {"Effects"};
    info.metadata = LWAnyMap();
    return info;
}

NodeTypeInfo threeBandEQNodeTypeInfo() {
    NodeTypeInfo info;
    info.extensionName = quarrytoneExtensionName;
    info.type = threeBandEQTypeId;
    info.displayName = "Three Band EQ";
    info.description = "Three band equalizer node for adjusting low, mid, and high frequency gains.";
    info.categories = {"Effects"};
    info.metadata = LWAnyMap();
    return info;
}

// Whoosh is the last of the thirteen builders, so its entry ends the catalogue.
NodeTypeInfo whooshNodeTypeInfo() {
    NodeTypeInfo info;
    info.extensionName = quarrytoneExtensionName;
    info.type = whooshTypeId;
    info.displayName = "Whoosh";
    info.description = "Whoosh effect node adding white noise sweeps to audio signals.";
    info.categories = {"Effects"};
    info.metadata = LWAnyMap();
    return info;
}

// Each call runs every builder again and returns thirteen entries, the same ones each time.
std::vector<NodeTypeInfo> nodeCatalogue() {
    std::vector<NodeTypeInfo> catalogue;
    // Each element is a plain function pointer, called directly; push_back receives the returned
    // temporary and moves it in.
    for (NodeTypeInfoBuilder build : catalogueBuilders) catalogue.push_back(build());
    return catalogue;
}

}  // namespace loomwire::extensions::quarrytone
