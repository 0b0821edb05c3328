#include "framework/nyxIdBaseComponent.h"

namespace nyx {}  // namespace nyx
