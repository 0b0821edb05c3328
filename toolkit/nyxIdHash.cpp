/*
 * Turns bytes, text or part of a stream into a digest by reducing each input to a stream plus a
 * byte count for the virtual DigestStream. That call goes to the provider's hooks or, in the
 * native-capable class, to NativeDigestStream when the hooks cannot serve. Hex variants run the
 * same path and format the result last. Stream calls leave the position after the bytes read.
 */
#include "toolkit/nyxIdHash.h"

#include "framework/nyxIdGlobal.h"
#include "platform/SpanStream.h"

namespace nyx {

// ---- TIdHash -------------------------------------------------------------------------

TIdBytes TIdHash::HashBytes(std::span<const uint8_t> src) {
  TSpanStream stream(src);
  return DigestStream(stream, int64_t(src.size()));
}

String TIdHash::HashBytesAsHex(std::span<const uint8_t> src) { return DigestToHexText(HashBytes(src)); }

TIdBytes TIdHash::HashString(std::string_view src, const IIdTextEncodingPtr& destEncoding) {
  return HashBytes(TextToBytes(src, destEncoding));
}

String TIdHash::HashStringAsHex(std::string_view src, const IIdTextEncodingPtr& destEncoding) {
  return DigestToHexText(HashString(src, destEncoding));
}

TIdBytes TIdHash::HashStream(TStream& stream) { return HashStream(stream, -1, -1); }

String TIdHash::HashStreamAsHex(TStream& stream) { return DigestToHexText(HashStream(stream)); }

TIdBytes TIdHash::HashStream(TStream& stream, int64_t startPos, int64_t size) {
  if (startPos >= 0) stream.SetPosition(startPos);
  // A position beyond the end gives 0 here rather than a negative count. With 100 bytes, startPos
  // 90 and size 50, count is 10; size 5 would lower it to 5, and size -1 keeps 10.
  int64_t count = std::max<int64_t>(stream.Size() - stream.Position(), 0);
  if (size >= 0 && size < count) count = size;
  return DigestStream(stream, count);
}

String TIdHash::HashStreamAsHex(TStream& stream, int64_t startPos, int64_t size) {
  return DigestToHexText(HashStream(stream, startPos, size));
}

// ---- TIdHashIntF ---------------------------------------------------------------------

TIdBytes TIdHashIntF::HookDigestStream(TIdHashIntCtx ctx, TStream& stream, int64_t count) {
  try {
    uint8_t chunk[2048];
    while (count > 0) {
      int64_t n = stream.Read(chunk, std::min<int64_t>(count, int64_t(sizeof chunk)));
      if (n <= 0) break;
      UpdateHashContextHook(ctx, std::span<const uint8_t>(chunk, size_t(n)));
      count -= n;
      if (n < int64_t(sizeof chunk)) break;
    }
  } catch (...) {
    // The digest of the partial data is dropped; the call only closes the context before the
    // stream's exception travels on.
    FinishHashContextHook(ctx);
    throw;
  }
  return FinishHashContextHook(ctx);
}

TIdBytes TIdHashIntF::DigestStream(TStream& stream, int64_t count) {
  return HookDigestStream(NewDigestContext(), stream, count);
}

String TIdHashIntF::DigestToHexText(const TIdBytes& digest) { return BytesToHexText(digest); }

// ---- TIdHashNativeAndIntF ------------------------------------------------------------

TIdBytes TIdHashNativeAndIntF::DigestStream(TStream& stream, int64_t count) {
  // Asked through the virtual, since a static IsIntfAvailable() named here would ignore the
  // derived class's check for its own algorithm.
  if (GetIsIntfAvailable()) {
    // A provider that names an algorithm but cannot start it (OpenSSL 3 keeps
    // some digests in its legacy provider) hands back no context: hash natively.
    if (TIdHashIntCtx ctx = NewDigestContext()) return HookDigestStream(ctx, stream, count);
  }
  return NativeDigestStream(stream, count);
}

// Default for a class with no native code: an empty result, with the stream left unread.
TIdBytes TIdHashNativeAndIntF::NativeDigestStream(TStream&, int64_t) { return {}; }

}  // namespace nyx
