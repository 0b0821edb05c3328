// Fuzz target of the compression extensions: the negotiation of
// "Sec-WebSocket-Extensions" offers and answers, and the inflation of
// compressed payloads with a size limit.
//
// Input: three bytes of settings (the inflaters' window, context flag and
// limit; both sides' windows and flags; which extensions each side enables),
// then an extension value up to the first LF, then compressed messages, each
// a length byte and that many bytes.
//  - The value is read as an offer by a server (which never raises, and whose
//    answer, offered again, is answered the same) and as an answer by a
//    client (which accepts it or raises a plain Exception).
//  - A client configured from the settings offers, a server configured from
//    them answers, the client takes the answer; then a message goes both
//    ways through the agreed streams and must arrive unchanged.
//  - The messages are inflated three ways with the same settings: in pieces
//    under a small limit, whole under the same limit, and whole under a
//    large one. The outcomes must agree, none may hold more than its limit,
//    and the small limit fails exactly where the large result passes it.
//    The same three run with the largest window: a message reaching further
//    back than its window (which zlib notices only across calls, so as its
//    input and output fall) may be refused where the wide twin takes it, and
//    must otherwise read as the twin does. The same messages go through
//    ReadStream as well.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/Streams.h"
#include "platform/StringList.h"
#include "websocket/nyxWebSocket_Extensions.h"

using namespace nyx;

