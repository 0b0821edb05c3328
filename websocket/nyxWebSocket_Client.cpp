/*
 * Carries out the client's opening handshake over HTTP/1.1 or HTTP/2 and checks the server's
 * answer. DoInitialize picks the route by transport and ALPN and sends the first octets;
 * DoHandShake later reads the answer through StepAnswer, which repeats a step until it is done or
 * the deadline passes. Both routes end in AcceptAnswer, which enables the connection only after
 * the sub-protocol and extensions pass. FKey links the HTTP/1.1 request to its accept check, and
 * FAnswerExtensions takes either route's answer to DoExtensions. Once FSession exists, outgoing
 * frames go through it and incoming ones come out of its tunnel.
 */
#include "websocket/nyxWebSocket_Client.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "framework/nyxIdException.h"
#include "framework/nyxIdIOHandler.h"
#include "framework/nyxIdTCPConnection.h"
#include "platform/RandomSource.h"
#include "toolkit/nyxBase_Helpers.h"
#include "toolkit/nyxIdCoderMIME.h"
#include "toolkit/nyxIdSSLOpenSSLIOHandler.h"
#include "websocket/nyxWebSocket_FrameCodec.h"

namespace nyx {

namespace {

// Being noreturn, it can end a branch: the refusing cases in AnswerHeadStep need no break after
// it.
[[noreturn]] void Refuse(const String& aText) { throw TnyxWSException(aText); }

// A view, not a copy: the text has to outlive the span.
std::span<const uint8_t> Bytes(std::string_view aText) {
  return {reinterpret_cast<const uint8_t*>(aText.data()), aText.size()};
}

// The comma-separated items of a header value, trimmed; empty ones skipped.
std::vector<String> CommaItems(std::string_view aValue) {
  std::vector<String> items;
  for (;;) {
    const size_t comma = aValue.find(',');
    // Without a further comma, substr(0, npos) is the whole rest, so the last item is taken before
    // the loop ends. "a, ,b" gives a and b; an empty value gives no items.
    String item = Trim(aValue.substr(0, comma));
    if (!item.empty()) items.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    aValue.remove_prefix(comma + 1);
  }
  return items;
}

// Compares whole items, so "keep-alive, Upgrade" holds the token "Upgrade" but "Upgrade-Insecure"
// does not.
bool HasToken(std::string_view aValue, std::string_view aToken) {
  for (const String& item : CommaItems(aValue))
    if (SameText(item, aToken)) return true;
  return false;
}

void AppendValue(String& aTarget, const String& aValue) {
  if (!aTarget.empty()) aTarget += ", ";
  aTarget += aValue;
}

}  // namespace

// ---- options --------------------------------------------------------------------------------

const String& TnyxWSOptionsClient::Parameters() {
  // "chat" becomes "/chat" and an empty text becomes "/", since a request line cannot go without a
  // path.
  if (FParameters.empty() || FParameters[0] != '/') FParameters = "/" + FParameters;
  return FParameters;
}

void TnyxWSOptionsClient::CopyFrom(const TnyxWSOptionsClient& src) {
  CleanDisconnect = src.CleanDisconnect;
  FragmentedMessages = src.FragmentedMessages;
  Origin = src.Origin;
  // Copied as stored, perhaps still without its slash; the copy adds that when Parameters() is
  // first read.
  FParameters = src.FParameters;
  RaiseDisconnectExceptions = src.RaiseDisconnectExceptions;
  ValidateUTF8 = src.ValidateUTF8;
}

void TnyxWSAuthenticationClient_Token::CopyFrom(const TnyxWSAuthenticationClient_Token& src) {
  TnyxWSAuthentication_Token::CopyFrom(src);
  // Only the pointers are copied, so both objects then refer to the same components.
  JWT = src.JWT;
  OAuth = src.OAuth;
}

TnyxWSAuthenticationClient_Options::TnyxWSAuthenticationClient_Options()
    : FURL(MakeOwned<TnyxWSAuthenticationClient_URL>()),
      FSession(MakeOwned<TnyxWSAuthenticationClient_Session>()),
      FBasic(MakeOwned<TnyxWSAuthenticationClient_Basic>()),
      FToken(MakeOwned<TnyxWSAuthenticationClient_Token>()) {}

void TnyxWSAuthenticationClient_Options::CopyFrom(const TnyxWSAuthenticationClient_Options& src) {
  Enabled = src.Enabled;
  User = src.User;
  Password = src.Password;
  // Assigns into the existing sub-objects instead of replacing them, so pointers handed out by
  // URL(), Basic() and the others stay valid.
  FURL->Assign(src.FURL.get());
  FSession->Assign(src.FSession.get());
  FBasic->Assign(src.FBasic.get());
  FToken->Assign(src.FToken.get());
}

TnyxWSLoadBalancerClient_Options::TnyxWSLoadBalancerClient_Options() : FServers(MakeOwned<TStringList>()) {}

void TnyxWSLoadBalancerClient_Options::CopyFrom(const TnyxWSLoadBalancerClient_Options& src) {
  Enabled = src.Enabled;
  Host = src.Host;
  Port = src.Port;
  FServers->Assign(src.FServers.get());
}

// ---- the server's answer --------------------------------------------------------------------

TnyxWSHandShakeClient::TnyxWSHandShakeClient(const TStrings& aLines) {
  for (int i = 0; i < aLines.Count(); ++i) {
    const String& line = aLines[i];
    if (i == 0 && TextMatchesMask(line, "HTTP/*")) {
      FHasStatus = true;
      // The status code is the token after the version.
      const size_t blank = line.find(' ');
      // "HTTP/1.1 101 Switching Protocols" leaves "101 Switching Protocols"; a line without a
      // blank leaves an empty status, which is refused below.
      const String status = blank == String::npos ? String() : Trim(std::string_view(line).substr(blank + 1));
      if (status.starts_with("30")) {
        FRedirect = true;
        continue;
      }
      // The code must end after three digits: "101" and "101 Switching Protocols" pass, "1010"
      // does not. The size test comes first so that status[3] exists.
      if (!status.starts_with("101") || (status.size() > 3 && status[3] != ' ')) {
        // The status line in brackets is easily read past: say what it means.
        TnyxWSException refused(String(RSWSErrorSwitchingProtocols) + " [" + line + "]");
        refused.AddDetail("(the server answered " + (status.empty() ? String("no status") : status) +
                          ", not 101 Switching Protocols)");
        throw refused;
      }
      continue;
    }
    const size_t colon = line.find(':');
    // A line with no colon, or with nothing before it, names no header and is passed over, not
    // refused.
    if (colon == String::npos || colon == 0) continue;
    const std::string_view name = std::string_view(line).substr(0, colon);
    const String value = Trim(std::string_view(line).substr(colon + 1));
    if (FRedirect) {
      if (SameText(name, "Location")) {
        // The first Location ends the parse. If none comes, FLocation stays empty and DoHandShake
        // falls through to its ordinary checks, which refuse the answer.
        FLocation = value;
        return;
      }
    } else if (SameText(name, "Upgrade")) {
      if (!HasToken(value, "websocket")) Refuse(RSWSErrorAnswerUpgrade);
      FHasUpgrade = true;
    } else if (SameText(name, "Connection")) {
      if (!HasToken(value, "Upgrade")) Refuse(RSWSErrorAnswerUpgrade);
      FHasConnection = true;
    } else if (SameText(name, "Sec-WebSocket-Accept")) {
      FAccept = value;
    } else if (SameText(name, "Sec-WebSocket-Protocol")) {
      AppendValue(FProtocols, value);
      // Kept apart from the text because a header with an empty value must still count as present:
      // AcceptAnswer refuses it even when we offered no protocol.
      FHasProtocols = true;
    } else if (SameText(name, "Sec-WebSocket-Extensions")) {
      AppendValue(FExtensions, value);
      FHasExtensions = true;
    }
  }
}

// ---- the client connection --------------------------------------------------------------------

TnyxWSConnectionClient::TnyxWSConnectionClient()
    : FOptions(MakeOwned<TnyxWSOptionsClient>()),
      FAuthentication(MakeOwned<TnyxWSAuthenticationClient_Options>()) {
  // RFC 6455 requires a client to mask every frame it sends.
  Masked = true;
  CleanDisconnect = FOptions->CleanDisconnect;
  Extensions()->SetMode(appClient);
}

TnyxWSConnectionClient::~TnyxWSConnectionClient() = default;

void TnyxWSConnectionClient::SetOptions(const TnyxWSOptionsClient& aValue) {
  FOptions->Assign(&aValue);
  // The connection works with its own copies of these four, so a later change made through
  // Options() does not reach them; it has to come through here.
  CleanDisconnect = FOptions->CleanDisconnect;
  FragmentedMessages = FOptions->FragmentedMessages;
  RaiseDisconnectExceptions = FOptions->RaiseDisconnectExceptions;
  ValidateUTF8 = FOptions->ValidateUTF8;
}

String TnyxWSConnectionClient::GetURL() { return FOptions->Parameters(); }

String TnyxWSConnectionClient::GetALPNProtocol() {
  TIdTCPConnection* tcp = TCPConnection();
  // A missing connection, a missing handler and a handler of another class all end as a null
  // pointer, hence as an empty name, which DoInitialize treats as "no h2".
  auto* tls = tcp ? dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(tcp->IOHandler()) : nullptr;
  return tls ? tls->GetALPNProtocol() : String();
}

void TnyxWSConnectionClient::DoInitialize(TIdTCPConnection* aConnection) {
  // Has to come first: GetALPNProtocol below finds the TLS handler through the attached
  // connection.
  SetTCPConnection(aConnection);
  switch (Transport()) {
    case trpTCP:
      SetEnabled(true);
      if (OnEnabled) OnEnabled(this);
      break;
    case trpRFC8441:
      if (GetALPNProtocol() != "h2") {
        // The transport is changed, not just the request, because DoHandShake chooses its way of
        // reading the answer by it.
        SetTransport(trpRFC6455);
        DoWriteHandShake();
        break;
      }
      // Our preface and SETTINGS; the request waits for the server's.
      FSession = std::make_unique<TnyxWSClientHTTP2Session>();
      // Set before Start, which already writes through it. The session calls that can produce
      // output (Start, WriteRequest, Feed, GoAway) are made under the main lock, so this callback
      // must not take it again on its own account.
      FSession->OnWrite = [this](TnyxHTTP2WriteParts aParts) {
        std::vector<TIdOutboundPart> parts;
        parts.reserve(aParts.size());
        for (TIdByteSpan part : aParts) parts.push_back({part, nullptr});
        SendPartsLocked(parts);
      };
      {
        std::lock_guard guard(*this);
        FSession->Start();
      }
      break;
    case trpUndefined:
      SetTransport(trpRFC6455);
      DoWriteHandShake();
      break;
    default:
      DoWriteHandShake();
      break;
  }
}

void TnyxWSConnectionClient::SendCloseFrame(int32_t aCloseCode) {
  if (Enabled() || Transport() == trpTCP) {
    TnyxWSConnection_Fw::SendCloseFrame(aCloseCode);
    return;
  }
  // Nothing is written here. Dropping the buffered input keeps the rest of a failed answer from
  // being taken for frames.
  SetDisconnected(true);
  ClearInputBuffer();
}

void TnyxWSConnectionClient::DoDisconnectConnection(const String& aMessage, int32_t aCloseCode) {
  // The atomic exchange lets just one caller see false, even when two threads report the
  // disconnect together. The flag is set even with no handler attached, so one added later is not
  // called by a repeated disconnect.
  if (!FBeforeDisconnect.exchange(true) && OnBeforeDisconnect) OnBeforeDisconnect(this);
  TnyxWSConnection_Fw::DoDisconnectConnection(aMessage, aCloseCode);
}

String TnyxWSConnectionClient::GetWebSocketKey() {
  uint8_t key[16];
  SecureRandomFill(key, sizeof key);
  // Uniform over 0..254, as the keys have always been drawn.
  for (uint8_t& b : key)
    while (b == 255) SecureRandomFill(&b, 1);
  // Each call replaces FKey, so only an answer to the latest request can pass the accept check.
  FKey = TIdEncoderMIME::EncodeBytes(key);
  return FKey;
}

String TnyxWSConnectionClient::HostWithPort() const {
  // An IPv6 literal needs its brackets before a port can follow.
  String host = Host.find(':') != String::npos && !Host.starts_with("[") ? "[" + Host + "]" : Host;
  // Host "::1" with port 9001 gives "[::1]:9001"; "example.org" with port 80 stays as it is.
  if (Port != 80 && Port != 443) host += ":" + IntToStr(Port);
  return host;
}

void TnyxWSConnectionClient::AddAuthorization(TStringList& aLines) {
  if (!FAuthentication->Enabled) return;
  if (FAuthentication->Basic()->Enabled) {
    // Basic authentication splits the decoded text at its first colon, so User must not contain
    // one, while Password may.
    const String credentials = FAuthentication->User + ":" + FAuthentication->Password;
    aLines.Add("Authorization: Basic " + TIdEncoderMIME::EncodeBytes(Bytes(credentials)));
  }
  if (FAuthentication->Token()->Enabled)
    aLines.Add("Authorization: " + FAuthentication->Token()->AuthName + " " + FAuthentication->Token()->AuthToken);
}

void TnyxWSConnectionClient::DoWriteHandShake() {
  TStringList* lines = HeadersResponse();
  // The list belongs to the connection and outlives the call; without clearing, a second request
  // would be appended to the first.
  lines->Clear();
  lines->Add("GET " + FOptions->Parameters() + " HTTP/1.1");
  lines->Add("Host: " + HostWithPort());
  lines->Add("Upgrade: websocket");
  lines->Add("Connection: Upgrade");
  // The key is also left in FKey. A handler that edits this line in OnHandshake does not change
  // FKey, and DoHandShake would then check the answer against the wrong key.
  lines->Add("Sec-WebSocket-Key: " + GetWebSocketKey());
  lines->Add("Origin: " + (FOptions->Origin.empty() ? Host : FOptions->Origin));
  if (!Protocol.empty()) lines->Add("Sec-WebSocket-Protocol: " + Protocol);
  AddAuthorization(*lines);
  Extensions()->SetMode(appClient);
  Extensions()->WriteHeader(*lines);
  lines->Add("Sec-WebSocket-Version: 13");
  if (OnHandshake) OnHandshake(this, lines);

  String head;
  // Checked after OnHandshake, so lines the handler added or changed are covered too. The set of
  // characters is built with an explicit length because a C string would end at its NUL. The error
  // quotes the line only up to the break.
  for (int i = 0; i < lines->Count(); ++i) {
    const String& line = (*lines)[i];
    // A line break inside a value would start a header of its own.
    if (line.find_first_of(String("\r\n\0", 3)) != String::npos)
      Refuse(Format(RSWSErrorRequestLine, {line.substr(0, line.find_first_of(String("\r\n\0", 3)))}));
    head += line + "\r\n";
  }
  // The empty line ends the head; without it the server would go on waiting for headers.
  head += "\r\n";
  SendRaw(Bytes(head));
}

void TnyxWSConnectionClient::StepAnswer(TAnswerStep aStep, uint64_t aDeadline) {
  // The step runs before any wait, so an answer already buffered is handled at once. Asking for
  // one byte more than is buffered (201 when there are 200) avoids repeating the step on unchanged
  // input. The deadline is absolute, so a server that trickles bytes does not extend it.
  while (!(this->*aStep)())
    if (!WaitForInput(size_t(GetInputBufferSize()) + 1, aDeadline)) Refuse(RSWSErrorAnswerTimeOut);
}

bool TnyxWSConnectionClient::AnswerHeadStep() {
  TIdTCPConnection* tcp = TCPConnection();
  TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
  if (!io) EIdConnClosedGracefully::Toss("Connection Closed Gracefully.");
  // The reader lives on between steps and is made only for a new answer. The lower bound of 1
  // matters because a negative MaxHeadSize would turn into a huge size_t.
  if (!FAnswerReader) FAnswerReader = std::make_unique<TnyxWSRequestHeadReader>(size_t(std::max(MaxHeadSize, 1)));
  const auto input = io->InputBuffer()->View();
  // A TLS record (an alert or a handshake) where an HTTP head belongs.
  if (input.size() >= 2 && (input[0] == 0x15 || input[0] == 0x16) && input[1] == 0x03)
    Refuse(RSWSErrorAnswerNotPlainText);
  // Until the head is complete nothing leaves the input buffer, so each call passes the whole
  // buffered input, earlier bytes included.
  const TnyxWSHeadResult r = FAnswerReader->Feed(input);
  if (r.Status == hsNeedMore) return false;
  // Moved into a local so that the member is empty however this method ends, including by a
  // refusal; the next answer then starts with a new reader.
  const std::unique_ptr<TnyxWSRequestHeadReader> reader = std::move(FAnswerReader);
  switch (r.Status) {
    case hsTooLarge: Refuse(RSWSErrorAnswerTooLarge);
    case hsMalformed: Refuse(RSWSErrorAnswerMalformed);
    default: break;
  }
  for (const String& line : reader->Lines()) HeadersRequest()->Add(line);
  // Frames the server sent right after its head stay for the read loop.
  RemoveInput(r.Consumed);
  return true;
}

void TnyxWSConnectionClient::DoHandShake() {
  // A negative timeout counts as 0; cast directly, it would become an enormous unsigned number.
  const uint64_t deadline = CurrentTicks() + uint64_t(std::max(HandshakeTimeOut, 0));
  // Lines or a half-used reader left from an earlier attempt would otherwise mix with this answer.
  HeadersRequest()->Clear();
  FAnswerReader.reset();
  if (Transport() == trpRFC8441) {
    DoHandShakeHTTP2();
    return;
  }
  StepAnswer(&TnyxWSConnectionClient::AnswerHeadStep, deadline);
  FHandshake = std::make_unique<TnyxWSHandShakeClient>(*HeadersRequest());
  FAnswerExtensions = FHandshake->Extensions();

  if (FHandshake->Redirect() && !FHandshake->Location().empty()) {
    if (!OnRedirect) Refuse(RSWSErrorRedirect + FHandshake->Location());
    // The connection is not enabled on this path; following the new location is up to the handler.
    OnRedirect(this, FHandshake->Location());
    return;
  }
  // Compared exactly, since Base64 is case-sensitive. This comes before the status and Upgrade
  // checks, so an answer lacking all of them is reported as a bad accept key. An empty FKey means
  // no key was ever sent.
  if (FKey.empty() || TnyxWSHandshake::GetAcceptKey(FKey) != FHandshake->Accept()) Refuse(RSWSErrorAcceptKey);
  // RFC 6455 section 4.1: without these the answer is no upgrade at all.
  if (!FHandshake->HasStatus() || FHandshake->Redirect())
    Refuse(String(RSWSErrorSwitchingProtocols) + " [" + (HeadersRequest()->Count() ? (*HeadersRequest())[0] : String()) +
           "]");
  // Wrong values were refused while parsing; this catches the lines that were missing altogether.
  if (!FHandshake->HasUpgrade() || !FHandshake->HasConnection()) Refuse(RSWSErrorAnswerUpgrade);
  AcceptAnswer(FHandshake->Protocols(), FHandshake->HasProtocols());
}

void TnyxWSConnectionClient::AcceptAnswer(const String& aProtocol, bool aHasProtocol) {
  // Skipped only when we offered nothing and the server named nothing. With "chat, superchat"
  // offered, "superchat" passes; no answer, an unknown name, or both names joined as "chat,
  // superchat" are refused, because the answer must equal a single offered item.
  if (!Protocol.empty() || aHasProtocol) {
    const std::vector<String> offered = CommaItems(Protocol);
    const bool known = !aProtocol.empty() && std::any_of(offered.begin(), offered.end(),
                                                         [&](const String& p) { return SameText(p, aProtocol); });
    if (!known) Refuse(Format(RSWSErrorProtocolNotSupported, {aProtocol}));
  }
  // From here on Protocol holds the agreed name instead of the list that was offered.
  Protocol = aProtocol;

  // May still refuse the answer, so it precedes SetEnabled. OnEnabled comes last, when the handler
  // can already see the agreed protocol and extensions.
  DoExtensions();
  SetEnabled(true);
  if (OnEnabled) OnEnabled(this);
}

void TnyxWSConnectionClient::DoExtensions() {
  const String& answer = FAnswerExtensions;
  TnyxWSExtensions* ext = Extensions();
  const std::vector<String> items = CommaItems(answer);
  // Every extension named must be one we offered, and only one of them:
  // both kinds mark compressed messages with RSV1.
  if (items.size() > 1) Refuse(Format(RSWSErrorExtensionAnswer, {answer}));
  for (const String& item : items) {
    // Parameters are cut off for the comparison: "permessage-deflate; server_no_context_takeover"
    // is looked up as "permessage-deflate". Without a semicolon the whole item is the name.
    const String name = Trim(std::string_view(item).substr(0, item.find(';')));
    const bool offered = (ext->PerMessage_Deflate()->Enabled && SameText(name, "permessage-deflate")) ||
                         (ext->DeflateFrame()->Enabled && SameText(name, ext->DeflateFrame()->GetName()));
    if (!offered) Refuse(Format(RSWSErrorExtensionAnswer, {item}));
  }
  // An exception of another kind from the decoder is turned into TnyxWSException, so a refused
  // answer reaches the caller as one type. The narrower handler stands first to let our own
  // exceptions through unchanged.
  try {
    ext->DecodeExtensions(answer);
  } catch (const TnyxWSException&) {
    throw;
  } catch (const Exception& e) {
    Refuse(e.Message());
  }
  // An extension was named, yet decoding left compression off: going on would mean receiving
  // compressed messages we could not expand. An empty answer is fine with compression off.
  if (!items.empty() && !ext->Compression()) Refuse(Format(RSWSErrorExtensionAnswer, {answer}));
}

// ---- RFC 8441 ---------------------------------------------------------------------------------

void TnyxWSConnectionClient::DoWriteHandShakeHTTP2() {
  // Only fills the list; HTTP2AnswerStep passes it to the session afterwards. There is no key
  // line, because an extended CONNECT has no accept key to check.
  TStringList* lines = HeadersResponse();
  lines->Clear();
  lines->Add(":method = CONNECT");
  lines->Add(":protocol = websocket");
  lines->Add(":scheme = https");
  lines->Add(":path = " + FOptions->Parameters());
  lines->Add(":authority = " + HostWithPort());
  lines->Add("origin = " + (FOptions->Origin.empty() ? Host : FOptions->Origin));
  if (!Protocol.empty()) lines->Add("sec-websocket-protocol = " + Protocol);
  AddAuthorization(*lines);
  // WriteHeader produces HTTP/1.1 lines, so they go to a scratch list first:
  // "Sec-WebSocket-Extensions: permessage-deflate" becomes "sec-websocket-extensions =
  // permessage-deflate".
  TStringList offers;
  Extensions()->SetMode(appClient);
  Extensions()->WriteHeader(offers);
  for (int i = 0; i < offers.Count(); ++i) {
    String line = offers[i];
    const size_t colon = line.find(':');
    if (colon != String::npos) line = "sec-websocket-extensions = " + Trim(std::string_view(line).substr(colon + 1));
    lines->Add(line);
  }
  lines->Add("sec-webSocket-version = 13");
  if (OnHandshake) OnHandshake(this, lines);
}

void TnyxWSConnectionClient::DoHandShakeHTTP2() {
  if (!FSession) Refuse(RSWSErrorFrameType);
  StepAnswer(&TnyxWSConnectionClient::HTTP2AnswerStep, CurrentTicks() + uint64_t(std::max(HandshakeTimeOut, 0)));
  // Stored before AcceptAnswer, whose DoExtensions reads it from the member.
  FAnswerExtensions = FSession->AnswerValue("sec-websocket-extensions");
  AcceptAnswer(FSession->AnswerValue("sec-websocket-protocol"), FSession->AnswerHas("sec-websocket-protocol"));
}

bool TnyxWSConnectionClient::HTTP2AnswerStep() {
  // The state is looked at again after each Feed or WriteRequest, as either may have moved it. The
  // usual course is: the server's SETTINGS allow the CONNECT, the request goes out, then further
  // frames are fed until the stream is open. False is returned only when the buffer is empty.
  for (;;) {
    switch (FSession->State()) {
      case h2wsOpen: return true;
      case h2wsConnectAllowed: {
        // OnHandshake may wait for the main thread: not under the lock.
        DoWriteHandShakeHTTP2();
        std::lock_guard guard(*this);
        FSession->WriteRequest(*HeadersResponse());
        continue;
      }
      default: break;
    }
    TIdTCPConnection* tcp = TCPConnection();
    TIdIOHandler* io = tcp ? tcp->IOHandler() : nullptr;
    if (!io) EIdConnClosedGracefully::Toss("Connection Closed Gracefully.");
    const auto input = io->InputBuffer()->View();
    if (input.empty()) return false;
    FeedHTTP2(input);
  }
}

void TnyxWSConnectionClient::FeedHTTP2(std::span<const uint8_t> aInput) {
  // Declared outside the block so that the lock is released before RemoveInput. That call changes
  // the buffer aInput looks into, so the span must not be used after it.
  size_t used;
  {
    std::lock_guard guard(*this);
    used = FSession->Feed(aInput);
  }
  RemoveInput(used);
}

void TnyxWSConnectionClient::ReadRFC8441(std::span<const uint8_t> aInput) {
  if (!FSession) {
    RemoveInput(aInput.size());
    return;
  }
  // The order matters: Feed fills the tunnel, ReadTunnel handles its frames, and only then is the
  // stream's end looked at. A close frame arriving together with END_STREAM is thus processed
  // before the end could be reported as a protocol error.
  FeedHTTP2(aInput);
  ReadTunnel();
  if (FSession->StreamEnded() && !Disconnected())
    DoDisconnectConnection(RSWSErrorHTTP2StreamEnded, cWSCloseProtocolError);
}

void TnyxWSConnectionClient::ReadTunnel() {
  // The reading thread's alone; the frame reader copies what it keeps, and
  // events run outside the main lock.
  TIdBytes& tunnel = FSession->Tunnel();
  size_t at = 0;
  while (at < tunnel.size() && !Disconnected() && !MustDisconnect()) {
    const size_t used = ReadRFC6455(std::span<const uint8_t>(tunnel).subspan(at), false, false);
    // Zero means no progress; going round again with the same bytes would never end.
    if (used == 0) break;
    at += used;
  }
  // Emptied even when a disconnect stopped the loop, so no octet is handed to the frame reader
  // twice.
  tunnel.clear();
}

void TnyxWSConnectionClient::SendFramePartsLocked(std::span<const uint8_t> aHeader, std::span<const uint8_t> aPayload,
                                                  std::shared_ptr<const void> aKeep) {
  if (!FSession) {
    TnyxWSConnection_Fw::SendFramePartsLocked(aHeader, aPayload, std::move(aKeep));
    return;
  }
  // Our close ends our side of the stream (RFC 8441 section 5.1).
  const bool close = !aHeader.empty() && (aHeader[0] & 0x0F) == OpcodeToWireCode(opClose);
  // The low four bits of a frame's first byte are its opcode: 0x88 gives 8, a close, and ends our
  // side; 0x81 gives 1, a text frame, and leaves it open. No lock is taken here, since the caller
  // already holds it.
  FSession->WriteData(aHeader, aPayload, close);
}

void TnyxWSConnectionClient::DisconnectPeer(bool aCallOnDisconnectIfClosed) {
  // Leaving on our own: the server hears why before the socket goes.
  if (FSession && !aCallOnDisconnectIfClosed) {
    // Held for this block only, so the inherited disconnect below runs without it, and runs even
    // if GoAway fails.
    std::lock_guard guard(*this);
    try {
      FSession->GoAway(h2erNO_ERROR, String());
    } catch (const Exception&) {
      // The peer may be gone already.
    }
  }
  TnyxWSConnection_Fw::DisconnectPeer(aCallOnDisconnectIfClosed);
}

}  // namespace nyx
