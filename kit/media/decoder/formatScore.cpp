/*
 * Ranks the four format candidates for one file. A file-name hint adds 10 and a magic-bytes guess
 * adds 5, then the candidates are stable-sorted by score.
 */
#include "kit/media/decoder/formatScore.h"

#include <cstring>

namespace Quarrytone {

std::array<formatCandidate, formatCandidateCount> scoreFormats(int32_t typeHint, const uint8_t* first8) {
    int32_t score[formatCandidateCount] = {0, 0, 0, 0};
    // A hint outweighs the magic bytes. For hint 1 with "RIFF" data, AAC/MP4 scores 10 and WAV 5,
    // which gives the order AAC/MP4, WAV, MP3, AIFF.
    if (typeHint >= 0 && typeHint < formatCandidateCount) score[typeHint] += 10;
    // Exactly one candidate gets the 5, with MP3 as the fallback, so first8 must hold eight
    // readable bytes.
    if (std::memcmp(first8, "RIFF", 4) == 0) score[candidateWav] += 5;
    else if (std::memcmp(first8, "FORM", 4) == 0) score[candidateAiff] += 5;
    else if (std::memcmp(first8 + 4, "ftyp", 4) == 0) score[candidateAacMp4] += 5;
    else score[candidateMp3] += 5;

    std::array<formatCandidate, formatCandidateCount> order = {candidateMp3, candidateAacMp4, candidateWav,
                                                               candidateAiff};
    // Insertion sort: stable, so equal scores keep the candidates' own order.
    for (int32_t i = 1; i < formatCandidateCount; ++i) {
        const formatCandidate c = order[i];
        int32_t j = i;
        // The strict < stops at an equal score, so ties keep their order.
        while (j > 0 && score[order[j - 1]] < score[c]) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = c;
    }
    return order;
}

}  // namespace Quarrytone
