// Param is header-only; this unit keeps the kit library non-empty and checks
// that the wrapper stays as small as the field it replaces.
#include "kit/foundation/Param.h"

#include <cstdint>

static_assert(sizeof(Quarrytone::Param<float>) == sizeof(float));
static_assert(sizeof(Quarrytone::Param<std::uint32_t>) == sizeof(std::uint32_t));
static_assert(std::atomic<float>::is_always_lock_free);
