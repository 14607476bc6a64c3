#pragma once
// A public parameter field that the control side writes while the audio side
// reads it. Loads and stores are relaxed atomics; the implicit conversions keep
// `fx.mix = 0.5f` and `float m = fx.mix` reading naturally.
//
// The audio side validates a changed value and writes the validated value back
// with `writeBack(seen, validated)`. That is a compare-exchange against the value
// it read, done only when validation changed it, so a control write that arrived
// in between is never overwritten.

#include <atomic>
#include <cstring>
#include <type_traits>

namespace Quarrytone {

template <typename T>
class Param {
    static_assert(std::is_trivially_copyable_v<T>, "Param holds plain values");

public:
    constexpr Param() noexcept : value(T{}) {}
    constexpr Param(T initial) noexcept : value(initial) {}
    Param(const Param& other) noexcept : value(other.load()) {}
    Param& operator=(const Param& other) noexcept {
        store(other.load());
        return *this;
    }
    Param& operator=(T newValue) noexcept {
        store(newValue);
        return *this;
    }

    operator T() const noexcept { return load(); }

    T load() const noexcept { return value.load(std::memory_order_relaxed); }
    void store(T newValue) noexcept { value.store(newValue, std::memory_order_relaxed); }

    // Replaces `seen` (the value the caller read) by `validated`, unless the two
    // are bit-identical or the field has been written since. Returns true when the
    // field now holds `validated` because of this call.
    bool writeBack(T seen, T validated) noexcept {
        if (std::memcmp(&seen, &validated, sizeof(T)) == 0) return false;
        return value.compare_exchange_strong(seen, validated, std::memory_order_relaxed,
                                             std::memory_order_relaxed);
    }

private:
    std::atomic<T> value;
};

}  // namespace Quarrytone
