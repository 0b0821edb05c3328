#include "toolkit/nyxIdCoder3to4.h"

#include <algorithm>
#include <cstring>

namespace nyx {

namespace {
// Reads up to count bytes, going on after short reads; returns how many
// came (fewer only at the end of the stream).
int64_t ReadUpTo(TStream& src, uint8_t* buf, int64_t count) {
  int64_t got = 0;
  while (got < count) {
    int64_t n = src.Read(buf + got, count - got);
    if (n <= 0) break;
    got += n;
  }
  return got;
}

int64_t CountToRead(TStream& src, int64_t bytes) {
  int64_t rest = std::max<int64_t>(src.Size() - src.Position(), 0);
  return bytes < 0 ? rest : bytes;
}
}  // namespace

void TIdEncoder3to4::Encode(TStream& src, TStream& dest, int64_t bytes) {
  int64_t left = CountToRead(src, bytes);
  constexpr int64_t kIn = 3 * 1024;
  uint8_t in[kIn];
  uint8_t out[kIn / 3 * 4];
  const uint8_t* t = FCodingTable.data();
  while (left > 0) {
    int64_t n = ReadUpTo(src, in, std::min(left, kIn));
    if (n <= 0) break;
    left -= n;
    uint8_t* o = out;
    int64_t i = 0;
    for (; i + 3 <= n; i += 3, o += 4) {
      uint8_t b1 = in[i], b2 = in[i + 1], b3 = in[i + 2];
      o[0] = t[b1 >> 2];
      o[1] = t[((b1 << 4) & 63) | (b2 >> 4)];
      o[2] = t[((b2 << 2) & 63) | (b3 >> 6)];
      o[3] = t[b3 & 63];
    }
    if (i < n) {  // a last group of one or two bytes
      uint8_t b1 = in[i], b2 = (i + 1 < n) ? in[i + 1] : 0;
      o[0] = t[b1 >> 2];
      o[1] = t[((b1 << 4) & 63) | (b2 >> 4)];
      o[2] = (i + 1 < n) ? t[(b2 << 2) & 63] : uint8_t(FFillChar);
      o[3] = uint8_t(FFillChar);
      o += 4;
    }
    dest.WriteBuffer(out, o - out);
    if (n % 3 != 0) break;  // only the stream's end gives a short group
  }
}

TIdDecodeTable MakeDecodeTable(std::string_view alphabet) {
  TIdDecodeTable table;
  table.fill(255);
  for (size_t i = 0; i < alphabet.size(); ++i)
    if (uint8_t(alphabet[i]) != 0) table[uint8_t(alphabet[i])] = uint8_t(i);
  return table;
}

void TIdDecoder4to3::Decode(TStream& src, int64_t bytes) {
  int64_t left = CountToRead(src, bytes);
  constexpr int64_t kIn = 4 * 1024;
  uint8_t in[kIn];
  uint8_t out[kIn / 4 * 3];
  const uint8_t fill = uint8_t(FFillChar);
  // The last group of a chunk waits at the front of the buffer until the
  // next read shows whether it is the last of the input: only that one
  // loses bytes to fill characters.
  int64_t carry = 0;
  for (;;) {
    int64_t want = std::min(left, kIn - carry);
    int64_t n = want > 0 ? ReadUpTo(src, in + carry, want) : 0;
    left -= n;
    const bool last = n < want || left == 0;
    int64_t total = carry + n;
    total -= total % 4;  // a trailing remainder of one to three characters is dropped
    if (total <= 0) break;
    const int64_t upTo = last ? total : total - 4;
    uint8_t* o = out;
    for (int64_t i = 0; i < upTo; i += 4, o += 3) {
      uint8_t d1 = FDecodeTable[in[i]], d2 = FDecodeTable[in[i + 1]];
      uint8_t d3 = FDecodeTable[in[i + 2]], d4 = FDecodeTable[in[i + 3]];
      o[0] = uint8_t((d1 << 2) | ((d2 >> 4) & 3));
      o[1] = uint8_t((d2 << 4) | ((d3 >> 2) & 15));
      o[2] = uint8_t((d3 << 6) | (d4 & 63));
    }
    if (last && in[total - 1] == fill) o -= (in[total - 2] == fill) ? 2 : 1;
    if (FStream && o > out) FStream->WriteBuffer(out, o - out);
    if (last) break;
    std::memmove(in, in + total - 4, 4);
    carry = 4;
  }
}

}  // namespace nyx
