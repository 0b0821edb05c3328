/*
 * Converts text between UTF-8, UTF-16 and numbered code pages. UTF-8 and UTF-7 are converted by
 * code here, the other pages by iconv under the name found in a table. CodePageToUtf16 and
 * Utf16ToCodePage choose the converter, build the whole result in memory and let CopyConverted
 * report its length or copy it out. Input that cannot be converted does not stop a conversion: it
 * becomes U+FFFD on the way to Unicode and a question mark on the way to an iconv page. The UTF-8
 * routines share DecodeUtf8Char, which consumes at least one byte per call, so their loops always
 * advance.
 */
#include "platform/CodePages.h"

#include <iconv.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

namespace nyx {

// ---- Unicode transforms ----------------------------------------------------------

char32_t DecodeUtf8Char(const uint8_t* p, size_t n, size_t& len) {
  // The first byte is read unchecked, so n must be at least 1. On malformed input len covers only
  // the valid prefix, and the caller resumes at the offending byte: E2 82 41 gives U+FFFD with len
  // 2, then "A".
  const uint8_t b0 = p[0];
  len = 1;
  if (b0 < 0x80) return b0;
  // Well-formed sequences (Unicode Table 3-7): the lead byte fixes the length
  // and the range of the second byte; later bytes are 80..BF.
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp;
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    // A smaller second byte would be an overlong form: E0 9F BF would spell U+07FF, which fits in
    // two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return kReplacementChar;
  }
  for (size_t i = 1; i < need; ++i) {
    if (i >= n) return kReplacementChar;  // truncated: the valid prefix is one subpart
    const uint8_t b = p[i];
    if (b < lo || b > hi) return kReplacementChar;
    // The narrowed range holds for the second byte only; later ones may be anything from 80 to BF.
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    len = i + 1;
  }
  return cp;
}

