/*
 * Maps a status code to a constant English text. Exact codes are matched first in the switch, then
 * whole HTTP status classes by range, and anything left over returns the caller's fallback pointer
 * as it was passed. The function keeps no state and every text it returns is a string literal.
 */
#include "kit/foundation/StatusTexts.h"

namespace Quarrytone {

const char* networkStatusText(int32_t code, const char* fallback) {
    switch (code) {
        case 1: return "Out of memory.";
        case 2: return "File open/read/write error.";
        case 3: return "Network socket error. No internet?";
        case 4: return "Invalid server response.";
        case 5: return "Too many redirections.";
        case 6: return "Canceled.";
        case 7: return "Buffering...";
        case 400: return "Bad request.";
        case 401: return "Unauthorized.";
        case 402: return "Payment required.";
        case 403: return "Forbidden.";
        case 404: return "Not found.";
        case 405: return "Method not allowed.";
        case 406: return "Not acceptable.";
        case 407: return "Proxy authentication failed.";
        case 408: return "Request timeout.";
        case 409: return "Conflict.";
        case 410: return "Gone.";
        case 411: return "Length required.";
        case 412: return "Precondition failed.";
        case 413: return "Payload too large.";
        case 414: return "URI too long.";
        case 415: return "Unsupported media type.";
        case 416: return "Range not satisfiable.";
        case 417: return "Expectation failed.";
        case 500: return "Server error.";
        case 501: return "Not implemented.";
        case 502: return "Bad gateway.";
        case 503: return "Service unavailable.";
        case 504: return "Gateway timeout.";
        case 505: return "HTTP version not supported.";
        default: break;
    }
    // The ranges are tested only when the switch matched nothing, so 404 gives "Not found." while
    // 418 gives "Client error."; 500 and 506..599 share "Server error.". For example 299 gives
    // "OK", 300 gives "Redirection." and 600 gives the fallback.
    if (code >= 200 && code <= 299) return "OK";
    if (code >= 300 && code <= 399) return "Redirection.";
    if (code >= 418 && code <= 499) return "Client error.";
    if (code >= 506 && code <= 599) return "Server error.";
    // 100..199 (informational) are not covered and fall through like any other code.
    return fallback;
}

}  // namespace Quarrytone
