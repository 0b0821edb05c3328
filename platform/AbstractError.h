// The runtime's abstract-call error: what an operation a descendant must
// supply raises when called on a base that has none, "Abstract Error".
// Declared here once, so any parts of the library can be included together.
#pragma once

#include "platform/SysUtils.h"

namespace nyx {

NYX_DECLARE_EXCEPTION(EAbstractError, Exception);

inline constexpr const char* RSAbstractError = "Abstract Error";

[[noreturn]] inline void RaiseAbstractError() { EAbstractError::Toss(RSAbstractError); }

}  // namespace nyx