namespace {

constexpr const char* cHeaderPrefix = "Sec-WebSocket-Extensions: ";

// The values of the lines WriteHeader gives, joined as one header would be.
String HeaderValue(TnyxWSExtensions& aExtensions) {
  TStringList lines;
  aExtensions.WriteHeader(lines);
  String value;
  for (int i = 0; i < lines.Count(); ++i) {
    const String& line = lines[i];
    if (line.rfind(cHeaderPrefix, 0) != 0) __builtin_trap();
    if (!value.empty()) value += ", ";
    value += line.substr(std::char_traits<char>::length(cHeaderPrefix));
  }
  return value;
}

// aBits: both windows, both context flags, the memory level; aEnable: bit 0 for
// permessage-deflate, bit 1 for deflate-frame.
void Configure(TnyxWSExtensions& aExtensions, TwsApplicationMode aMode, uint8_t aBits, uint8_t aEnable) {
  aExtensions.SetMode(aMode);
  TnyxWSExtension_PerMessage_Deflate* pmd = aExtensions.PerMessage_Deflate();
  pmd->Enabled = aEnable & 1;
  pmd->SetClientMaxWindowBits(8 + (aBits & 7));
  pmd->SetServerMaxWindowBits(8 + ((aBits >> 3) & 7));
  pmd->ClientNoContextTakeOver = aBits & 0x40;
  pmd->ServerNoContextTakeOver = aBits & 0x80;
  // Small memory levels keep the runs fast; all of them are valid.
  pmd->MemLevel = 1 + aBits % 9;
  aExtensions.DeflateFrame()->Enabled = aEnable & 2;
}

// The value as a server's offer and as a client's answer.
void Negotiate(const String& aValue, uint8_t aBits, uint8_t aEnable) {
  TnyxWSExtensions server;
  Configure(server, appServer, aBits, aEnable);
  try {
    server.DecodeExtensions(aValue);
  } catch (...) {
    __builtin_trap();  // an offer is accepted or declined, never an error
  }
  if (server.PerMessage_Deflate()->Active && server.DeflateFrame()->Active) __builtin_trap();
  if (server.Compression()) {
    const String answer = HeaderValue(server);
    TnyxWSExtensions again;
    Configure(again, appServer, aBits, aEnable);
    again.DecodeExtensions(answer);
    if (!again.Compression() || HeaderValue(again) != answer) __builtin_trap();
  }

  TnyxWSExtensions client;
  Configure(client, appClient, aBits, aEnable);
  try {
    client.DecodeExtensions(aValue);
  } catch (const Exception&) {
  }
}

void SendBothWays(TnyxWSExtension_Deflate& aFrom, TnyxWSExtension_Deflate& aTo, const TIdBytes& aMessage) {
  for (int round = 0; round < 2; ++round) {
    TIdBytes wire, plain;
    aFrom.Deflate(aMessage, wire);
    aTo.Inflate(wire, plain);
    if (plain != aMessage) __builtin_trap();
  }
}

// Our own client and server agree, and what they agreed works.
void Handshake(uint8_t aClientBits, uint8_t aServerBits, uint8_t aEnable, const TIdBytes& aMessage) {
  TnyxWSExtensions client;
  Configure(client, appClient, aClientBits, aEnable);
  TnyxWSExtensions server;
  Configure(server, appServer, aServerBits, aEnable >> 2);
  server.DecodeExtensions(HeaderValue(client));
  if (!server.Compression()) return;
  client.DecodeExtensions(HeaderValue(server));
  TnyxWSExtension_Deflate* c = client.PerMessage_Deflate();
  TnyxWSExtension_Deflate* s = server.PerMessage_Deflate();
  if (!s->Active) {
    c = client.DeflateFrame();
    s = server.DeflateFrame();
  }
  if (!c->Active || !s->Active) __builtin_trap();
  SendBothWays(*c, *s, aMessage);
  SendBothWays(*s, *c, aMessage);
}

enum TOutcome { oOk, oTooLarge, oBroken };

TOutcome Inflate(TnyxWSInflater& aInflater, std::span<const uint8_t> aIn, size_t aPiece, TIdBytes& aOut,
                 uint64_t aLimit) {
  aOut.clear();
  try {
    while (aIn.size() > aPiece) {
      aInflater.Write(aIn.first(aPiece), aOut, aLimit);
      if (aOut.size() > aLimit) __builtin_trap();
      aIn = aIn.subspan(aPiece);
    }
    aInflater.Write(aIn, aOut, aLimit);
    aInflater.Finish(aOut, aLimit);
  } catch (const EDecompressionSizeError&) {
    if (aOut.size() > aLimit) __builtin_trap();
    return oTooLarge;
  } catch (const EDecompressionError&) {
    if (aOut.size() > aLimit) __builtin_trap();
    return oBroken;
  }
  if (aOut.size() > aLimit) __builtin_trap();
  return oOk;
}

// One message inflated in pieces under the small limit, whole under it, and
// whole under the large one, by three inflaters with a shared history.
struct TRuns {
  explicit TRuns(const TnyxWSZlibSettings& aSettings) : Pieces(aSettings), Whole(aSettings), Large(aSettings) {}
  TnyxWSInflater Pieces, Whole, Large;
};

struct TResult {
  TOutcome Pieces, Whole, Large;
  TIdBytes A, B, C;
  bool Failed() const { return Pieces != oOk || Whole != oOk || Large != oOk; }
};

TResult Run(TRuns& aRuns, std::span<const uint8_t> aMessage, size_t aPiece, uint64_t aLimit, uint64_t aLarge) {
  TResult r;
  r.Pieces = Inflate(aRuns.Pieces, aMessage, aPiece, r.A, aLimit);
  r.Whole = Inflate(aRuns.Whole, aMessage, aMessage.size() + 1, r.B, aLimit);
  r.Large = Inflate(aRuns.Large, aMessage, aMessage.size() + 1, r.C, aLarge);
  return r;
}

void Agree(const TResult& r, uint64_t aLimit) {
  // Both take the message or both refuse it; a message both too large and
  // broken may be refused for either reason, as its pieces fall.
  if ((r.Pieces == oOk) != (r.Whole == oOk) || (r.Pieces == oOk && r.A != r.B)) __builtin_trap();
  if (r.Large == oOk && (r.C.size() > aLimit ? r.Whole != oTooLarge : r.Whole != oOk || r.B != r.C)) __builtin_trap();
  if (r.Large == oTooLarge && r.Whole != oTooLarge) __builtin_trap();
}

// A refusal as broken where the wide twin is not: the message reaches beyond
// the window. What was not refused reads as the twin read it.
bool BeyondWindow(const TResult& aNarrow, const TResult& aWide) {
  const bool beyond = (aNarrow.Pieces == oBroken && aWide.Pieces != oBroken) ||
                      (aNarrow.Whole == oBroken && aWide.Whole != oBroken) ||
                      (aNarrow.Large == oBroken && aWide.Large != oBroken);
  if (beyond) {
    auto same = [](TOutcome aN, const TIdBytes& aOutN, TOutcome aW, const TIdBytes& aOutW) {
      if (aN != oBroken && (aN != aW || (aN == oOk && aOutN != aOutW))) __builtin_trap();
    };
    same(aNarrow.Pieces, aNarrow.A, aWide.Pieces, aWide.A);
    same(aNarrow.Whole, aNarrow.B, aWide.Whole, aWide.B);
    same(aNarrow.Large, aNarrow.C, aWide.Large, aWide.C);
  }
  return beyond;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 3) return 0;
  const uint8_t mode = aData[0];
  const uint8_t bits = aData[1];
  const uint8_t enable = aData[2];
  std::span<const uint8_t> rest(aData + 3, aSize - 3);
  const auto lf = std::find(rest.begin(), rest.end(), uint8_t('\n'));
  const String value(rest.begin(), lf);
  rest = rest.subspan(size_t(lf - rest.begin()) + (lf == rest.end() ? 0 : 1));

