// The client side of a WebSocket connection: the option classes of the
// client component, the reader of the server's answer to the opening
// handshake (TnyxWSHandShakeClient) and the client connection
// (TnyxWSConnectionClient), which writes the upgrade request, checks the
// answer and then always writes masked frames.
//
// The answer is checked fully before the connection is Enabled: status 101
// (a 30x answer with a Location is a redirect), Upgrade "websocket",
// Connection "Upgrade", the accept key of the key we sent, a sub-protocol
// that we offered, and only extensions that we offered. A refused answer
// raises TnyxWSException with the texts below and nothing is written, so the
// owner drops the socket.
//
// Reading the answer: a step takes what is buffered and answers "need more"
// until the answer is complete; one driver loop waits for input between the
// steps, with HandshakeTimeOut for the whole answer. The head is cut out of
// the input buffer by the incremental head reader of the server side
// (TnyxWSRequestHeadReader), bounded by MaxHeadSize; the bytes after it
// (frames the server sent at once) stay for the read loop. A peer that
// leaves before its answer is complete raises EIdConnClosedGracefully.
//
// Over HTTP/2 (RFC 8441, when TLS chose "h2" by ALPN) an HTTP/2 session
// (websocket/nyxWebSocket_ClientHTTP2.h) carries the handshake as an
// extended CONNECT, and the frames as DATA of its stream: every frame the
// connection writes goes into DATA (our close with END_STREAM), and the
// read loop hands the session the octets and the frame reader the DATA.
//
// Threads: DoInitialize runs on the thread that connects, DoHandShake on the
// read thread; the answer can only come after the request, so they never
// overlap. The HTTP/2 session is used under the main lock. The option
// objects do not lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Owned.h"
#include "platform/StringList.h"
#include "websocket/nyxWebSocket_Classes_Fw.h"
#include "websocket/nyxWebSocket_Classes_Options.h"
#include "websocket/nyxWebSocket_Classes_Server.h"
#include "websocket/nyxWebSocket_ClientHTTP2.h"
#include "websocket/nyxWebSocket_Handshake.h"

namespace nyx {

class TIdTCPConnection;

// The texts of a refused answer.
inline constexpr const char* RSWSErrorSwitchingProtocols = "Error Decoding Header: Switching Protocols";
inline constexpr const char* RSWSErrorAnswerUpgrade = "Error Decoding Header: Upgrade";
inline constexpr const char* RSWSErrorRedirect = "Redirect to: ";
inline constexpr const char* RSWSErrorAcceptKey = "Handshake Error: Invalid Accept Key";
inline constexpr const char* RSWSErrorProtocolNotSupported = "Protocol not supported %s.";
inline constexpr const char* RSWSErrorExtensionAnswer = "Extension answer not supported: %s";
inline constexpr const char* RSWSErrorAnswerTooLarge = "Error Decoding Header: Response Too Large";
inline constexpr const char* RSWSErrorAnswerMalformed = "Error Decoding Header: Malformed Response";
inline constexpr const char* RSWSErrorAnswerTimeOut = "Error Decoding Header: Response Timed Out";
// Not the server's texts: what the client tells its user when no answer
// came, or one that is TLS (ws:// to a wss:// port).
inline constexpr const char* RSWSErrorAnswerNone = "The server closed the connection without an answer.";
inline constexpr const char* RSWSErrorAnswerNotPlainText =
    "The server did not answer in plain text (a TLS port? use wss://).";
inline constexpr const char* RSWSErrorRequestLine = "Error Encoding Header: line break in %s";

// ---- options ----------------------------------------------------------------------------

class TnyxWSOptionsClient : public TnyxOptionObject<TnyxWSOptionsClient> {
  NYX_CLASSNAME(TnyxWSOptionsClient)
 public:
  bool CleanDisconnect = false;
  TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
  String Origin;
  // The request path: reading it puts a "/" in front of a stored text that
  // lacks one, and stores that.
  const String& Parameters();
  void SetParameters(const String& aValue) { FParameters = aValue; }
  bool RaiseDisconnectExceptions = true;
  bool ValidateUTF8 = false;
  void CopyFrom(const TnyxWSOptionsClient& src);

