#pragma once
// A scripted byte source for tests and fuzz harnesses: bytes held in memory, with
// the source's fields set by hand, a readable limit past which reads answer "not
// yet", a largest run per read (so result 1 comes back short), scripted
// failures, a log of every read, and a count of reads outside the source.
//
// Each read hands out a fresh heap copy of exactly the bytes it reports, freed at
// the next read, so a reader that looks past what it was given shows up under
// AddressSanitizer. No test framework here: a test turns onOutside into a failed
// assertion (tests/kit/media/MediaTestSupport.h), a harness checks outsideReads.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "kit/media/decoder/DecoderStatus.h"
#include "kit/media/readers/audioDataProvider.h"
#include "kit/media/readers/formatHelp.h"

namespace qt::fuzz {

class FakeByteSource : public Quarrytone::audioDataProvider {
public:
    struct Read {
        int32_t offset;
        int32_t size;
    };

    std::vector<uint8_t> bytes;  // the content; reads serve at most `length` of it
    // Reads that need a byte at or past this offset answer 0 (not there yet).
    int64_t readableLimit = std::numeric_limits<int64_t>::max();
    // The most bytes one read hands out; a longer request comes back short (1).
    int32_t maxRun = std::numeric_limits<int32_t>::max();
    // One entry is taken per read: a non-zero entry fails that read with -1 and
    // the entry as its code.
    std::deque<int32_t> scriptedErrors;
    // A failure for good, as a download whose transfer broke off: from read
    // number failAtRead on (counting from 0) every read fails with
    // `failureCode`, the source stops loading and failedStatus() gives the code.
    int64_t failAtRead = -1;
    int32_t failureCode = 0;
    int64_t reads = 0;  // every read so far
    // Every read's (offset, size asked), while keepLog is set.
    std::vector<Read> log;
    bool keepLog = true;
    // Reads with a negative offset or size, or an offset past a known length.
    uint64_t outsideReads = 0;
    std::string firstOutside;
    // open answers this, and sets the type hint when it is not negative.
    // A download whose transfer ended: the next read or refresh stops loading
    // and makes the source complete, as a download's source learns of it.
    bool transferEnded = false;
    int32_t openResult = 0;
    int32_t openTypeHint = -1;
    int32_t opens = 0;
    int32_t closes = 0;

    FakeByteSource() = default;
    explicit FakeByteSource(std::vector<uint8_t> content) { setBytes(std::move(content)); }
    ~FakeByteSource() override { std::free(handedOut); }

    // New content; length follows it, the source is complete.
    void setBytes(std::vector<uint8_t> content) {
        bytes = std::move(content);
        length = int32_t(bytes.size());
        complete = true;
        loading = false;
        lengthUnknown = false;
    }

    int32_t open(const char*, bool, Quarrytone::formatHelp* help, int32_t, int32_t,
                 Quarrytone::WebRequest*) override {
        ++opens;
        if (help && openTypeHint >= 0) help->typeHint = openTypeHint;
        return openResult;
    }
    void close() override { ++closes; }

    void refresh() override {
        if (transferEnded) {
            loading = false;
            complete = true;
        }
    }

    int32_t read(const char** data, int32_t offset, int32_t* size, int32_t* error) override {
        refresh();
        const int32_t wanted = *size;
        if (keepLog) log.push_back({offset, wanted});
        const bool outside = offset < 0 || wanted < 0 || (!lengthUnknown && offset > length);
        if (outside) {
            if (outsideReads++ == 0) {
                firstOutside = "read of " + std::to_string(wanted) + " bytes at " + std::to_string(offset) +
                               " from a source of " + std::to_string(length);
            }
            onOutside(offset, wanted);
        }
        const int64_t readNumber = reads++;
        if (failAtRead >= 0 && readNumber >= failAtRead) {
            failed = true;
            loading = false;
            return fail(error, failureCode);
        }
        if (!scriptedErrors.empty()) {
            const int32_t code = scriptedErrors.front();
            scriptedErrors.pop_front();
            if (code != 0) return fail(error, code);
        }
        if (offset < 0 || wanted < 0) return fail(error, Quarrytone::DecoderReadError);

        int64_t end = int64_t(offset) + wanted;
        int32_t result = Quarrytone::ReadAvailable;
        if (end >= length) {
            if (offset >= length) {
                *size = 0;
                lastOffset = length;
                *data = hand(offset, 0);
                return loading ? Quarrytone::ReadNotYet : Quarrytone::ReadAtEnd;
            }
            end = length;
            result = Quarrytone::ReadAtEnd;
        }
        if (end > readableLimit) return Quarrytone::ReadNotYet;
        int64_t run = end - offset;
        if (run > maxRun) {
            run = maxRun;
            result = Quarrytone::ReadAvailable;
        }
        lastOffset = offset;
        *size = int32_t(run);
        *data = hand(offset, run);
        return result;
    }

    uint32_t failedStatus() const override { return failed ? uint32_t(failureCode) : 0; }

protected:
    virtual void onOutside(int32_t, int32_t) {}

private:
    int32_t fail(int32_t* error, int32_t code) {
        if (error) *error = code;
        return Quarrytone::ReadFailed;
    }

    // A heap copy of `count` content bytes at `offset` (zeros past the content).
    const char* hand(int64_t offset, int64_t count) {
        std::free(handedOut);
        handedOut = static_cast<char*>(std::malloc(size_t(count > 0 ? count : 1)));
        if (!handedOut) std::abort();
        const int64_t held = std::max<int64_t>(0, std::min<int64_t>(count, int64_t(bytes.size()) - offset));
        if (held > 0) std::memcpy(handedOut, bytes.data() + offset, size_t(held));
        if (count > held) std::memset(handedOut + held, 0, size_t(count - held));
        return handedOut;
    }

    char* handedOut = nullptr;
    bool failed = false;
};

}  // namespace qt::fuzz
