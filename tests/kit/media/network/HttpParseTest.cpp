// The HTTP client's byte-level pieces: URL split, redirect resolution, the
// response head parser, the chunked decoder, form encoding and the request's
// field helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kit/media/network/WebRequest.h"
#include "kit/media/network/httpParse.h"
#include "tests/kit/media/network/HttpParseCases.h"

using namespace Quarrytone;
using namespace qt::test::http;

namespace {

struct Decoded {
    ChunkedDecoder::State state;
    bool complete;
    std::string body;
    size_t consumed;
};

// Feeds `input` in pieces of `piece` bytes (0: at once) into an output buffer
// as big as the input.
Decoded decodeChunked(const std::string& input, uint64_t limit, size_t piece) {
    ChunkedDecoder decoder(limit);
    std::vector<uint8_t> out(input.size() + 1);
    size_t produced = 0;
    size_t consumed = 0;
    const auto* data = reinterpret_cast<const uint8_t*>(input.data());
    while (consumed < input.size()) {
        const size_t step = piece == 0 ? input.size() - consumed : std::min(piece, input.size() - consumed);
        size_t got = 0;
        const size_t used = decoder.feed(data + consumed, step, out.data() + produced, out.size() - produced, got);
        produced += got;
        consumed += used;
        if (used < step) break;  // done or failed
    }
    return {decoder.currentState(), decoder.complete(), std::string(reinterpret_cast<char*>(out.data()), produced),
            consumed};
}

}  // namespace

TEST(HttpParse, SplitUrlTable) {
    for (const SplitCase& c : splitCases()) {
        SCOPED_TRACE(c.url);
        UrlParts parts;
        ASSERT_EQ(c.ok, splitUrl(c.url, parts));
        if (!c.ok) continue;
        EXPECT_EQ(c.tls, parts.tls);
        EXPECT_EQ(c.port, parts.port);
        EXPECT_STREQ(c.host, parts.host.text);
        EXPECT_STREQ(c.path, parts.path.text);
    }
    UrlParts parts;
    EXPECT_FALSE(splitUrl(nullptr, parts));
}

// User information is an '@' in the host part as splitUrl takes it, which
// splitUrl refuses; an '@' in the path, query or fragment is none.
TEST(HttpParse, UserInformationIsAnAtInTheHostPart) {
    const std::pair<const char*, bool> cases[] = {
        {"http://user:secret@127.0.0.1:8080/x.mp3", true},
        {"HTTPS://user@h", true},
        {"http://@h/", true},
        {"http://u:p@ss@h/", true},
        {"user:pw@h/p", true},
        {"ftp://u@h/", true},
        {"http://h/a@b", false},
        {"http://h?u=a@b", false},
        {"http://h#a@b", false},
        {"h/x?u=http://a@b/", false},
        {"http://h:80/", false},
        {"", false},
    };
    for (const auto& [url, has] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(has, urlHasUserInfo(url));
        UrlParts parts;
        if (has) {
            EXPECT_FALSE(splitUrl(url, parts));
        }
    }
    EXPECT_FALSE(urlHasUserInfo(nullptr));
}

TEST(HttpParse, OriginsCompareSchemeHostWithoutCaseAndPort) {
    EXPECT_TRUE(sameOrigin("http://Host/a", "http://host:80/b?c"));
    EXPECT_TRUE(sameOrigin("https://h/a", "https://h:443/"));
    EXPECT_FALSE(sameOrigin("http://h/a", "https://h/a"));
    EXPECT_FALSE(sameOrigin("http://h/a", "http://h:81/a"));
    EXPECT_FALSE(sameOrigin("http://127.0.0.1/a", "http://localhost/a"));
    EXPECT_FALSE(sameOrigin("http://h/a", "ftp://h/a"));
}

TEST(HttpParse, RedirectResolutionTable) {
    for (const RedirectCase& c : redirectCases()) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.location);
        TextBuffer target;
        const bool ok = resolveRedirect(c.base, c.location, target);
        ASSERT_EQ(c.expected != nullptr, ok);
        if (ok)
            EXPECT_STREQ(c.expected, target.text);
        else
            EXPECT_EQ(0u, target.used);
    }
}

