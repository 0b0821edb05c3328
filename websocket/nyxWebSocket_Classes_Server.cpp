/*
 * Turns a peer's GET upgrade request into an enabled WebSocket connection and holds the login
 * checks that work on it. Bytes go from the input buffer through TnyxWSRequestHeadReader into
 * HeadersRequest as lines, from which TnyxWSHandShakeServer builds the checked record that
 * DoHandShake answers. DoHandShake settles protocol, origin and extensions before it sends the
 * response head, so a refusal there leaves as an exception with no 101 sent. The head must be out
 * of the input buffer before key 3 is read, because those 8 bytes are taken from the buffer's
 * front. The three credential forms fill one shared authentication record and leave the verdict to
 * DoAuthentication.
 */
#include "websocket/nyxWebSocket_Classes_Server.h"

#include <algorithm>

#include "framework/nyxIdException.h"
#include "framework/nyxIdIOHandler.h"
#include "framework/nyxIdTCPConnection.h"
#include "http/nyxIdHTTPParsers.h"
#include "platform/Resources.h"
#include "toolkit/nyxBase_Helpers.h"
#include "toolkit/nyxWebSocket_Helpers.h"
#include "websocket/nyxWebSocket_HTTPResponse.h"

namespace nyx {

namespace {

[[noreturn]] void Refuse(const char* aText) { throw TnyxWSException(aText); }

// Items of a comma list, trimmed, empty ones left out.
std::vector<String> CommaItems(std::string_view aList) {
  std::vector<String> items;
  // The test is <= so that a list ending in a comma gets its last, empty item looked at; substr at
  // size() is legal, and comma + 1 then passes the end and stops the loop. "a, ,b" gives "a" and
  // "b".
  for (size_t pos = 0; pos <= aList.size();) {
    size_t comma = aList.find(',', pos);
    if (comma == std::string_view::npos) comma = aList.size();
    String item = Trim(aList.substr(pos, comma - pos));
    if (!item.empty()) items.push_back(item);
    pos = comma + 1;
  }
  return items;
}

// The value of a "Name: value" line whose prefix is aPrefixLength long.
String ValueFrom(const String& aLine, size_t aPrefixLength) {
  // The size test also keeps substr from throwing on a line shorter than the prefix.
  return aLine.size() > aPrefixLength ? Trim(std::string_view(aLine).substr(aPrefixLength)) : String();
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// RFC 6455 section 4.1: the key is 16 bytes in Base64, so 22 characters and
// "==", the last character before the padding holding 2 bits only.
bool IsKeyOf16Bytes(std::string_view aKey) {
  // The length has to be tested first: the fixed indexes here and below rely on 24 characters.
  if (aKey.size() != 24 || aKey[22] != '=' || aKey[23] != '=') return false;
  for (size_t i = 0; i < 22; ++i)
    if (!IsBase64Char(aKey[i])) return false;
  // 21 characters carry 126 of the 128 bits. The 22nd has the last 2 on top of 4 zero bits, so its
  // value is 0, 16, 32 or 48: A, Q, g or w.
  static constexpr std::string_view cLast = "AQgw";
  return cLast.find(aKey[21]) != std::string_view::npos;
}

// "GET <target> HTTP/<major>.<minor>" with a version of 1.1 or later
// (RFC 6455 section 4.2.1, item 1); the target without blanks.
bool ParseRequestLine(std::string_view aLine, String& aTarget) {
  // For "GET /chat HTTP/1.1" the last blank is at 9, so the target is the 5 characters from 4 on
  // and the version starts at 10. The method itself is not looked at here; the caller has matched
  // it.
  const size_t last = aLine.rfind(' ');
  // The blank after GET is at index 3, so a last blank below 4 means that there is no version
  // part.
  if (aLine.size() < 5 || last == std::string_view::npos || last < 4) return false;
  const std::string_view target = aLine.substr(4, last - 4);
  const std::string_view version = aLine.substr(last + 1);
  if (target.empty() || target.find(' ') != std::string_view::npos) return false;
  // "HTTP/1.1" with its 8 characters is the shortest form accepted; the digits start at index 5.
  if (version.size() < 8 || !StartsTextNoCase(version, "HTTP/")) return false;
  const size_t dot = version.find('.', 5);
  if (dot == std::string_view::npos || dot == 5 || dot + 1 == version.size()) return false;
  int major = 0, minor = 0;
  for (size_t i = 5; i < dot; ++i) {
    // Testing the value before the next digit is added bounds it at 100 * 10 + 9 = 1009, so a long
    // run of digits cannot overflow the int.
    if (version[i] < '0' || version[i] > '9' || major > 100) return false;
    major = major * 10 + (version[i] - '0');
  }
  for (size_t i = dot + 1; i < version.size(); ++i) {
    if (version[i] < '0' || version[i] > '9' || minor > 100) return false;
    minor = minor * 10 + (version[i] - '0');
  }
  if (major < 1 || (major == 1 && minor < 1)) return false;
  // The target is assigned after the last check, so a refused line leaves the caller's string as
  // it was.
  aTarget = String(target);
  return true;
}

// Compares whole items, so "keep-alive, Upgrade" matches while a longer word that merely contains
// the token does not. It works on views and builds no list, unlike CommaItems.
bool HasUpgradeToken(std::string_view aValue) {
  for (size_t pos = 0; pos <= aValue.size();) {
    size_t comma = aValue.find(',', pos);
    if (comma == std::string_view::npos) comma = aValue.size();
    if (SameText(TrimView(aValue.substr(pos, comma - pos)), "Upgrade")) return true;
    pos = comma + 1;
  }
  return false;
}

// The head as sent, made in one block: a line never carries a line end
// into it.
TIdBytes ResponseHead(const TStringList& aLines) {
  TIdBytes head;
  head.reserve(512);  // a usual answer, extensions offered back included
  for (int i = 0; i < aLines.Count(); ++i) {
    // Header values can come from the request or from an OnHandshake handler; a blank in place of
    // CR or LF keeps such text from starting a header line of its own.
    for (const char c : aLines[i]) head.push_back(uint8_t(c == '\r' || c == '\n' ? ' ' : c));
    head.push_back('\r');
    head.push_back('\n');
  }
  head.push_back('\r');
  head.push_back('\n');
  return head;
}

}  // namespace

// Yields one item more than there are delimiters, so the result has at least one item, even for an
// empty text. "/a/b" gives "", "a", "b"; callers count the empty first item in their indexes.
std::vector<String> SplitTargetItems(const String& aTarget, char aDelimiter) {
  std::vector<String> items;
  size_t pos = 0;
  for (;;) {
    const size_t next = aTarget.find(aDelimiter, pos);
    if (next == String::npos) {
      items.push_back(aTarget.substr(pos));
      return items;
    }
    items.push_back(aTarget.substr(pos, next - pos));
    pos = next + 1;
  }
}

// ---- the request head ------------------------------------------------------------------

void TnyxWSRequestHeadReader::Reset() {
  // FScanned and FLineStart are offsets from the first byte of one head, so they must go back to 0
  // together with the lines. MaxSize is kept.
  FResult = {};
  FScanned = 0;
  FLineStart = 0;
  FLines.clear();
}

TnyxWSHeadResult TnyxWSRequestHeadReader::Feed(std::span<const uint8_t> aInput) {
  if (FResult.Status != hsNeedMore) return FResult;
  // Bytes past MaxSize are not scanned, yet a head whose empty line ends exactly on byte MaxSize
  // still completes, since the size is judged after the loop.
  const size_t end = std::min(aInput.size(), MaxSize);
  for (; FScanned < end; ++FScanned) {
    const uint8_t c = aInput[FScanned];
    if (c != '\n') continue;
    size_t lineEnd = FScanned;
    // The first condition keeps a bare LF at the start of a line from looking at the byte before
    // that line, which at offset 0 would be outside the input.
    if (lineEnd > FLineStart && aInput[lineEnd - 1] == '\r') --lineEnd;
    const std::span<const uint8_t> line = aInput.subspan(FLineStart, lineEnd - FLineStart);
    // Moved on before the line is judged, so that the continue for a skipped empty line already
    // has the right start.
    FLineStart = FScanned + 1;
    if (line.empty()) {
      // Skipped empty lines still count in Consumed, which is measured from the first byte: CR LF,
      // a 14-character request line and its CR LF, then the closing CR LF make 2 + 16 + 2 = 20.
      if (FLines.empty()) continue;
      FResult = {hsComplete, FScanned + 1};
      // The return bypasses the loop's own increment, so the LF is counted as scanned here.
      ++FScanned;
      return FResult;
    }
    // Control characters (a CR alone, NUL...), obsolete line folding and
    // any header line that is not a field line are refused, RFC 9112
    // sections 2.2, 5.1 and 5.2, as the HTTP/1.1 server refuses them.
    for (uint8_t b : line)
      if ((b < 0x20 && b != '\t') || b == 0x7F) return FResult = {hsMalformed, 0};
    // The first stored line is the request line, which has no field form; ParseRequestLine checks
    // it later.
    if (!FLines.empty() && !IsHTTPFieldLine(line)) return FResult = {hsMalformed, 0};
    if (FLines.empty()) FLines.reserve(16);  // a usual head at once, not grown line by line
    FLines.emplace_back(reinterpret_cast<const char*>(line.data()), line.size());
  }
  // Reached when no empty line was found. With a MaxSize of 100, 99 such bytes still ask for more
  // and 100 end the attempt.
  if (aInput.size() >= MaxSize) FResult = {hsTooLarge, 0};
  return FResult;
}

// ---- the parsed upgrade request -------------------------------------------------------

TnyxWSHandShakeServer::TnyxWSHandShakeServer(TnyxWSConnection_Abstract* aConnection, const TStrings& aHeaders) {
  // Refusals throw out of the constructor, so no half-checked record comes into being. The FIs
  // flags tell that a line was present, even with an empty value. The number given to ValueFrom is
  // the length of the literal just matched and has to change with it.
  for (int i = 0; i < aHeaders.Count(); ++i) {
    const String& line = aHeaders[i];
    // The slash is part of the match: a target in another form leaves FIsGET false and ends in the
    // refusal after the loop. The targets stored in FGet thus begin with "/".
    if (StartsTextNoCase(line, "GET /")) {
      FIsGET = true;
      if (!ParseRequestLine(line, FGet)) Refuse(RSWSErrorGET);
    } else if (StartsTextNoCase(line, "Upgrade: ")) {
      FIsUpgrade = true;
      // The mask runs over the whole line, so its star covers the header name as well.
      if (!TextMatchesMask(TrimView(line), "*websocket")) Refuse(RSWSErrorUpgrade);
    } else if (StartsTextNoCase(line, "Connection: ")) {
      FIsConnection = true;
      if (!HasUpgradeToken(ValueFrom(line, 12))) Refuse(RSWSErrorConnection);
    } else if (StartsTextNoCase(line, "Host: ")) {
      FIsHost = true;
      FHost = ValueFrom(line, 6);
    } else if (StartsTextNoCase(line, "Sec-WebSocket-Key: ")) {
      FIsKey = true;
      FKey = ValueFrom(line, 19);
    } else if (StartsTextNoCase(line, "Origin: ")) {
      FIsOrigin = true;
      FOrigin = ValueFrom(line, 8);
    } else if (StartsTextNoCase(line, "Sec-WebSocket-Protocol: ")) {
      FIsProtocols = true;
      FProtocols = ValueFrom(line, 24);
    } else if (StartsTextNoCase(line, "Sec-WebSocket-Version: ")) {
      FIsVersion = true;
      FVersion = ValueFrom(line, 23);
    } else if (StartsTextNoCase(line, "Sec-WebSocket-Extensions: ")) {
      FIsExtensions = true;
      FExtensions = ValueFrom(line, 26);
    } else if (StartsTextNoCase(line, "Sec-WebSocket-Key1: ")) {
      FIsKey1 = true;
      FKey1 = ValueFrom(line, 20);
    } else if (StartsTextNoCase(line, "Sec-WebSocket-Key2: ")) {
      FIsKey2 = true;
      FKey2 = ValueFrom(line, 20);
    }
  }
  if (!FIsGET) Refuse(RSWSErrorGET);
  // Only an upgrade to "websocket" is answered with 101 (RFC 6455 section
  // 4.2.1, item 3).
  if (!FIsUpgrade) Refuse(RSWSErrorUpgrade);
  // Which keys came decides the dialect: either numbered key selects Hixie-76, and then both must
  // have a value.
  if (!FIsKey && !FIsKey1 && !FIsKey2) Refuse(RSWSErrorKey);
  if (FIsKey1 || FIsKey2) {
    if (FKey1.empty()) Refuse(RSWSErrorKey1);
    if (FKey2.empty()) Refuse(RSWSErrorKey2);
    // A false result is no error here, as the 8 bytes may still be on their way; DoHandShake sees
    // the empty Key3 and waits for them.
    ReadKey3(aConnection);
  } else if (!IsKeyOf16Bytes(FKey)) {
    Refuse(RSWSErrorKey);
  }
}

// Does not wait: the buffer size is tested before anything is taken, so a short buffer stays
// untouched and the call can be repeated. The head must have been consumed, or its first 8 bytes
// would be taken for the key.
bool TnyxWSHandShakeServer::ReadKey3(TnyxWSConnection_Abstract* aConnection) {
  if (!aConnection || aConnection->GetInputBufferSize() < 8) return false;
  TIdBytes key3;
  aConnection->ReadBytes(key3, 8);
  static const char* cHex = "0123456789ABCDEF";
  FKey3.clear();
  for (uint8_t b : key3) {
    // High half first: the byte 0x4F becomes "4F", and 8 bytes become 16 digits.
    FKey3 += cHex[b >> 4];
    FKey3 += cHex[b & 15];
  }
  return true;
}

// ---- authentication record -------------------------------------------------------------

const String& TnyxWSConnectionAuthentication::SessionID() {
  // The made value is stored, so later reads return the same one. Setting an empty ID makes the
  // next read create a new one.
  if (FSessionID.empty()) FSessionID = NewGuidHex();
  return FSessionID;
}

// ---- the server connection -------------------------------------------------------------

TnyxWSConnectionServer::TnyxWSConnectionServer() { FExtensionsMode = appServer; }

// FHandshake is a bare atomic pointer that owns its record; swapping in null deletes it.
TnyxWSConnectionServer::~TnyxWSConnectionServer() { SetHandshake(nullptr); }

TnyxWSHandShakeServer* TnyxWSConnectionServer::Handshake() const {
  TnyxWSHandShakeServer* present = FHandshake.load(std::memory_order_acquire);
  // The flag tells the two meanings of a null pointer apart: no handshake yet, or a record dropped
  // after the upgrade that can be made again.
  if (present || !FHandshakeFolded.load(std::memory_order_acquire)) return present;
  auto* self = const_cast<TnyxWSConnectionServer*>(this);
  try {
    return &MadeOnFirstUse(FHandshake, [self] {
      // Just RFC 6455 records are folded, so parsing the unchanged head again does not reach
      // ReadKey3 and takes no frame bytes from the input.
      return std::make_unique<TnyxWSHandShakeServer>(self, *self->HeadersRequest());
    });
  } catch (const Exception&) {
    return nullptr;
  }
}

TnyxWSConnectionAuthentication* TnyxWSConnectionServer::Authentication() {
  // The record is not replaced later, so the returned pointer holds for the life of the
  // connection.
  std::call_once(FAuthenticationOnce, [this] { FAuthentication = std::make_unique<TnyxWSConnectionAuthentication>(); });
  return FAuthentication.get();
}

void TnyxWSConnectionServer::SendResponseHTTP(const String& aContent, const String& aContentType) {
  WriteHTTPResponse(aContent, aContentType, 0, nullptr);
}

bool TnyxWSConnectionServer::DoResourceResponse(std::string_view aName, const String& aContentType,
                                                int32_t aStreamId) {
  // The writer owns and frees the stream it is handed.
  auto body = std::make_unique<TMemoryStream>();
  // On a miss the unique_ptr still owns the stream and frees it; ownership passes on only in the
  // write below.
  if (!GetResourceStream(aName, *body)) return false;
  WriteHTTPResponse(body.release(), aContentType, aStreamId, nullptr);
  return true;
}

bool TnyxWSConnectionServer::DoBuiltInFileResponse(const String& aFileNames, const String& aContentType,
                                                   int32_t aStreamId, bool a404) {
  String text = TnyxWSHTTPResponse::GetResponseMessage(aFileNames);
  // Returns before anything is written, leaving the caller free to answer otherwise. A true result
  // means that an answer went out, be it the 404.
  if (text.empty() && !a404) return false;
  if (!text.empty()) {
    text = FillBuiltInPlaceholders(text, LocalIP(), IPVersion() == ipV6, LocalPort(), ServerSSL);
    WriteHTTPResponse(text, aContentType, aStreamId, nullptr);
  } else {
    WriteHTTPStatus(404, "Not Found", nullptr);
  }
  // A one-shot answer: the peer learns the end of it from the close.
  if (Transport() == trpHTTP) {
    if (TIdTCPConnection* tcp = TCPConnection()) tcp->Disconnect(false);
  }
  return true;
}

String TnyxWSConnectionServer::GetURL() {
  // Held for the lookup too, so that threads asking at the same time do not fill FURL together. If
  // neither request line is found, FURL stays empty and the next call looks again.
  std::lock_guard guard(FURLLock);
  if (FURL.empty()) {
    FURL = GETRequestTarget(*HeadersRequest());
    if (FURL.empty()) FURL = POSTRequestTarget(*HeadersRequest());
  }
  return FURL;
}

void TnyxWSConnectionServer::ConsumeRequestHead() {
  RemoveInput(FPendingHead);
  // Zeroed so that a second call does not take bytes that follow the head.
  FPendingHead = 0;
}

// Shows the reader the whole input buffer and removes nothing. Between steps no byte may be taken
// from the buffer, since the reader's offsets count from its front.
bool TnyxWSConnectionServer::FeedRequestHead() {
  TIdTCPConnection* tcp = TCPConnection();
  TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
  if (!io) EIdConnClosedGracefully::Toss("Connection Closed Gracefully.");
  // The lower bound of 1 keeps a negative MaxHeadSize from turning into a huge size_t. The limit
  // is fixed when the reader is made, so a change takes effect with the next head.
  if (!FHeadReader) FHeadReader = std::make_unique<TnyxWSRequestHeadReader>(size_t(std::max(MaxHeadSize, 1)));
  const TnyxWSHeadResult r = FHeadReader->Feed(io->InputBuffer()->View());
  if (r.Status == hsNeedMore) return false;
  // The next head starts afresh, whatever this one was.
  std::unique_ptr<TnyxWSRequestHeadReader> reader = std::move(FHeadReader);
  if (r.Status == hsTooLarge || r.Status == hsMalformed) {
    // Answered as the HTTP/1.1 server answers them (RFC 6585 section 5,
    // RFC 9112 section 5), then the close.
    const bool tooLarge = r.Status == hsTooLarge;
    TStringList fields;
    fields.Add("Connection: close");
    // Tells the peer that no body follows, so it need not wait for one.
    fields.Add("Content-Length: 0");
    if (tooLarge)
      WriteHTTPStatus(431, "Request Header Fields Too Large", &fields);
    else
      WriteHTTPStatus(400, "Bad Request", &fields);
    Refuse(tooLarge ? RSWSErrorHeadTooLarge : RSWSErrorHeadMalformed);
  }
  TIdHeaderList* headers = HeadersRequest();
  headers->Clear();
  for (String& line : reader->TakeLines()) headers->Add(std::move(line));
  // The head is still in the buffer at this point; the length is kept for ConsumeRequestHead.
  FPendingHead = r.Consumed;
  std::lock_guard guard(FURLLock);
  // The stored URL belonged to the previous head; GetURL derives it anew from the new lines.
  FURL.clear();
  return true;
}

// Alternates a scan with a wait for one byte more than is buffered: with 300 bytes held it waits
// for 301, because a wait for bytes already scanned would bring no progress.
void TnyxWSConnectionServer::ReadRequestHead(uint64_t aStartTicks, bool aConsume) {
  // A fixed point in time, not a span per wait: a start of 5000 with 10000 ms ends at 15000,
  // whatever arrives in between. Passing an earlier start counts the time already spent, and a
  // negative time-out counts as 0.
  const uint64_t deadline = (aStartTicks ? aStartTicks : CurrentTicks()) + uint64_t(std::max(HandshakeTimeOut, 0));
  // Drops the place kept by earlier FeedRequestHead steps. Scanning restarts at the buffer's
  // front, where an unfinished head still begins.
  FHeadReader.reset();
  // The whole head gets HandshakeTimeOut, however its bytes trickle in.
  while (!FeedRequestHead())
    if (!WaitForInput(size_t(GetInputBufferSize()) + 1, deadline)) {
      FHeadReader.reset();
      Refuse(RSWSErrorHeadTimeOut);
    }
  if (aConsume) ConsumeRequestHead();
}

void TnyxWSConnectionServer::DoHandShake() {
  Assert(!Enabled(), "DoHandShake on an enabled connection");
  // Taken before the head is read, so that the wait for key 3 shares one time limit with it.
  const uint64_t start = CurrentTicks();
  // A head read beforehand is used as it is.
  if (HeadersRequest()->Count() == 0) ReadRequestHead(start);
  // The new record is built before SetHandshake runs, so a refused request leaves the former one
  // in place.
  SetHandshake(new TnyxWSHandShakeServer(this, *HeadersRequest()));
  if (Handshake()->Specification() == spHixie76 && Handshake()->Key3().empty()) {
    // The 8 bytes of key 3 follow the head, maybe in a later segment.
    if (!WaitForInput(8, start + uint64_t(std::max(HandshakeTimeOut, 0))) || !Handshake()->ReadKey3(this))
      Refuse(RSWSErrorKey3);
  }
  Specification = Handshake()->Specification();
  // Protocol changes its meaning here: before, it is the server's comma list; after, the one
  // agreed name or "". The response writers below rely on the second.
  Protocol = GetProtocolNegotiated();
  HeadersResponse()->Clear();
  TIdBytes hixie76Answer;
  // Must come before the sending: a refused origin throws while no part of the answer is out.
  DoCheckOrigin();
  DoExtensions();
  if (Specification == spHixie76) {
    // A transport set earlier is kept; this fills in one that is still undefined.
    if (Transport() == trpUndefined) SetTransport(trpHixie76);
    DoWriteHandShakeHixie76();
    hixie76Answer = TnyxWSHandshake::GetHixie76Response(Handshake()->Key1(), Handshake()->Key2(), Handshake()->Key3());
  } else {
    if (Transport() == trpUndefined) SetTransport(trpRFC6455);
    DoWriteHandShakeRFC6455();
  }
  // The handler gets the finished list before it is sent, so its changes to the lines reach the
  // peer.
  if (OnHandshake) {
    TStringList* headers = HeadersResponse();
    OnHandshake(this, headers);
  }
  // The Hixie-76 answer follows the empty line of the head; for RFC 6455 that part is empty.
  SendFrameParts(ResponseHead(*HeadersResponse()), hixie76Answer);
  // An idle connection keeps both heads as text; reading one (or the URL)
  // makes its list again.
  FHeadersRequest.Fold();
  FoldHeadersResponse();
  // A Hixie-76 record holds key 3, which is not in the head.
  if (Specification != spHixie76) {
    // The flag goes up before the pointer is cleared: a thread that then sees null also sees the
    // flag and makes the record again instead of reporting none.
    FHandshakeFolded.store(true, std::memory_order_release);
    SetHandshake(nullptr);
  }
  SetEnabled(true);
  if (OnUpdate) OnUpdate(this, 1);
  const int32_t closeCode = AuthenticationCloseCode();
  // Comes after the upgrade, so the peer gets the reason as a WebSocket close code and not as an
  // HTTP status. The initial 1000 means no close.
  if (closeCode != cWSCloseNormalCode) Close(closeCode);
}

String TnyxWSConnectionServer::GetProtocolNegotiated() {
  // A peer that offers nothing is accepted with "", even when the server has a list.
  if (!Handshake() || Handshake()->Protocols().empty()) return "";
  // The peer's order decides: an offer of "b, a" against the server's "a,b" gives "b", in the
  // peer's spelling.
  const std::vector<String> offered = CommaItems(Handshake()->Protocols());
  const std::vector<String> ours = CommaItems(Protocol);
  for (const String& item : offered)
    for (const String& mine : ours)
      if (SameText(item, mine)) return item;
  String list;
  for (const String& item : offered) list += item + "\r\n";
  throw TnyxWSException(Format(RSWSErrorProtocol, {list}));
}

void TnyxWSConnectionServer::DoCheckOrigin() {
  // With no list, no record or no Origin value there is nothing to compare, and the check ends
  // without a refusal.
  if (ServerOriginsAllowed.empty() || !Handshake() || Handshake()->Origin().empty()) return;
  for (const String& mask : CommaItems(ServerOriginsAllowed))
    if (TextMatchesMask(Handshake()->Origin(), mask)) return;
  throw TnyxWSException(Format(RSWSErrorOriginNotAllowed, {Handshake()->Origin()}));
}

void TnyxWSConnectionServer::DoExtensions() {
  if (Handshake() && !Handshake()->Extensions().empty()) NegotiateExtensions(Handshake()->Extensions());
}

void TnyxWSConnectionServer::DoProtocolFromURL() {
  const String url = GetURL();
  // Here the server's order decides, and an item may stand anywhere in the URL: the list
  // "chat,chat2" with "/chat2" gives "chat". The items are copies, so assigning Protocol inside
  // the loop does not disturb them.
  for (const String& item : CommaItems(Protocol))
    if (TextMatchesMask(url, "*" + item + "*")) {
      Protocol = item;
      return;
    }
  Protocol.clear();
}

void TnyxWSConnectionServer::DoWriteHandShakeRFC6455() {
  // The fixed lines are made once; each answer only copies them.
  static const String cStatus = "HTTP/1.1 101 Switching Protocols", cUpgrade = "Upgrade: websocket",
                      cConnection = "Connection: Upgrade", cBanner = RSWSServerBanner;
  TStringList* h = HeadersResponse();
  h->Add(cStatus);
  h->Add(cUpgrade);
  h->Add(cConnection);
  if (!Protocol.empty()) h->Add("Sec-WebSocket-Protocol: " + Protocol);
  h->Add("Sec-WebSocket-Accept: " + TnyxWSHandshake::GetAcceptKey(Handshake()->Key()));
  h->Add(cBanner);
  // Only agreed extensions are answered: a connection sharing has none.
  if (TnyxWSExtensions* own = OwnExtensions()) own->WriteHeader(*h);
}

void TnyxWSConnectionServer::DoWriteHandShakeHixie76() {
  TStringList* h = HeadersResponse();
  h->Add("HTTP/1.1 101 WebSocket Protocol Handshake");
  h->Add("Upgrade: WebSocket");
  h->Add("Connection: Upgrade");
  h->Add("Sec-WebSocket-Origin: " + Handshake()->Origin());
  // The target starts with "/", as the request parser demands, so host and target join without a
  // separator.
  h->Add("Sec-WebSocket-Location: ws://" + Handshake()->Host() + Handshake()->Get());
  h->Add("Sec-WebSocket-Protocol: " + (Protocol.empty() ? String("*") : Protocol));
  h->Add(RSWSServerBanner);
}

// ---- credentials -------------------------------------------------------------------------

bool TnyxWSConnectionServer::DoAuthentication() {
  TnyxWSConnectionAuthentication* auth = Authentication();
  if (OnAuthentication) {
    // The handler works on a copy, so the record keeps its old state should the handler throw.
    // Without a handler the stored value is the answer.
    bool authenticated = auth->Authenticated;
    OnAuthentication(this, auth->User, auth->Password, authenticated);
    auth->Authenticated = authenticated;
  }
  return auth->Authenticated;
}

bool TnyxWSConnectionServer::DoBasicCredentials(const String& aValue) {
  const std::vector<String> items = SplitTargetItems(aValue, ':');
  // "ann:pw" gives two items. "ann:" does too, and its empty password is still put to the handler.
  if (items.size() != 2) return false;
  TnyxWSConnectionAuthentication* auth = Authentication();
  auth->AuthType = authBasic;
  auth->User = items[0];
  auth->Password = items[1];
  return DoAuthentication();
}

bool TnyxWSConnectionServer::DoURLCredentials(const String& aValue) {
  const std::vector<String> items = SplitTargetItems(aValue);
  // In "/a/b/c/ann/pw" the items are "", a, b, c, ann, pw, so user and password are at 4 and 5. A
  // shorter target returns before the record is touched.
  if (items.size() <= 5) return false;
  TnyxWSConnectionAuthentication* auth = Authentication();
  auth->AuthType = authURL;
  auth->User = items[4];
  auth->Password = items[5];
  return DoAuthentication();
}

void TnyxWSConnectionServer::DoSessionResponse(const String& aValue) {
  const std::vector<String> items = SplitTargetItems(aValue);
  TnyxWSConnectionAuthentication* auth = Authentication();
  // One item deeper than in DoURLCredentials: "/a/b/c/d/ann/pw" has the user at 5 and the password
  // at 6. The password may be left out, and the record then keeps the one it had.
  if (items.size() > 5) {
    auth->AuthType = authSession;
    auth->User = items[5];
    if (items.size() > 6) auth->Password = items[6];
    DoAuthentication();
  }
  // The count is tested again because the record may be authenticated from an earlier check; a
  // target without a user still gets the 404.
  if (items.size() > 5 && auth->Authenticated) {
    TnyxWSExtensions* own = OwnExtensions();
    // Session ID, extensions and protocol come in a fixed order; a missing part leaves an empty
    // line, so that the ones after it keep their place.
    const String body = Trim(auth->SessionID()) + "\r\n" + (own ? Trim(own->List()->Text()) : String()) + "\r\n" +
                        Trim(Protocol) + "\r\n";
    WriteHTTPResponse(body, "text/plain", 0, nullptr);
  } else {
    WriteHTTPStatus(404, "Not Found", nullptr);
  }
}

}  // namespace nyx
