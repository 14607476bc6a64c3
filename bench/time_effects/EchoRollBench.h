#pragma once
// Filled in by the effect's benchmark cases.
#include "../support/BenchSupport.h"
