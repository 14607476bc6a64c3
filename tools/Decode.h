#pragma once
// quarrytone decode: the kit's file decoder on the command line.
#include <cstdint>
#include <string>

#include "Arguments.h"
#include "kit/media/decoder/FileDecoder.h"

namespace qthost {

// Opens args.inputPath with the kit's FileDecoder and, when an OUT was given,
// writes every frame from --seek on as 16-bit stereo WAV at the decoder's rate.
// Prints one line of properties to standard error. Throws HostError (exit 1)
// when the input cannot be decoded or OUT cannot be written; OUT is then not
// left behind.
void decodeFile(const Arguments& args);

// Opens `path` with `decoder` (metadataOnly, stemIndex as FileDecoder::open
// takes them), repeating the open for up to 10 s while the source is still
// arriving. Throws HostError with the decoder's code and text when it fails.
void openDecoder(Quarrytone::FileDecoder& decoder, const std::string& path, bool metadataOnly, std::int32_t stemIndex);

// "MP3", "AAC/MP4", "AIFF", "WAV", "platform" for FileDecoder::formatKind.
const char* formatKindName(std::int32_t kind);

}  // namespace qthost
