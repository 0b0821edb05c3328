#include "toolkit/nyxIdCoder.h"

#include <algorithm>

namespace nyx {

namespace {
const IIdTextEncodingPtr& Or8Bit(const IIdTextEncodingPtr& encoding) {
  return encoding ? encoding : GetEncoding8Bit();
}

// Collects what an encoder writes, straight into a text.
class TTextSink : public TStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override {
    if (count <= 0) return 0;
    FText.append(static_cast<const char*>(buffer), size_t(count));
    return count;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return int64_t(FText.size()); }
  void Reserve(int64_t size) {
    constexpr int64_t kMaxReserve = 16 << 20;  // a hint, not a promise: never trust it for more
    if (size > 0) FText.reserve(size_t(std::min(size, kMaxReserve)));
  }

  // The coded bytes as 8-bit text: as they are when all are ASCII (always
  // so for Base64), else each byte as the character of the same value.
  String TakeText8Bit() {
    for (unsigned char c : FText)
      if (c >= 0x80) return BytesToText8Bit(TIdBytes(FText.begin(), FText.end()));
    return std::move(FText);
  }

 private:
  String FText;
};
}  // namespace

String TIdEncoder::Encode(const String& in, const IIdTextEncodingPtr& byteEncoding) {
  if (in.empty()) return {};
  return EncodeSpan(TextToBytes(in, Or8Bit(byteEncoding)));
}

void TIdEncoder::Encode(const String& in, TStrings& dest, const IIdTextEncodingPtr& byteEncoding) {
  dest.Clear();
  if (in.empty()) return;
  dest.SetText(Encode(in, byteEncoding));
}

void TIdEncoder::Encode(const String& in, TStream& dest, const IIdTextEncodingPtr& byteEncoding) {
  if (in.empty()) return;
  TIdBytes bytes = TextToBytes(in, Or8Bit(byteEncoding));
  TSpanStream src(bytes);
  Encode(src, dest, int64_t(bytes.size()));
}

String TIdEncoder::Encode(TStream& src, int64_t bytes) {
  TTextSink coded;
  coded.Reserve(EncodedSizeHint(bytes >= 0 ? bytes : src.Size() - src.Position()));
  Encode(src, coded, bytes);
  return coded.TakeText8Bit();
}

void TIdEncoder::Encode(TStream& src, TStrings& dest, int64_t bytes) {
  dest.Clear();
  dest.SetText(Encode(src, bytes));
}

String TIdEncoder::EncodeSpan(std::span<const uint8_t> bytes) {
  TSpanStream src(bytes);
  return Encode(src, int64_t(bytes.size()));
}

void TIdDecoder::Decode(const String& in) {
  TIdBytes bytes = TextToBytes(in, GetEncoding8Bit());
  TSpanStream src(bytes);
  Decode(src, -1);
}

}  // namespace nyx
