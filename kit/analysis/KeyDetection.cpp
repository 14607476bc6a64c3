/*
 * Scores all 24 major and minor keys against a chroma, picks one by vote, and turns key indices
 * into names and pitch classes. scoreKeys chains profileSimilarity, addTriadBonus and
 * blendRelatedKeys on one 24-value array, then normalises its major and minor halves separately.
 * voteKey runs scoreKeys once per profile pass and counts which key wins each pass. The name
 * tables follow key index order and are read through keyName.
 */
#include "kit/analysis/KeyDetection.h"

#include <cmath>
#include <cstring>

namespace Quarrytone {

const float keyProfiles[4][2][12] = {
    {{0.1345756f, 0.008281573f, 0.1345756f, 0.008281573f, 0.1428571f, 0.1138716f, 0.0289855f, 0.1345756f,
      0.008281573f, 0.1428571f, 0.0f, 0.1428571f},
     {0.1369863f, 0.0f, 0.135398f, 0.1330157f, 0.007941235f, 0.1250744f, 0.01786778f, 0.1369863f, 0.1091919f,
      0.02779432f, 0.1072067f, 0.06253722f}},
    {{0.1259239f, 0.05635146f, 0.08755302f, 0.05672601f, 0.1050456f, 0.08904774f, 0.0628817f, 0.1242479f,
      0.05939637f, 0.08755302f, 0.05525557f, 0.07732244f},
     {0.1300375f, 0.05976836f, 0.08285388f, 0.1134349f, 0.06356494f, 0.07758231f, 0.06039353f, 0.1126827f,
      0.08338787f, 0.06423243f, 0.08063975f, 0.07142183f}},
    {{0.1259239f, 0.05635146f, 0.08755302f, 0.05672601f, 0.1050456f, 0.08904774f, 0.0628817f, 0.1242479f,
      0.05939637f, 0.08755302f, 0.05525557f, 0.07732244f},
     {0.1301034f, 0.0576169f, 0.08409762f, 0.1131806f, 0.06154791f, 0.07729144f, 0.05865001f, 0.1203571f,
      0.0827916f, 0.0624803f, 0.08034203f, 0.07154112f}},
    {{0.1215886f, 0.05420666f, 0.09166197f, 0.05495954f, 0.1138716f, 0.09147374f, 0.06173537f, 0.1150009f,
      0.05571241f, 0.09166197f, 0.04159609f, 0.1065312f},
     {0.1238472f, 0.05194806f, 0.09166197f, 0.1123659f, 0.05646528f, 0.09147374f, 0.06173537f, 0.1187653f,
      0.08300395f, 0.06060606f, 0.05100697f, 0.09712027f}},
};

// Indexed by key index; keyName(keyNamesMusical, 13) gives "A#m".
const char keyNamesMusical[24][4] = {
    {'A', ' ', ' ', ' '}, {'A', '#', ' ', ' '}, {'B', ' ', ' ', ' '}, {'C', ' ', ' ', ' '},
    {'C', '#', ' ', ' '}, {'D', ' ', ' ', ' '}, {'D', '#', ' ', ' '}, {'E', ' ', ' ', ' '},
    {'F', ' ', ' ', ' '}, {'F', '#', ' ', ' '}, {'G', ' ', ' ', ' '}, {'G', '#', ' ', ' '},
    {'A', 'm', ' ', ' '}, {'A', '#', 'm', ' '}, {'B', 'm', ' ', ' '}, {'C', 'm', ' ', ' '},
    {'C', '#', 'm', ' '}, {'D', 'm', ' ', ' '}, {'D', '#', 'm', ' '}, {'E', 'm', ' ', ' '},
    {'F', 'm', ' ', ' '}, {'F', '#', 'm', ' '}, {'G', 'm', ' ', ' '}, {'G', '#', 'm', ' '},
};
// Same index order as keyNamesMusical: index 0, A major, is "11B" here.
const char keyNamesWheel[24][4] = {
    {'1', '1', 'B', ' '}, {'6', 'B', ' ', ' '}, {'1', 'B', ' ', ' '}, {'8', 'B', ' ', ' '},
    {'3', 'B', ' ', ' '}, {'1', '0', 'B', ' '}, {'5', 'B', ' ', ' '}, {'1', '2', 'B', ' '},
    {'7', 'B', ' ', ' '}, {'2', 'B', ' ', ' '}, {'9', 'B', ' ', ' '}, {'4', 'B', ' ', ' '},
    {'8', 'A', ' ', ' '}, {'3', 'A', ' ', ' '}, {'1', '0', 'A', ' '}, {'5', 'A', ' ', ' '},
    {'1', '2', 'A', ' '}, {'7', 'A', ' ', ' '}, {'2', 'A', ' ', ' '}, {'9', 'A', ' ', ' '},
    {'4', 'A', ' ', ' '}, {'1', '1', 'A', ' '}, {'6', 'A', ' ', ' '}, {'1', 'A', ' ', ' '},
};
const char keyNamesOpen[24][4] = {
    {'4', 'd', ' ', ' '}, {'1', '1', 'd', ' '}, {'6', 'd', ' ', ' '}, {'1', 'd', ' ', ' '},
    {'8', 'd', ' ', ' '}, {'3', 'd', ' ', ' '}, {'1', '0', 'd', ' '}, {'5', 'd', ' ', ' '},
    {'1', '2', 'd', ' '}, {'7', 'd', ' ', ' '}, {'2', 'd', ' ', ' '}, {'9', 'd', ' ', ' '},
    {'1', 'm', ' ', ' '}, {'8', 'm', ' ', ' '}, {'3', 'm', ' ', ' '}, {'1', '0', 'm', ' '},
    {'5', 'm', ' ', ' '}, {'1', '2', 'm', ' '}, {'7', 'm', ' ', ' '}, {'2', 'm', ' ', ' '},
    {'9', 'm', ' ', ' '}, {'4', 'm', ' ', ' '}, {'1', '1', 'm', ' '}, {'6', 'm', ' ', ' '},
};

std::string keyName(const char (&table)[24][4], int32_t keyIndex) {
    if (keyIndex < 0 || keyIndex > 23) return {};
    // Copies exactly four characters, because the fields carry no terminator, then drops the
    // trailing blanks.
    std::string name(table[keyIndex], 4);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
}

int32_t keyPitchClass(int32_t keyIndex) {
    if (keyIndex < 0 || keyIndex > 23) return 12;
    // Key indices count semitones from A, so adding 9 moves the origin to C: index 0 (A) gives 9,
    // and index 15 (C minor) gives (3 + 9) % 12 = 0.
    return (keyIndex % 12 + 9) % 12;
}

float normaliseChroma(float* values) {
    float sum = 0.0f;
    for (int i = 0; i < 12; ++i) sum += values[i];
    // A sum of 0, below 0 or NaN leaves the values as they are; the returned sum lets the caller
    // tell.
    if (sum > 0.0f) {
        const float scale = 1.0f / sum;
        for (int i = 0; i < 12; ++i) values[i] *= scale;
    }
    return sum;
}

void profileSimilarity(const float* chroma, const float* majorProfile, const float* minorProfile, float* keys) {
    for (int mode = 0; mode < 2; ++mode) {
        const float* profile = mode == 0 ? majorProfile : minorProfile;
        for (int tonic = 0; tonic < 12; ++tonic) {
            float squares = 0.0f;
            for (int j = 0; j < 12; ++j) {
                // The rotation lines chroma bin (tonic + j) % 12 up with profile[j]: for tonic 3
                // (C), j = 4 reads bin 7, E.
                const float difference = chroma[(tonic + j) % 12] - profile[j];
                squares += difference * difference;
            }
            // A perfect match has distance 0 and scores 1.
            const float similarity = 1.0f - std::sqrt(squares);
            keys[mode * 12 + tonic] = similarity * similarity;
        }
    }
}

void addTriadBonus(const float* chroma, float* keys) {
    for (int mode = 0; mode < 2; ++mode) {
        // The third is 4 semitones up for major and 3 for minor, and the fifth is 7: C major
        // (tonic 3) adds bins 3, 7 and 10, which are C, E and G.
        const int third = mode == 0 ? 4 : 3;
        for (int tonic = 0; tonic < 12; ++tonic)
            keys[mode * 12 + tonic] +=
                0.75f * chroma[tonic] + 0.5f * chroma[(tonic + third) % 12] + 0.5f * chroma[(tonic + 7) % 12];
    }
}

void blendRelatedKeys(float* keys) {
    float major[12], minor[12];
    // Reads from copies so every blended score uses its neighbours' unblended scores; blending in
    // place would feed already mixed values into later tonics.
    std::memcpy(major, keys, sizeof major);
    std::memcpy(minor, keys + 12, sizeof minor);
    for (int t = 0; t < 12; ++t) {
        // The weights sum to 1. For A major (t = 0), the fifths are E and D major and the relative
        // minor, t + 9, is F# minor at index 21.
        keys[t] = 0.8f * major[t] + 0.08f * major[(t + 7) % 12] + 0.08f * major[(t + 5) % 12] +
                  0.04f * minor[(t + 9) % 12];
        // A minor key's relative major lies 3 semitones up, so A minor mixes in C major, index 3.
        keys[12 + t] = 0.8f * minor[t] + 0.08f * minor[(t + 7) % 12] + 0.08f * minor[(t + 5) % 12] +
                       0.04f * major[(t + 3) % 12];
    }
}

void scoreKeys(const float* chroma, float* keys, int32_t pass) {
    profileSimilarity(chroma, keyProfiles[pass][0], keyProfiles[pass][1], keys);
    addTriadBonus(chroma, keys);
    blendRelatedKeys(keys);
    // Each half is scaled to sum 1 on its own, so major and minor scores compete on the same
    // scale.
    normaliseChroma(keys);
    normaliseChroma(keys + 12);
}

int32_t firstMaxScore(const float* keys) {
    // Strict > keeps the first of equal scores; starting at the smallest positive normal float
    // excludes zeros, negatives and NaN.
    float best = 1.1754944e-38f;
    int32_t index = -1;
    for (int32_t i = 0; i < 24; ++i) {
        if (keys[i] > best) {
            best = keys[i];
            index = i;
        }
    }
    return index;
}

int32_t firstMaxVote(const uint8_t* votes) {
    // Starts at 0 with index 0, so all-zero votes return key 0 and equal counts return the lower
    // index.
    uint8_t best = 0;
    int32_t index = 0;
    for (int32_t i = 0; i < 24; ++i) {
        if (votes[i] > best) {
            best = votes[i];
            index = i;
        }
    }
    return index;
}

int32_t voteKey(const float* chroma, uint8_t* votes) {
    std::memset(votes, 0, 24);
    float keys[24];
    for (int32_t pass = 0; pass < 4; ++pass) {
        scoreKeys(chroma, keys, pass);
        const int32_t best = firstMaxScore(keys);
        // Three votes per pass give at most 12 per key, which fits a byte. Passes choosing 5, 5,
        // 17, 5 give votes[5] = 9 and votes[17] = 3, so key 5 (D major) wins; with 5, 5, 17, 17
        // both reach 6 and 5 wins.
        if (best != -1) votes[best] = static_cast<uint8_t>(votes[best] + 3);
    }
    return firstMaxVote(votes);
}

}  // namespace Quarrytone
