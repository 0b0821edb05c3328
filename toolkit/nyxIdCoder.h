// Stream coders: the abstract encoder and decoder with their text, byte and
// stream front ends. A concrete coder implements Encode(src, dest, bytes) or
// Decode(src, bytes); everything else is built on that.
//
// Text given to an encoder becomes bytes through the encoding passed, the
// 8-bit one (one byte per character) when none is; decoded bytes become text
// the same way. The class-level front ends (EncodeBytes, DecodeString, ...)
// make a temporary coder of the class they are called on. Coders are
// components used by one thread at a time. The decoder writes to the stream
// set by DecodeBegin (not owned); raises only what the streams raise.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>

#include "framework/nyxIdBaseComponent.h"
#include "framework/nyxIdGlobal.h"
#include "platform/Objects.h"
#include "platform/SpanStream.h"
#include "platform/StringList.h"
#include "platform/Streams.h"

namespace nyx {

class TIdEncoder : public TIdBaseComponent {
  NYX_CLASSNAME(TIdEncoder)
 public:
  explicit TIdEncoder(TComponent* owner = nullptr) : TIdBaseComponent(owner) {}

  // Encodes bytes bytes from src's position (the rest when bytes < 0) into dest.
  virtual void Encode(TStream& src, TStream& dest, int64_t bytes = -1) = 0;

  String Encode(const String& in, const IIdTextEncodingPtr& byteEncoding = nullptr);
  void Encode(const String& in, TStrings& dest, const IIdTextEncodingPtr& byteEncoding = nullptr);
  void Encode(const String& in, TStream& dest, const IIdTextEncodingPtr& byteEncoding = nullptr);
  String Encode(TStream& src, int64_t bytes = -1);
  void Encode(TStream& src, TStrings& dest, int64_t bytes = -1);
  String EncodeSpan(std::span<const uint8_t> bytes);

 protected:
  // How many bytes encoding count bytes gives, when known in advance (0:
  // unknown); text results reserve that much once.
  virtual int64_t EncodedSizeHint(int64_t) const { return 0; }
};

class TIdDecoder : public TIdBaseComponent {
  NYX_CLASSNAME(TIdDecoder)
 public:
  explicit TIdDecoder(TComponent* owner = nullptr) : TIdBaseComponent(owner) {}

  virtual void DecodeBegin(TStream* dest) { FStream = dest; }
  virtual void DecodeEnd() { FStream = nullptr; }
  // Decodes bytes bytes from src's position (the rest when bytes < 0).
  virtual void Decode(TStream& src, int64_t bytes = -1) = 0;
  // The text's characters as 8-bit bytes, decoded.
  void Decode(const String& in);

 protected:
  TStream* FStream = nullptr;
};

namespace coder_detail {
template <class T>
struct TFreeComponent {
  void operator()(T* p) const { p->Free(); }
};
template <class T>
using TTempCoder = std::unique_ptr<T, TFreeComponent<T>>;

// Collects what a decoder writes into a byte array that is moved out at the end.
class TBytesSink : public TStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override {
    if (count <= 0) return 0;
    auto p = static_cast<const uint8_t*>(buffer);
    FBytes.insert(FBytes.end(), p, p + count);
    return count;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return int64_t(FBytes.size()); }
  void Reserve(size_t size) { FBytes.reserve(std::min<size_t>(size, 16 << 20)); }
  TIdBytes Take() { return std::move(FBytes); }

 private:
  TIdBytes FBytes;
};
}  // namespace coder_detail

// The class-level encoder front ends for a concrete encoder Self.
template <class Self, class Base>
class TIdEncoderClass : public Base {
 public:
  using Base::Base;
  using Base::Encode;

  static String EncodeString(const String& in, const IIdTextEncodingPtr& byteEncoding = nullptr) {
    return Temp()->Encode(in, byteEncoding);
  }
  static void EncodeString(const String& in, TStrings& dest, const IIdTextEncodingPtr& byteEncoding = nullptr) {
    Temp()->Encode(in, dest, byteEncoding);
  }
  static void EncodeString(const String& in, TStream& dest, const IIdTextEncodingPtr& byteEncoding = nullptr) {
    Temp()->Encode(in, dest, byteEncoding);
  }
  static String EncodeBytes(std::span<const uint8_t> bytes) {
    return bytes.empty() ? String() : Temp()->EncodeSpan(bytes);
  }
  static void EncodeBytes(std::span<const uint8_t> bytes, TStrings& dest) {
    TSpanStream src(bytes);
    Temp()->Encode(src, dest, -1);
  }
  static void EncodeBytes(std::span<const uint8_t> bytes, TStream& dest) {
    if (bytes.empty()) return;
    TSpanStream src(bytes);
    Temp()->Encode(src, dest, -1);
  }
  // An absent stream gives empty text / writes nothing.
  static String EncodeStream(TStream* src, int64_t bytes = -1) {
    return src ? Temp()->Encode(*src, bytes) : String();
  }
  static void EncodeStream(TStream* src, TStrings& dest, int64_t bytes = -1) {
    if (src)
      Temp()->Encode(*src, dest, bytes);
    else
      dest.Clear();
  }
  static void EncodeStream(TStream* src, TStream& dest, int64_t bytes = -1) {
    if (src) Temp()->Encode(*src, dest, bytes);
  }

 private:
  static coder_detail::TTempCoder<Self> Temp() { return coder_detail::TTempCoder<Self>(new Self()); }
};

// The class-level decoder front ends for a concrete decoder Self.
template <class Self, class Base>
class TIdDecoderClass : public Base {
 public:
  using Base::Base;
  using Base::Decode;

  static void DecodeStream(const String& in, TStream& dest) {
    coder_detail::TTempCoder<Self> coder(new Self());
    coder->DecodeBegin(&dest);
    try {
      coder->Decode(in);
    } catch (...) {
      coder->DecodeEnd();
      throw;
    }
    coder->DecodeEnd();
  }
  static TIdBytes DecodeBytes(const String& in) {
    coder_detail::TBytesSink dest;
    if (in.empty()) return {};
    dest.Reserve(in.size() / 4 * 3);
    DecodeStream(in, dest);
    return dest.Take();
  }
  static String DecodeString(const String& in, const IIdTextEncodingPtr& byteEncoding = nullptr) {
    return BytesToText(DecodeBytes(in), byteEncoding ? byteEncoding : GetEncoding8Bit());
  }
};

}  // namespace nyx