void AppendUtf8(String& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC takes this branch: its top 4 bits give E2, the next 6 give 82 and the last 6 give AC.
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

namespace {

// Length of the leading run of bytes below 0x80.
size_t AsciiPrefix(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Tests the top bit of eight bytes at once. On a hit the byte loop below finds the exact
    // position.
    if (w & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

bool IsValidUtf8(std::string_view s) {
  const uint8_t* p = Bytes(s);
  size_t n = s.size(), i = 0;
  while (i < n) {
    i += AsciiPrefix(p + i, n - i);
    if (i >= n) break;
    size_t len;
    // A genuine U+FFFD in the text, EF BF BD, decodes to the same value as an error, so its bytes
    // are compared. Testing len == 3 first keeps p[i + 1] and p[i + 2] within the input.
    if (DecodeUtf8Char(p + i, n - i, len) == kReplacementChar &&
        !(len == 3 && p[i] == 0xEF && p[i + 1] == 0xBF && p[i + 2] == 0xBD))
      return false;
    i += len;
  }
  return true;
}

String SanitizeUtf8(std::string_view s) {
  if (IsValidUtf8(s)) return String(s);
  String out;
  out.reserve(s.size() + 8);
  const uint8_t* p = Bytes(s);
  size_t n = s.size(), i = 0;
  while (i < n) {
    size_t len;
    char32_t cp = DecodeUtf8Char(p + i, n - i, len);
    if (cp < 0x80)
      out += char(cp);
    else if (cp == kReplacementChar)
      AppendUtf8(out, cp);
    else
      out.append(s.data() + i, len);
    i += len;
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // Enough for any input: no sequence gives more UTF-16 units than it has bytes.
  out.reserve(s.size());
  const uint8_t* p = Bytes(s);
  size_t n = s.size(), i = 0;
  while (i < n) {
    size_t len;
    char32_t cp = DecodeUtf8Char(p + i, n - i, len);
    i += len;
    if (cp >= 0x10000) {
      // The 20 bits left are split into two halves: U+1F600 becomes 0xF600, whose upper ten bits
      // give D83D and lower ten DE00.
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
  }
  return out;
}

String Utf16ToUtf8(std::u16string_view s) {
  String out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // The reverse of the split in Utf8ToUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // U+1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(out, u);  // a lone surrogate becomes U+FFFD
  }
  return out;
}

// ---- UTF-8 and UTF-7 as code pages -------------------------------------------------

namespace {

std::vector<uint8_t> Utf16ToUtf8Bytes(const char16_t* in, int32_t n) {
  String s = Utf16ToUtf8(std::u16string_view(in, size_t(n)));
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::u16string Utf8BytesToUtf16(const uint8_t* in, int32_t n) {
  return Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(in), size_t(n)));
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// RFC 2152 Set D plus the four white-space characters are written as they
// are; everything else goes into a modified-base64 run.
bool Utf7Direct(char16_t u) {
  if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')) return true;
  switch (u) {
    case '\'': case '(': case ')': case ',': case '-': case '.': case '/': case ':': case '?':
    case ' ': case '\t': case '\r': case '\n':
      return true;
    default:
      return false;
  }
}

std::vector<uint8_t> Utf16ToUtf7Bytes(const char16_t* in, int32_t n) {
  std::vector<uint8_t> out;
  out.reserve(size_t(n) * 3 + 2);
  bool inRun = false;
  uint32_t bits = 0;
  int nbits = 0;
  auto closeRun = [&] {
    // The leftover bits are moved to the top of a last sextet and padded with zeros. U+00A3 writes
    // "AK" and leaves the four bits 0011, which become 001100, "M", so the whole run reads
    // "+AKM-".
    if (nbits > 0) out.push_back(uint8_t(kBase64[(bits << (6 - nbits)) & 0x3F]));
    // Always close with "-": it is absorbed by the decoder and keeps a
    // following base64 letter or "-" unambiguous.
    out.push_back('-');
    inRun = false;
    bits = 0;
    nbits = 0;
  };
  for (int32_t i = 0; i < n; ++i) {
    char16_t u = in[i];
    // A plus sign never joins a run; it is written as "+-", which decodes back to a single plus.
    if (u == '+' || Utf7Direct(u)) {
      if (inRun) closeRun();
      out.push_back(uint8_t(u));
      if (u == '+') out.push_back('-');
      continue;
    }
    if (!inRun) {
      out.push_back('+');
      inRun = true;
    }
    bits = (bits << 16) | u;
    nbits += 16;
    while (nbits >= 6) {
      nbits -= 6;
      out.push_back(uint8_t(kBase64[(bits >> nbits) & 0x3F]));
    }
    // Keeps only the bits not yet written. At most four remain, so the next unit always fits into
    // the 32-bit accumulator.
    bits &= (1u << nbits) - 1;
  }
  if (inRun) closeRun();
  return out;
}

// RFC 2152 decoding. A run that ends with six or more bits left over, or
// with non-zero padding bits, is malformed and yields one U+FFFD; a byte
// above 0x7F is not UTF-7 and yields U+FFFD.
std::u16string Utf7BytesToUtf16(const uint8_t* in, int32_t n) {
  std::u16string out;
  out.reserve(size_t(n));
  bool inRun = false;
  uint32_t bits = 0;
  int nbits = 0;
  int runLength = 0;
  auto endRun = [&] {
    if (nbits >= 6 || (bits & ((1u << nbits) - 1)) != 0) out += char16_t(kReplacementChar);
    inRun = false;
    bits = 0;
    nbits = 0;
  };
  for (int32_t i = 0; i < n; ++i) {
    uint8_t c = in[i];
    if (inRun) {
      int v = Base64Value(c);
      if (v >= 0) {
        ++runLength;
        bits = (bits << 6) | uint32_t(v);
        nbits += 6;
        // Units do not line up with sextets, so one is emitted as soon as 16 bits are there and
        // the rest starts the next unit.
        if (nbits >= 16) {
          nbits -= 16;
          out += char16_t((bits >> nbits) & 0xFFFF);
          bits &= (1u << nbits) - 1;
        }
        continue;
      }
      bool empty = runLength == 0;
      endRun();
      if (c == '-') {
        if (empty) out += u'+';  // "+-" is "+"
        continue;
      }
    }
    // A byte that ended a run without being "-" also arrives here and stands for itself: "+AKM!"
    // gives U+00A3 and "!".
    if (c == '+') {
      inRun = true;
      runLength = 0;
    } else if (c < 0x80) {
      out += char16_t(c);
    } else {
      out += char16_t(kReplacementChar);
    }
  }
  // A run may end with the input, without a closing "-"; its leftover bits are still checked.
  if (inRun) endRun();
  return out;
}

// ---- iconv ---------------------------------------------------------------------

struct CodePageEntry {
  uint32_t CodePage;
  const char* Name;
  uint32_t MaxCharSize;
};

// Names are those passed to iconv_open. Being listed does not make a page usable: GetCodePageInfo
// also asks whether iconv can open it in both directions.
constexpr CodePageEntry kCodePages[] = {
    {37, "IBM037", 1},         {500, "IBM500", 1},         {1047, "IBM1047", 1},
    {1140, "IBM01140", 1},     {437, "CP437", 1},          {737, "CP737", 1},
    {775, "CP775", 1},
    {850, "CP850", 1},         {852, "CP852", 1},          {855, "CP855", 1},
    {857, "CP857", 1},         {858, "CP858", 1},          {860, "CP860", 1},
    {861, "CP861", 1},         {862, "CP862", 1},          {863, "CP863", 1},
    {864, "CP864", 1},         {865, "CP865", 1},          {866, "CP866", 1},
    {869, "CP869", 1},         {874, "CP874", 1},          {932, "CP932", 2},
    {936, "CP936", 2},         {949, "CP949", 2},          {950, "BIG5", 2},
    {1200, "UTF-16LE", 4},     {1201, "UTF-16BE", 4},      {1250, "CP1250", 1},
    {1251, "CP1251", 1},       {1252, "CP1252", 1},        {1253, "CP1253", 1},
    {1254, "CP1254", 1},       {1255, "CP1255", 1},        {1256, "CP1256", 1},
    {1257, "CP1257", 1},       {1258, "CP1258", 1},        {10000, "MACINTOSH", 1},
    {12000, "UTF-32LE", 4},    {12001, "UTF-32BE", 4},     {20127, "ANSI_X3.4-1968", 1},
    {20866, "KOI8-R", 1},      {21866, "KOI8-U", 1},       {28591, "ISO-8859-1", 1},
    {28592, "ISO-8859-2", 1},  {28593, "ISO-8859-3", 1},   {28594, "ISO-8859-4", 1},
    {28595, "ISO-8859-5", 1},  {28596, "ISO-8859-6", 1},   {28597, "ISO-8859-7", 1},
    {28598, "ISO-8859-8", 1},  {28599, "ISO-8859-9", 1},   {28603, "ISO-8859-13", 1},
    {28605, "ISO-8859-15", 1}, {50220, "ISO-2022-JP", 5},  {51932, "EUC-JP", 3},
    {51949, "EUC-KR", 2},      {54936, "GB18030", 4},      {65000, "UTF-7", 5},
    {65001, "UTF-8", 4},
};

const CodePageEntry* FindCodePage(uint32_t codePage) {
  for (const auto& e : kCodePages)
    if (e.CodePage == codePage) return &e;
  return nullptr;
}

// Owns one conversion descriptor. iconv_open reports failure as -1, so ok() must be checked before
// get() is used; copying is deleted because two owners would close the same descriptor twice.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : FCd(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(FCd);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return FCd != iconv_t(-1); }
  iconv_t get() const { return FCd; }

 private:
  iconv_t FCd;
};

// Runs the whole input through cd. A sequence it cannot convert is skipped
// (`skip` input bytes; the rest of the input when it is cut off at the end)
// and replaced: by `replacement` as it is when `feedReplacement` is false,
// else by `replacement` fed through cd, so a stateful target (ISO-2022-JP)
// keeps its shift state right.
std::vector<uint8_t> RunIconv(iconv_t cd, const uint8_t* in, size_t n, size_t skip,
                              const std::vector<uint8_t>& replacement, bool feedReplacement) {
  std::vector<uint8_t> out(n * 2 + 16);
  size_t used = 0;
  auto call = [&](char** inp, size_t* inLeft) {
    for (;;) {
      if (out.size() - used < 16) out.resize(out.size() * 2);
      char* outp = reinterpret_cast<char*>(out.data() + used);
      size_t outLeft = out.size() - used;
      size_t r = iconv(cd, inp, inLeft, &outp, &outLeft);
      // Saved at once, since later library calls may change errno.
      int err = errno;
      // Counted on failure as well: iconv stores what it converted before it stopped and advances
      // the input pointer past it. After E2BIG the loop therefore continues where it left off with
      // a larger buffer.
      used = out.size() - outLeft;
      if (r != size_t(-1)) return 0;
      if (err != E2BIG) return err;
      out.resize(out.size() * 2);
    }
  };
  char* inp = const_cast<char*>(reinterpret_cast<const char*>(in));
  size_t inLeft = n;
  while (inLeft > 0) {
    int err = call(&inp, &inLeft);
    if (err == 0) break;
    if (feedReplacement) {
      char* rp = const_cast<char*>(reinterpret_cast<const char*>(replacement.data()));
      size_t rLeft = replacement.size();
      call(&rp, &rLeft);
    } else {
      out.resize(std::max(out.size(), used + replacement.size()));
      std::memcpy(out.data() + used, replacement.data(), replacement.size());
      used += replacement.size();
    }
    // Only an invalid sequence with input left behind it is skipped and resumed. If skipping would
    // use up the input, the replacement just written is the last output.
    if (err != EILSEQ || inLeft <= skip) break;  // EINVAL: cut off at the end
    inp += skip;
    inLeft -= skip;
  }
  // For ISO-2022-JP this appends the escape back to ASCII when the text ended in another character
  // set. It must run before the output is trimmed to its used size.
  call(nullptr, nullptr);  // back to the initial shift state
  out.resize(used);
  return out;
}

std::u16string IconvToUtf16(const char* name, const uint8_t* in, int32_t n) {
  Iconv cd("UTF-16LE", name);
  if (!cd.ok() || n <= 0) return {};
  // U+FFFD in little-endian order, appended as it is because the output is already UTF-16LE.
  static const std::vector<uint8_t> kFFFD{0xFD, 0xFF};
  std::vector<uint8_t> b = RunIconv(cd.get(), in, size_t(n), 1, kFFFD, false);
  std::u16string out(b.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = char16_t(b[2 * i] | (b[2 * i + 1] << 8));
  return out;
}

std::vector<uint8_t> Utf16ToIconv(const char* name, const char16_t* in, int32_t n) {
  Iconv cd(name, "UTF-16LE");
  if (!cd.ok() || n <= 0) return {};
  // The question mark is a UTF-16LE unit here, as it passes through the same descriptor as the
  // text. The skip of 2 below is likewise one UTF-16 unit.
  static const std::vector<uint8_t> kQuestion{'?', 0};
  std::vector<uint8_t> le(size_t(n) * 2);
  for (int32_t i = 0; i < n; ++i) {
    // Splitting by shifts gives little-endian bytes whatever the byte order of the machine.
    le[2 * size_t(i)] = uint8_t(in[i]);
    le[2 * size_t(i) + 1] = uint8_t(in[i] >> 8);
  }
  return RunIconv(cd.get(), le.data(), le.size(), 2, kQuestion, true);
}

// The result of a conversion handed out as the Windows calls do: its length
// when out is null, else copied when it fits in room units (0 when not).
template <class Units, class Unit>
int32_t CopyConverted(const Units& converted, Unit* out, int32_t room) {
  if (!out) return int32_t(converted.size());
  // Nothing is written when the room is too small; there is no partial copy. Sizes count units,
  // not bytes, hence the multiplication below.
  if (room < 0 || converted.size() > size_t(room)) return 0;
  if (!converted.empty()) std::memcpy(out, converted.data(), converted.size() * sizeof(Unit));
  return int32_t(converted.size());
}

}  // namespace

uint32_t GetACP() { return CP_UTF8; }

bool GetCodePageInfo(uint32_t codePage, TCodePageInfo& info) {
  if (codePage == CP_ACP) codePage = GetACP();
  const CodePageEntry* e = FindCodePage(codePage);
  if (!e) return false;
  // These two never go through iconv, so its support for them does not matter.
  if (codePage != CP_UTF7 && codePage != CP_UTF8) {
    Iconv a("UTF-16LE", e->Name), b(e->Name, "UTF-16LE");
    if (!a.ok() || !b.ok()) return false;
  }
  // info is filled only on success, and CP_ACP is reported as the page it stands for.
  info.CodePage = codePage;
  info.MaxCharSize = e->MaxCharSize;
  info.Name = e->Name;
  return true;
}

// Call with out null to learn the length in UTF-16 units, then again with that much room. A result
// of 0 can mean empty or null input, an unknown page, one iconv cannot open, or too little room.
// No terminator is added.
int32_t CodePageToUtf16(uint32_t codePage, const uint8_t* in, int32_t n, char16_t* out, int32_t room) {
  if (n <= 0 || !in) return 0;
  if (codePage == CP_ACP) codePage = GetACP();
  std::u16string u;
  if (codePage == CP_UTF8) {
    u = Utf8BytesToUtf16(in, n);
  } else if (codePage == CP_UTF7) {
    u = Utf7BytesToUtf16(in, n);
  } else if (const CodePageEntry* e = FindCodePage(codePage)) {
    u = IconvToUtf16(e->Name, in, n);
  } else {
    return 0;
  }
  return CopyConverted(u, out, room);
}

// Here n counts UTF-16 units while room and the result count bytes: U+20AC to CP_UTF8 has n = 1
// and returns 3, or 0 when room is 2.
int32_t Utf16ToCodePage(uint32_t codePage, const char16_t* in, int32_t n, uint8_t* out, int32_t room) {
  if (n <= 0 || !in) return 0;
  if (codePage == CP_ACP) codePage = GetACP();
  std::vector<uint8_t> b;
  if (codePage == CP_UTF8) {
    b = Utf16ToUtf8Bytes(in, n);
  } else if (codePage == CP_UTF7) {
    b = Utf16ToUtf7Bytes(in, n);
  } else if (const CodePageEntry* e = FindCodePage(codePage)) {
    b = Utf16ToIconv(e->Name, in, n);
  } else {
    return 0;
  }
  return CopyConverted(b, out, room);
}

}  // namespace nyx
