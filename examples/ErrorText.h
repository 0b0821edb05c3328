// The examples print an exception with the library's nyx::ExceptionText
// (platform/SysUtils.h), whose what() holds the causes; this name stays for
// the programs that have not moved over yet.
#pragma once

#include <exception>
#include <string>

#include "platform/SysUtils.h"

namespace nyx::examples {

inline std::string ExceptionChain(const std::exception& aError) { return ExceptionText(aError); }

}  // namespace nyx::examples
