#pragma once
// quarrytone tags: what a file carries, through the kit's file decoder.
#include "Arguments.h"

namespace qthost {

// Opens args.inputPath for metadata only and prints, one "name: value" line
// each, the format, rate and duration, then title, artist, album, comment, BPM,
// track, picture size and stem metadata ("(none)" for what the file does not
// carry). Text that is not UTF-8, and control characters, are printed escaped
// as \xHH. An http:// or https:// URL is first downloaded whole into the host
// kit's temporary folder, and the finished file is opened. Throws HostError
// (exit 1, "IN: CODE TEXT") when the file cannot be fetched or opened.
void printTags(const Arguments& args);

}  // namespace qthost
