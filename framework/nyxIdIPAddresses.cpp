/*
 * Parses and prints address text. IPv4 text is taken part by part from the left and shifted into
 * one 32-bit number. IPv6 text goes in two steps: CanonicalIPv6Text checks the shape and writes
 * out all eight groups, then TryIPv6TextToWords splits that form into words and relies on it being
 * complete. IPv6TextToWords wraps this and turns a failure into an exception.
 */
#include "framework/nyxIdIPAddresses.h"

#include <vector>

#include "framework/nyxIdText.h"
#include "platform/Format.h"

namespace nyx {

namespace {

// Reads digits of the given base; false for an empty, bad or too large text.
bool ReadNumber(std::string_view s, int base, uint64_t limit, uint64_t& value) {
  if (s.empty()) return false;
  value = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    if (d >= base) return false;
    value = value * uint64_t(base) + uint64_t(d);
    // Checked after each digit, so with the limits used here, at most UINT32_MAX, the 64-bit value
    // cannot wrap however long the text is.
    if (value > limit) return false;
  }
  return true;
}

}  // namespace

uint32_t IPv4TextToLongWord(std::string_view text, bool& error) {
  // Set up front, so the early return for a bad number already reports failure; the value returned
  // with it is only what was read so far.
  error = true;
  uint64_t result = 0;
  int expected = 4;
  String rest(text);
  for (;;) {
    String part = TakeUpToDelimiter(rest, ".");
    if (part.empty()) {
      error = false;
      return uint32_t(result);
    }
    int shift = 8;
    uint64_t mask = 0xFF;
    // The last part of a short form covers all bytes still expected. In "127.1" the 127 leaves
    // three bytes, so the 1 is shifted in over 24 bits, giving 127.0.0.1.
    if (rest.empty() && expected > 1) {
      shift = 8 * expected;
      mask = (uint64_t(1) << shift) - 1;
    }
    uint64_t value;
    bool ok;
    // The prefix test comes first, then octal: "0x10" is 16 and "010" is 8, while "08" has a
    // non-octal digit and is read as decimal 8.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X'))
      ok = ReadNumber(std::string_view(part).substr(2), 16, UINT32_MAX, value);
    else if (part[0] == '0' && part.find_first_not_of("01234567") == String::npos)
      ok = ReadNumber(part, 8, UINT32_MAX, value);
    else
      ok = ReadNumber(part, 10, UINT32_MAX, value);
    if (!ok) return uint32_t(result);
    result = ((result << shift) + (value & mask)) & 0xFFFFFFFFull;
    --expected;
  }
}

String LongWordToIPv4Text(uint32_t value) {
  return Format("%d.%d.%d.%d", {value >> 24, (value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF});
}

String CanonicalIPv6Text(std::string_view text) {
  if (text.empty()) return {};
  String s(text);
  // A zero at an open end keeps the first and last groups from being empty: "::1" becomes "0::1",
  // and the adjacent colons still mark the gap.
  if (s.front() == ':') s.insert(s.begin(), '0');
  if (s.back() == ':') s += '0';
  int dots = 0;
  std::vector<size_t> colons;
  size_t firstDot = String::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.') {
      if (++dots > 3) return {};
      if (firstDot == String::npos) firstDot = i;
    } else if (c == ':') {
      colons.push_back(i);
      if (colons.size() > 7) return {};
    } else if (!IsDigitChar(c) && !(IsHexDigitChar(c) && dots == 0)) {
      return {};
    }
  }
  const int n = int(colons.size());
  // A dotted tail stands for two groups, so it allows one colon less and must come after the last
  // colon.
  bool shapeOk = (dots == 0 && n >= 2 && n <= 7) || (dots == 3 && n >= 2 && n <= 6 && firstDot > colons.back());
  if (!shapeOk) return {};

  String out;
  bool error = false;
  auto group = [&](size_t from, size_t to) {
    uint64_t v;
    if (!ReadNumber(std::string_view(s).substr(from, to - from), 16, 0xFFFF, v)) error = true;
    out += IntToHex(v, 1);
    out += ':';
  };
  group(0, colons[0]);
  bool sawEmpty = false;
  for (int k = 0; k + 1 < n; ++k) {
    if (colons[size_t(k) + 1] == colons[size_t(k)] + 1) {
      if (sawEmpty) return {};  // a second "::"
      sawEmpty = true;
      // Fills the gap up to eight groups. "0::1" has two colons, so 7 - 2 + 1 = 6 zeros join the
      // outer two groups; a dotted tail supplies one group more, hence no extra 1.
      for (int r = 0; r < 7 - n + (dots == 0 ? 1 : 0); ++r) out += "0:";
    } else {
      group(colons[size_t(k)] + 1, colons[size_t(k) + 1]);
    }
  }
  // Without "::" the text must hold all eight groups itself, or the words
  // read from it would be short.
  if (!sawEmpty && n != (dots == 0 ? 7 : 6)) return {};
  if (dots == 0) {
    group(colons.back() + 1, s.size());
  } else {
    // The dotted tail: four decimal numbers of one to three digits, 0 to 255.
    std::string_view tail = std::string_view(s).substr(colons.back() + 1);
    uint64_t q[4];
    for (int k = 0; k < 4; ++k) {
      size_t dot = k < 3 ? tail.find('.') : tail.size();
      if (dot == 0 || dot > 3 || !ReadNumber(tail.substr(0, dot), 10, 255, q[k])) return {};
      tail.remove_prefix(k < 3 ? dot + 1 : dot);
    }
    out += IntToHex(q[0], 2) + IntToHex(q[1], 2) + ':' + IntToHex(q[2], 2) + IntToHex(q[3], 2) + ':';
  }
  if (error) return {};
  out.pop_back();  // the final ":"
  return out;
}

String IPv6WordsToText(const TIdIPv6Address& words) {
  String out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ':';
    out += IntToHex(words[i], 4);
  }
  return out;
}

void TryIPv6TextToWords(std::string_view text, TIdIPv6Address& words, bool& error) {
  String canonical = CanonicalIPv6Text(text);
  error = canonical.empty();
  if (error) return;
  for (size_t i = 0; i < words.size(); ++i) {
    String g = TakeUpToDelimiter(canonical, ":");
    uint64_t v = 0;
    // The result needs no check: the canonical form has eight groups, each already held to 0xFFFF.
    ReadNumber(g, 16, 0xFFFF, v);
    words[i] = uint16_t(v);
  }
}

void IPv6TextToWords(std::string_view text, TIdIPv6Address& words) {
  bool error;
  TryIPv6TextToWords(text, words, error);
  if (error) throw EIdInvalidIPv6Address(Format("%s is not a valid IPv6 address", {text}));
}

}  // namespace nyx
