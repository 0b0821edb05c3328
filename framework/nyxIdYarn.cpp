#include "framework/nyxIdYarn.h"

namespace nyx {

TIdYarn::~TIdYarn() = default;

}  // namespace nyx
