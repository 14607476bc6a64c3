#pragma once
// The HTTP parsers' fuzz harnesses, shared by the libFuzzer targets
// (fuzz/http_header_fuzz.cpp, fuzz/http_chunked_fuzz.cpp) and the replay test of
// the normal build (tests/fuzz/HttpFuzzReplayTest.cpp).
//
// Header: up to 8 KiB of any bytes go through the head-end scan and the status
// line and field parser, as a whole and cut where the client stops reading; any
// Location found goes through splitUrl and redirect resolution, and so does the
// input itself as a URL. What must hold:
// - the result is "invalid" (the client's 4) or a status from 100 to 599;
// - a Content-Length is taken only when every copy is all digits, agrees and
//   fits 63 bits, and never together with a chunked coding;
// - a resolved redirect is an http:// or https:// URL, and a split URL has a
//   host without user information, a port of 1..65535 and a request target a
//   request line can carry.
//
// Chunked: the first two bytes give a small body limit (0..4999), the third a
// seed; the rest is a chunked body fed whole, in pieces of random sizes, and
// with the data taken by the caller. What must hold: every feeding gives the
// same state, body and consumed count; no more body than fed and than the
// limit; the decoder stops early only when done or failed.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fuzz/FuzzBytes.h"
#include "kit/media/network/httpParse.h"

namespace qt::fuzz {

inline constexpr size_t kHttpHeaderFuzzMax = 8192;

namespace http_detail {

inline std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

inline std::string trimmed(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    return text.substr(begin, end - begin);
}

// The Content-Length values of a head, found independently of the parser: the
// field lines after the status line, up to the first line without a colon.
inline std::vector<std::string> contentLengths(const std::string& block) {
    std::vector<std::string> values;
    size_t at = block.find('\n');
    while (at != std::string::npos && at + 1 <= block.size()) {
        const size_t start = at + 1;
        size_t end = block.find('\n', start);
        std::string line = block.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos) break;
        if (lower(trimmed(line.substr(0, colon))) == "content-length")
            values.push_back(trimmed(line.substr(colon + 1)));
        at = end;
    }
    return values;
}

inline bool requestTargetIsSafe(const char* target) {
    if (target == nullptr || target[0] != '/') return false;
    for (const char* c = target; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte <= 0x20 || byte >= 0x7f || byte == '#') return false;
    }
    return true;
}

inline bool checkUrl(const char* url, std::string& failure) {
    Quarrytone::UrlParts parts;
    if (!Quarrytone::splitUrl(url, parts)) return true;
    if (Quarrytone::urlHasUserInfo(url))
        failure = "user information split";
    else if (parts.port < 1 || parts.port > 65535)
        failure = "port out of range";
    else if (parts.host.used == 0)
        failure = "empty host";
    else if (!requestTargetIsSafe(parts.path.text))
        failure = "unsafe request target";
    for (uint32_t i = 0; failure.empty() && i < parts.host.used; ++i) {
        const auto byte = static_cast<unsigned char>(parts.host.text[i]);
        if (byte <= 0x20 || byte == 0x7f || byte == '@') failure = "unsafe host";
    }
    if (!failure.empty()) failure += " from URL \"" + std::string(url) + "\"";
    return failure.empty();
}

inline bool checkRedirect(const char* base, const char* location, std::string& failure) {
    Quarrytone::TextBuffer target;
    if (!Quarrytone::resolveRedirect(base, location, target)) {
        if (target.used != 0) failure = "a refused redirect left text behind";
        return failure.empty();
    }
    if (!Quarrytone::startsWithNoCase(target.text, "http://") && !Quarrytone::startsWithNoCase(target.text, "https://"))
        failure = "redirect to \"" + std::string(target.text) + "\"";
    else if (std::strchr(target.text, '#') != nullptr)
        failure = "a fragment survived resolution: " + std::string(target.text);
    else if (std::strlen(target.text) != target.used)
        failure = "resolved text and its length differ";
    return failure.empty() && checkUrl(target.text, failure);
}

inline bool checkHead(const std::string& block, std::string& failure) {
    Quarrytone::ResponseHead head;
    if (!Quarrytone::parseResponseHead(block.data(), block.size(), head)) return true;  // the client's 4
    if (head.statusCode < 100 || head.statusCode > 599) {
        failure = "status " + std::to_string(head.statusCode);
        return false;
    }
    const std::vector<std::string> lengths = contentLengths(block);
    if (head.chunked && head.hasContentLength) failure = "Content-Length kept beside chunked";
    if (head.hasContentLength) {
        if (lengths.empty()) failure = "a Content-Length from nowhere";
        for (const std::string& value : lengths) {
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
                failure = "Content-Length \"" + value + "\" was accepted";
                break;
            }
            // Compare as numbers: leading zeros are allowed.
            const std::string digits = value.substr(std::min(value.find_first_not_of('0'), value.size()));
            if (digits.size() > 19 || (digits.size() == 19 && digits > "9223372036854775807") ||
                std::to_string(head.contentLength) != (digits.empty() ? "0" : digits)) {
                failure = "Content-Length \"" + value + "\" read as " + std::to_string(head.contentLength);
                break;
            }
        }
    }
    if (!failure.empty()) return false;
    if (head.location != nullptr) {
        if (head.location < block.data() || head.location + head.locationLength > block.data() + block.size()) {
            failure = "Location outside the block";
            return false;
        }
        const std::string location(head.location, head.locationLength);
        if (!checkUrl(location.c_str(), failure)) return false;
        for (const char* base : {"http://h/x/y", "https://h:8443", "h/p"})
            if (!checkRedirect(base, location.c_str(), failure)) return false;
    }
    return true;
}

}  // namespace http_detail

