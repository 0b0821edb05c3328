/*
 * Converts header text between Shift_JIS octets and ISO-2022-JP by arithmetic on the two octets of
 * a pair, with a table only for half-width katakana. Decode and Encode each make one pass, and a
 * local twoByte flag remembers which escape is in force. Nothing outlives a call, so one shared
 * instance can serve every caller. Encode sends each double-byte code through its pair lambda,
 * which keeps the flag and the output in step.
 */
#include "toolkit/nyxIdHeaderCoder2022JP.h"

#include "framework/nyxIdTextEncoding.h"
#include "platform/SysUtils.h"

namespace nyx {

namespace {

constexpr uint8_t kEsc = 0x1B;

// JIS X 0208 codes of the half-width katakana 0xA1-0xDF.
constexpr uint16_t kHalfWidthKana[63] = {
    0x2123, 0x2156, 0x2157, 0x2122, 0x2126, 0x2572, 0x2521, 0x2523, 0x2525, 0x2527, 0x2529,
    0x2563, 0x2565, 0x2567, 0x2543, 0x213C, 0x2522, 0x2524, 0x2526, 0x2528, 0x252A, 0x252B,
    0x252D, 0x252F, 0x2531, 0x2533, 0x2535, 0x2537, 0x2539, 0x253B, 0x253D, 0x253F, 0x2541,
    0x2544, 0x2546, 0x2548, 0x254A, 0x254B, 0x254C, 0x254D, 0x254E, 0x254F, 0x2552, 0x2555,
    0x2558, 0x255B, 0x255E, 0x255F, 0x2560, 0x2561, 0x2562, 0x2564, 0x2566, 0x2568, 0x2569,
    0x256A, 0x256B, 0x256C, 0x256D, 0x256F, 0x2573, 0x212B, 0x212C};

bool IsSJISLead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// The full-width code of a half-width letter followed by next (a voiced
// mark 0xDE or semi-voiced 0xDF, else anything); merged tells whether the
// mark was taken into it.
uint16_t WidenKana(uint8_t b, int next, bool& merged) {
  // b must lie in 0xA1-0xDF, as Encode checks, or the index leaves the table. For 0xB6 followed by
  // 0xDE the entry 0x252B becomes 0x252C.
  uint16_t code = kHalfWidthKana[b - 0xA1];
  merged = false;
  if (next == 0xDE) {
    if ((b >= 0xB6 && b <= 0xC4) || (b >= 0xCA && b <= 0xCE)) {  // ka..to, ha..ho
      merged = true;
      return uint16_t(code + 1);
    }
    if (b == 0xB3) {  // u -> vu
      merged = true;
      return 0x2574;
    }
  } else if (next == 0xDF && b >= 0xCA && b <= 0xCE) {  // ha..ho -> pa..po
    merged = true;
    return uint16_t(code + 2);
  }
  return code;
}

}  // namespace

String TIdHeaderCoder2022JP::Decode(const String&, const TIdBytes& aData) const {
  TIdBytes sjis;
  sjis.reserve(aData.size());
  bool twoByte = false;
  for (size_t i = 0; i < aData.size();) {
    const uint8_t b = aData[i];
    // An ESC with fewer than two octets after it falls through and is copied as it stands.
    if (b == kEsc && i + 2 < aData.size()) {
      if (aData[i + 1] == '$' && aData[i + 2] == 'B')
        twoByte = true;
      else if (aData[i + 1] == '(' && aData[i + 2] == 'B')
        twoByte = false;
      i += 3;
      continue;
    }
    if (twoByte && i + 1 < aData.size() && b >= 0x21 && b <= 0x7E && aData[i + 1] >= 0x21 && aData[i + 1] <= 0x7E) {
      const uint8_t j1 = b, j2 = aData[i + 1];
      // Two JIS rows share one lead octet, and the parity of the row picks the trail range: 0x25
      // 0x22 gives 0x83 0x41, while 0x30 0x21 gives 0x88 0x9F.
      uint8_t s1 = uint8_t(((j1 + 1) >> 1) + 0x70);
      // Leads jump from 0x9F to 0xE0, past the half-width katakana: row 0x5F first yields 0xA0.
      if (s1 >= 0xA0) s1 = uint8_t(s1 + 0x40);
      uint8_t s2;
      // The odd-row offset grows by one at 0x60 so that no trail becomes 0x7F.
      if (j1 & 1)
        s2 = uint8_t(j2 + (j2 >= 0x60 ? 0x20 : 0x1F));
      else
        s2 = uint8_t(j2 + 0x7E);
      sjis.push_back(s1);
      sjis.push_back(s2);
      i += 2;
      continue;
    }
    sjis.push_back(b);
    ++i;
  }
  return BytesToText8Bit(sjis);
}

TIdBytes TIdHeaderCoder2022JP::Encode(const String&, const String& aData) const {
  const TIdBytes in = TextToBytes(aData, GetEncoding8Bit());
  TIdBytes out;
  out.reserve(in.size() + 8);
  bool twoByte = false;
  auto pair = [&](uint16_t jis) {
    if (!twoByte) out.insert(out.end(), {kEsc, '$', 'B'});
    twoByte = true;
    out.push_back(uint8_t(jis >> 8));
    out.push_back(uint8_t(jis));
  };
  for (size_t i = 0; i < in.size(); ++i) {
    const uint8_t b = in[i];
    if (b < 0x80) {
      if (twoByte) out.insert(out.end(), {kEsc, '(', 'B'});
      twoByte = false;
      out.push_back(b);
    } else if (b >= 0xA1 && b <= 0xDF) {
      bool merged;
      // The -1 at the end of the input matches neither mark.
      pair(WidenKana(b, i + 1 < in.size() ? in[i + 1] : -1, merged));
      if (merged) ++i;
    } else if (IsSJISLead(b) && i + 1 < in.size()) {
      const uint8_t s2 = in[i + 1];
      if (b >= 0xF0) {  // the user-defined area has no JIS X 0208 form
        ++i;
        continue;
      }
      // The octet after it is then read as a character of its own, so 0x83 0x0A still yields the
      // line feed.
      if (s2 < 0x40 || s2 == 0x7F || s2 > 0xFC) continue;  // a lead without its trail: dropped alone
      ++i;
      uint8_t s1 = b >= 0xE0 ? uint8_t(b - 0x40) : b;
      uint8_t j1, j2;
      if (s2 >= 0x9F) {
        j1 = uint8_t((s1 - 0x70) * 2);
        j2 = uint8_t(s2 - 0x7E);
      } else {
        j1 = uint8_t((s1 - 0x70) * 2 - 1);
        j2 = uint8_t(s2 - (s2 >= 0x80 ? 0x20 : 0x1F));
      }
      pair(uint16_t(j1 << 8 | j2));
    }
  }
  if (twoByte) out.insert(out.end(), {kEsc, '(', 'B'});
  return out;
}

bool TIdHeaderCoder2022JP::CanHandle(const String& aCharSet) const { return SameText(aCharSet, "ISO-2022-JP"); }

}  // namespace nyx