TEST(HttpParse, ResponseHeadTable) {
    for (const HeadCase& c : headCases()) {
        SCOPED_TRACE(c.head);
        ResponseHead head;
        ASSERT_EQ(c.ok, parseResponseHead(c.head.data(), c.head.size(), head));
        if (!c.ok) continue;
        EXPECT_EQ(c.code, head.statusCode);
        EXPECT_EQ(c.hasLength, head.hasContentLength);
        EXPECT_EQ(c.length, head.contentLength);
        EXPECT_EQ(c.chunked, head.chunked);
        if (c.location == nullptr) {
            EXPECT_EQ(nullptr, head.location);
        } else {
            ASSERT_NE(nullptr, head.location);
            EXPECT_EQ(c.location, std::string(head.location, head.locationLength));
        }
    }
}

// The fields as the reply lists them: split at the first colon, the value as
// sent (leading space kept), up to the first line that is no field.
TEST(HttpParse, HeadFieldsKeepTheirValuesAsSent) {
    const std::string head = "HTTP/1.1 200 OK\r\nA: 1\r\nB:two: 2\r\nC:\r\nnot a field\r\nD: 4\r\n\r\n";
    std::vector<std::string> seen;
    forEachHeadField(
        head.data(), head.size(),
        [](void* context, const char* key, size_t keyLength, const char* value, size_t valueLength) {
            static_cast<std::vector<std::string>*>(context)->push_back(std::string(key, keyLength) + "=" +
                                                                       std::string(value, valueLength));
            return true;
        },
        &seen);
    EXPECT_EQ((std::vector<std::string>{"A= 1", "B=two: 2", "C="}), seen);
}

TEST(HttpParse, HeadEndNeedsTwoLineFeedsWithOnlyReturnsBetween) {
    const struct {
        const char* text;
        int endsAt;  // index of the byte that completes the head, -1: never
    } cases[] = {{"HTTP/1.1 200 OK\r\n\r\n", 18}, {"A\n\n", 2}, {"A\n\r\r\n", 4}, {"A\r\n \r\n", -1}, {"A\r\r", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        HeadEndScanner scanner;
        int endsAt = -1;
        for (int i = 0; c.text[i] != '\0' && endsAt < 0; ++i)
            if (scanner.push(static_cast<uint8_t>(c.text[i]))) endsAt = i;
        EXPECT_EQ(c.endsAt, endsAt);
    }
}

// Every case gives the same result whole and in pieces of any size, and never
// more body than it was fed.
TEST(HttpParse, ChunkedDecoderTableInEverySplit) {
    for (const ChunkedCase& c : chunkedCases()) {
        SCOPED_TRACE(c.input.substr(0, 40));
        for (size_t piece : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(7), size_t(4096)}) {
            SCOPED_TRACE(piece);
            const Decoded decoded = decodeChunked(c.input, c.limit, piece);
            EXPECT_EQ(c.state, decoded.state);
            EXPECT_EQ(c.complete, decoded.complete);
            EXPECT_EQ(c.body, decoded.body);
            EXPECT_LE(decoded.body.size(), decoded.consumed);
            EXPECT_LE(decoded.body.size(), c.limit);
        }
    }
}

// A caller may take a chunk's data itself (the client reads it straight into
// its buffers) and hand the framing bytes over one at a time.
TEST(HttpParse, ChunkedDecoderLetsTheCallerTakeTheData) {
    const std::string input = "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n";
    ChunkedDecoder decoder(100);
    std::string body;
    size_t at = 0;
    while (at < input.size() && decoder.currentState() != ChunkedDecoder::State::Done) {
        if (decoder.currentState() == ChunkedDecoder::State::Data) {
            const size_t take = static_cast<size_t>(decoder.dataLeft());
            body.append(input, at, take);
            decoder.tookData(take);
            at += take;
            continue;
        }
        size_t produced = 0;
        ASSERT_EQ(1u, decoder.feed(reinterpret_cast<const uint8_t*>(&input[at]), 1, nullptr, 0, produced));
        ASSERT_EQ(0u, produced);
        ++at;
    }
    EXPECT_EQ(ChunkedDecoder::State::Done, decoder.currentState());
    EXPECT_EQ("helloabc", body);
    EXPECT_EQ(8u, decoder.bodyBytes());
}

TEST(HttpParse, FormFieldsEncodeForQueryAndBody) {
    WebRequest request("http://h/p");
    ASSERT_TRUE(request.addFormField("a", WebFieldOwnership::Borrowed, "1", WebFieldOwnership::Borrowed));
    ASSERT_TRUE(request.addFormField("b", WebFieldOwnership::Borrowed, "x y", WebFieldOwnership::Borrowed));
    TextBuffer query, body;
    ASSERT_TRUE(encodeFormFields(request.formFields.first, false, query));
    ASSERT_TRUE(encodeFormFields(request.formFields.first, true, body));
    EXPECT_STREQ("a=1&b=x%20y", query.text);
    EXPECT_STREQ("a=1&b=x+y", body.text);

    TextBuffer special;
    ASSERT_TRUE(appendPercentEncoded(special, "\xc3\xa9~-._ /&=+%", false));
    EXPECT_STREQ("%c3%a9~-._%20%2f%26%3d%2b%25", special.text);
}

