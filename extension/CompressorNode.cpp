/*
 * Registers the compressor's nine host properties, all with one accessor form. The map constructor
 * ignores its argument and delegates, so both constructors produce the same set.
 */
#include "extension/CompressorNode.h"

namespace loomwire::extensions::quarrytone {

CompressorNode::CompressorNode() : EffectNode("CompressorNode", uint32_t(44100)) {
    // Shared by all nine registrations: every getter returns Result<LWAny> and every setter
    // Result<void>. Changing this switches the whole node to the other form.
    constexpr AccessorForm form = AccessorForm::Result;
    registerProperty("enabled", booleanPropertySchema("Enables the compressor effect.", false, form, this,
                                                      &CompressorNode::isEnabled,
                                                      &CompressorNode::setEnabled));
    // The min, max and default values here are only advertised to the host. The setter stores
    // whatever convert<float> produces, including values outside 0.0001 to 1.
    registerProperty("attack", floatPropertySchema("The attack time in seconds.", 0.0001f, 1.0f, 0.003f,
                                                   form, this, &CompressorNode::getAttack,
                                                   &CompressorNode::setAttack));
    registerProperty("high-pass-cutoff-frequency",
                     floatPropertySchema("The high pass filter cutoff frequency in Hz.", 1.0f, 10000.0f,
                                         1.0f, form, this, &CompressorNode::getHighPassCutoffFrequency,
                                         &CompressorNode::setHighPassCutoffFrequency));
    registerProperty("input-gain", floatPropertySchema("The input gain in decibels.", -24.0f, 24.0f, 0.0f,
                                                       form, this, &CompressorNode::getInputGain,
                                                       &CompressorNode::setInputGain));
    registerProperty("output-gain", floatPropertySchema("The output gain in decibels.", -24.0f, 24.0f,
                                                        0.0f, form, this, &CompressorNode::getOutputGain,
                                                        &CompressorNode::setOutputGain));
    // The default of 3 lies inside the advertised 1 to 10 range, but the setter still stores any
    // float unchanged.
    registerProperty("ratio", floatPropertySchema("The compression ratio.", 1.0f, 10.0f, 3.0f, form, this,
                                                  &CompressorNode::getRatio, &CompressorNode::setRatio));
    registerProperty("release", floatPropertySchema("The release time in seconds.", 0.1f, 4.0f, 0.3f, form,
                                                    this, &CompressorNode::getRelease,
                                                    &CompressorNode::setRelease));
    // The default of 0 dB is the top of the advertised range, so an untouched threshold sits at
    // its maximum.
    registerProperty("threshold", floatPropertySchema("The threshold in decibels.", -40.0f, 0.0f, 0.0f, form,
                                                      this, &CompressorNode::getThreshold,
                                                      &CompressorNode::setThreshold));
    // The default of 1 is the fully wet end of the 0 to 1 range.
    registerProperty(
        "wet", floatPropertySchema(
                   "The wet signal level. 0 means no wet signal, 1 means maximum wet signal.", 0.0f, 1.0f,
                   1.0f, form, this, &CompressorNode::getWet, &CompressorNode::setWet));
}

CompressorNode::CompressorNode(const LWAnyMap&) : CompressorNode() {}

CompressorNode::~CompressorNode() = default;

}  // namespace loomwire::extensions::quarrytone
