#pragma once
// Everything of the loomwire host SDK.

#include "loomwire/AudioBuffer.h"
#include "loomwire/AudioBus.h"
#include "loomwire/Export.h"
#include "loomwire/Extension.h"
#include "loomwire/LWAny.h"
#include "loomwire/Logger.h"
#include "loomwire/Loomwire.h"
#include "loomwire/LoomwireObject.h"
#include "loomwire/Node.h"
#include "loomwire/NodeFactory.h"
#include "loomwire/Result.h"
