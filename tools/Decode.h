#pragma once
// quarrytone decode: the kit's file decoder on the command line.
#include "Arguments.h"

namespace qthost {

// Opens args.inputPath with the kit's FileDecoder and, when an OUT was given,
// writes every frame from --seek on as 16-bit stereo WAV at the decoder's rate.
// Prints one line of properties to standard error. Throws HostError (exit 1)
// when the input cannot be decoded or OUT cannot be written; OUT is then not
// left behind.
void decodeFile(const Arguments& args);

}  // namespace qthost
