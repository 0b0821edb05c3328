// The WebSocket compression extensions: "permessage-deflate" (RFC 7692) and
// the older "x-webkit-deflate-frame". A component holds a TnyxWSExtensions
// with what it offers (client) or accepts (server); each connection has its
// own copy, which negotiates from the "Sec-WebSocket-Extensions" header,
// writes the offer or answer lines, sets and reads RSV1, and deflates
// outgoing and inflates incoming messages through the system zlib.
//
// Compression state: one raw-deflate stream per direction per connection,
// kept from message to message (RFC 7692 section 7.2.1: a message ends with a
// sync flush whose 00 00 FF FF tail is cut; the receiver appends it again).
// A side that agreed to no context takeover resets its stream after every
// message. The streams follow the agreed parameters: window bits become
// zlib's windowBits, so a peer that announced a small window gets one.
// zlib cannot deflate raw with a window of 8 bits; 9 is used where the peer
// left us the full window, and an offer that holds us to 8 is declined. For
// the same reason a server holds a client to 9 bits at least, unless the
// client offered 8 itself.
//
// Inflated output is bounded: a message that inflates past the maximum
// message size raises EDecompressionSizeError before more than that many
// bytes are held (the frame codec closes with 1009).
//
// Negotiation raises Exception "Invalid Value for WindowBits %d" for window
// bits outside 8..15 and EConvertError for a value that is not a number; an
// offer a server cannot honour (unknown or repeated parameters, a limit it
// cannot keep) is declined, an answer a client cannot honour raises
// Exception "Extension answer not supported: %s". zlib failures raise
// ECompressionError or EDecompressionError "ZLib Error (%d)".
//
// Nothing locks: one connection's extensions are used by one thread at a
// time (the frame codec holds the connection's main lock), messages of a
// direction in the order they go on the wire.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/MappedBlocks.h"
#include "platform/Objects.h"
#include "platform/Owned.h"
#include "platform/StringList.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "toolkit/nyxSocket_Classes.h"
#include "toolkit/nyxWebSocket_Types.h"

namespace nyx {

// ---- errors ----------------------------------------------------------------------

// A negative zlib result; ErrorCode is that result.
class EZlibError : public Exception {
 public:
  using Exception::Exception;
  EZlibError() : Exception(::nyx::String()) {}
  EZlibError(String message, int errorCode) : Exception(std::move(message)), ErrorCode(errorCode) {}
  static constexpr const char* StaticClassName() { return "EZlibError"; }
  ::nyx::String ClassName() const override { return "EZlibError"; }
  [[noreturn]] static void Toss(const ::nyx::String& message) { throw EZlibError(message); }
  int ErrorCode = 0;
};
NYX_DECLARE_EXCEPTION(ECompressionError, EZlibError);
NYX_DECLARE_EXCEPTION(EDecompressionError, EZlibError);
// A message that inflates past the maximum message size.
NYX_DECLARE_EXCEPTION(EDecompressionSizeError, EDecompressionError);

// The largest message the inflaters produce unless told otherwise.
constexpr uint64_t cWSDefaultMaxMessageSize = uint64_t(64) << 20;

// ---- zlib streams ------------------------------------------------------------------

// How one direction compresses: level, window bits (8..15; a deflater uses at
// least 9), memory level, and whether the stream starts afresh with every
// message.
struct TnyxWSZlibSettings {
  int Level = 1;
  int WindowBits = 15;
  int MemLevel = 8;
  bool NoContextTakeOver = false;
  bool operator==(const TnyxWSZlibSettings&) const = default;
};

// The deflate stream of one direction, kept across messages. A message is
// Write (any number of pieces) then Finish, or Deflate in one call; the
// compressed bytes are appended to aOut. The pieces concatenated are the
// message's payload after RFC 7692 section 7.2.1 (the tail 00 00 FF FF cut).
class TnyxWSDeflater {
 public:
  explicit TnyxWSDeflater(const TnyxWSZlibSettings& aSettings);
  ~TnyxWSDeflater();
  TnyxWSDeflater(const TnyxWSDeflater&) = delete;
  TnyxWSDeflater& operator=(const TnyxWSDeflater&) = delete;