 private:
  String FParameters;
};

class TnyxWSAuthenticationClient_URL : public TnyxWSAuthentication_URL {
  NYX_CLASSNAME(TnyxWSAuthenticationClient_URL)
};

class TnyxWSAuthenticationClient_Basic : public TnyxWSAuthentication_Basic {
  NYX_CLASSNAME(TnyxWSAuthenticationClient_Basic)
};

// Enabled is the option; ID, Extensions and Protocols are what a session
// login returned (not copied by Assign).
class TnyxWSAuthenticationClient_Session : public TnyxWSAuthentication_Session {
  NYX_CLASSNAME(TnyxWSAuthenticationClient_Session)
 public:
  String ID;
  String Extensions;
  String Protocols;
};

// The token components (a JWT client, an OAuth2 client) are referenced, not
// owned; unset at creation.
class TnyxWSAuthenticationClient_Token
    : public TnyxOptionObject<TnyxWSAuthenticationClient_Token, TnyxWSAuthentication_Token> {
  NYX_CLASSNAME(TnyxWSAuthenticationClient_Token)
 public:
  TComponent* JWT = nullptr;
  TComponent* OAuth = nullptr;
  void CopyFrom(const TnyxWSAuthenticationClient_Token& src);
};

class TnyxWSAuthenticationClient_Options
    : public TnyxOptionObject<TnyxWSAuthenticationClient_Options, TnyxWSAuthentication_Options> {
  NYX_CLASSNAME(TnyxWSAuthenticationClient_Options)
 public:
  TnyxWSAuthenticationClient_Options();

  TnyxWSAuthenticationClient_URL* URL() const { return FURL.get(); }
  void SetURL(const TnyxWSAuthenticationClient_URL& aValue) { FURL->Assign(&aValue); }
  String Password;
  TnyxWSAuthenticationClient_Session* Session() const { return FSession.get(); }
  void SetSession(const TnyxWSAuthenticationClient_Session& aValue) { FSession->Assign(&aValue); }
  TnyxWSAuthenticationClient_Basic* Basic() const { return FBasic.get(); }
  void SetBasic(const TnyxWSAuthenticationClient_Basic& aValue) { FBasic->Assign(&aValue); }
  TnyxWSAuthenticationClient_Token* Token() const { return FToken.get(); }
  void SetToken(const TnyxWSAuthenticationClient_Token& aValue) { FToken->Assign(&aValue); }
  String User;

  // Enabled, User, Password and the four sub-objects.
  void CopyFrom(const TnyxWSAuthenticationClient_Options& src);

 private:
  TOwned<TnyxWSAuthenticationClient_URL> FURL;
  TOwned<TnyxWSAuthenticationClient_Session> FSession;
  TOwned<TnyxWSAuthenticationClient_Basic> FBasic;
  TOwned<TnyxWSAuthenticationClient_Token> FToken;
};

class TnyxWSLoadBalancerClient_Options : public TnyxOptionObject<TnyxWSLoadBalancerClient_Options> {
  NYX_CLASSNAME(TnyxWSLoadBalancerClient_Options)
 public:
  TnyxWSLoadBalancerClient_Options();

  bool Enabled = false;
  String Host;
  int32_t Port = 0;
  // scheme:host:port entries; the setter copies.
  TStringList* Servers() const { return FServers.get(); }
  void SetServers(const TStrings& aValue) { FServers->Assign(&aValue); }
  void CopyFrom(const TnyxWSLoadBalancerClient_Options& src);

 private:
  TOwned<TStringList> FServers;
};

class TnyxWSQueueClient_Options : public TnyxWSQueueOptions {
  NYX_CLASSNAME(TnyxWSQueueClient_Options)
};

// ---- the server's answer ----------------------------------------------------------------

class TnyxWSHandShakeClient : public TnyxWSHandshake {
  NYX_CLASSNAME(TnyxWSHandShakeClient)
 public:
  // Parses the answer's lines (line 0 the status line). Raises
  // TnyxWSException "Error Decoding Header: Switching Protocols [<line>]"
  // for a status line that is neither 101 nor 30x, and "Error Decoding
  // Header: Upgrade" for an Upgrade line without the token "websocket" or a
  // Connection line without "Upgrade". Header names are matched ignoring
  // case; repeated Sec-WebSocket-Protocol or -Extensions lines are joined
  // with ", " (as HTTP combines them). A redirect reads only its Location.
  explicit TnyxWSHandShakeClient(const TStrings& aLines);

  bool Redirect() const { return FRedirect; }
  const String& Accept() const { return FAccept; }
  const String& Location() const { return FLocation; }
  // Which of the lines a successful upgrade needs were there.
  bool HasStatus() const { return FHasStatus; }
  bool HasUpgrade() const { return FHasUpgrade; }
  bool HasConnection() const { return FHasConnection; }
  bool HasProtocols() const { return FHasProtocols; }
  bool HasExtensions() const { return FHasExtensions; }

 protected:
  bool FRedirect = false;
  String FAccept;
  String FLocation;
  bool FHasStatus = false, FHasUpgrade = false, FHasConnection = false, FHasProtocols = false,
       FHasExtensions = false;
};

// ---- the client connection ----------------------------------------------------------------

class TnyxWSConnectionClient : public TnyxWSConnection_Fw {
  NYX_CLASSNAME(TnyxWSConnectionClient)
 public:
  TnyxWSConnectionClient();
  ~TnyxWSConnectionClient() override;

  // The server's host and port as the TCP client has them.
  String Host;
  int32_t Port = 0;
  // Bounds of the answer's head: its size, and the time for all of it (ms).
  int32_t MaxHeadSize = cWSDefaultMaxHeadSize;
  int32_t HandshakeTimeOut = cWSDefaultHandshakeTimeOut;

