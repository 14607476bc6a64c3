#pragma once
// The parser tables of the HTTP client: each case with what it must give. The
// parser tests check them, and the fuzz replay feeds them as seeds.

#include <cstdint>
#include <string>
#include <vector>

#include "kit/media/network/httpParse.h"

namespace qt::test::http {

struct SplitCase {
    const char* url;
    bool ok;
    bool tls;
    int32_t port;
    const char* host;
    const char* path;
};

inline const std::vector<SplitCase>& splitCases() {
    static const std::vector<SplitCase> cases = {
        {"https://h/p", true, true, 443, "h", "/p"},
        {"http://h:8080", true, false, 8080, "h", "/"},
        {"h/p", true, false, 80, "h", "/p"},
        {"HTTPS://h", true, true, 443, "h", "/"},
        {"http://h:65535/x", true, false, 65535, "h", "/x"},
        {"http://h:0/", false, false, 0, "", ""},
        {"http://h:99999/", false, false, 0, "", ""},
        {"http://h:8x/", false, false, 0, "", ""},
        {"http://h:12345678901234567890/", false, false, 0, "", ""},
        {"http://h:/p", false, false, 0, "", ""},
        {"http://h/p#frag", true, false, 80, "h", "/p"},
        {"http://h#frag", true, false, 80, "h", "/"},
        {"http://h/a b", true, false, 80, "h", "/a%20b"},
        {"http://h/p?q=1&r#f", true, false, 80, "h", "/p?q=1&r"},
        {"http://h?x=1", true, false, 80, "h", "/?x=1"},
        {"http://h/%41%zz", true, false, 80, "h", "/%41%zz"},
        {"http://h/\xc3\xa9", true, false, 80, "h", "/%c3%a9"},
        {"http://h/a\r\nX-Injected: 1", true, false, 80, "h", "/a%0d%0aX-Injected:%201"},
        {"h/x?u=http://y", true, false, 80, "h", "/x?u=http://y"},
        {"http://[::1]:8080/", true, false, 8080, "[::1]", "/"},
        {"http:///p", false, false, 0, "", ""},
        {"", false, false, 0, "", ""},
        {"ftp://h/p", false, false, 0, "", ""},
        {"http://user:pw@h/", false, false, 0, "", ""},
        {"http://user@h:8080/", false, false, 0, "", ""},
        {"user:pw@h/p", false, false, 0, "", ""},
        {"http://h/a@b?c=d@e#f@g", true, false, 80, "h", "/a@b?c=d@e"},
        {"http://h?u=a@b", true, false, 80, "h", "/?u=a@b"},
        {"http://h x/", false, false, 0, "", ""},
        {"http://h\r\nX: 1/", false, false, 0, "", ""},
    };
    return cases;
}

struct HeadCase {
    std::string head;
    bool ok;
    int32_t code;
    bool hasLength;
    uint64_t length;
    bool chunked;
    const char* location;  // null: none
};

inline const std::vector<HeadCase>& headCases() {
    static const std::vector<HeadCase> cases = {
        {"HTTP/1.1 200 OK\r\n\r\n", true, 200, false, 0, false, nullptr},
        {"HTTP/1.0 200 OK\r\n\r\n", true, 200, false, 0, false, nullptr},
        {"http/1.1 200 OK\r\n\r\n", true, 200, false, 0, false, nullptr},
        {"HTTP/1.1 200\r\n\r\n", true, 200, false, 0, false, nullptr},
        {"HTTP/1.1 404 Not Found\n\n", true, 404, false, 0, false, nullptr},
        {"HTTP/1.1 100 Continue\r\n\r\n", true, 100, false, 0, false, nullptr},
        {"HTTP/1.1 599 x\r\n\r\n", true, 599, false, 0, false, nullptr},
        {"HTTP/2 200\r\n\r\n", false, 0, false, 0, false, nullptr},
        {"HTTP/1.1 5 x\r\n\r\n", false, 0, false, 0, false, nullptr},
        {"HTTP/1.1 2000 x\r\n\r\n", false, 0, false, 0, false, nullptr},
        {"HTTP/1.1 099 x\r\n\r\n", false, 0, false, 0, false, nullptr},
        {"HTTP/1.1 600 x\r\n\r\n", false, 0, false, 0, false, nullptr},
        {"HTTP/1.2 200 OK\r\n\r\n", false, 0, false, 0, false, nullptr},
        {"HTTP/1.1  200 OK\r\n\r\n", false, 0, false, 0, false, nullptr},
        {"ICY 200 OK\r\n\r\n", false, 0, false, 0, false, nullptr},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", true, 200, true, 1000, false, nullptr},
        {"HTTP/1.1 200 OK\r\ncontent-length:   1000  \r\n\r\n", true, 200, true, 1000, false, nullptr},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, 200, true, 0, false, nullptr},
        {"HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\n", true, 200, true, 4294967295u, false, nullptr},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n", true, 200, true, 9223372036854775807u, false,
         nullptr},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1e3\r\n\r\n", false, 0, false, 0, false, nullptr},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, 0, false, 0, false, nullptr},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10000000000000000000\r\n\r\n", false, 0, false, 0, false, nullptr},
        {"HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", false, 0, false, 0, false, nullptr},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", false, 0, false, 0, false, nullptr},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", true, 200, true, 5, false, nullptr},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true, 200, false, 0, true, nullptr},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n", true, 200, false, 0, true, nullptr},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n", true, 200, false, 0, true, nullptr},
        {"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING:   chunked  \r\n\r\n", true, 200, false, 0, true, nullptr},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false, 0, false, 0, false, nullptr},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\n", false, 0, false, 0, false, nullptr},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n", true, 200, false, 0, true,
         nullptr},
        {"HTTP/1.1 302 Found\r\nLocation:  /a/b  \r\n\r\n", true, 302, false, 0, false, "/a/b"},
        {"HTTP/1.1 301 Moved\r\nlocation:http://x/y\r\nLocation: /second\r\n\r\n", true, 301, false, 0, false,
         "http://x/y"},
        // Field lines end at the first line without a colon.
        {"HTTP/1.1 200 OK\r\nbogus line\r\nContent-Length: x\r\n\r\n", true, 200, false, 0, false, nullptr},
    };
    return cases;
}