  const TnyxWSZlibSettings& Settings() const { return FSettings; }
  void Deflate(std::span<const uint8_t> aIn, TIdBytes& aOut) { DeflateInto(aIn, aOut); }
  void Deflate(std::span<const uint8_t> aIn, TMappedBytes& aOut) { DeflateInto(aIn, aOut); }
  void Write(std::span<const uint8_t> aIn, TIdBytes& aOut) { WriteInto(aIn, aOut); }
  void Write(std::span<const uint8_t> aIn, TMappedBytes& aOut) { WriteInto(aIn, aOut); }
  void Finish(TIdBytes& aOut) { DeflateInto({}, aOut); }
  void Finish(TMappedBytes& aOut) { DeflateInto({}, aOut); }
  // Forgets the history: the next message refers to nothing sent before.
  void Reset();

 private:
  template <class B>
  void DeflateInto(std::span<const uint8_t> aIn, B& aOut);
  template <class B>
  void WriteInto(std::span<const uint8_t> aIn, B& aOut);
  template <class B>
  void Pump(std::span<const uint8_t> aIn, B& aOut, int aFlush);
  struct TState;
  std::unique_ptr<TState> F;
  TnyxWSZlibSettings FSettings;
};

// The inflate stream of one direction, kept across messages. A message is
// Write (any number of pieces) then Finish, or Inflate in one call; the
// plaintext is appended to aOut, whose whole size stays at most aMaxSize
// (bytes already in aOut count): a message that inflates past it raises
// EDecompressionSizeError, and aOut never grows beyond aMaxSize bytes.
// A final block (BFINAL) starts the stream again, from the same window
// unless context takeover is off. After any failure the stream starts
// afresh, without context.
class TnyxWSInflater {
 public:
  explicit TnyxWSInflater(const TnyxWSZlibSettings& aSettings);
  ~TnyxWSInflater();
  TnyxWSInflater(const TnyxWSInflater&) = delete;
  TnyxWSInflater& operator=(const TnyxWSInflater&) = delete;

  const TnyxWSZlibSettings& Settings() const { return FSettings; }
  void Inflate(std::span<const uint8_t> aIn, TIdBytes& aOut, uint64_t aMaxSize = cWSDefaultMaxMessageSize) {
    Write(aIn, aOut, aMaxSize);
    Finish(aOut, aMaxSize);
  }
  void Inflate(std::span<const uint8_t> aIn, TMappedBytes& aOut, uint64_t aMaxSize = cWSDefaultMaxMessageSize) {
    Write(aIn, aOut, aMaxSize);
    Finish(aOut, aMaxSize);
  }
  void Write(std::span<const uint8_t> aIn, TIdBytes& aOut, uint64_t aMaxSize = cWSDefaultMaxMessageSize) {
    Pump(aIn, aOut, aMaxSize, false);
  }
  void Write(std::span<const uint8_t> aIn, TMappedBytes& aOut, uint64_t aMaxSize = cWSDefaultMaxMessageSize) {
    Pump(aIn, aOut, aMaxSize, false);
  }
  void Finish(TIdBytes& aOut, uint64_t aMaxSize = cWSDefaultMaxMessageSize) { FinishInto(aOut, aMaxSize); }
  void Finish(TMappedBytes& aOut, uint64_t aMaxSize = cWSDefaultMaxMessageSize) { FinishInto(aOut, aMaxSize); }

 private:
  template <class B>
  void FinishInto(B& aOut, uint64_t aMaxSize);
  template <class B>
  void Pump(std::span<const uint8_t> aIn, B& aOut, uint64_t aMaxSize, bool aTail);
  void Restart(bool aKeepWindow);
  struct TState;
  std::unique_ptr<TState> F;
  TnyxWSZlibSettings FSettings;
};

// The two streams of an extension, made on first use and made again when the
// settings they were made with change (a new negotiation).
class TnyxWSDeflateStreams {
 public:
  TnyxWSDeflater& Deflater(const TnyxWSZlibSettings& aSettings);
  TnyxWSInflater& Inflater(const TnyxWSZlibSettings& aSettings);
  // Both streams dropped; the next message starts without context.
  void Clear();

  // The stream's whole content replaced by its deflated form, position 0.
  void DeflateStream(TStream& aStream, const TnyxWSZlibSettings& aSettings);
  // The stream's whole content replaced by its inflated form, position at
  // its end.
  void InflateStream(TStream& aStream, const TnyxWSZlibSettings& aSettings, uint64_t aMaxSize);

