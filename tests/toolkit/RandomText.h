// Test helper: reproducible random texts over an alphabet, for feeding
// readers of network input (the ASan build then checks every access).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/SysUtils.h"

namespace nyx::testing {

inline std::vector<String> RandomTexts(std::string_view alphabet, int count, uint32_t maxLength, uint32_t seed) {
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };  // fixed LCG: same texts every run
  std::vector<String> texts;
  for (int i = 0; i < count; ++i) {
    String s;
    for (uint32_t n = next() % maxLength; n > 0; --n) s += alphabet[next() % alphabet.size()];
    texts.push_back(std::move(s));
  }
  return texts;
}

}  // namespace nyx::testing
