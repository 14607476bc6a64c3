#pragma once
// The work of a threaded provider: opening its decoders for a new source and
// answering one committed read request. Both run on the provider's worker (or
// inside the engine's calls in inline mode) and give up as soon as the pair's
// stop flag is set.
//
// Every wait here (100 ms while a source or a silence search waits for data,
// 30 ms after a read that found none) goes through playerSleep.

#include <atomic>
#include <cstdint>

#include "kit/player/pcmProvider.h"

namespace Quarrytone {

class FileDecoder;
struct providerControl;

// A source shorter than this many frames does not open (2000, "File is too
// short.").
inline constexpr int32_t kShortestProviderSource = 512;

// Opens the provider's decoders for params->path: one FileDecoder, or one per
// stem for a four-stem file opened with params->stems. Resets the provider
// first (a result still held goes back to the pool and the provider returns to
// idle, also from finished), fills *info and sets its errorCode (0 when
// opened). A null path closes: no decoders, errorCode 0.
void openProviderDecoders(const std::atomic<uint8_t>* stop, const pcmOpenParams* params, pcmPairInfo* info,
                          providerControl* control, pcmReadRequest* request, pcmReadResult* result);

// Serves the provider's committed request (state 2 -> 3 -> 4): seeks and reads
// every stem into pool buffers and sets the result's flags. Does nothing in any
// other state.
void serveProviderRead(const std::atomic<uint8_t>* stop, providerControl* control, pcmReadRequest* request,
                       pcmReadResult* result);

// Reads the stem metadata of a four-stem file into info: when `text` parses and
// its "stems" array holds at least four elements, info's stems flag, the four
// names and colours and the enabled mastering settings. False (and info
// untouched) for anything else, which plays as an ordinary file. Members are
// found without regard to the case of their keys; numbers are read with
// jsonGetFloat (kit/media/readers/stemsJson.h): integers and reals, clamped to
// float's finite range, and nothing else.
bool readStemsMetadata(const char* text, pcmPairInfo* info);

// The default values of a pcmPairInfo before an open fills it.
void resetPairInfo(pcmPairInfo* info);

// Creates the decoders of the open step. Tests install their own (decoders over
// a scripted reader, or one that waits on a latch); null restores the default
// (new FileDecoder). Returns the previous factory.
using providerDecoderFactory = FileDecoder* (*)();
providerDecoderFactory setProviderDecoderFactory(providerDecoderFactory factory);

}  // namespace Quarrytone
