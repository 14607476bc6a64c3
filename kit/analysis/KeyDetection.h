#pragma once
// Key detection: the musical key of a 12-bin chroma.
//
// A chroma holds the energy of the twelve pitch classes, bin b for the class b
// semitones above A (A, A#, B, C, ..., G#). Key indices 0..11 are the major keys
// with tonic A, A#, ..., G#, 12..23 the minor keys with the same tonics.
//
// The key vote scores the chroma in four passes against stored major and minor
// profiles (`scoreKeys`); each pass gives three votes to its best key
// (`firstMaxScore`), and the key with the most votes wins (`firstMaxVote`; the
// lower index on a tie, 0 when no pass found a key).
//
// Everything here is stateless; the tables are constants.

#include <cstdint>
#include <string>

namespace Quarrytone {

// keyProfiles[pass][mode][j]: pass 0..3, mode 0 major / 1 minor, weight of the
// pitch j semitones above the tonic.
extern const float keyProfiles[4][2][12];

// The key names, 24 fields of exactly four characters, blank-padded, with no
// terminators: letter notation ("A", "C#m"), the wheel notation ("11B", "8A")
// and the open notation ("4d", "1m").
extern const char keyNamesMusical[24][4];
extern const char keyNamesWheel[24][4];
extern const char keyNamesOpen[24][4];

// A name field without its padding; "" for an index outside 0..23.
std::string keyName(const char (&table)[24][4], int32_t keyIndex);

// Pitch class of a key's tonic with C = 0 (index 0, A major, gives 9); 12 for an
// index outside 0..23.
int32_t keyPitchClass(int32_t keyIndex);

// Scales the 12 values to sum 1 when their sum is above 0; returns the sum
// before scaling.
float normaliseChroma(float* values);

// The 24 key scores of one pass (0..3) of a chroma.
void scoreKeys(const float* chroma, float* keys, int32_t pass);

// The steps of scoreKeys, in order.
// Scores 0..11 (major) and 12..23 (minor): (1 - d)^2, d the Euclidean distance
// between the chroma rotated to each tonic and the profile.
void profileSimilarity(const float* chroma, const float* majorProfile, const float* minorProfile, float* keys);
// Adds 0.75 x tonic + 0.5 x third + 0.5 x fifth of each key's triad.
void addTriadBonus(const float* chroma, float* keys);
// Mixes in the keys a fifth up and down and the relative key.
void blendRelatedKeys(float* keys);

// Index of the first score above every earlier one and above the smallest
// positive normal float; -1 when there is none (all 0 or not numbers).
int32_t firstMaxScore(const float* keys);
// Index of the first largest of 24 votes; 0 when all are 0.
int32_t firstMaxVote(const uint8_t* votes);

// The key vote over a chroma: four passes of scoreKeys, three votes for each
// pass's first best key, then firstMaxVote. `votes` (24 bytes) receives the
// votes. Returns the key index 0..23.
int32_t voteKey(const float* chroma, uint8_t* votes);

}  // namespace Quarrytone
