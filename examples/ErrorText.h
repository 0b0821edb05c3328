// The whole story of an exception for a terminal: its own text and every
// inner exception the framework kept behind it ("Could not bind socket." and
// the socket error with its text), joined with ": " on one line.
#pragma once

#include <exception>
#include <string>

#include "platform/SysUtils.h"

namespace nyx::examples {

inline std::string ExceptionChain(const std::exception& aError) {
  std::string text;
  auto add = [&text](std::string part) {
    // The socket errors' texts are two lines ("Socket Error # 10048" CR LF
    // "Address already in use.").
    for (char& c : part)
      if (c == '\r' || c == '\n') c = ' ';
    while (part.find("  ") != std::string::npos) part.erase(part.find("  "), 1);
    if (!text.empty()) text += ": ";
    text += part;
  };
  add(aError.what());
  const auto* outer = dynamic_cast<const Exception*>(&aError);
  std::exception_ptr inner = outer ? outer->InnerException() : nullptr;
  // Bounded: a chain that loops back on itself still ends.
  for (int depth = 0; inner && depth < 16; ++depth) {
    try {
      std::rethrow_exception(inner);
    } catch (const Exception& e) {
      add(e.what());
      inner = e.InnerException();
    } catch (const std::exception& e) {
      add(e.what());
      inner = nullptr;
    } catch (...) {
      add("(an exception that is not a std::exception)");
      inner = nullptr;
    }
  }
  return text;
}

}  // namespace nyx::examples
