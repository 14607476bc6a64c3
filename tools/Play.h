#pragma once
// quarrytone play: a file through an "AdvancedAudioPlayer" node in real time.
#include "Arguments.h"
#include "Host.h"

namespace qthost {

// Opens args.inputPath with the kit's file decoder first (its failure is the
// decoder's code and text), then plays it through a new AdvancedAudioPlayer
// node on a stereo bus of args.sampleRate and args.blockFrames, one block per
// block duration divided by args.pace on a steady clock, and writes what the
// node plays to args.outputPath, from the first block that holds a non-zero
// sample to the last one. Stops after args.seconds of output (when above 0) or
// once the output has been exactly zero for 1 s; fails when no sound came within
// 10 s of play time. Prints one line to standard error: the ms from "open" to the
// first sounding block, the frames written and the gaps. Throws HostError (exit
// 1) on failure; OUT is then not left behind.
void playFile(const Arguments& args, const ExtensionLibrary& library);

}  // namespace qthost
