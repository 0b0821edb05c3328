/*
 * Encodes a stream as quoted-printable text. The encoder gathers one source line at a time across
 * reads and passes it to TQPWriter, which escapes it, breaks it and buffers the output. Whole
 * lines are needed because a blank is escaped only when it ends its line. A final Flush must
 * follow the last line.
 */
#include "toolkit/nyxIdCoderQuotedPrintable.h"

#include <algorithm>

namespace nyx {

namespace {

constexpr size_t kSoftBreakAt = 70;
constexpr char kHex[] = "0123456789ABCDEF";

class TQPWriter {
 public:
  explicit TQPWriter(TStream& aDest) : FDest(aDest) {}

  void Line(const uint8_t* aLine, size_t aCount) {
    for (size_t i = 0; i < aCount; ++i) {
      const uint8_t c = aLine[i];
      const bool last = i + 1 == aCount;
      if (c == '.' && FLineLength == 0)
        Escape(c);
      else if (c >= '!' && c <= '~' && c != '=')
        Put(char(c));
      else if ((c == ' ' || c == '\t') && !last)
        Put(char(c));
      else
        Escape(c);
      // At most 69 characters precede a piece of up to 3, so an output line has at most 72 and the
      // "=".
      if (FLineLength >= kSoftBreakAt) {
        FOut += "=\r\n";
        FLineLength = 0;
      }
    }
    FOut += "\r\n";
    FLineLength = 0;
    if (FOut.size() >= 64 * 1024) Flush();
  }

  void Flush() {
    if (!FOut.empty()) FDest.WriteBuffer(FOut.data(), int64_t(FOut.size()));
    FOut.clear();
  }

 private:
  void Put(char c) {
    FOut += c;
    ++FLineLength;
  }
  void Escape(uint8_t c) {
    FOut += '=';
    FOut += kHex[c >> 4];
    FOut += kHex[c & 15];
    FLineLength += 3;
  }

  TStream& FDest;
  String FOut;
  size_t FLineLength = 0;
};

}  // namespace

void TIdEncoderQuotedPrintable::Encode(TStream& aSrc, TStream& aDest, int64_t aBytes) {
  TQPWriter writer(aDest);
  TIdBytes line;
  uint8_t buf[16 * 1024];
  int64_t left = aBytes < 0 ? INT64_MAX : aBytes;
  // Kept across reads, so a CR and LF split between two buffers still end one line. A CR without
  // LF is put back as data and becomes "=0D".
  bool pendingCR = false;
  while (left > 0) {
    const int64_t got = aSrc.Read(buf, std::min<int64_t>(left, sizeof buf));
    if (got <= 0) break;
    left -= got;
    for (int64_t i = 0; i < got; ++i) {
      const uint8_t c = buf[i];
      if (c == '\n') {
        writer.Line(line.data(), line.size());  // a CR before the LF ends the line with it
        line.clear();
        pendingCR = false;
        continue;
      }
      if (pendingCR) line.push_back('\r');
      pendingCR = c == '\r';
      if (!pendingCR) line.push_back(c);
    }
  }
  if (pendingCR) line.push_back('\r');
  if (!line.empty()) writer.Line(line.data(), line.size());
  writer.Flush();
}

}  // namespace nyx
