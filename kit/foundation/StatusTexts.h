#pragma once
// English texts of the kit's network conditions and of HTTP status codes.

#include <cstdint>

namespace Quarrytone {

// Text for `code`: 1..7 are the HTTP client's own conditions (out of memory, file
// error, socket error, invalid response, too many redirections, canceled,
// buffering), 200..599 are HTTP status codes. Any other code (0, negatives,
// 8..199, 600 and above) returns `fallback` itself, unchanged. The texts are
// constant and live for the whole process; safe from any thread.
const char* networkStatusText(int32_t code, const char* fallback);

}  // namespace Quarrytone
