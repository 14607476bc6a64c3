/*
 * Tests that networkStatusText maps each covered code to a fixed text and hands back the caller's
 * fallback pointer for every other code. Codes 1 to 7 and several HTTP codes have their own texts,
 * and the rest of 200–599 fall to one text per hundred.
 */
#include "kit/foundation/StatusTexts.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

using Quarrytone::networkStatusText;

TEST(StatusTexts, CoveredCodesGiveTheirTexts) {
    struct Case {
        int32_t code;
        const char* text;
    };
    // The edge codes check class fallbacks: 206 and 299 give "OK", while 418 and 499 give "Client
    // error." instead of a specific text.
    const Case cases[] = {
        {1, "Out of memory."},
        {2, "File open/read/write error."},
        {3, "Network socket error. No internet?"},
        {4, "Invalid server response."},
        {5, "Too many redirections."},
        {6, "Canceled."},
        {7, "Buffering..."},
        {200, "OK"},
        {206, "OK"},
        {299, "OK"},
        {300, "Redirection."},
        {302, "Redirection."},
        {399, "Redirection."},
        {400, "Bad request."},
        {401, "Unauthorized."},
        {402, "Payment required."},
        {403, "Forbidden."},
        {404, "Not found."},
        {405, "Method not allowed."},
        {406, "Not acceptable."},
        {407, "Proxy authentication failed."},
        {408, "Request timeout."},
        {409, "Conflict."},
        {410, "Gone."},
        {411, "Length required."},
        {412, "Precondition failed."},
        {413, "Payload too large."},
        {414, "URI too long."},
        {415, "Unsupported media type."},
        {416, "Range not satisfiable."},
        {417, "Expectation failed."},
        {418, "Client error."},
        {429, "Client error."},
        {499, "Client error."},
        {500, "Server error."},
        {501, "Not implemented."},
        {502, "Bad gateway."},
        {503, "Service unavailable."},
        {504, "Gateway timeout."},
        {505, "HTTP version not supported."},
        {506, "Server error."},
        {599, "Server error."},
    };
    for (const Case& c : cases) {
        const char* text = networkStatusText(c.code, "fallback");
        // ASSERT stops this case before a null pointer reaches the std::string constructor.
        ASSERT_NE(text, nullptr) << c.code;
        EXPECT_EQ(std::string(text), c.text) << c.code;
    }
}

TEST(StatusTexts, OtherCodesReturnTheCallersFallbackItself) {
    // EXPECT_EQ on two const char* compares addresses, so this checks that the very same pointer
    // comes back, not an equal copy.
    const char fallback[] = "Decoder Error";
    for (int32_t code : {0, 8, 99, 100, 101, 199, 600, 1000, -1, -9, INT_MIN, INT_MAX})
        EXPECT_EQ(networkStatusText(code, fallback), fallback) << code;
    // A null fallback is returned as null for uncovered codes.
    EXPECT_EQ(networkStatusText(600, nullptr), nullptr);
}