 private:
  std::unique_ptr<TnyxWSDeflater> FDeflater;
  std::unique_ptr<TnyxWSInflater> FInflater;
};

// ---- extensions ---------------------------------------------------------------------

class TnyxWSExtension_Base : public TPersistent {
  NYX_CLASSNAME(TnyxWSExtension_Base)
 public:
  // Negotiated for this connection.
  bool Active = false;
  // Offered (client) or acceptable (server).
  bool Enabled = false;
  TwsApplicationMode Mode = appNone;

  // "Sec-WebSocket-Extensions: " and the extension's value.
  virtual String GetHeaderExtension();
  // Negotiates from one item of a "Sec-WebSocket-Extensions" value (the
  // peer's offer on a server, its answer on a client); true when this
  // extension is accepted.
  virtual bool DecodeExtension(const String& aExtension);
  // Byte 0 of a received frame.
  virtual void DecodeHeader(uint8_t aByte) = 0;
  // Lets the extension set RSV1 in byte 0 of a frame to send.
  virtual void EncodeHeader(uint8_t& aByte) = 0;
  virtual String GetName() = 0;

  // From any extension: Enabled.
  void Assign(const TPersistent* aSource) override;

 protected:
  // The value as last built: the name, or the answer of a negotiation.
  String FHeaderExtension;
};

// What both deflate extensions share: RSV1 marks a compressed message, and
// the two zlib streams made with the settings the extension derives from
// its side and its negotiation.
class TnyxWSExtension_Deflate : public TnyxWSExtension_Base {
  NYX_CLASSNAME(TnyxWSExtension_Deflate)
 public:
  // RSV1 of the frame last given to DecodeHeader.
  bool MessageCompressed() const { return FMessageCompressed; }
  void DecodeHeader(uint8_t aByte) override;
  // Sets RSV1.
  void EncodeHeader(uint8_t& aByte) override;

  // One message's (or frame's) payload compressed, appended to aOut, or
  // inflated, appended to aOut.
  void Deflate(std::span<const uint8_t> aIn, TIdBytes& aOut);
  void Inflate(std::span<const uint8_t> aIn, TIdBytes& aOut, uint64_t aMaxSize = cWSDefaultMaxMessageSize);
  // The stream's content replaced by its deflated (position 0) or inflated
  // (position at the end) form.
  void DeflateFrame(TStream& aStream);
  void InflateFrame(TStream& aStream, uint64_t aMaxSize = cWSDefaultMaxMessageSize);
  // The streams themselves, for a writer or reader that works piece by
  // piece; made with the current settings. Mode must be appServer or
  // appClient (else EAssertionFailed).
  TnyxWSDeflater& Deflater() { return FStreams.Deflater(DeflateSettings()); }
  TnyxWSInflater& Inflater() { return FStreams.Inflater(InflateSettings()); }
  // Both streams freed (after a negotiation, or for a connection that is
  // done); the next message starts new ones.
  void ResetStreams() { FStreams.Clear(); }

 protected:
  virtual TnyxWSZlibSettings DeflateSettings() const = 0;
  virtual TnyxWSZlibSettings InflateSettings() const = 0;

