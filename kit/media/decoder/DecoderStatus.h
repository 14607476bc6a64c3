#pragma once
// Results of the decoder's opens and of the byte sources: one integer space with
// the network codes 1 to 7, HTTP statuses and the player's 2000 to 2002. The
// texts come from FileDecoder::statusText.

#include <cstdint>

namespace Quarrytone {

using DecoderStatus = int32_t;

inline constexpr DecoderStatus DecoderOk = 0;                 // "OK"
inline constexpr DecoderStatus DecoderBuffering = 7;          // the source is still arriving: retry later
inline constexpr DecoderStatus DecoderOutOfMemory = 1000;     // "Out of memory."
inline constexpr DecoderStatus DecoderPathNull = 1001;        // null path, or an unusable memory address
inline constexpr DecoderStatus DecoderSlowFileRead = 1002;    // metadata-only open of an incomplete source
inline constexpr DecoderStatus DecoderId3VersionError = 1003; // leading ID3v2 header not understood
inline constexpr DecoderStatus DecoderId3ReadError = 1004;    // the data after a QuickTime media header is unreadable
inline constexpr DecoderStatus DecoderUnknownFormat = 1005;   // no reader accepts the data
inline constexpr DecoderStatus DecoderFileOpenError = 1006;   // a file cannot be opened
inline constexpr DecoderStatus DecoderLengthError = 1007;     // the length cannot be read, or is unusable
inline constexpr DecoderStatus DecoderFileTooShort = 1008;    // a local file under 16 bytes
inline constexpr DecoderStatus DecoderAppleOpenError = 1009;  // platform decoder (never raised here)
inline constexpr DecoderStatus DecoderAppleNoTracks = 1010;   // platform decoder (never raised here)
inline constexpr DecoderStatus DecoderAppleParseError = 1011; // platform decoder (never raised here)
inline constexpr DecoderStatus DecoderMapRequired = 1012;     // "Open error.": a download opened without mapping allowed
inline constexpr DecoderStatus DecoderMapReadError = 1013;    // "Open error.": a mapped window could not serve a read
inline constexpr DecoderStatus DecoderReadError = 1014;       // "Open error.": a read that cannot be served
inline constexpr DecoderStatus DecoderNoTempFolder = 1015;    // a download needs the temporary folder
inline constexpr DecoderStatus DecoderInvalidHlsStream = 2001; // an HLS URL whose playlist is not one, or mixes live and on demand
inline constexpr DecoderStatus DecoderEmptyHlsStream = 2002;   // an HLS master none of whose variants loads

}  // namespace Quarrytone