  TnyxWSOptionsClient* Options() const { return FOptions.get(); }
  // Also sets the connection's CleanDisconnect, FragmentedMessages,
  // RaiseDisconnectExceptions and ValidateUTF8.
  void SetOptions(const TnyxWSOptionsClient& aValue);
  TnyxWSAuthenticationClient_Options* Authentication() const { return FAuthentication.get(); }
  void SetAuthentication(const TnyxWSAuthenticationClient_Options& aValue) { FAuthentication->Assign(&aValue); }
  // The parsed answer, once one was read.
  TnyxWSHandShakeClient* Handshake() const { return FHandshake.get(); }
  // The Sec-WebSocket-Key last sent.
  const String& Key() const { return FKey; }

  // Attaches the framework connection, then by transport: raw TCP is
  // Enabled at once; RFC 8441 without "h2" from ALPN falls back to RFC 6455;
  // otherwise the upgrade request is written.
  void DoInitialize(TIdTCPConnection* aConnection);
  // Options.Parameters.
  String GetURL() override;
  // The inherited close frame, only once the handshake has passed: before
  // it the peer speaks no WebSocket, so a failed handshake ends with the
  // socket alone (RFC 6455 section 4.1).
  void SendCloseFrame(int32_t aCloseCode) override;
  // OnBeforeDisconnect once per connection, then the inherited disconnect.
  void DoDisconnectConnection(const String& aMessage, int32_t aCloseCode) override;
  // Reads and checks the answer (see the module's description).
  void DoHandShake() override;
  // RFC 8441: the server's SETTINGS, our request (DoWriteHandShakeHTTP2)
  // and the answer, then the checks of the HTTP/1.1 answer's sub-protocol
  // and extensions.
  virtual void DoHandShakeHTTP2();
  // Fills HeadersResponse with the extended CONNECT's lines "name = value"
  // and lets OnHandshake change them.
  virtual void DoWriteHandShakeHTTP2();
  // Takes the server's Sec-WebSocket-Extensions answer; refuses an
  // extension we did not offer, one named twice, or two at once (both
  // would mark their messages with RSV1).
  virtual void DoExtensions();
  // Fills HeadersResponse with the upgrade request, lets OnHandshake change
  // it and writes it. Raises TnyxWSException (nothing written) when a line
  // holds CR, LF or NUL.
  virtual void DoWriteHandShake();

  // A new key: 16 random bytes from the secure source, each below 255,
  // in Base64 (24 characters); kept as Key.
  String GetWebSocketKey();
  // The protocol the TLS layer negotiated by ALPN; empty on a handler that
  // reports none.
  String GetALPNProtocol();

  // The HTTP/2 session of an RFC 8441 connection, else nullptr.
  TnyxWSClientHTTP2Session* HTTP2Session() const { return FSession.get(); }

  std::function<void(TObject* Sender)> OnEnabled;
  std::function<void(TObject* Sender)> OnBeforeDisconnect;
  std::function<void(TObject* Sender, const String& aLocation)> OnRedirect;

 private:
  // A step over the buffered input: false for "need more", true once done.
  using TAnswerStep = bool (TnyxWSConnectionClient::*)();
  // Runs aStep until it is done, waiting for more input in between; raises
  // RSWSErrorAnswerTimeOut at aDeadline.
  void StepAnswer(TAnswerStep aStep, uint64_t aDeadline);
  // Step: the answer's head into HeadersRequest, consumed out of the input
  // buffer.
  bool AnswerHeadStep();
  // Step (RFC 8441): frames until the answer; writes the request once the
  // server's SETTINGS allow it.
  bool HTTP2AnswerStep();
  // The session takes input up to a frame's end, under the main lock;
  // what it took leaves the input buffer.
  void FeedHTTP2(std::span<const uint8_t> aInput);
  // The frames of the session's DATA to the frame reader.
  void ReadTunnel();
  // The sub-protocol and extension checks of an answer, then Enabled.
  void AcceptAnswer(const String& aProtocol, bool aHasProtocol);
  // The head reader of the answer being read.
  std::unique_ptr<TnyxWSRequestHeadReader> FAnswerReader;
  String HostWithPort() const;
  void SendFramePartsLocked(std::span<const uint8_t> aHeader, std::span<const uint8_t> aPayload,
                            std::shared_ptr<const void> aKeep) override;
  void ReadRFC8441(std::span<const uint8_t> aInput) override;
  void DisconnectPeer(bool aCallOnDisconnectIfClosed) override;
  // Offered extension lines, "Authorization" lines.
  void AddAuthorization(TStringList& aLines);

  TOwned<TnyxWSOptionsClient> FOptions;
  TOwned<TnyxWSAuthenticationClient_Options> FAuthentication;
  std::atomic<bool> FBeforeDisconnect{false};
  String FKey;
  std::unique_ptr<TnyxWSHandShakeClient> FHandshake;
  // The answer's Sec-WebSocket-Extensions (either protocol).
  String FAnswerExtensions;
  std::unique_ptr<TnyxWSClientHTTP2Session> FSession;
};

}  // namespace nyx