TEST(HttpParse, TextBufferGrowsInWholeKibAndEmptiesWhenATextDoesNotFit) {
    TextBuffer text;
    EXPECT_EQ(1024u, text.capacity);
    ASSERT_TRUE(text.appendFormat(10, "%s", "abc"));
    EXPECT_EQ(3u, text.used);
    const std::string long1500(1500, 'x');
    ASSERT_TRUE(text.appendFormat(1500, "%s", long1500.c_str()));
    EXPECT_EQ(1503u, text.used);
    EXPECT_EQ(2048u, text.capacity);
    EXPECT_EQ(0u, text.capacity % 1024);
    // Room 1021 + 1503 used reaches 2524: the capacity becomes 3 KiB.
    ASSERT_TRUE(text.reserve(1021));
    EXPECT_EQ(3072u, text.capacity);
    EXPECT_FALSE(text.appendFormat(4, "%s", "too long"));
    EXPECT_EQ(0u, text.used);
    EXPECT_STREQ("", text.text);
    ASSERT_TRUE(text.append("a\0b", 3));
    EXPECT_EQ(3u, text.used);
    EXPECT_EQ(0, std::memcmp("a\0b", text.text, 4));
}

// "Key:value" splits at the first ':'; a key holds at most 255 characters: with no
// ':' among the first 256, the first 255 are the key and the value starts at the
// 257th.
TEST(HttpParse, HeaderLinesSplitAtTheFirstColonWithinTheKeyLimit) {
    const std::string k255(255, 'k');
    const struct {
        std::string line;
        bool ok;
        std::string key, value;
    } cases[] = {
        {"Key: v", true, "Key", " v"},
        {"Key:a:b", true, "Key", "a:b"},
        {"Key:", true, "Key", ""},
        {k255 + ":value", true, k255, "value"},
        {k255 + "X" + "rest", true, k255, "rest"},
        {k255 + "XY:z", true, k255, "Y:z"},
        {":v", false, "", ""},
        {"no colon", false, "", ""},
        {"", false, "", ""},
        {"Key: a\r\nInjected: 1", false, "", ""},
        {"Key: a\n", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        WebRequest request("http://h/");
        EXPECT_EQ(c.ok, request.appendHeaderLine(c.line.c_str()));
        if (!c.ok) {
            EXPECT_EQ(nullptr, request.headers.first);
            continue;
        }
        ASSERT_NE(nullptr, request.headers.first);
        EXPECT_EQ(c.key, request.headers.first->key);
        EXPECT_EQ(c.value, request.headers.first->value);
    }
    WebRequest request("http://h/");
    EXPECT_FALSE(request.appendHeaderLine(nullptr));
}

// Line breaks never enter a request through its fields; adopted texts are freed
// when refused (ASan would see the leak).
TEST(HttpParse, FieldsWithLineBreaksAreRefused) {
    WebRequest request("http://h/");
    EXPECT_FALSE(request.appendHeader("X", WebFieldOwnership::Borrowed, "a\r\nB: c", WebFieldOwnership::Borrowed));
    EXPECT_FALSE(request.appendHeader("X\n", WebFieldOwnership::Borrowed, "v", WebFieldOwnership::Borrowed));
    EXPECT_FALSE(request.appendHeader("", WebFieldOwnership::Borrowed, "v", WebFieldOwnership::Borrowed));
    EXPECT_FALSE(
        request.appendHeader(strdup("K"), WebFieldOwnership::Adopted, strdup("v\r"), WebFieldOwnership::Adopted));
    EXPECT_FALSE(request.addFormField("a\r", WebFieldOwnership::Borrowed, "1", WebFieldOwnership::Borrowed));
    EXPECT_FALSE(request.addFormField("a", WebFieldOwnership::Copied, "1\n", WebFieldOwnership::Copied));
    EXPECT_FALSE(request.setUploadFile("/tmp/x", "name\r\n"));
    EXPECT_FALSE(request.setBody("text/plain\r\nX: 1", "b", 1));
    EXPECT_EQ(nullptr, request.headers.first);
    EXPECT_EQ(nullptr, request.formFields.first);
    EXPECT_EQ(nullptr, request.uploadPath);
    EXPECT_EQ(nullptr, request.body);

    char* adoptedArray = new char[2]{'v', '\0'};
    EXPECT_TRUE(
        request.appendHeader(strdup("K"), WebFieldOwnership::Adopted, adoptedArray, WebFieldOwnership::AdoptedArray));
    EXPECT_STREQ("v", request.headers.find("k"));
}

// The clone copies the method, limits, switches, upload file, form fields and
// headers, and nothing of the body; borrowed texts keep their pointers.
TEST(HttpParse, CloneCopiesExactlyTheTemplateFields) {
    static const char borrowedKey[] = "Borrowed";
    static const char borrowedValue[] = "value";
    WebRequest original("http://h/original");
    original.method = "POST";
    original.timeoutSeconds = 7;
    original.redirectLimit = 3;
    original.receiveLimit = 12345;
    original.noCache = false;
    original.discardBody = true;
    original.acceptAnyStatus = true;
    ASSERT_TRUE(original.setUploadFile("/tmp/upload.bin", "up.bin"));
    ASSERT_TRUE(original.setBody("text/plain", "body", 4));
    ASSERT_TRUE(
        original.appendHeader(borrowedKey, WebFieldOwnership::Borrowed, borrowedValue, WebFieldOwnership::Borrowed));
    ASSERT_TRUE(original.appendHeader("Copied", WebFieldOwnership::Copied, "c", WebFieldOwnership::Copied));
    ASSERT_TRUE(original.addFormField(strdup("f"), WebFieldOwnership::Adopted, "1", WebFieldOwnership::Borrowed));

    for (const char* url : {static_cast<const char*>(nullptr), "http://h/new"}) {
        WebRequest* clone = original.cloneWithUrl(url);
        ASSERT_NE(nullptr, clone);
        EXPECT_STREQ(url != nullptr ? url : "http://h/original", clone->url);
        EXPECT_NE(original.url, clone->url);
        EXPECT_STREQ("POST", clone->method);
        EXPECT_EQ(7, clone->timeoutSeconds);
        EXPECT_EQ(3u, clone->redirectLimit);
        EXPECT_EQ(12345u, clone->receiveLimit);
        EXPECT_FALSE(clone->noCache);
        EXPECT_STREQ("/tmp/upload.bin", clone->uploadPath);
        EXPECT_STREQ("up.bin", clone->uploadName);
        // Not copied: the body and the per-transfer switches.
        EXPECT_EQ(nullptr, clone->body);
        EXPECT_EQ(nullptr, clone->contentType);
        EXPECT_EQ(0u, clone->bodyLength);
        EXPECT_FALSE(clone->discardBody);
        EXPECT_FALSE(clone->acceptAnyStatus);

        const WebField* borrowed = clone->headers.first;
        ASSERT_NE(nullptr, borrowed);
        EXPECT_EQ(borrowedKey, borrowed->key);
        EXPECT_EQ(borrowedValue, borrowed->value);
        const WebField* copied = borrowed->next;
        ASSERT_NE(nullptr, copied);
        EXPECT_NE(original.headers.first->next->key, copied->key);
        EXPECT_STREQ("Copied", copied->key);
        EXPECT_EQ(nullptr, copied->next);
        const WebField* field = clone->formFields.first;
        ASSERT_NE(nullptr, field);
        EXPECT_STREQ("f", field->key);
        EXPECT_NE(original.formFields.first->key, field->key);
        EXPECT_EQ(original.formFields.first->value, field->value);
        delete clone;
    }
    EXPECT_TRUE(original.replaceUrl("http://h/replaced"));
    EXPECT_STREQ("http://h/replaced", original.url);
}

TEST(HttpParse, FormattedUrlsAndTextsAreCutToTheirBuffer) {
    WebRequest request(16, "http://h/%s/%d", "abcdefghijklmnopqrstuvwxyz", 42);
    // A buffer of the maximum length + 8 bytes: 23 characters and the zero.
    EXPECT_EQ(23u, std::strlen(request.url));
    EXPECT_EQ(0, std::strncmp(request.url, "http://h/abcdefghijklmn", 23));
    char* text = nullptr;
    ASSERT_TRUE(replaceOwnedTextFormat(&text, 100, "%s-%d", "x", 7));
    EXPECT_STREQ("x-7", text);
    ASSERT_TRUE(replaceOwnedText(&text, "copy"));
    EXPECT_STREQ("copy", text);
    ASSERT_TRUE(replaceOwnedText(&text, nullptr));
    EXPECT_EQ(nullptr, text);
}
