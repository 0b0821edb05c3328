#include "websocket/nyxWebSocket_Extensions.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "platform/Format.h"

namespace nyx {

namespace {

// zlib counts in uInt; larger spans go in pieces of this size.
constexpr size_t cZChunk = size_t(1) << 30;
// Room handed to the inflater at a time inside its buffer's capacity.
constexpr size_t cInflateStep = size_t(64) << 10;
// The tail a sender cuts from every message (RFC 7692 section 7.2.1).
constexpr uint8_t cSyncTail[4] = {0x00, 0x00, 0xFF, 0xFF};
constexpr uint8_t cRSV1 = 0x40;

template <class E>
[[noreturn]] void RaiseZlib(int aResult) {
  throw E(Format("ZLib Error (%d)", {aResult}), aResult);
}

// zlib refuses raw deflate with an 8-bit window.
int DeflateWindowBits(int aBits) { return std::max(9, aBits); }

void CheckWindowBits(int32_t aValue) {
  if (aValue < 8 || aValue > 15) throw Exception(Format("Invalid Value for WindowBits %d", {aValue}));
}

// ---- parameters of one extension item ----------------------------------------------

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool SameASCIINoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

struct TExtensionParam {
  std::string_view Name;
  std::string_view Value;
  bool HasValue = false;
};

// "name; a; b=1" split into the name and its parameters, all trimmed; a
// quoted value loses its quotes.
std::string_view SplitExtension(std::string_view aItem, std::vector<TExtensionParam>& aParams) {
  aParams.clear();
  size_t semi = aItem.find(';');
  std::string_view name = TrimBlanks(aItem.substr(0, semi));
  while (semi != std::string_view::npos) {
    aItem.remove_prefix(semi + 1);
    semi = aItem.find(';');
    std::string_view text = TrimBlanks(aItem.substr(0, semi));
    if (text.empty()) continue;
    TExtensionParam p;
    size_t eq = text.find('=');
    p.Name = TrimBlanks(text.substr(0, eq));
    if (eq != std::string_view::npos) {
      p.HasValue = true;
      p.Value = TrimBlanks(text.substr(eq + 1));
      if (p.Value.size() >= 2 && p.Value.front() == '"' && p.Value.back() == '"')
        p.Value = p.Value.substr(1, p.Value.size() - 2);
    }
    aParams.push_back(p);
  }
  return name;
}

// A window-bits value: decimal digits only (RFC 7692 section 7.1.2), 8..15.
int32_t ParseWindowBits(std::string_view aValue) {
  int32_t v = 0;
  bool digits = !aValue.empty() && std::all_of(aValue.begin(), aValue.end(), [](char c) { return c >= '0' && c <= '9'; });
  auto [end, ec] = std::from_chars(aValue.data(), aValue.data() + aValue.size(), v);
  if (!digits || ec != std::errc() || end != aValue.data() + aValue.size())
    throw EConvertError("'" + String(aValue) + "' is not a valid integer value");
  CheckWindowBits(v);
  return v;
}

// The permessage-deflate parameters of one offer or answer.
struct TDeflateParams {
  enum TResult : uint8_t { prNotOurs, prValid, prInvalid };
  bool ClientMax = false;       // client_max_window_bits present
  int32_t ClientMaxValue = 0;   // its value, 0 when it has none
  bool ServerMax = false;
  int32_t ServerMaxValue = 0;
  bool ClientNoContext = false;
  bool ServerNoContext = false;
};

// prInvalid for a parameter that is unknown, repeated, or has a value where
// none belongs (RFC 7692 section 7.1: such an offer is declined).
TDeflateParams::TResult ParseDeflateParams(const String& aItem, TDeflateParams& aParams) {
  std::vector<TExtensionParam> params;
  if (!SameASCIINoCase(SplitExtension(aItem, params), "permessage-deflate")) return TDeflateParams::prNotOurs;
  aParams = {};
  bool seenClientMax = false, seenServerMax = false, seenClientNC = false, seenServerNC = false;
  auto once = [](bool& seen) {
    bool first = !seen;
    seen = true;
    return first;
  };
  // A window size outside 8..15 makes the offer one to decline, not a
  // broken handshake.
  auto bits = [](const TExtensionParam& p, int32_t& aValue) {
    try {
      aValue = ParseWindowBits(p.Value);
      return true;
    } catch (const Exception&) {
      return false;
    }
  };
  for (const auto& p : params) {
    if (p.Name == "client_max_window_bits") {
      if (!once(seenClientMax)) return TDeflateParams::prInvalid;
      aParams.ClientMax = true;
      if (p.HasValue && !bits(p, aParams.ClientMaxValue)) return TDeflateParams::prInvalid;
    } else if (p.Name == "server_max_window_bits" || p.Name == "serv_max_window_bits") {
      // It always carries a value (RFC 7692 section 7.1.2.1).
      if (!once(seenServerMax) || !p.HasValue) return TDeflateParams::prInvalid;
      aParams.ServerMax = true;
      if (!bits(p, aParams.ServerMaxValue)) return TDeflateParams::prInvalid;
    } else if (p.Name == "client_no_context_takeover" && !p.HasValue) {
      if (!once(seenClientNC)) return TDeflateParams::prInvalid;
      aParams.ClientNoContext = true;
    } else if (p.Name == "server_no_context_takeover" && !p.HasValue) {
      if (!once(seenServerNC)) return TDeflateParams::prInvalid;
      aParams.ServerNoContext = true;
    } else {
      return TDeflateParams::prInvalid;
    }
  }
  return TDeflateParams::prValid;
}

[[noreturn]] void RefuseAnswer(const String& aExtension) {
  throw Exception(Format("Extension answer not supported: %s", {aExtension}));
}

void CheckMode(TwsApplicationMode aMode) {
  Assert(aMode == appServer || aMode == appClient, "Extension mode must be appServer or appClient");
}

// ---- streams ---------------------------------------------------------------------

// The stream's whole content: a memory stream's own bytes, others read into
// aScratch.
std::span<const uint8_t> StreamContent(TStream& aStream, TIdBytes& aScratch) {
  if (auto* memory = dynamic_cast<TCustomMemoryStream*>(&aStream))
    return {memory->Memory(), size_t(memory->Size())};
  aStream.SetPosition(0);
  aStream.ReadBytes(aScratch, aStream.Size());
  return aScratch;
}

void ReplaceContent(TStream& aStream, const TIdBytes& aBytes) {
  aStream.SetPosition(0);
  aStream.WriteBytes(aBytes);
  aStream.SetSize(int64_t(aBytes.size()));
}

}  // namespace

// ---- deflater -------------------------------------------------------------------------

struct TnyxWSDeflater::TState {
  z_stream Z{};
  // Bytes Write gave for the message so far.
  size_t Written = 0;
};

TnyxWSDeflater::TnyxWSDeflater(const TnyxWSZlibSettings& aSettings)
    : F(std::make_unique<TState>()), FSettings(aSettings) {
  int rc = deflateInit2(&F->Z, aSettings.Level, Z_DEFLATED, -DeflateWindowBits(aSettings.WindowBits),
                        aSettings.MemLevel, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) RaiseZlib<ECompressionError>(rc);
}

TnyxWSDeflater::~TnyxWSDeflater() { deflateEnd(&F->Z); }

template <class B>
void TnyxWSDeflater::Pump(std::span<const uint8_t> aIn, B& aOut, int aFlush) {
  z_stream& z = F->Z;
  size_t used = aOut.size();
  auto trim = OnScopeExit([&] { aOut.resize(used); });
  const uint8_t* in = aIn.data();
  size_t left = aIn.size();
  for (;;) {
    uInt chunk = uInt(std::min(left, cZChunk));
    bool last = chunk == left;
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = chunk;
    // Z_SYNC_FLUSH may need more than one call: done once zlib leaves room.
    do {
      if (aOut.size() - used < 64) aOut.resize(used + std::max<size_t>(deflateBound(&z, z.avail_in) + 64, 4096));
      uInt room = uInt(std::min(aOut.size() - used, cZChunk));
      z.next_out = aOut.data() + used;
      z.avail_out = room;
      int rc = deflate(&z, last ? aFlush : Z_NO_FLUSH);
      used += room - z.avail_out;
      // Z_BUF_ERROR only says no progress was possible.
      if (rc < 0 && rc != Z_BUF_ERROR) RaiseZlib<ECompressionError>(rc);
    } while (z.avail_out == 0);
    if (last) break;
    in += chunk;
    left -= chunk;
  }
}

template <class B>
void TnyxWSDeflater::WriteInto(std::span<const uint8_t> aIn, B& aOut) {
  size_t start = aOut.size();
  Pump(aIn, aOut, Z_NO_FLUSH);
  F->Written += aOut.size() - start;
}

void TnyxWSDeflater::Reset() {
  deflateReset(&F->Z);
  F->Written = 0;
}

template <class B>
void TnyxWSDeflater::DeflateInto(std::span<const uint8_t> aIn, B& aOut) {
  size_t start = aOut.size();
  Pump(aIn, aOut, Z_SYNC_FLUSH);
  // The flush always ends in the empty stored block 00 00 FF FF, which the
  // receiver puts back.
  if (aOut.size() - start >= 4 && std::equal(aOut.end() - 4, aOut.end(), cSyncTail)) aOut.resize(aOut.size() - 4);
  // zlib writes nothing for a flush with nothing new since the last one; an
  // empty payload would make the receiver's appended tail a broken block.
  // One empty stored-block header is the empty message (RFC 7692 section
  // 7.2.3.6).
  if (F->Written == 0 && aOut.size() == start) aOut.push_back(0x00);
  F->Written = 0;
  if (FSettings.NoContextTakeOver) deflateReset(&F->Z);
}

// ---- inflater -------------------------------------------------------------------------

struct TnyxWSInflater::TState {
  z_stream Z{};
  // Payload was given for the message since the last Finish.
  bool Fed = false;
  // The payload so far ended exactly with a final block: the stream has
  // started again and our appended tail would begin a block of its own.
  bool EndedAtFinalBlock = false;
};

TnyxWSInflater::TnyxWSInflater(const TnyxWSZlibSettings& aSettings)
    : F(std::make_unique<TState>()), FSettings(aSettings) {
  int rc = inflateInit2(&F->Z, -aSettings.WindowBits);
  if (rc != Z_OK) RaiseZlib<EDecompressionError>(rc);
}

TnyxWSInflater::~TnyxWSInflater() { inflateEnd(&F->Z); }

void TnyxWSInflater::Restart(bool aKeepWindow) {
  z_stream& z = F->Z;
  if (aKeepWindow) {
    TIdBytes window(size_t(1) << FSettings.WindowBits);
    uInt length = uInt(window.size());
    if (inflateGetDictionary(&z, window.data(), &length) != Z_OK) length = 0;
    inflateReset(&z);
    if (length) inflateSetDictionary(&z, window.data(), length);
  } else {
    inflateReset(&z);
  }
  F->Fed = false;
  F->EndedAtFinalBlock = false;
}

template <class B>
void TnyxWSInflater::Pump(std::span<const uint8_t> aIn, B& aOut, uint64_t aMaxSize, bool aTail) {
  z_stream& z = F->Z;
  size_t used = aOut.size();
  auto trim = OnScopeExit([&] { aOut.resize(used); });
  size_t limit = size_t(std::min<uint64_t>(aMaxSize, std::numeric_limits<size_t>::max() / 2));
  const uint8_t* in = aIn.data();
  size_t left = aIn.size();
  try {
    while (left > 0) {
      F->EndedAtFinalBlock = false;
      if (!aTail) F->Fed = true;
      uInt chunk = uInt(std::min(left, cZChunk));
      z.next_in = const_cast<Bytef*>(in);
      z.avail_in = chunk;
      bool ended = false;
      for (;;) {
        uint8_t probe;
        bool probing = false;
        if (used == aOut.size()) {
          if (used >= limit) {
            // Full: one byte more decides whether the message is too big,
            // without holding more than the limit.
            probing = true;
          } else {
            // Room the buffer has goes first: growing from the size alone
            // reallocated at every piece of a message fed in many reads.
            // It is handed out a step at a time: the trim on the way out
            // and the resize here cost per byte where they are not
            // optimised away, and a piece rarely fills a step.
            size_t target = aOut.capacity() > used ? std::min(aOut.capacity(), used + cInflateStep)
                                                   : std::max(used * 2, used + 16384);
            target = std::min(limit, target);
            if (aOut.capacity() < target) aOut.reserve(target);
            aOut.resize(target);
          }
        }
        uInt room = probing ? 1 : uInt(std::min(aOut.size() - used, cZChunk));
        z.next_out = probing ? &probe : aOut.data() + used;
        z.avail_out = room;
        int rc = inflate(&z, Z_SYNC_FLUSH);
        size_t produced = room - z.avail_out;
        if (probing && produced)
          throw EDecompressionSizeError("Inflated message exceeds the limit of " + UIntToStr(aMaxSize) + " bytes");
        used += produced;
        if (rc == Z_STREAM_END) {
          ended = true;
          break;
        }
        if (rc < 0 && rc != Z_BUF_ERROR) RaiseZlib<EDecompressionError>(rc);
        // Room left means zlib took all the input it was given.
        if (z.avail_out > 0) break;
      }
      size_t consumed = chunk - z.avail_in;
      in += consumed;
      left -= consumed;
      if (ended) {
        // A sender without the empty-block flush ends a message with a final
        // block (RFC 7692 section 7.2.3.5); what follows goes on from the
        // same window unless context takeover is off.
        Restart(!FSettings.NoContextTakeOver);
        if (aTail) break;
        F->EndedAtFinalBlock = left == 0;
      }
    }
  } catch (...) {
    Restart(false);
    throw;
  }
}

template <class B>
void TnyxWSInflater::FinishInto(B& aOut, uint64_t aMaxSize) {
  // An empty payload is an empty message; the tail alone would leave the
  // stream inside a stored block's length field.
  if (F->Fed && !F->EndedAtFinalBlock) Pump(cSyncTail, aOut, aMaxSize, true);
  if (FSettings.NoContextTakeOver) Restart(false);
  F->Fed = false;
  F->EndedAtFinalBlock = false;
}

template void TnyxWSDeflater::DeflateInto(std::span<const uint8_t>, TIdBytes&);
template void TnyxWSDeflater::DeflateInto(std::span<const uint8_t>, TMappedBytes&);
template void TnyxWSDeflater::WriteInto(std::span<const uint8_t>, TIdBytes&);
template void TnyxWSDeflater::WriteInto(std::span<const uint8_t>, TMappedBytes&);
template void TnyxWSInflater::Pump(std::span<const uint8_t>, TIdBytes&, uint64_t, bool);
template void TnyxWSInflater::Pump(std::span<const uint8_t>, TMappedBytes&, uint64_t, bool);
template void TnyxWSInflater::FinishInto(TIdBytes&, uint64_t);
template void TnyxWSInflater::FinishInto(TMappedBytes&, uint64_t);

// ---- stream pair --------------------------------------------------------------------

TnyxWSDeflater& TnyxWSDeflateStreams::Deflater(const TnyxWSZlibSettings& aSettings) {
  if (!FDeflater || !(FDeflater->Settings() == aSettings)) {
    FDeflater.reset();
    FDeflater = std::make_unique<TnyxWSDeflater>(aSettings);
  }
  return *FDeflater;
}

TnyxWSInflater& TnyxWSDeflateStreams::Inflater(const TnyxWSZlibSettings& aSettings) {
  if (!FInflater || !(FInflater->Settings() == aSettings)) {
    FInflater.reset();
    FInflater = std::make_unique<TnyxWSInflater>(aSettings);
  }
  return *FInflater;
}

void TnyxWSDeflateStreams::Clear() {
  FDeflater.reset();
  FInflater.reset();
}

void TnyxWSDeflateStreams::DeflateStream(TStream& aStream, const TnyxWSZlibSettings& aSettings) {
  TIdBytes scratch, out;
  Deflater(aSettings).Deflate(StreamContent(aStream, scratch), out);
  ReplaceContent(aStream, out);
  aStream.SetPosition(0);
}

void TnyxWSDeflateStreams::InflateStream(TStream& aStream, const TnyxWSZlibSettings& aSettings,
                                         uint64_t aMaxSize) {
  TIdBytes scratch, out;
  Inflater(aSettings).Inflate(StreamContent(aStream, scratch), out, aMaxSize);
  ReplaceContent(aStream, out);
}

// ---- extension base -------------------------------------------------------------------

String TnyxWSExtension_Base::GetHeaderExtension() { return "Sec-WebSocket-Extensions: " + FHeaderExtension; }

bool TnyxWSExtension_Base::DecodeExtension(const String& /*aExtension*/) { return false; }

void TnyxWSExtension_Base::Assign(const TPersistent* aSource) {
  if (auto* src = dynamic_cast<const TnyxWSExtension_Base*>(aSource))
    Enabled = src->Enabled;
  else
    TPersistent::Assign(aSource);
}

// ---- shared deflate part --------------------------------------------------------------

void TnyxWSExtension_Deflate::DecodeHeader(uint8_t aByte) { FMessageCompressed = (aByte & cRSV1) != 0; }

void TnyxWSExtension_Deflate::EncodeHeader(uint8_t& aByte) { aByte |= cRSV1; }

void TnyxWSExtension_Deflate::Deflate(std::span<const uint8_t> aIn, TIdBytes& aOut) { Deflater().Deflate(aIn, aOut); }

void TnyxWSExtension_Deflate::Inflate(std::span<const uint8_t> aIn, TIdBytes& aOut, uint64_t aMaxSize) {
  Inflater().Inflate(aIn, aOut, aMaxSize);
}

void TnyxWSExtension_Deflate::DeflateFrame(TStream& aStream) { FStreams.DeflateStream(aStream, DeflateSettings()); }

void TnyxWSExtension_Deflate::InflateFrame(TStream& aStream, uint64_t aMaxSize) {
  FStreams.InflateStream(aStream, InflateSettings(), aMaxSize);
}

// ---- deflate-frame ------------------------------------------------------------------

TnyxWSExtension_DeflateFrame::TnyxWSExtension_DeflateFrame() { FHeaderExtension = GetName(); }

void TnyxWSExtension_DeflateFrame::SetWindowBits(int32_t aValue) {
  CheckWindowBits(aValue);
  FWindowBits = aValue;
}

bool TnyxWSExtension_DeflateFrame::DecodeExtension(const String& aExtension) {
  std::vector<TExtensionParam> params;
  if (!SameASCIINoCase(SplitExtension(aExtension, params), GetName())) return false;
  // Its parameters would bind our window or context; we honour none, so an
  // offer with any is declined and an answer with any refused.
  if (!params.empty()) {
    if (Mode == appClient) RefuseAnswer(aExtension);
    return false;
  }
  FHeaderExtension = GetName();
  ResetStreams();
  return true;
}

TnyxWSZlibSettings TnyxWSExtension_DeflateFrame::DeflateSettings() const {
  CheckMode(Mode);
  return {Z_DEFAULT_COMPRESSION, FWindowBits, 1, false};
}

// The peer announces no window: inflate with the largest.
TnyxWSZlibSettings TnyxWSExtension_DeflateFrame::InflateSettings() const {
  CheckMode(Mode);
  return {Z_DEFAULT_COMPRESSION, 15, 1, false};
}

void TnyxWSExtension_DeflateFrame::CopyFrom(const TnyxWSExtension_DeflateFrame& aSource) {
  Mode = aSource.Mode;
  Enabled = aSource.Enabled;
  FWindowBits = aSource.FWindowBits;
}

// ---- permessage-deflate ----------------------------------------------------------------

TnyxWSExtension_PerMessage_Deflate::TnyxWSExtension_PerMessage_Deflate() { FHeaderExtension = "permessage-deflate"; }

void TnyxWSExtension_PerMessage_Deflate::SetServerMaxWindowBits(int32_t aValue) {
  CheckWindowBits(aValue);
  FServerMaxWindowBits = aValue;
}

void TnyxWSExtension_PerMessage_Deflate::SetClientMaxWindowBits(int32_t aValue) {
  CheckWindowBits(aValue);
  FClientMaxWindowBits = aValue;
}

String TnyxWSExtension_PerMessage_Deflate::GetName() {
  return Mode == appClient ? "permessage-deflate; client_max_window_bits" : "permessage-deflate";
}

String TnyxWSExtension_PerMessage_Deflate::GetHeaderExtension() {
  if (Mode != appClient) return TnyxWSExtension_Base::GetHeaderExtension();
  // The offer names client_max_window_bits once: bare when we take the full
  // window, else with the window we will use (zlib deflates with 9 at least).
  String value = GetName();
  if (FClientMaxWindowBits != 15) value += "=" + IntToStr(DeflateWindowBits(FClientMaxWindowBits));
  if (ClientNoContextTakeOver) value += ";client_no_context_takeover";
  if (FServerMaxWindowBits != 15) value += ";server_max_window_bits=" + IntToStr(FServerMaxWindowBits);
  if (ServerNoContextTakeOver) value += ";server_no_context_takeover";
  return "Sec-WebSocket-Extensions: " + value;
}

bool TnyxWSExtension_PerMessage_Deflate::DecodeExtension(const String& aExtension) {
  return Mode == appClient ? NegotiateAsClient(aExtension) : NegotiateAsServer(aExtension);
}

// RFC 7692 section 7.1 from the server's side: what the client offered
// binds what we answer and how both streams are made.
bool TnyxWSExtension_PerMessage_Deflate::NegotiateAsServer(const String& aExtension) {
  TDeflateParams offer;
  if (ParseDeflateParams(aExtension, offer) != TDeflateParams::prValid) return false;

  // Our deflater: within the client's limit when it set one. An 8-bit limit
  // cannot be kept (zlib deflates with 9 at least): decline the offer.
  int32_t serverBits = DeflateWindowBits(FServerMaxWindowBits);
  if (offer.ServerMaxValue) {
    serverBits = DeflateWindowBits(std::min(FServerMaxWindowBits, offer.ServerMaxValue));
    if (serverBits > offer.ServerMaxValue) return false;
  }
  // The client's deflater: limited only when it said it can be (section
  // 7.1.2.2); otherwise it may use the full window and we inflate with it.
  // Our own limit is 9 at least: a zlib client cannot keep 8 and would
  // refuse the answer; only a client that offered 8 gets 8.
  int32_t clientBits = 15;
  if (offer.ClientMax) {
    clientBits = DeflateWindowBits(FClientMaxWindowBits);
    if (offer.ClientMaxValue) clientBits = std::min(clientBits, offer.ClientMaxValue);
  }
  bool serverNoContext = ServerNoContextTakeOver || offer.ServerNoContext;
  bool clientNoContext = ClientNoContextTakeOver || offer.ClientNoContext;

  String answer = "permessage-deflate";
  if (offer.ClientMax) answer += ";client_max_window_bits=" + IntToStr(clientBits);
  if (clientNoContext) answer += ";client_no_context_takeover";
  if (offer.ServerMax) answer += ";server_max_window_bits=" + IntToStr(serverBits);
  if (serverNoContext) answer += ";server_no_context_takeover";

  FHeaderExtension = answer;
  FServerMaxWindowBits = serverBits;
  FClientMaxWindowBits = clientBits;
  ServerNoContextTakeOver = serverNoContext;
  ClientNoContextTakeOver = clientNoContext;
  ResetStreams();
  return true;
}

// The server's answer to our offer: take what binds us, refuse what we
// cannot keep.
bool TnyxWSExtension_PerMessage_Deflate::NegotiateAsClient(const String& aExtension) {
  TDeflateParams answer;
  switch (ParseDeflateParams(aExtension, answer)) {
    case TDeflateParams::prNotOurs:
      return false;
    case TDeflateParams::prInvalid:
      RefuseAnswer(aExtension);
    case TDeflateParams::prValid:
      break;
  }
  // The server's window: what it answered (within what we offered), else
  // the full one. Some servers name it unasked; inflating with it is safe.
  int32_t serverBits = 15;
  if (answer.ServerMax) {
    if (!answer.ServerMaxValue) RefuseAnswer(aExtension);
    if (FServerMaxWindowBits < 15 && answer.ServerMaxValue > FServerMaxWindowBits) RefuseAnswer(aExtension);
    serverBits = answer.ServerMaxValue;
  }
  // Our window: what we offered, lowered to the server's value; 8 we cannot
  // keep.
  int32_t clientBits = DeflateWindowBits(FClientMaxWindowBits);
  if (answer.ClientMax) {
    if (!answer.ClientMaxValue || answer.ClientMaxValue < DeflateWindowBits(8)) RefuseAnswer(aExtension);
    clientBits = std::min(clientBits, answer.ClientMaxValue);
  }

  FHeaderExtension = GetName();
  FServerMaxWindowBits = serverBits;
  FClientMaxWindowBits = clientBits;
  ServerNoContextTakeOver = answer.ServerNoContext;
  ClientNoContextTakeOver = ClientNoContextTakeOver || answer.ClientNoContext;
  ResetStreams();
  return true;
}

TnyxWSZlibSettings TnyxWSExtension_PerMessage_Deflate::DeflateSettings() const {
  CheckMode(Mode);
  bool server = Mode == appServer;
  return {1, server ? FServerMaxWindowBits : FClientMaxWindowBits, MemLevel,
          server ? ServerNoContextTakeOver : ClientNoContextTakeOver};
}

TnyxWSZlibSettings TnyxWSExtension_PerMessage_Deflate::InflateSettings() const {
  CheckMode(Mode);
  bool server = Mode == appServer;
  return {1, server ? FClientMaxWindowBits : FServerMaxWindowBits, 8,
          server ? ClientNoContextTakeOver : ServerNoContextTakeOver};
}

void TnyxWSExtension_PerMessage_Deflate::CopyFrom(const TnyxWSExtension_PerMessage_Deflate& aSource) {
  Mode = aSource.Mode;
  Enabled = aSource.Enabled;
  FServerMaxWindowBits = aSource.FServerMaxWindowBits;
  FClientMaxWindowBits = aSource.FClientMaxWindowBits;
  ServerNoContextTakeOver = aSource.ServerNoContextTakeOver;
  ClientNoContextTakeOver = aSource.ClientNoContextTakeOver;
  MemLevel = aSource.MemLevel;
}

// ---- the set of a connection ---------------------------------------------------------

TnyxWSExtensions::TnyxWSExtensions()
    : FDeflateFrame(MakeOwned<TnyxWSExtension_DeflateFrame>()),
      FPerMessage_Deflate(MakeOwned<TnyxWSExtension_PerMessage_Deflate>()) {}

void TnyxWSExtensions::SetMode(TwsApplicationMode aValue) {
  FMode = aValue;
  FDeflateFrame->Mode = aValue;
  FPerMessage_Deflate->Mode = aValue;
}

TStringList* TnyxWSExtensions::List() {
  if (!FList) FList = MakeOwned<TStringList>();
  FList->Clear();
  if (FPerMessage_Deflate->Active) FList->Add("permessage-deflate");
  if (FDeflateFrame->Active) FList->Add(FDeflateFrame->GetName());
  return FList.get();
}

void TnyxWSExtensions::DecodeExtensions(const String& aExtensions) {
  // Items are what the commas separate; no quoting rules.
  std::string_view rest = aExtensions;
  for (;;) {
    size_t comma = rest.find(',');
    String item(rest.substr(0, comma));
    if (FPerMessage_Deflate->Enabled && !FPerMessage_Deflate->Active)
      FPerMessage_Deflate->Active = FPerMessage_Deflate->DecodeExtension(item);
    if (FDeflateFrame->Enabled && !FPerMessage_Deflate->Active)
      FDeflateFrame->Active = FDeflateFrame->DecodeExtension(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // permessage-deflate wins wherever it stood in the list.
  if (FPerMessage_Deflate->Active) FDeflateFrame->Active = false;
  FExtensionNegotiated = Compression();
}

void TnyxWSExtensions::WriteHeader(TStringList& aHeader) {
  bool offer = FMode == appClient;
  if (offer ? FPerMessage_Deflate->Enabled : FPerMessage_Deflate->Active)
    aHeader.Add(FPerMessage_Deflate->GetHeaderExtension());
  if (offer ? FDeflateFrame->Enabled : FDeflateFrame->Active) aHeader.Add(FDeflateFrame->GetHeaderExtension());
}

void TnyxWSExtensions::DecodeHeader(uint8_t aByte) {
  if (FPerMessage_Deflate->Active) FPerMessage_Deflate->DecodeHeader(aByte);
  if (FDeflateFrame->Active) FDeflateFrame->DecodeHeader(aByte);
}

void TnyxWSExtensions::EncodeHeader(uint8_t& aByte) {
  if (FPerMessage_Deflate->Active) FPerMessage_Deflate->EncodeHeader(aByte);
  if (FDeflateFrame->Active) FDeflateFrame->EncodeHeader(aByte);
}

void TnyxWSExtensions::ReadStream(TStream* aStream) {
  if (!aStream || aStream->Size() == 0) return;
  if (FPerMessage_Deflate->Active && FPerMessage_Deflate->MessageCompressed())
    FPerMessage_Deflate->InflateFrame(*aStream, MaxMessageSize);
  else if (FDeflateFrame->Active && FDeflateFrame->MessageCompressed())
    FDeflateFrame->InflateFrame(*aStream, MaxMessageSize);
}

void TnyxWSExtensions::WriteStream(TStream* aStream) {
  if (!aStream || aStream->Size() == 0) return;
  if (FPerMessage_Deflate->Active)
    FPerMessage_Deflate->DeflateFrame(*aStream);
  else if (FDeflateFrame->Active)
    FDeflateFrame->DeflateFrame(*aStream);
}

void TnyxWSExtensions::CopyFrom(const TnyxWSExtensions& aSource) {
  SetMode(aSource.FMode);
  FDeflateFrame->Assign(aSource.FDeflateFrame.get());
  FPerMessage_Deflate->Assign(aSource.FPerMessage_Deflate.get());
  MaxMessageSize = aSource.MaxMessageSize;
}

bool TnyxWSExtensions::SameSettings(const TnyxWSExtensions& aOther) const {
  const TnyxWSExtension_DeflateFrame &frame = *FDeflateFrame, &otherFrame = *aOther.FDeflateFrame;
  const TnyxWSExtension_PerMessage_Deflate &message = *FPerMessage_Deflate, &otherMessage = *aOther.FPerMessage_Deflate;
  return FMode == aOther.FMode && MaxMessageSize == aOther.MaxMessageSize && frame.Mode == otherFrame.Mode &&
         frame.Enabled == otherFrame.Enabled && frame.WindowBits() == otherFrame.WindowBits() &&
         message.Mode == otherMessage.Mode && message.Enabled == otherMessage.Enabled &&
         message.ServerMaxWindowBits() == otherMessage.ServerMaxWindowBits() &&
         message.ClientMaxWindowBits() == otherMessage.ClientMaxWindowBits() &&
         message.ServerNoContextTakeOver == otherMessage.ServerNoContextTakeOver &&
         message.ClientNoContextTakeOver == otherMessage.ClientNoContextTakeOver &&
         message.MemLevel == otherMessage.MemLevel;
}

}  // namespace nyx
