/*
 * Turns header text into RFC 2047 encoded words and back. On the way out the header becomes octets
 * of the target character set, which are split at white space; plain words are copied, and each
 * run of other words goes through one TWordWriter that appends to the same output string and folds
 * long runs. On the way back each "=?" is tried with DecodeWordAt, whose octets become text
 * through DecodeHeaderBytes; what cannot be decoded stays as literal text. The encoder also calls
 * the decoder, to find plain text that would be mistaken for an encoded word.
 */
#include "toolkit/nyxIdCoderHeader.h"

#include <array>
#include <string_view>

#include "framework/nyxIdTextEncoding.h"
#include "platform/CodePages.h"
#include "platform/SysUtils.h"
#include "toolkit/nyxIdCharsets.h"
#include "toolkit/nyxIdCoderMIME.h"
#include "toolkit/nyxIdHeaderCoderBase.h"

namespace nyx {

namespace {

constexpr size_t kMaxEncodedWord = 75;  // RFC 2047 section 2
constexpr char kHex[] = "0123456789ABCDEF";

bool IsWordBreak(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Octets that may stand unquoted in a Q word: printable but "=", "?", "_".
bool IsQSafe(uint8_t c) { return c >= 33 && c <= 126 && c != '=' && c != '?' && c != '_'; }

// Octets of the UTF-8 character starting at data[i] (1 for a malformed one).
size_t Utf8CharLength(const TIdBytes& data, size_t i) {
  const uint8_t b = data[i];
  // The lead byte gives the length: 0xC3 means 2, 0xE2 means 3. A stray continuation byte (0x80 to
  // 0xBF) or a byte from 0xF8 up counts as 1, so the caller always moves forward.
  size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : 1;
  if (i + n > data.size()) return 1;
  for (size_t k = 1; k < n; ++k)
    if ((data[i + k] & 0xC0) != 0x80) return 1;
  return n;
}

// Writes runs of octets as encoded words of one character set and form. One writer serves many
// runs, since Write resets the length, piece count and chunk. It holds references to the output
// string and the special table, so both must outlive it.
class TWordWriter {
 public:
  TWordWriter(String& aOut, const String& aCharSet, char aEncoding, const std::array<bool, 256>& aSpecial)
      : FOut(aOut),
        FPrefix("=?" + aCharSet + "?" + aEncoding + "?"),
        FQ(aEncoding == 'Q'),
        FUtf8(CodePageOfCharset(aCharSet) == CP_UTF8),
        FSpecial(aSpecial) {}

  // Writes octets [aBegin, aEnd) of aData as encoded words.
  void Write(const TIdBytes& aData, size_t aBegin, size_t aEnd) {
    FOut += FPrefix;
    // FLength measures the current encoded word alone; the 2 reserves room for the closing "?=",
    // so comparing it with the limit needs no further allowance.
    FLength = FPrefix.size() + 2;
    FPieces = 0;
    FChunk.clear();
    for (size_t i = aBegin; i < aEnd;) {
      const size_t n = FUtf8 ? std::min(Utf8CharLength(aData, i), aEnd - i) : 1;
      if (FQ)
        WriteQ(&aData[i], n);
      else
        AddB(&aData[i], n);
      i += n;
    }
    if (!FQ) FlushB();
    FOut += "?=";
  }

 private:
  // Closes the current encoded word and opens the next on a continuation line. The CR LF and blank
  // add nothing to the decoded text, because white space between two adjacent encoded words is
  // dropped.
  void Fold() {
    FOut += "?=\r\n ";
    FOut += FPrefix;
    FLength = FPrefix.size() + 2;
    FPieces = 0;
  }

  // Builds the whole character before writing it, so a fold can only fall between characters. A
  // three-octet UTF-8 character makes a piece of 9.
  void WriteQ(const uint8_t* aChar, size_t aCount) {
    String piece;
    for (size_t k = 0; k < aCount; ++k) {
      const uint8_t c = aChar[k];
      if (c == ' ') {
        piece += '_';
      } else if (IsQSafe(c) && !FSpecial[c]) {
        piece += char(c);
      } else {
        piece += '=';
        piece += kHex[c >> 4];
        piece += kHex[c & 15];
      }
    }
    // With the prefix "=?utf-8?Q?" FLength starts at 12, which leaves 63: seven pieces of 9 fit
    // and the eighth folds. The FPieces test keeps a fold from leaving an empty encoded word
    // behind.
    if (FPieces > 0 && FLength + piece.size() > kMaxEncodedWord) Fold();
    FOut += piece;
    FLength += piece.size();
    ++FPieces;
  }

  static size_t B64Length(size_t aOctets) { return (aOctets + 2) / 3 * 4; }

  // Base64 goes in groups of three octets; a chunk ends (with its padding)
  // only where a character ends, so each encoded word decodes alone.
  void AddB(const uint8_t* aChar, size_t aCount) {
    // FLength does not include the waiting chunk, so its coded size is worked out with the new
    // character added. With 12 used, 45 octets give 60 and fit, while 46 give 64 and make 76, so
    // the chunk is flushed first.
    if (!FChunk.empty() && FLength + B64Length(FChunk.size() + aCount) > kMaxEncodedWord) {
      FlushB();
      Fold();
    }
    FChunk.insert(FChunk.end(), aChar, aChar + aCount);
  }

  void FlushB() {
    if (FChunk.empty()) return;
    const String coded = TIdEncoderMIME::EncodeBytes(FChunk);
    FOut += coded;
    FLength += coded.size();
    ++FPieces;
    FChunk.clear();
  }

  String& FOut;
  const String FPrefix;
  const bool FQ;
  const bool FUtf8;
  const std::array<bool, 256>& FSpecial;
  size_t FLength = 0;
  int FPieces = 0;
  TIdBytes FChunk;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The low octet of each character of the text (its code point's).
void AppendLowOctets(TIdBytes& aOut, std::string_view aText) {
  // U+00E9 takes two bytes in the text but gives the single octet 0xE9, which undoes the one
  // character per octet form of 8-bit text.
  const auto* p = reinterpret_cast<const uint8_t*>(aText.data());
  for (size_t i = 0; i < aText.size();) {
    size_t len = 1;
    const char32_t cp = p[i] < 0x80 ? p[i] : DecodeUtf8Char(p + i, aText.size() - i, len);
    aOut.push_back(uint8_t(cp & 0xFF));
    i += len;
  }
}

bool DecodeQ(std::string_view aData, TIdBytes& aOut) {
  for (size_t i = 0; i < aData.size(); ++i) {
    const char c = aData[i];
    if (c == '_') {
      aOut.push_back(' ');
    } else if (c == '=') {
      // "=" and two hexadecimal digits; unparsable digits give a blank
      const int hi = i + 1 < aData.size() ? HexValue(aData[i + 1]) : -1;
      // An escape cut off by the end of the data also gives a blank. The step of 2 below may then
      // pass the end, which just ends the loop.
      const int lo = i + 2 < aData.size() ? HexValue(aData[i + 2]) : -1;
      aOut.push_back(hi >= 0 && lo >= 0 ? uint8_t(hi << 4 | lo) : uint8_t(' '));
      i += 2;
    } else {
      // Takes a raw non-ASCII character together with its continuation bytes, so that
      // AppendLowOctets sees it whole and gives one octet for it.
      size_t len = 1;
      while (i + len < aData.size() && (uint8_t(aData[i + len]) & 0xC0) == 0x80) ++len;
      AppendLowOctets(aOut, aData.substr(i, len));
      i += len - 1;
    }
  }
  return true;
}

// Decodes each group of four by itself, so padding may also occur in the middle of the data. A
// remainder of one to three characters is dropped.
void DecodeB(std::string_view aData, TIdBytes& aOut) {
  const TIdDecodeTable& table = GBase64DecodeTable();
  for (size_t i = 0; i + 4 <= aData.size(); i += 4) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const uint8_t d = table[uint8_t(aData[i + k])];
      // Unlike the table decoder, this counts "=" and foreign characters as zero bits. "TQ=="
      // gives 0x4D0000, of which one octet, "M", is kept.
      v = v << 6 | (d == 255 ? 0 : d);
    }
    const size_t octets = aData[i + 2] == '=' && aData[i + 3] == '=' ? 1 : aData[i + 3] == '=' ? 2 : 3;
    aOut.push_back(uint8_t(v >> 16));
    if (octets > 1) aOut.push_back(uint8_t(v >> 8));
    if (octets > 2) aOut.push_back(uint8_t(v));
  }
}

// Decodes the encoded word at aWord[aPos] ("=?"); sets aEnd past its "?=".
bool DecodeWordAt(std::string_view aWord, size_t aPos, size_t& aEnd, String& aText) {
  size_t p = aPos + 2;
  const size_t csEnd = aWord.find_first_of("?*", p);
  if (csEnd == std::string_view::npos || csEnd == p) return false;
  const String charset(aWord.substr(p, csEnd - p));
  p = csEnd;
  if (aWord[p] == '*') {  // RFC 2231 language tag
    p = aWord.find('?', p);
    if (p == std::string_view::npos) return false;
  }
  const size_t encEnd = aWord.find('?', p + 1);
  if (encEnd == std::string_view::npos || encEnd == p + 1) return false;
  const std::string_view encoding = aWord.substr(p + 1, encEnd - p - 1);
  // The search starts after the "?" that ends the encoding. In "=?utf-8?Q?=C3=A9?=" that "?" and
  // the "=" of the first escape would otherwise pass for the end of the word.
  const size_t dataEnd = aWord.find("?=", encEnd + 1);
  if (dataEnd == std::string_view::npos) return false;
  const std::string_view data = aWord.substr(encEnd + 1, dataEnd - encEnd - 1);
  TIdBytes octets;
  if (SameText(encoding, "Q"))
    DecodeQ(data, octets);
  else if (SameText(encoding, "B"))
    DecodeB(data, octets);
  else if (encoding == "8")
    AppendLowOctets(octets, data);
  else
    return false;
  // aEnd is set only on success; after a false result the caller must not use it.
  if (!DecodeHeaderBytes(charset, octets, aText)) return false;
  aEnd = dataEnd + 2;
  return true;
}

}  // namespace

String EncodeHeaderWords(const String& aHeader, const String& aSpecials, char aHeaderEncoding,
                         const String& aMimeCharSet) {
  if (aHeader.empty()) return {};
  const TIdBytes data = EncodeHeaderBytes(aMimeCharSet, aHeader);
  if (aHeaderEncoding == '8') return BytesToText8Bit(data);
  const char encoding = (aHeaderEncoding == 'Q' || aHeaderEncoding == 'q') ? 'Q' : 'B';

  std::array<bool, 256> special{};
  for (unsigned char c : aSpecials) special[c] = true;
  // Text that already reads as an encoded word must not be read as one later.
  if (DecodeHeaderWords(aHeader) != aHeader) special['='] = true;
  // Tested only on octets between word breaks, so blanks, tabs, CR and LF never ask for encoding
  // by themselves. Marking "=" as special makes a literal "=?utf-8?Q?a?=" get encoded itself.
  auto needsEncoding = [&](uint8_t c) { return c < 32 || c > 126 || special[c]; };

  String out;
  TWordWriter writer(out, aMimeCharSet, encoding, special);
  const size_t n = data.size();
  size_t i = 0;
  while (i < n) {
    size_t wordStart = i;
    while (wordStart < n && IsWordBreak(data[wordStart])) ++wordStart;
    size_t wordEnd = wordStart;
    bool encode = false;
    while (wordEnd < n && !IsWordBreak(data[wordEnd])) encode |= needsEncoding(data[wordEnd++]);
    out.append(data.begin() + i, data.begin() + wordStart);  // white space before the word or run
    if (!encode) {
      out.append(data.begin() + wordStart, data.begin() + wordEnd);
      i = wordEnd;
      continue;
    }
    // Extend the run over following words that need encoding too.
    size_t runEnd = wordEnd;
    // The white space between two such words must go inside the encoded run. Written as two
    // encoded words with a bare blank between them, they would be joined on decoding.
    for (;;) {
      size_t next = runEnd;
      while (next < n && IsWordBreak(data[next])) ++next;
      // Trailing white space stays out of the run; the next round of the outer loop copies it as
      // it is.
      if (next == n) break;
      size_t nextEnd = next;
      bool nextEncode = false;
      while (nextEnd < n && !IsWordBreak(data[nextEnd])) nextEncode |= needsEncoding(data[nextEnd++]);
      if (!nextEncode) break;
      runEnd = nextEnd;
    }
    writer.Write(data, wordStart, runEnd);
    i = runEnd;
  }
  return out;
}

String DecodeHeaderWords(const String& aHeader) {
  String out;
  out.reserve(aHeader.size());
  const std::string_view header(aHeader);
  // Tells whether the previous word ended exactly with a decoded encoded word; together with
  // startsDecoded it decides whether the white space between them is dropped.
  bool lastEndedDecoded = false;
  size_t i = 0;
  while (i < header.size()) {
    size_t wordStart = i;
    while (wordStart < header.size() && IsWordBreak(uint8_t(header[wordStart]))) ++wordStart;
    size_t wordEnd = wordStart;
    while (wordEnd < header.size() && !IsWordBreak(uint8_t(header[wordEnd]))) ++wordEnd;
    const std::string_view space = header.substr(i, wordStart - i);
    const std::string_view word = header.substr(wordStart, wordEnd - wordStart);
    String decoded;
    bool startsDecoded = false, endsDecoded = false;
    size_t p = 0;
    while (p < word.size()) {
      const size_t at = word.find("=?", p);
      if (at == std::string_view::npos) {
        decoded.append(word.substr(p));
        endsDecoded = false;
        break;
      }
      if (word.find("?=", at + 2) == std::string_view::npos) {  // no encoded word can end in the rest
        decoded.append(word.substr(p));
        endsDecoded = false;
        break;
      }
      decoded.append(word.substr(p, at - p));
      size_t end = 0;
      String text;
      if (DecodeWordAt(word, at, end, text)) {
        if (at == 0) startsDecoded = true;
        decoded += text;
        // Text after the closing "?=" in the same word makes this false, so the white space that
        // follows is kept.
        endsDecoded = end == word.size();
        p = end;
      } else {
        // Only the "=?" is given up as literal, so an encoded word that starts later in the same
        // word is still found.
        decoded.append(word.substr(at, 2));
        endsDecoded = false;
        p = at + 2;
      }
    }
    // RFC 2047 section 6.2: white space between adjacent encoded words is not text.
    if (!(lastEndedDecoded && startsDecoded && !word.empty())) out.append(space);
    out += decoded;
    if (!word.empty()) lastEndedDecoded = endsDecoded;
    i = wordEnd;
  }
  return out;
}

}  // namespace nyx
