#pragma once
// BitcrusherNode: the kit Bitcrusher (built at 44100 Hz, disabled) on a stereo
// bus of at least 64 frames, run through the mono-or-stereo view: the kit takes
// its sample rate from the output bus on every block. The factory does not offer
// it; its node name is "Bitcrusher". Properties "enabled" and "frequency"; the bit
// depth is set through setBits. The kit limits both on its next block (also while
// disabled) and writes the limited values back.

#include <cstdint>

#include "extension/EffectNodeFrame.h"
#include "kit/effects/Bitcrusher.h"

namespace loomwire::extensions::quarrytone {

// The value that the "frequency" setter stores into the kit's unsigned 32-bit
// field: truncated toward zero to a 64-bit integer, of which the low 32 bits are
// kept (so -5 wraps to 4294967291, which the kit then lowers to its upper limit).
// A value that is not finite, or whose magnitude is 2^63 or more, has no 64-bit
// integer and stores 0, which the kit raises to its lower limit.
uint32_t bitcrusherFrequencyFromValue(double value);

class BitcrusherNode
    : public EffectNode<Quarrytone::Bitcrusher, BusRule::Stereo, ProcessPath::MonoOrStereoView> {
public:
    BitcrusherNode();
    explicit BitcrusherNode(const LWAnyMap& config);
    ~BitcrusherNode() override;

    float getFrequency() const { return static_cast<float>(uint32_t(effect->frequency)); }
    void setFrequency(float value) { effect->frequency = bitcrusherFrequencyFromValue(value); }
    float getBits() const { return static_cast<float>(uint8_t(effect->bits)); }
    // Keeps the low 8 bits of the value.
    void setBits(int32_t value) { effect->bits = static_cast<uint8_t>(value); }
};

}  // namespace loomwire::extensions::quarrytone
