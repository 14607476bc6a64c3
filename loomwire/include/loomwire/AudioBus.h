#pragma once
// Bus formats, buses and bus lists.
//
// AudioBusFormat matching (host semantics): a field of 0 means "unset".
//   AudioBusFormat::matchBusFormats(in, out): for each of sampleRate,
//   numberOfChannels and numberOfFrames, an unset side takes the other side's
//   value (both may stay 0); two set values must be equal. Returns false on any
//   disagreement and then changes neither format.
//   AudioBusFormatList::matchBusFormats(ins, outs): every bus of both lists must
//   agree on sampleRate and numberOfFrames (unset values take the common value);
//   numberOfChannels is matched pairwise between input i and output i for
//   i < min(ins.size(), outs.size()); the channel counts of further buses are
//   left as they are. Returns false on any disagreement and then changes nothing.
//
// AudioBus::copyFrom(source): copies the common part (min channels x min
// frames) of the source buffer into this bus's buffer, then silences the rest
// of this bus's buffer (its channels and frames that the source does not
// cover). Copying a bus onto itself, or between two buffers with the same
// layout over the same memory, is safe (overlap-aware copy). A null source
// buffer silences this bus; a null destination buffer does nothing. Only
// samples are copied: each view keeps its own sample rate.
// AudioBus::clear(): silences every frame of every channel.
// Neither allocates.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "loomwire/AudioBuffer.h"
#include "loomwire/Export.h"

namespace loomwire {

struct LOOMWIRE_API AudioBusFormat {
    uint32_t sampleRate = 0;
    uint32_t numberOfChannels = 0;
    uint32_t numberOfFrames = 0;

    AudioBusFormat() = default;
    AudioBusFormat(uint32_t sampleRate, uint32_t numberOfChannels, uint32_t numberOfFrames)
        : sampleRate(sampleRate), numberOfChannels(numberOfChannels), numberOfFrames(numberOfFrames) {}

    bool operator==(const AudioBusFormat&) const = default;
    // All three fields set (non-zero).
    bool isComplete() const { return sampleRate != 0 && numberOfChannels != 0 && numberOfFrames != 0; }
    // "48000 Hz, 2 ch, 512 frames".
    std::string toString() const;

    static bool matchBusFormats(AudioBusFormat& in, AudioBusFormat& out);
};

class LOOMWIRE_API AudioBusFormatList {
public:
    AudioBusFormatList() = default;
    AudioBusFormatList(std::initializer_list<AudioBusFormat> formats) : formats(formats) {}
    explicit AudioBusFormatList(std::vector<AudioBusFormat> formats) : formats(std::move(formats)) {}

    void addFormat(const AudioBusFormat& format) { formats.push_back(format); }
    // nullptr when index is out of range.
    AudioBusFormat* getFormat(uint32_t index) { return index < formats.size() ? &formats[index] : nullptr; }
    const AudioBusFormat* getFormat(uint32_t index) const {
        return index < formats.size() ? &formats[index] : nullptr;
    }
    uint32_t getNumberOfFormats() const { return static_cast<uint32_t>(formats.size()); }
    uint32_t size() const { return getNumberOfFormats(); }
    bool empty() const { return formats.empty(); }

    std::vector<AudioBusFormat>::iterator begin() { return formats.begin(); }
    std::vector<AudioBusFormat>::iterator end() { return formats.end(); }
    std::vector<AudioBusFormat>::const_iterator begin() const { return formats.begin(); }
    std::vector<AudioBusFormat>::const_iterator end() const { return formats.end(); }

    static bool matchBusFormats(AudioBusFormatList& inputs, AudioBusFormatList& outputs);

private:
    std::vector<AudioBusFormat> formats;
};

class LOOMWIRE_API AudioBus {
public:
    AudioBus() = default;
    AudioBus(AudioBuffer<float>* buffer) : buffer(buffer) {}

    void copyFrom(const AudioBus& source);
    void clear();

    // Not owned.
    AudioBuffer<float>* buffer = nullptr;
};

// The buses of one side (inputs or outputs) of a node, by index. Holds the
// AudioBus values (each pointing at a caller-owned AudioBuffer).
class LOOMWIRE_API AudioBusList {
public:
    AudioBusList() = default;
    AudioBusList(std::initializer_list<AudioBus> buses) : buses(buses) {}
    explicit AudioBusList(std::vector<AudioBus> buses) : buses(std::move(buses)) {}

    void addBus(const AudioBus& bus) { buses.push_back(bus); }
    // Bounds-checked: nullptr when index is out of range (never throws).
    AudioBus* getBus(uint32_t index) { return index < buses.size() ? &buses[index] : nullptr; }
    const AudioBus* getBus(uint32_t index) const { return index < buses.size() ? &buses[index] : nullptr; }
    uint32_t getNumberOfBuses() const { return static_cast<uint32_t>(buses.size()); }
    uint32_t size() const { return getNumberOfBuses(); }
    bool empty() const { return buses.empty(); }

private:
    std::vector<AudioBus> buses;
};

}  // namespace loomwire