 private:
  bool FMessageCompressed = false;
  TnyxWSDeflateStreams FStreams;
};

// "x-webkit-deflate-frame": no parameters; our own window is WindowBits.
class TnyxWSExtension_DeflateFrame
    : public TnyxOptionObject<TnyxWSExtension_DeflateFrame, TnyxWSExtension_Deflate> {
  NYX_CLASSNAME(TnyxWSExtension_DeflateFrame)
 public:
  TnyxWSExtension_DeflateFrame();

  int32_t WindowBits() const { return FWindowBits; }
  // 8..15, else Exception "Invalid Value for WindowBits %d".
  void SetWindowBits(int32_t aValue);

  String GetName() override { return "x-webkit-deflate-frame"; }
  bool DecodeExtension(const String& aExtension) override;

  // Mode, Enabled and WindowBits.
  void CopyFrom(const TnyxWSExtension_DeflateFrame& aSource);

 protected:
  TnyxWSZlibSettings DeflateSettings() const override;
  TnyxWSZlibSettings InflateSettings() const override;

 private:
  int32_t FWindowBits = 15;
};

// "permessage-deflate" after RFC 7692. The window and context-takeover
// properties are the configuration until a negotiation, and what was agreed
// after it (the connection's copy): the server's values govern what the
// server deflates and the client inflates, the client's the other way.
class TnyxWSExtension_PerMessage_Deflate
    : public TnyxOptionObject<TnyxWSExtension_PerMessage_Deflate, TnyxWSExtension_Deflate> {
  NYX_CLASSNAME(TnyxWSExtension_PerMessage_Deflate)
 public:
  TnyxWSExtension_PerMessage_Deflate();

  int32_t ServerMaxWindowBits() const { return FServerMaxWindowBits; }
  // 8..15, else Exception "Invalid Value for WindowBits %d".
  void SetServerMaxWindowBits(int32_t aValue);
  int32_t ClientMaxWindowBits() const { return FClientMaxWindowBits; }
  void SetClientMaxWindowBits(int32_t aValue);
  bool ServerNoContextTakeOver = false;
  bool ClientNoContextTakeOver = false;
  // zlib's memory level for our deflater (1..9).
  int32_t MemLevel = 9;

  // "permessage-deflate; client_max_window_bits" on a client, else
  // "permessage-deflate".
  String GetName() override;
  // A client's offer line; elsewhere the answer built by DecodeExtension.
  String GetHeaderExtension() override;
  bool DecodeExtension(const String& aExtension) override;

  // Mode, Enabled, both window bits, both context-takeover flags, MemLevel.
  void CopyFrom(const TnyxWSExtension_PerMessage_Deflate& aSource);

 protected:
  TnyxWSZlibSettings DeflateSettings() const override;
  TnyxWSZlibSettings InflateSettings() const override;

 private:
  bool NegotiateAsServer(const String& aExtension);
  bool NegotiateAsClient(const String& aExtension);

  int32_t FServerMaxWindowBits = 15;
  int32_t FClientMaxWindowBits = 15;
};

// A connection's extensions (or a component's configuration of them).
class TnyxWSExtensions : public TnyxOptionObject<TnyxWSExtensions> {
  NYX_CLASSNAME(TnyxWSExtensions)
 public:
  TnyxWSExtensions();

  TnyxWSExtension_DeflateFrame* DeflateFrame() const { return FDeflateFrame.get(); }
  void SetDeflateFrame(const TnyxWSExtension_DeflateFrame& aValue) { FDeflateFrame->Assign(&aValue); }
  TnyxWSExtension_PerMessage_Deflate* PerMessage_Deflate() const { return FPerMessage_Deflate.get(); }
  void SetPerMessage_Deflate(const TnyxWSExtension_PerMessage_Deflate& aValue) {
    FPerMessage_Deflate->Assign(&aValue);
  }
  TwsApplicationMode Mode() const { return FMode; }
  // Also the mode of both extensions.
  void SetMode(TwsApplicationMode aValue);
  // Some extension became active in the last negotiation.
  bool ExtensionNegotiated() const { return FExtensionNegotiated; }
  // An extension is active.
  bool Compression() const { return FDeflateFrame->Active || FPerMessage_Deflate->Active; }
  // The names of the active extensions, refilled on every call.
  TStringList* List();
  // The largest message ReadStream inflates.
  uint64_t MaxMessageSize = cWSDefaultMaxMessageSize;

  // Negotiates from a "Sec-WebSocket-Extensions" value: items split at
  // commas; permessage-deflate wins over deflate-frame.
  void DecodeExtensions(const String& aExtensions);
  // A client's offer lines (one per enabled extension), else the answer
  // lines of the active ones; permessage-deflate first.
  void WriteHeader(TStringList& aHeader);
  void DecodeHeader(uint8_t aByte);
  void EncodeHeader(uint8_t& aByte);
  // A received message inflated in place, when its extension marked it
  // compressed; nothing for a missing or empty stream.
  void ReadStream(TStream* aStream);
  // A message to send deflated in place by the active extension; nothing
  // for a missing or empty stream.
  void WriteStream(TStream* aStream);

  // Mode, then both extensions by their own Assign; MaxMessageSize. The
  // Active flags are not copied.
  void CopyFrom(const TnyxWSExtensions& aSource);
  // Everything CopyFrom copies is equal.
  bool SameSettings(const TnyxWSExtensions& aOther) const;

 private:
  bool FExtensionNegotiated = false;
  TwsApplicationMode FMode = appNone;
  TOwned<TnyxWSExtension_DeflateFrame> FDeflateFrame;
  TOwned<TnyxWSExtension_PerMessage_Deflate> FPerMessage_Deflate;
  TOwned<TStringList> FList;
};

}  // namespace nyx
