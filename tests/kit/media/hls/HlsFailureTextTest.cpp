// The line an HLS stream gives for its last failed download: what failed, its
// URI without the query, its status with the status text and the transfer's
// reason, and how many times in a row that URI failed.
#include <gtest/gtest.h>

#include <string>

#include "kit/media/hls/HlsReader.h"
#include "kit/media/hls/HlsReaderState.h"
#include "tests/kit/media/hls/HlsReaderTestAccess.h"

using namespace Quarrytone;

TEST(HlsFailureText, NamesTheDownloadItsStatusAndItsAttempts) {
    HlsReader reader(nullptr);
    HlsReaderState& s = HlsReaderTestAccess::state(reader);
    char text[512];
    reader.failureCause(text, sizeof text);
    EXPECT_STREQ("", text);

    const struct {
        const char* what;
        const char* uri;
        uint32_t status;
        const char* cause;
        const char* line;
    } steps[] = {
        {"segment", "http://h/s1.ts?token=secret", 404, "", "segment http://h/s1.ts?... failed: 404 Not found."},
        {"segment", "http://h/s1.ts?token=secret", 404, nullptr,
         "segment http://h/s1.ts?... failed after 2 attempts: 404 Not found."},
        {"segment", "http://h/s1.ts?token=secret", 3, "no data for 60 s after 1000 bytes of the body",
         "segment http://h/s1.ts?... failed after 3 attempts: 3 Network socket error. No internet? (no data for 60 s "
         "after 1000 bytes of the body)"},
        // Another URI starts counting again.
        {"key", "https://h/k.bin", 3, "certificate: unknown CA",
         "key https://h/k.bin failed: 3 Network socket error. No internet? (certificate: unknown CA)"},
        {"segment", "http://h/s2.ts", 0, "no audio frames in it", "segment http://h/s2.ts failed: no audio frames in it"},
        {"segment", "http://h/s2.ts", 0, nullptr, "segment http://h/s2.ts failed after 2 attempts: nothing usable"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.line);
        hlsNoteFailure(s, step.what, step.uri, step.status, step.cause);
        reader.failureCause(text, sizeof text);
        EXPECT_STREQ(step.line, text);
    }
    // A short buffer gets the start of the line.
    char shortText[8];
    reader.failureCause(shortText, sizeof shortText);
    EXPECT_STREQ("segment", shortText);
}