struct ChunkedCase {
    std::string input;
    uint64_t limit;
    Quarrytone::ChunkedDecoder::State state;  // after the whole input
    bool complete;
    std::string body;
};

inline std::string repeatedBody(size_t bytes) {
    std::string body(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) body[i] = static_cast<char>('a' + i % 26);
    return body;
}

inline const std::vector<ChunkedCase>& chunkedCases() {
    using State = Quarrytone::ChunkedDecoder::State;
    static const std::vector<ChunkedCase> cases = [] {
        const std::string big = repeatedBody(65536);
        std::vector<ChunkedCase> list = {
            {"1\r\na\r\n0\r\n\r\n", 1000, State::Done, true, "a"},
            {"7\r\n1234567\r\n1\r\nx\r\n0\r\n\r\n", 1000, State::Done, true, "1234567x"},
            {"10000\r\n" + big + "\r\n0\r\n\r\n", 1 << 20, State::Done, true, big},
            {"3;a=b\r\nabc\r\n0;last\r\n\r\n", 1000, State::Done, true, "abc"},
            {"3 ;a=b\r\nabc\r\n0\r\n\r\n", 1000, State::Done, true, "abc"},
            {"3\r\nabc\r\n0\r\nX-Trailer: 1\r\nY: 2\r\n\r\n", 1000, State::Done, true, "abc"},
            {"0000000000000003\r\nabc\r\n0\r\n\r\n", 1000, State::Done, true, "abc"},
            {"0\r\n\r\n", 1000, State::Done, true, ""},
            {"5\r\nabcde\r\n0\r\n\r\n", 5, State::Done, true, "abcde"},
            // No final chunk: the body is not complete.
            {"3\r\nabc\r\n", 1000, State::SizeLine, false, "abc"},
            {"3\r\nab", 1000, State::Data, false, "ab"},
            {"0\r\n", 1000, State::Trailer, true, ""},
            {"zz\r\nabc\r\n", 1000, State::Failed, false, ""},
            {"\r\n", 1000, State::Failed, false, ""},
            {";x\r\n", 1000, State::Failed, false, ""},
            {"3x\r\nabc\r\n", 1000, State::Failed, false, ""},
            {"3\nabc\r\n0\r\n\r\n", 1000, State::Failed, false, ""},
            {"3\r\nabcX\r\n0\r\n\r\n", 1000, State::Failed, false, "abc"},
            {"3\r\nabc\n0\r\n\r\n", 1000, State::Failed, false, "abc"},
            {"ffffffff\r\n", 104857600, State::Failed, false, ""},
            {"10000000000000003\r\nabc\r\n", UINT64_MAX, State::Failed, false, ""},
            {"5\r\nabcde\r\n", 4, State::Failed, false, ""},
            {"3\r\nabc\r\n2\r\nde\r\n", 4, State::Failed, false, "abc"},
            {"3\r\nabc\r\n0\r\nbare\nline\r\n\r\n", 1000, State::Failed, true, "abc"},
        };
        // A size line of 62 characters before its line feed is the longest.
        const std::string ext62 = "3;" + std::string(59, 'e') + "\r";
        const std::string ext63 = "3;" + std::string(60, 'e') + "\r";
        list.push_back({ext62 + "\nabc\r\n0\r\n\r\n", 1000, State::Done, true, "abc"});
        list.push_back({ext63 + "\nabc\r\n0\r\n\r\n", 1000, State::Failed, false, ""});
        // Trailers are bounded too.
        list.push_back({"1\r\na\r\n0\r\nX: " + std::string(5000, 't') + "\r\n\r\n", 1000, State::Failed, true, "a"});
        return list;
    }();
    return cases;
}

