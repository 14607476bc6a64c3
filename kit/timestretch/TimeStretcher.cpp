#include "kit/timestretch/TimeStretcher.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kit/foundation/AlignedMemory.h"
#include "kit/foundation/BufferPool.h"

namespace Quarrytone {

namespace {

constexpr int32_t kBytesPerFrame = 8;
constexpr int32_t kOutputEntries = 256;
constexpr uint32_t kDefaultSampleRate = 44100;
// The most frames one pool buffer holds.
constexpr int64_t kMaxFramesPerBuffer = static_cast<int64_t>(BufferPool::kMaxRequestBytes) / kBytesPerFrame;
// Frames of the smallest pool buffer.
constexpr int32_t kSmallestBufferFrames = (BufferPool::kSmallestSlotBytes - BufferPool::kHeaderBytes) / kBytesPerFrame;
// Frequency-compression frequencies are limited so that -10 x W fits in int32.
constexpr double kMaxCompressionFrequency = 214748364.0;

// The analysis frame lasts about the same time at every sample rate: 2048
// frames at 44.1 kHz (512 with the minimum rate -1), halved or doubled for
// each octave of sample rate below or above (to the nearest octave), within
// 256..8192.
uint32_t frameLog2(float minimumRate, uint32_t sampleRate) {
    const int32_t base = minimumRate == -1.0f ? 9 : 11;
    const double rate = sampleRate == 0 ? static_cast<double>(kDefaultSampleRate) : static_cast<double>(sampleRate);
    const auto octaves = static_cast<int32_t>(std::lround(std::log2(rate / static_cast<double>(kDefaultSampleRate))));
    return static_cast<uint32_t>(std::clamp(base + octaves, spectralFramer::kMinLogSize, spectralFramer::kMaxLogSize));
}

float limitMinimumRate(float minimumRate) {
    if (minimumRate == -1.0f) minimumRate = 1.0f;
    if (!std::isfinite(minimumRate)) return 0.75f;
    return std::clamp(minimumRate, 0.01f, 0.75f);
}

uint32_t overlapFor(float minimumRate) {
    if (minimumRate <= 0.25f) return 32;
    if (minimumRate <= 0.5f) return 16;
    if (minimumRate < 0.75f) return 8;
    return 4;
}

float* zeroedFloats(size_t count) {
    const size_t bytes = count * sizeof(float);
    auto* memory = static_cast<float*>(alignedAllocateOrDie(128, bytes));
    std::memset(memory, 0, (bytes + 127) & ~static_cast<size_t>(127));
    return memory;
}

}  // namespace

const int32_t TimeStretcher::kGatherFrames = kSmallestBufferFrames;

int32_t TimeStretcher::frameSizeFor(uint32_t sampleRate, float minimumRate) {
    return 1 << frameLog2(minimumRate, sampleRate);
}

TimeStretcher::TimeStretcher(uint32_t sampleRateIn, float minimumRateIn)
    : inputSampleRate(sampleRateIn == 0 ? kDefaultSampleRate : sampleRateIn),
      outputList(kBytesPerFrame, kOutputEntries),
      sampleRate(static_cast<double>(sampleRateIn == 0 ? kDefaultSampleRate : sampleRateIn)),
      minimumRate(limitMinimumRate(minimumRateIn)),
      frameSize(1 << frameLog2(minimumRateIn, sampleRateIn)),
      log2FrameSize(frameLog2(minimumRateIn, sampleRateIn)),
      magnitudeSumL(makeAlignedFloats(static_cast<size_t>(1 << frameLog2(minimumRateIn, sampleRateIn)) / 4)),
      magnitudeSumR(makeAlignedFloats(static_cast<size_t>(1 << frameLog2(minimumRateIn, sampleRateIn)) / 4)),
      gather(makeAlignedFloats(2 * static_cast<size_t>(kSmallestBufferFrames))),
      framer(frameLog2(minimumRateIn, sampleRateIn), overlapFor(limitMinimumRate(minimumRateIn))),
      detector(static_cast<uint32_t>(1 << frameLog2(minimumRateIn, sampleRateIn))),
      warp(1 << frameLog2(minimumRateIn, sampleRateIn)) {
    builtInShiftTable(0);  // builds the shared tables now, not on the audio thread
    applySoundMode(soundMode);
    inverseRate = 1.0f;
    state = StretchState::Bypass;
    // The compression mode's table has an entry per bin of the frame.
    const auto tableEntries = static_cast<size_t>(std::max(kShiftTableSize, frameSize / 2));
    ownShiftTable = static_cast<int16_t*>(alignedAllocateOrDie(128, tableEntries * sizeof(int16_t)));
    std::memset(ownShiftTable, 0, tableEntries * sizeof(int16_t));
    shiftTable = ownShiftTable;
    firstFrame = true;
    // Start from values that differ from every setting, so that configure
    // takes all of them.
    configure(stretchRate, pitchCents, formantAmount);
    state = StretchState::Bypass;
    neededFrames = 0;
    setChannelPairs(1, false);
    peakRotation = makeAlignedFloats(static_cast<size_t>(frameSize / 2));
    binSteps = makeAlignedFloats(static_cast<size_t>(kMaxPairs) * 2 * static_cast<size_t>(frameSize));
    peakOwner.reset(static_cast<int32_t*>(alignedAllocateOrDie(16, static_cast<size_t>(frameSize / 2) * sizeof(int32_t))));
    const auto models = static_cast<size_t>(kMaxPairs) * 2 * 2 * static_cast<size_t>(kPairModelBins);
    pairModels.reset(static_cast<PairModel*>(alignedAllocateOrDie(16, models * sizeof(PairModel))));
    for (size_t i = 0; i < models; ++i) pairModels[i] = PairModel{-1, 0, 0, 0, 0, 0, 0, 0, false, false, 2, 0, 0, 0};
    ownCourses = makeAlignedFloats(2 * static_cast<size_t>(kOwnCourseBins));
    peakTracks = makeAlignedFloats(static_cast<size_t>(kMaxPairs) * 2 * 3 * static_cast<size_t>(frameSize / 2));
    const auto trackScratch = static_cast<size_t>(frameSize) + static_cast<size_t>(frameSize / 4);
    trackPeaks.reset(static_cast<int32_t*>(alignedAllocateOrDie(16, trackScratch * sizeof(int32_t))));
    std::fill(trackPeaks.get(), trackPeaks.get() + trackScratch, -1);
    const auto lists = static_cast<size_t>(kMaxPairs) * 2 * 2 * static_cast<size_t>(frameSize / 4);
    trackLists.reset(static_cast<int32_t*>(alignedAllocateOrDie(16, lists * sizeof(int32_t))));
    trackPlaces = makeAlignedFloats(lists);
    trackFollowed = makeAlignedFloats(lists);
    std::fill(trackFollowed.get(), trackFollowed.get() + lists, 0.0f);
    const auto series = static_cast<size_t>(kMaxPairs) * 2 * 2 * static_cast<size_t>(kOwnCourseBins);
    seriesPartials.reset(static_cast<SeriesPartial*>(alignedAllocateOrDie(16, series * sizeof(SeriesPartial))));
    for (size_t i = 0; i < series; ++i) seriesPartials[i] = SeriesPartial{-1, 0, 0, 0};
    viewBins = makeAlignedFloats(static_cast<size_t>(kMaxPairs) * 2 * kViewFrames * 2 * kOwnCourseBins);
    for (auto& slots : viewFrame) std::fill(std::begin(slots), std::end(slots), int64_t{-1});
    const auto retries = static_cast<size_t>(kMaxPairs) * 2 * static_cast<size_t>(kPairModelBins);
    viewRetry.reset(static_cast<int64_t*>(alignedAllocateOrDie(16, retries * sizeof(int64_t))));
    std::fill(viewRetry.get(), viewRetry.get() + retries, int64_t{0});
    lobeTable = makeAlignedFloats(kLobeTableSize);
    for (int32_t i = 0; i < kLobeTableSize; ++i) {
        const double x = static_cast<double>(i - kLobeTableSize / 2) / kLobeSteps;
        const double square = x * x;
        double value = 1.0;
        if (std::fabs(1.0 - square) < 1e-9) value = 0.5;
        else if (square > 1e-12) value = std::sin(M_PI * x) / (M_PI * x * (1.0 - square));
        lobeTable[static_cast<size_t>(i)] = static_cast<float>(value);
    }
    pairGram = makeAlignedFloats(static_cast<size_t>(kPairPlaces) * kPairPlaces);
    const float* lobe = lobeTable.get() + kLobeTableSize / 2;
    for (int32_t a = -kPairReach; a <= kPairReach; ++a) {
        for (int32_t b = -kPairReach; b <= kPairReach; ++b) {
            float sum = 0.0f;
            for (int32_t i = -2; i <= 2; ++i) sum += lobe[i * kLobeSteps - a] * lobe[i * kLobeSteps - b];
            pairGram[static_cast<size_t>((a + kPairReach) * kPairPlaces + b + kPairReach)] = sum;
        }
    }
}

TimeStretcher::~TimeStretcher() {
    BufferPool::release(passBuffer);
    for (channelPair& pair : pairs) freePair(pair);
    std::free(ownShiftTable);
}

int32_t TimeStretcher::framesAvailable() const { return std::max(outputList.lengthFrames(), 0); }

void TimeStretcher::allocatePair(channelPair& pair) {
    const auto n = static_cast<size_t>(frameSize);
    const size_t spectrum = n + 128;  // N floats plus 512 bytes
    for (int c = 0; c < 2; ++c) {
        pair.previousPhase[c] = zeroedFloats(n);
        pair.synthesisPhase[c] = zeroedFloats(n);
        pair.magnitude[c] = zeroedFloats(spectrum);
        pair.phase[c] = zeroedFloats(spectrum);
        pair.sourceMagnitude[c] = zeroedFloats(spectrum);
        pair.sourcePhase[c] = zeroedFloats(spectrum);
        pair.previousMagnitude[c] = zeroedFloats(n / 2);
    }
    pair.savedStart = zeroedFloats(2 * n);
}

void TimeStretcher::freePair(channelPair& pair) {
    for (int c = 0; c < 2; ++c) {
        std::free(pair.previousPhase[c]);
        std::free(pair.synthesisPhase[c]);
        std::free(pair.magnitude[c]);
        std::free(pair.phase[c]);
        std::free(pair.sourceMagnitude[c]);
        std::free(pair.sourcePhase[c]);
        std::free(pair.previousMagnitude[c]);
    }
    std::free(pair.savedStart);
    pair = channelPair{};
}

void TimeStretcher::configure(float rate, int32_t cents, float amount) {
    // A rate that is not a number keeps the one in use (the compression
    // frequency, in that mode).
    float rateUsed = rate;
    if (!std::isfinite(rate)) {
        rateUsed = compressionFrequency != 0 ? static_cast<float>(compressionFrequency) : appliedRate;
        stretchRate.writeBack(rate, appliedRate);
    }
    const double wholeRate = std::trunc(static_cast<double>(rateUsed));
    int32_t frequency = 0;
    if (wholeRate >= 1000.0) {
        frequency = static_cast<int32_t>(std::min(wholeRate, kMaxCompressionFrequency));
        compressionFrequency = frequency;
        appliedRate = 1.0f;
        stretchRate.writeBack(rate, 1.0f);
        compressOnTransientsOnly = cents != 0;
        appliedCents = -10 * frequency;
        pitchCents.writeBack(cents, appliedCents);
    } else {
        compressionFrequency = 0;
        appliedCents = std::clamp(cents, -2400, 2400);
        pitchCents.writeBack(cents, appliedCents);
        appliedRate = std::clamp(rateUsed, minimumRate, 4.0f);
        if (std::isfinite(rate)) stretchRate.writeBack(rate, appliedRate);
    }

    const int32_t quotient = appliedCents / 100;
    const int32_t remainder = appliedCents % 100;
    inverseRate = 1.0f / appliedRate;

    if (compressionFrequency != 0) {
        makeCompressionTable(compressionFrequency, sampleRate, ownShiftTable, frameSize);
        shiftTable = ownShiftTable;
    } else if (remainder != 0 || std::abs(quotient) > 12) {
        makeShiftTable(appliedCents, ownShiftTable);
        shiftTable = ownShiftTable;
    } else if (quotient != 0) {
        const ShiftTableInfo& info = builtInShiftTable(quotient < 0 ? quotient + 12 : quotient + 11);
        shiftTable = info.entries;
        shiftCount = info.count;
        shiftRatio = info.ratio;
    }
    // A pitch shift plays every synthesised frame faster or slower by its
    // ratio (the phases advance for the stretched hop, see renderFrames).
    framer.setPlaybackRatio(compressionFrequency == 0 && appliedCents != 0 ? shiftRatio : 1.0f);

    chooseHopSize(appliedRate);

    const bool identity = isIdentity();
    switch (state) {
        case StretchState::Bypass:
            // Only a real change of sound leaves the pass-through: a formant
            // write at the identity keeps it bit-exact.
            if (!identity) {
                state = StretchState::Starting;
                startPosition = 0;
                startPending = true;
                neededFrames = static_cast<uint32_t>(std::max(frameSize - framer.inputList().lengthFrames(), 0));
            }
            break;
        case StretchState::Returning:
            if (!identity) state = StretchState::Stretching;
            break;
        case StretchState::Starting:
            if (identity) {
                state = StretchState::Bypass;
                neededFrames = 0;
            }
            break;
        case StretchState::Stretching:
            if (identity) {
                state = StretchState::Returning;
                returnCountdown = frameSize / 2;
            }
            break;
    }

    if (!std::isfinite(amount)) {
        formantAmount.writeBack(amount, appliedFormantAmount);
    } else {
        appliedFormantAmount = std::clamp(amount, 0.0f, 1.0f);
        formantAmount.writeBack(amount, appliedFormantAmount);
    }
    // The compression mode's cents are a marker, not a shift to correct.
    warp.configure(compressionFrequency != 0 ? 0 : appliedCents, appliedFormantAmount);
}

void TimeStretcher::makeShiftTable(int32_t cents, int16_t* table) {
    double ratio = 1.0;
    int32_t value = cents;
    if (cents < 0) {
        ratio = 0.25;
        value = cents + 2400;
    }
    const int32_t quotient = value / 100;
    const int32_t remainder = value % 100;
    for (int32_t i = 0; i < quotient; ++i) ratio *= 1.05946309436;
    for (int32_t i = 0; i < remainder; ++i) ratio *= 1.00057778951;
    shiftCount = fillShiftTable(ratio, table);
    shiftRatio = static_cast<float>(ratio);
}

void TimeStretcher::makeCompressionTable(int32_t frequency, double rate, int16_t* table, int32_t size) {
    const int32_t half = size / 2;
    // Bins at or above N/2 mean "beyond the spectrum"; limiting them keeps the
    // int16 count and the loops inside the arrays for any frequency.
    const double halfBin = std::floor(static_cast<double>(frequency) * half / rate);
    const double fullBin = std::floor(static_cast<double>(frequency) * size / rate);
    const int32_t c = static_cast<int32_t>(std::min(halfBin, static_cast<double>(half)));
    const int32_t d = static_cast<int32_t>(std::min(fullBin, static_cast<double>(half)));
    for (int32_t k = 0; k < std::max(kShiftTableSize, half); ++k) table[k] = 0;
    for (int32_t k = 0; k < std::min(c, half); ++k) table[k] = static_cast<int16_t>(k);
    float step = 0.0f;
    if (c < half) {
        step = static_cast<float>(d - c) / static_cast<float>(half - c);
        int32_t value = c;
        float accumulator = 0.0f;
        for (int32_t k = c; k < half; ++k) {
            table[k] = static_cast<int16_t>(value);
            accumulator += step;
            if (accumulator >= 1.0f) {
                ++value;
                accumulator -= 1.0f;
            }
        }
    }
    shiftCount = static_cast<int16_t>(d);
    shiftRatio = step;
}

void TimeStretcher::chooseHopSize(float rate) {
    int32_t divisor;
    if (rate <= 0.25f) {
        divisor = 32;
    } else if (rate <= 0.5f) {
        divisor = 16;
    } else if (rate < 0.75f) {
        divisor = 8;
    } else if (rate <= 2.0f) {
        divisor = 4;
    } else {
        divisor = 2;
    }
    // A frame played p times as fast (a pitch shift up) is N / p long: at
    // least three of them overlap at every output frame.
    const float speed = std::max(framer.playbackRatio(), 1.0f);
    while (divisor < 32 && static_cast<float>(divisor) < 3.0f * speed / rate) divisor *= 2;
    analysisHop = frameSize / divisor;
    hopFraction = 1.0f / static_cast<float>(divisor);
    updateTimingTerms();
}

void TimeStretcher::updateTimingTerms() {
    timingGain = static_cast<double>(analysisHop) / (sampleRate * 0.03);
    // The timing error counts output frames delivered beyond the nominal ones,
    // whatever the rate, so it stays valid across a new rate and is carried:
    // cleared here, the error of a rate that changes on every block would never
    // be made up (the hop hysteresis swallows each small correction) and the
    // tempo would drift. A reset and the pass-through clear it.
    if (!carryTimingError) timingError = 0.0;
    nominalSynthesisHop = static_cast<double>(analysisHop) * static_cast<double>(inverseRate);
    minimumSynthesisHop = static_cast<int32_t>(std::lrint(0.5 * nominalSynthesisHop));
    const auto longest = static_cast<int32_t>(static_cast<float>(frameSize / 2) / std::max(framer.playbackRatio(), 1.0f));
    maximumSynthesisHop = std::min(static_cast<int32_t>(std::lrint(2.0 * nominalSynthesisHop)), longest);
}

void TimeStretcher::applySoundMode(uint8_t mode) {
    appliedSoundMode = mode;
    switch (mode) {
        case 1:
            sumDifference = true;
            adaptiveLockStart = true;
            lockStartBin = 64;
            break;
        case 2:
            sumDifference = true;
            adaptiveLockStart = false;
            lockStartBin = frameSize / 2 - 64;
            break;
        default:
            sumDifference = false;
            adaptiveLockStart = false;
            lockStartBin = 64;
            break;
    }
}

void TimeStretcher::resetState(bool identity) {
    if (!identity) {
        state = StretchState::Starting;
        startPosition = 0;
        startPending = true;
        neededFrames = static_cast<uint32_t>(frameSize);
    } else {
        state = StretchState::Bypass;
        neededFrames = 0;
    }
    silentFrames = 0;
    pendingDrop = 0;
    relockCountdown = 0;
    previousSynthesisHop = 0;
    previousTransient = 0.0f;
    resetCooldown = 0;
    resetHold = 0;
    timingError = 0.0;
    detector.reset();
    framer.reset();
    firstFrame = true;
    // The pair view starts again from the next frame.
    lastAdvance = 0;
}

void TimeStretcher::clear() {
    const float rate = stretchRate;
    const int32_t cents = pitchCents;
    resetState(rate == 1.0f && cents == 0);
    gatheredFrames = 0;
    outputList.clear();
    BufferPool::release(passBuffer);
    passBuffer = nullptr;
}

void TimeStretcher::setChannelPairs(uint32_t count, bool keepMemory) {
    const int32_t wanted = static_cast<int32_t>(std::clamp<uint32_t>(count, 1u, kMaxPairs));
    if (wanted == activePairs) return;
    const bool shrinking = wanted < activePairs;
    if (wanted > activePairs) {
        // New pairs start with a phase reset, and their view afresh.
        firstFrame = true;
        lastAdvance = 0;
    }
    if (shrinking && keepMemory) {
        activePairs = wanted;
    } else {
        for (int32_t p = allocatedPairs; p < wanted; ++p) allocatePair(pairs[p]);
        for (int32_t p = wanted; p < allocatedPairs; ++p) freePair(pairs[p]);
        allocatedPairs = wanted;
        activePairs = wanted;
    }
    // Records kept from an earlier shrink may be reused: they are cleared so
    // that nothing stale is propagated.
    for (int32_t p = 0; p < activePairs; ++p) {
        if (pairs[p].savedStart == nullptr) allocatePair(pairs[p]);
    }
    allocatedPairs = std::max(allocatedPairs, activePairs);
    framer.setChannelPairs(static_cast<uint32_t>(wanted), shrinking && keepMemory);
}

int32_t TimeStretcher::pushFrames(const float* input, int32_t numberOfFrames) {
    if (input == nullptr || numberOfFrames <= 0) return 0;
    // The settings are applied first: whether the frames pass through or how
    // many the next analysis frame needs depends on them.
    applySettings();
    int32_t done = 0;
    while (done < numberOfFrames) {
        const int32_t left = numberOfFrames - done;
        const float* frames = input + static_cast<int64_t>(done) * 2;
        if (state == StretchState::Bypass) {
            // Gathered frames go out ahead of the new ones.
            if (!sendGathered()) break;
            const int32_t count = passFrames(frames, left);
            if (count == 0) break;
            done += count;
            continue;
        }
        if (passBuffer != nullptr) {
            BufferPool::release(passBuffer);
            passBuffer = nullptr;
        }
        if (framer.inputList().lengthFrames() >= frameSize) {
            // A whole frame waits for output buffers the pool did not have at
            // the last call: it goes first.
            renderFrames(wantCompensation);
            if (state == StretchState::Bypass) continue;
        }
        const int32_t wanted = frameSize + pendingDrop - framer.inputList().lengthFrames();
        // While a frame still waits, new frames are only gathered.
        const bool waiting = wanted <= 0;
        if (!waiting && gatheredFrames == 0 && left >= wanted) {
            const auto count = static_cast<int32_t>(std::min<int64_t>(left, kMaxFramesPerBuffer));
            if (!sendFrames(frames, count)) break;
            done += count;
            continue;
        }
        const int32_t take = std::min(left, kSmallestBufferFrames - gatheredFrames);
        std::memcpy(gather.get() + static_cast<int64_t>(gatheredFrames) * 2, frames,
                    static_cast<size_t>(take) * kBytesPerFrame);
        gatheredFrames += take;
        done += take;
        // A full gather goes in even when the frame needs more (frames longer
        // than the gather holds, at high sample rates).
        const bool full = gatheredFrames == kSmallestBufferFrames;
        const bool sent = !waiting && (gatheredFrames >= wanted || full) && sendGathered();
        if (take == 0 && !sent) break;
    }
    return done;
}

int32_t TimeStretcher::passFrames(const float* frames, int32_t count) {
    // While the buffer of the last push is the output's last entry and has
    // room, the frames go on into it.
    const int32_t entries = outputList.entryCount();
    if (passBuffer != nullptr && entries > 0 && framer.inputList().lengthFrames() == 0) {
        const BufferSlice& last = outputList.entry(entries - 1);
        const int32_t room = kSmallestBufferFrames - last.endFrame;
        if (last.buffers[0] == passBuffer && last.buffers[1] == nullptr && last.buffers[2] == nullptr &&
            last.buffers[3] == nullptr && room > 0) {
            const int32_t taken = std::min(count, room);
            std::memcpy(passBuffer + static_cast<int64_t>(last.endFrame) * 2, frames,
                        static_cast<size_t>(taken) * kBytesPerFrame);
            if (outputList.extendBack(taken)) return taken;
        }
    }
    BufferPool::release(passBuffer);
    passBuffer = nullptr;
    const auto taken = static_cast<int32_t>(std::min<int64_t>(count, kMaxFramesPerBuffer));
    // A short push gets a whole smallest buffer, which the next ones fill.
    const int32_t room = std::max(taken, kSmallestBufferFrames);
    float* buffer = BufferPool::acquire(static_cast<size_t>(room) * kBytesPerFrame);
    if (buffer == nullptr) return 0;
    std::memcpy(buffer, frames, static_cast<size_t>(taken) * kBytesPerFrame);
    if (taken < room) {
        BufferPool::retain(buffer);
        passBuffer = buffer;
    }
    addEntry(BufferSlice{{buffer, nullptr, nullptr, nullptr}, 0, taken, 0, 0.0f});
    return taken;
}

bool TimeStretcher::sendFrames(const float* frames, int32_t count) {
    float* buffer = BufferPool::acquire(static_cast<size_t>(count) * kBytesPerFrame);
    if (buffer == nullptr) return false;
    std::memcpy(buffer, frames, static_cast<size_t>(count) * kBytesPerFrame);
    addEntry(BufferSlice{{buffer, nullptr, nullptr, nullptr}, 0, count, 0, 0.0f});
    return true;
}

bool TimeStretcher::sendGathered() {
    if (gatheredFrames == 0) return true;
    const int32_t count = gatheredFrames;
    float* buffer = BufferPool::acquire(static_cast<size_t>(count) * kBytesPerFrame);
    if (buffer == nullptr) return false;
    std::memcpy(buffer, gather.get(), static_cast<size_t>(count) * kBytesPerFrame);
    gatheredFrames = 0;
    addEntry(BufferSlice{{buffer, nullptr, nullptr, nullptr}, 0, count, 0, 0.0f});
    return true;
}

bool TimeStretcher::pullFrames(float* output, int32_t numberOfFrames) {
    if (output == nullptr || numberOfFrames <= 0) return false;
    if (outputList.lengthFrames() < numberOfFrames) return false;
    if (!outputList.selectRange(0, numberOfFrames)) return false;
    int64_t written = 0;
    int32_t frames = 0;
    while (const float* piece = outputList.nextRangePiece(frames, nullptr, 0)) {
        std::memcpy(output + written * 2, piece, static_cast<size_t>(frames) * kBytesPerFrame);
        written += frames;
    }
    outputList.dropFront(numberOfFrames);
    return true;
}

void TimeStretcher::trimInput(int32_t frames) {
    if (frames <= 0) return;
    const int32_t fromGather = std::min(frames, gatheredFrames);
    gatheredFrames -= fromGather;
    framer.inputList().dropBack(frames - fromGather);
}

}  // namespace Quarrytone
