// Fuzz target of DecodeHeaderWords. Any input decodes without fault, and
// well-formed UTF-8 in gives well-formed UTF-8 out (decoded words come
// through the text encodings, the rest is copied). Well-formed UTF-8 is
// also encoded in the Q and B forms for UTF-8, folded within 75 characters
// per encoded word, and must decode to itself.
#include <cstddef>
#include <cstdint>

#include "platform/CodePages.h"
#include "toolkit/nyxIdCoderHeader.h"

using namespace nyx;

namespace {

void CheckFolds(const String& aCoded) {
  size_t start = 0;
  for (;;) {
    const size_t fold = aCoded.find("\r\n ", start);
    const size_t end = fold == String::npos ? aCoded.size() : fold;
    // only encoded words are bounded; plain words are copied as they are
    const String line = aCoded.substr(start, end - start);
    const String word = line.substr(0, line.find_first_of(" \t\r\n"));
    if (word.rfind("=?UTF-8?", 0) == 0 && word.size() > 75) __builtin_trap();
    if (fold == String::npos) break;
    start = fold + 3;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize > 4096) return 0;
  const String text(reinterpret_cast<const char*>(aData), aSize);
  const String decoded = DecodeHeaderWords(text);
  const bool wellFormed = IsValidUtf8(text);
  if (wellFormed && !IsValidUtf8(decoded)) __builtin_trap();
  if (!wellFormed) return 0;
  for (char encoding : {'Q', 'B'}) {
    const String coded = EncodeHeaderWords(text, "", encoding, "UTF-8");
    for (unsigned char c : coded)
      if (c >= 0x80) __builtin_trap();  // encoded words and plain words are ASCII
    if (text.find('=') == String::npos) CheckFolds(coded);  // else a plain word may look like one
    if (DecodeHeaderWords(coded) != text) __builtin_trap();
  }
  return 0;
}