inline FuzzOutcome runHttpHeaderFuzz(const uint8_t* data, size_t size) {
    FuzzOutcome outcome;
    size = std::min(size, kHttpHeaderFuzzMax);
    const std::string input(reinterpret_cast<const char*>(data), size);

    // Where the client stops reading: the end of the head, or 4096 bytes.
    Quarrytone::HeadEndScanner scanner;
    size_t headEnd = 0;
    for (size_t i = 0; i < std::min(size, size_t(Quarrytone::kMaxResponseHead)) && headEnd == 0; ++i)
        if (scanner.push(data[i])) headEnd = i + 1;

    std::string failure;
    if (!http_detail::checkHead(input, failure) ||
        (headEnd > 0 && !http_detail::checkHead(input.substr(0, headEnd), failure)) ||
        !http_detail::checkUrl(input.c_str(), failure) ||
        !http_detail::checkRedirect("http://h/x/y?q", input.c_str(), failure)) {
        outcome.ok = false;
        outcome.failure = failure;
    }
    return outcome;
}

namespace http_detail {

struct ChunkedRun {
    Quarrytone::ChunkedDecoder::State state;
    bool complete;
    std::string body;
    size_t consumed;
    bool stoppedEarly;  // stopped before the input's end while still running
};

// Feeds `stream` in pieces whose sizes come from `pieces` (0: whole), with the
// data copied by the decoder, or (take) taken by the caller.
inline ChunkedRun feedChunked(const uint8_t* stream, size_t size, uint64_t limit, std::mt19937* pieces, bool take) {
    using State = Quarrytone::ChunkedDecoder::State;
    Quarrytone::ChunkedDecoder decoder(limit);
    std::vector<uint8_t> out(static_cast<size_t>(limit));  // exactly the limit: nothing beyond
    size_t produced = 0, at = 0;
    bool stoppedEarly = false;
    while (at < size) {
        if (take && decoder.currentState() == State::Data) {
            const size_t count = static_cast<size_t>(std::min<uint64_t>(decoder.dataLeft(), size - at));
            if (produced + count > out.size()) {
                stoppedEarly = true;  // reported as a failure below
                break;
            }
            std::memcpy(out.data() + produced, stream + at, count);
            produced += count;
            at += count;
            decoder.tookData(count);
            continue;
        }
        size_t step = size - at;
        if (pieces != nullptr) step = std::min(step, size_t(1 + (*pieces)() % 37));
        if (take) step = 1;
        size_t got = 0;
        const size_t used = decoder.feed(stream + at, step, out.data() + produced, out.size() - produced, got);
        produced += got;
        at += used;
        if (used < step) {
            stoppedEarly = decoder.currentState() != State::Done && decoder.currentState() != State::Failed;
            break;
        }
    }
    return {decoder.currentState(), decoder.complete(), std::string(reinterpret_cast<char*>(out.data()), produced), at,
            stoppedEarly};
}

}  // namespace http_detail

inline FuzzOutcome runHttpChunkedFuzz(const uint8_t* data, size_t size) {
    FuzzOutcome outcome;
    if (size < 3) return outcome;
    const uint64_t limit = (data[0] | (uint32_t(data[1]) << 8)) % 5000;
    const uint32_t seed = data[2];
    const uint8_t* stream = data + 3;
    const size_t streamSize = std::min(size - 3, size_t(1) << 16);

    const http_detail::ChunkedRun whole = http_detail::feedChunked(stream, streamSize, limit, nullptr, false);
    auto fail = [&](const std::string& what) {
        outcome.ok = false;
        outcome.failure =
            what + " (limit " + std::to_string(limit) + ", state " + std::to_string(int(whole.state)) + ")";
    };
    if (whole.stoppedEarly) fail("the decoder stopped while still running");
    if (whole.body.size() > whole.consumed) fail("more body than bytes fed");
    if (whole.body.size() > limit) fail("body beyond the limit");

    std::mt19937 pieces(seed);
    for (int run = 0; run < 3 && outcome.ok; ++run) {
        const bool take = run == 2;
        const http_detail::ChunkedRun split =
            http_detail::feedChunked(stream, streamSize, limit, take ? nullptr : &pieces, take);
        if (split.state != whole.state || split.complete != whole.complete || split.body != whole.body ||
            split.consumed != whole.consumed || split.stoppedEarly)
            fail(std::string(take ? "taking the data" : "feeding in pieces") + " gave another result: state " +
                 std::to_string(int(split.state)) + ", body " + std::to_string(split.body.size()) + " vs " +
                 std::to_string(whole.body.size()) + ", consumed " + std::to_string(split.consumed) + " vs " +
                 std::to_string(whole.consumed));
    }
    return outcome;
}

}  // namespace qt::fuzz