struct RedirectCase {
    const char* base;
    const char* location;
    const char* expected;  // null: refused
};

inline const std::vector<RedirectCase>& redirectCases() {
    static const std::vector<RedirectCase> cases = {
        {"http://h/x/y", "d?q=1", "http://h/x/d?q=1"},
        {"http://h/x/y", "/a/b", "http://h/a/b"},
        {"http://h/x/y/z", "../c", "http://h/x/c"},
        {"http://h/x/y", "//other:81/p", "http://other:81/p"},
        {"https://h/x/y", "//other/p?q#f", "https://other/p?q"},
        {"http://h/x/y", "?q", "http://h/x/y?q"},
        {"http://h/x/y?old=1", "#f", "http://h/x/y?old=1"},
        {"http://h/x/y", "../../../../x", "http://h/x"},
        {"http://h/x/y", "./a/./b/../c", "http://h/x/a/c"},
        {"http://h/x/y", "/a/b/..", "http://h/a/"},
        {"http://h/x/y", "d#frag", "http://h/x/d"},
        {"http://h/x/y", "  /padded  ", "http://h/padded"},
        {"http://h/x/y", "HTTP://h/x", "HTTP://h/x"},
        {"http://h/x/y", "https://other:8443/p/./q?z=1#f", "https://other:8443/p/q?z=1"},
        {"https://h", "a", "https://h/a"},
        {"http://h:81/dir/", "sub/target?q=1&z=2", "http://h:81/dir/sub/target?q=1&z=2"},
        {"http://h/x/y", "file:///a/b", nullptr},
        {"http://h/x/y", "ftp://h/a", nullptr},
        {"http://h/x/y", "javascript:alert(1)", nullptr},
        {"http://h/x/y", "", nullptr},
        {"http://h/x/y", "   ", nullptr},
        {"h/x/y", "/a", nullptr},
        {"h/x/y", "http://ok/a", "http://ok/a"},
    };
    return cases;
}

}  // namespace qt::test::http
