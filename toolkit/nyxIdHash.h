// Message digests: the TIdHash front ends (bytes, streams, text; raw or as
// upper-case hexadecimal) and the two ways a digest is made: through the
// crypto hooks of nyxIdFIPS (TIdHashIntF) or natively with a hook path when
// the provider offers one (TIdHashNativeAndIntF).
//
// A hash object is made, used and freed by one thread; none is shared. The
// stream front ends read from the stream and move its position. Raises only
// what the stream raises (and the encodings, for text).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "framework/nyxIdGlobal.h"
#include "platform/Objects.h"
#include "platform/Streams.h"
#include "toolkit/nyxIdFIPS.h"

namespace nyx {

class TIdHash : public TObject {
  NYX_CLASSNAME(TIdHash)
 public:
  TIdHash() = default;
  // Class-level: whether this class can hash at all.
  static bool IsAvailable() { return true; }

  TIdBytes HashBytes(std::span<const uint8_t> src);
  String HashBytesAsHex(std::span<const uint8_t> src);
  // The text encoded with destEncoding (ASCII when none is given) and hashed.
  TIdBytes HashString(std::string_view src, const IIdTextEncodingPtr& destEncoding = nullptr);
  String HashStringAsHex(std::string_view src, const IIdTextEncodingPtr& destEncoding = nullptr);
  // From the stream's position to its end.
  TIdBytes HashStream(TStream& stream);
  String HashStreamAsHex(TStream& stream);
  // startPos >= 0 positions the stream there first; size >= 0 limits the
  // count when smaller than the rest of the stream.
  TIdBytes HashStream(TStream& stream, int64_t startPos, int64_t size);
  String HashStreamAsHex(TStream& stream, int64_t startPos, int64_t size);

  // Digest of count bytes from the stream's position.
  virtual TIdBytes DigestStream(TStream& stream, int64_t count) = 0;
  // Hexadecimal text of a digest: upper-case, two digits per byte, in digest order.
  virtual String DigestToHexText(const TIdBytes& digest) = 0;

 protected:
  // Reads up to count bytes in chunks and hands each to sink(data, size);
  // stops early when the stream runs dry.
  template <class Sink>
  static void PumpStream(TStream& stream, int64_t count, Sink&& sink) {
    uint8_t chunk[4096];
    while (count > 0) {
      int64_t n = stream.Read(chunk, std::min<int64_t>(count, int64_t(sizeof chunk)));
      if (n <= 0) break;
      sink(chunk, size_t(n));
      count -= n;
    }
  }
  // A native engine (TIdMDEngine with Final()) fed count bytes from the stream.
  template <class Engine>
  static TIdBytes EngineDigestStream(TStream& stream, int64_t count) {
    Engine engine;
    PumpStream(stream, count, [&](const uint8_t* p, size_t n) { engine.Update(p, n); });
    return engine.Final();
  }
};

// Hashing through the crypto hooks only.
class TIdHashIntF : public TIdHash {
  NYX_CLASSNAME(TIdHashIntF)
 public:
  static bool IsAvailable() { return IsIntfAvailable(); }
  static bool IsIntfAvailable() { return HashingAvailableHook(); }

  TIdBytes DigestStream(TStream& stream, int64_t count) override;
  String DigestToHexText(const TIdBytes& digest) override;

 protected:
  virtual TIdHashIntCtx NewDigestContext() = 0;
  // The class-level IsIntfAvailable of the object's own class.
  virtual bool GetIsIntfAvailable() const { return IsIntfAvailable(); }
  // The hook path with a context already made: 2048-byte chunks, and the
  // context is finished whatever happens.
  static TIdBytes HookDigestStream(TIdHashIntCtx ctx, TStream& stream, int64_t count);
};

// A native digest, replaced by the hook path when the provider offers it.
class TIdHashNativeAndIntF : public TIdHashIntF {
  NYX_CLASSNAME(TIdHashNativeAndIntF)
 public:
  static bool IsAvailable() { return true; }
  TIdBytes DigestStream(TStream& stream, int64_t count) override;

 protected:
  virtual TIdBytes NativeDigestStream(TStream& stream, int64_t count);
};

// Block buffering and Merkle-Damgard padding shared by the native digests
// (RFC 1320/1321 and FIPS 180-4 pad alike: 0x80, zeros, the bit length).
// Derived supplies ProcessBlock(const uint8_t*), the compression of one block.
template <size_t BlockSize, size_t LengthBytes, bool BigEndianLength, class Derived>
class TIdMDEngine {
 public:
  void Update(const uint8_t* data, size_t size) {
    FTotal += size;
    if (FUsed > 0) {
      size_t take = std::min(BlockSize - FUsed, size);
      std::memcpy(FBuffer + FUsed, data, take);
      FUsed += take;
      data += take;
      size -= take;
      if (FUsed < BlockSize) return;
      Self().ProcessBlock(FBuffer);
      FUsed = 0;
    }
    for (; size >= BlockSize; data += BlockSize, size -= BlockSize) Self().ProcessBlock(data);
    if (size > 0) {
      std::memcpy(FBuffer, data, size);
      FUsed = size;
    }
  }
  void Update(std::span<const uint8_t> data) { Update(data.data(), data.size()); }

 protected:
  // Pads and compresses the last block(s); the state then holds the digest.
  void Pad() {
    uint64_t bits = FTotal * 8;
    FBuffer[FUsed++] = 0x80;
    if (FUsed > BlockSize - LengthBytes) {
      std::memset(FBuffer + FUsed, 0, BlockSize - FUsed);
      Self().ProcessBlock(FBuffer);
      FUsed = 0;
    }
    std::memset(FBuffer + FUsed, 0, BlockSize - FUsed);
    for (int i = 0; i < 8; ++i) {
      uint8_t b = uint8_t(bits >> (8 * i));
      if (BigEndianLength)
        FBuffer[BlockSize - 1 - i] = b;
      else
        FBuffer[BlockSize - LengthBytes + i] = b;
    }
    Self().ProcessBlock(FBuffer);
    std::memset(FBuffer, 0, BlockSize);
    FUsed = 0;
  }

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }
  uint8_t FBuffer[BlockSize] = {};
  size_t FUsed = 0;
  uint64_t FTotal = 0;
};

}  // namespace nyx
