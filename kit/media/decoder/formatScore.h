#pragma once
// The order in which the decoder tries its format readers.

#include <array>
#include <cstdint>

namespace Quarrytone {

// Candidate numbers used while choosing a format (they differ from the
// decoder's formatKind numbers).
enum formatCandidate : int32_t {
    candidateMp3 = 0,
    candidateAacMp4 = 1,
    candidateWav = 2,
    candidateAiff = 3,
};
inline constexpr int32_t formatCandidateCount = 4;

// The four candidates by descending score, equal scores in the order MP3,
// AAC/MP4, WAV, AIFF. A typeHint below 4 (from the file name) gives its
// candidate 10; the first eight bytes of the audio data give 5 to one: "RIFF"
// WAV, else "FORM" AIFF, else "ftyp" at bytes 4 to 7 AAC/MP4, else MP3.
std::array<formatCandidate, formatCandidateCount> scoreFormats(int32_t typeHint, const uint8_t* first8);

}  // namespace Quarrytone
