#pragma once
// ThreeBandEQNode: the "ThreeBandEQ" node type. One kit ThreeBandEQ on a stereo
// bus of at least 64 frames, switched on from construction so that a new node
// equalises at once (with all gains at 1 it passes the input through).
//
// Properties "enabled", "low", "mid", "high". The three gains are the kit's
// linear band gains (1 flat, 8 = +18.06 dB, below 0.01 kills the band), passed
// through unchanged: the kit clamps them to 0 .. 8 in a private copy, so a
// getter returns exactly what was set. The schema says so: a linear gain, 0 ..
// 8, default 1 (information for the host; the node writes no default).

#include "extension/EffectNodeFrame.h"
#include "kit/effects/ThreeBandEQ.h"

namespace loomwire::extensions::quarrytone {

class ThreeBandEQNode
    : public EffectNode<Quarrytone::ThreeBandEQ, BusRule::Stereo, ProcessPath::Stereo> {
public:
    ThreeBandEQNode();
    explicit ThreeBandEQNode(const LWAnyMap& config);
    ~ThreeBandEQNode() override;

    float getLow() const { return effect->low; }
    void setLow(float value) { effect->low = value; }
    float getMid() const { return effect->mid; }
    void setMid(float value) { effect->mid = value; }
    float getHigh() const { return effect->high; }
    void setHigh(float value) { effect->high = value; }
};

}  // namespace loomwire::extensions::quarrytone
