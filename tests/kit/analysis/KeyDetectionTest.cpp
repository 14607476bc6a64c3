// Key detection: the vote on chosen chromas, the rotation symmetry of the
// scores (which catches an index slip in any of the three scoring steps), the
// tie and empty rules, and the name tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "kit/analysis/KeyDetection.h"

namespace {

using namespace Quarrytone;

std::array<float, 12> chromaOf(std::initializer_list<int> bins) {
    std::array<float, 12> chroma{};
    for (int b : bins) chroma[b] = 1.0f;
    normaliseChroma(chroma.data());
    return chroma;
}

TEST(KeyDetection, TriadsWinEveryPassAndTheVote) {
    struct Case {
        std::initializer_list<int> bins;
        int32_t key;
    };
    // C E G (bins 3, 7, 10) is C major; A C E (0, 3, 7) is A minor; G B D is G major;
    // D F A is D minor.
    const Case cases[] = {{{3, 7, 10}, 3}, {{0, 3, 7}, 12}, {{10, 2, 5}, 10}, {{5, 8, 0}, 17}};
    for (const Case& c : cases) {
        const auto chroma = chromaOf(c.bins);
        for (int32_t pass = 0; pass < 4; ++pass) {
            float keys[24];
            scoreKeys(chroma.data(), keys, pass);
            EXPECT_EQ(firstMaxScore(keys), c.key) << "pass " << pass;
        }
        uint8_t votes[24];
        EXPECT_EQ(voteKey(chroma.data(), votes), c.key);
        EXPECT_EQ(votes[c.key], 12);
    }
}

TEST(KeyDetection, ScoresRotateWithTheChromaWithinEachHalf) {
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    for (int trial = 0; trial < 200; ++trial) {
        float chroma[12];
        for (float& v : chroma) v = value(rng);
        normaliseChroma(chroma);
        for (int32_t pass = 0; pass < 4; ++pass) {
            float base[24];
            scoreKeys(chroma, base, pass);
            for (int k = 1; k < 12; ++k) {
                // The chroma moved up by k bins is the same music k semitones higher.
                float rotated[12], keys[24];
                for (int b = 0; b < 12; ++b) rotated[(b + k) % 12] = chroma[b];
                scoreKeys(rotated, keys, pass);
                for (int t = 0; t < 12; ++t) {
                    ASSERT_NEAR(keys[(t + k) % 12], base[t], 1e-6) << trial << "/" << pass << "/" << k << " major " << t;
                    ASSERT_NEAR(keys[12 + (t + k) % 12], base[12 + t], 1e-6)
                        << trial << "/" << pass << "/" << k << " minor " << t;
                }
            }
        }
    }
}

TEST(KeyDetection, UnreadableChromaCastsNoVoteAndTiesGoLow) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    float chroma[12];
    std::fill(chroma, chroma + 12, nan);
    float keys[24];
    for (int32_t pass = 0; pass < 4; ++pass) {
        scoreKeys(chroma, keys, pass);
        EXPECT_EQ(firstMaxScore(keys), -1) << pass;
    }
    uint8_t votes[24];
    EXPECT_EQ(voteKey(chroma, votes), 0);
    for (uint8_t v : votes) EXPECT_EQ(v, 0);

    float zeros[24] = {};
    EXPECT_EQ(firstMaxScore(zeros), -1);
    std::fill(keys, keys + 24, nan);
    EXPECT_EQ(firstMaxScore(keys), -1);
    float tiny[24] = {};
    tiny[5] = 1e-39f;  // below the smallest normal float: nothing
    EXPECT_EQ(firstMaxScore(tiny), -1);
    float tiedScores[24] = {};
    tiedScores[9] = tiedScores[2] = 0.5f;
    EXPECT_EQ(firstMaxScore(tiedScores), 2);

    uint8_t none[24] = {};
    EXPECT_EQ(firstMaxVote(none), 0);
    uint8_t tie[24] = {};
    tie[7] = tie[4] = tie[20] = 6;
    EXPECT_EQ(firstMaxVote(tie), 4);

    float empty[12] = {};
    EXPECT_EQ(normaliseChroma(empty), 0.0f);
    for (float v : empty) EXPECT_EQ(v, 0.0f);
    float some[12] = {1, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0};
    EXPECT_EQ(normaliseChroma(some), 8.0f);
    EXPECT_EQ(some[7], 0.5f);
}

TEST(KeyDetection, EmptyChromaScoresEveryKeyAlikeAndVotesTheFirst) {
    // Every tonic is equally far from an empty chroma, and each half is
    // normalised, so all 24 scores are 1/12; the first (A major) wins each pass.
    float chroma[12] = {};
    for (int32_t pass = 0; pass < 4; ++pass) {
        float keys[24];
        scoreKeys(chroma, keys, pass);
        for (float k : keys) EXPECT_NEAR(k, 1.0f / 12.0f, 1e-7f);
        EXPECT_EQ(firstMaxScore(keys), 0);
    }
    uint8_t votes[24];
    EXPECT_EQ(voteKey(chroma, votes), 0);
}

TEST(KeyDetection, NameTablesAndPitchClasses) {
    const char* musical = "A   A#  B   C   C#  D   D#  E   F   F#  G   G#  Am  A#m Bm  Cm  C#m Dm  D#m Em  Fm  F#m Gm  G#m ";
    const char* wheel = "11B 6B  1B  8B  3B  10B 5B  12B 7B  2B  9B  4B  8A  3A  10A 5A  12A 7A  2A  9A  4A  11A 6A  1A  ";
    const char* open = "4d  11d 6d  1d  8d  3d  10d 5d  12d 7d  2d  9d  1m  8m  3m  10m 5m  12m 7m  2m  9m  4m  11m 6m  ";
    EXPECT_EQ(sizeof keyNamesMusical, 96u);
    EXPECT_EQ(std::memcmp(keyNamesMusical, musical, 96), 0);
    EXPECT_EQ(std::memcmp(keyNamesWheel, wheel, 96), 0);
    EXPECT_EQ(std::memcmp(keyNamesOpen, open, 96), 0);
    EXPECT_EQ(keyName(keyNamesMusical, 16), "C#m");
    EXPECT_EQ(keyName(keyNamesWheel, 3), "8B");
    EXPECT_EQ(keyName(keyNamesOpen, 3), "1d");
    EXPECT_EQ(keyName(keyNamesMusical, -1), "");
    EXPECT_EQ(keyName(keyNamesMusical, 24), "");

    const int32_t classes[12] = {9, 10, 11, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    for (int32_t k = 0; k < 24; ++k) EXPECT_EQ(keyPitchClass(k), classes[k % 12]) << k;
    EXPECT_EQ(keyPitchClass(-1), 12);
}

}  // namespace