  Negotiate(value, bits, enable >> 4);
  Handshake(bits, mode, enable, TIdBytes(value.begin(), value.end()));

  TnyxWSZlibSettings settings;
  settings.WindowBits = 8 + (mode & 7);
  settings.NoContextTakeOver = mode & 8;
  const uint64_t limit = uint64_t(mode >> 4) * 97;
  const uint64_t large = uint64_t(1) << 16;
  const size_t piece = 1 + (bits & 31);
  TRuns narrow(settings);
  TnyxWSZlibSettings wideSettings = settings;
  wideSettings.WindowBits = 15;
  TRuns wide(wideSettings);

  // A server that agreed to the same settings for what it receives.
  TnyxWSExtensions reader;
  reader.SetMode(appServer);
  reader.PerMessage_Deflate()->Enabled = true;
  reader.DecodeExtensions("permessage-deflate; client_max_window_bits=" + std::to_string(settings.WindowBits) +
                          (settings.NoContextTakeOver ? "; client_no_context_takeover" : ""));
  reader.MaxMessageSize = limit;
  bool parted = false;

  while (!rest.empty()) {
    const size_t length = std::min<size_t>(rest[0], rest.size() - 1);
    const std::span<const uint8_t> message = rest.subspan(1, length);
    rest = rest.subspan(1 + length);

    const TResult n = Run(narrow, message, piece, limit, large);
    const TResult w = Run(wide, message, piece, limit, large);
    // Once an inflater refused a message, where it stopped decides its
    // stream's history (a connection is closed then): later messages are
    // checked against the limits only.
    bool beyond = false;
    if (!parted) {
      Agree(w, limit);
      beyond = BeyondWindow(n, w);
      if (!beyond) Agree(n, limit);
    }

    // The reader follows the others' history until any of them (it too)
    // refused a message. Beyond the window it reads as the wide twin did or
    // refuses the message as broken.
    if (!parted) {
      const TOutcome expected = beyond ? w.Whole : n.Whole;
      const TIdBytes& expectedOut = beyond ? w.B : n.B;
      TMemoryStream stream;
      stream.Write(message.data(), int64_t(message.size()));
      reader.DecodeHeader(0xC1);
      try {
        reader.ReadStream(&stream);
        if (expected != oOk || TIdBytes(stream.Memory(), stream.Memory() + stream.Size()) != expectedOut)
          __builtin_trap();
      } catch (const EDecompressionSizeError&) {
        if (expected != oTooLarge) __builtin_trap();
      } catch (const EDecompressionError&) {
        if (expected != oBroken && !beyond) __builtin_trap();
      }
    }
    parted = parted || beyond || n.Failed() || w.Failed();
    // After a failure the streams start afresh without context; the three
    // no longer share a history.
    if (n.Pieces != oOk || n.Large != oOk) break;
  }
  return 0;
}
