#include "kit/player/threadedPcmProviderPair.h"

#include <climits>
#include <cstring>

namespace Quarrytone {

namespace {

// A provider that never grants a request, so it never has a result.
class refusingPcmProvider final : public pcmProvider {
public:
    bool request() override { return false; }
    void cancel() override {}
    void commit() override {}
    bool poll() override { return false; }
    void release() override {}
};

}  // namespace

threadedPcmProviderPair::threadedPcmProviderPair(bool inlineMode) : inlineMode(inlineMode) {
    readProvider = new refusingPcmProvider();
    shadowProvider = new refusingPcmProvider();
}

threadedPcmProviderPair::~threadedPcmProviderPair() {
    delete readProvider;
    delete shadowProvider;
}

void threadedPcmProviderPair::open(const char* path, WebRequest*) {
    std::memset(&info, 0, sizeof info);
    if (path != nullptr) info.errorCode = kUnknownFormat;
}

bool threadedPcmProviderPair::pollOpen() { return true; }

}  // namespace Quarrytone
