#include "kit/media/readers/quickTimeMetadata.h"

namespace Quarrytone {

bool readQuickTimeMetadata(quickTimeWalkState*, int32_t) { return true; }

}  // namespace Quarrytone
