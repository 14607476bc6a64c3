// The texts of the decoder's status codes, and the network and HTTP texts and
// the fallback for every other code.
#include <gtest/gtest.h>

#include <string>

#include "kit/media/decoder/DecoderStatus.h"
#include "kit/media/decoder/FileDecoder.h"

namespace {

using Quarrytone::FileDecoder;

// Each code's text comes from FileDecoder::statusText, and codes just outside the known set, such
// as 999, 1016, -1 and 2001, all expect the same fallback "Decoder Error".
TEST(DecoderStatus, Texts) {
    // Codes 1012 to 1014 share one text, so the table holds exact strings and not just distinct
    // ones.
    const std::pair<int, const char*> table[] = {
        {0, "OK"},
        {1000, "Out of memory."},
        {1001, "Path is NULL."},
        {1002, "Slow file read."},
        {1003, "ID3 version error."},
        {1004, "ID3 read error."},
        {1005, "Unknown file format."},
        {1006, "File open error."},
        {1007, "Error while reading the file length."},
        {1008, "File is too short."},
        {1009, "Apple file open error."},
        {1010, "Apple file has no tracks."},
        {1011, "Apple file parse error."},
        {1012, "Open error."},
        {1013, "Open error."},
        {1014, "Open error."},
        {1015, "Call AdvancedAudioPlayer::setTempFolder first."},
        {7, "Buffering..."},
        {404, "Not found."},
        {999, "Decoder Error"},
        {1016, "Decoder Error"},
        {-1, "Decoder Error"},
        {2001, "Decoder Error"},
    };
    // Wrapping in std::string compares text rather than pointers, and streaming the code names the
    // failing row.
    for (const auto& [code, text] : table) EXPECT_EQ(std::string(FileDecoder::statusText(code)), text) << code;
    // These two checks tie the table's bare numbers to the named constants.
    EXPECT_EQ(Quarrytone::DecoderUnknownFormat, 1005);
    EXPECT_EQ(Quarrytone::DecoderNoTempFolder, 1015);
}

}  // namespace
