// The messages a WebSocket server exchanges with a load-balancer relay over
// an ordinary WebSocket connection: a text envelope (a broadcast text with
// its routing header), a binary envelope, and three JSON notices (a client
// connection came or went, a server's public binding, a message for one
// connection).
//
// Text envelope: the JSON header's length as three decimal digits, the
// header {"guid","channel","protocol","include","exclude"}, then the text.
// Binary envelope: the Guid's byte length as ten decimal digits, the Guid,
// then the payload. Notices are JSON objects whose "method" names them; it is
// written here but not checked on reading (the receiver dispatches on it).
//
// Strings go into the JSON escaped and come out unescaped, so any text
// (quotes, control characters, non-ASCII, a leading "{") travels as itself;
// the header is ASCII, so its characters are its bytes.
//
// Reading takes input from the network: every Read returns false for a
// malformed message (a length that is not all digits or is larger than what
// is there, a header or notice that is not a whole JSON object, a member
// of the wrong kind) and leaves the fields cleared; it never raises. A text
// envelope's header of length 0 leaves the routing fields empty, and the
// text after it is read. Writing
// a text envelope whose header would not fit its three digits raises
// EnyxWSLoadBalancerError (the other side could not take it apart).
//
// Value classes for one thread at a time; no locks.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/Objects.h"
#include "platform/Streams.h"
#include "toolkit/nyxWebSocket_Types.h"

namespace nyx {

NYX_DECLARE_EXCEPTION(EnyxWSLoadBalancerError, Exception);

// The longest header a text envelope's three digits can announce.
constexpr size_t LoadBalancerMaxHeaderLength = 999;

constexpr const char* LoadBalancerMethodClientConnection = "nyx@lb@client@connection";
constexpr const char* LoadBalancerMethodServerBinding = "nyx@lb@server@binding";
constexpr const char* LoadBalancerMethodServerData = "nyx@lb@server@data";

class TnyxWSLoadBalancerMessage : public TComponent {
  NYX_CLASSNAME(TnyxWSLoadBalancerMessage)
 public:
  using TComponent::TComponent;
  void Clear();
  // Raises EnyxWSLoadBalancerError "Load balancer header too long: <n>
  // characters (999 at most)" when the header does not fit.
  void Write(String& aText) const;
  bool Read(std::string_view aText);

  String Guid, Channel, Protocol, Include, Exclude, Text;
};

class TnyxWSLoadBalancerBinary : public TComponent {
  NYX_CLASSNAME(TnyxWSLoadBalancerBinary)
 public:
  using TComponent::TComponent;
  void Clear();
  // Rewrites the stream as the envelope of Guid and its content; position 0.
  void Write(TMemoryStream& aStream) const;
  // Takes the Guid off the stream's start and leaves only the payload,
  // position 0. Without a well-formed header Guid is empty, the stream keeps
  // its content (position 0) and the result is false.
  bool Read(TMemoryStream& aStream);

  // Only Guid travels; the others are set and read by each side locally.
  String Guid, Channel, Protocol, Include, Exclude;
  int32_t Size = 0;
  TwsStreaming Streaming = stmNone;
};

class TnyxWSLoadBalancerClientConnection : public TComponent {
  NYX_CLASSNAME(TnyxWSLoadBalancerClientConnection)
 public:
  using TComponent::TComponent;
  void Assign(const TPersistent* aSource) override;
  void Clear();
  void Write(String& aText) const;
  bool Read(std::string_view aText);

  bool Active = false;
  String Guid, IP, Channel, Protocol;
};

class TnyxWSLoadBalancerServerBinding : public TComponent {
  NYX_CLASSNAME(TnyxWSLoadBalancerServerBinding)
 public:
  using TComponent::TComponent;
  void Assign(const TPersistent* aSource) override;
  void Clear();
  void Write(String& aText) const;
  bool Read(std::string_view aText);

  String Host;
  int32_t Port = 0;
  bool SSL = false;
};

class TnyxWSLoadBalancerServerData : public TComponent {
  NYX_CLASSNAME(TnyxWSLoadBalancerServerData)
 public:
  using TComponent::TComponent;
  void Assign(const TPersistent* aSource) override;
  void Clear();
  void Write(String& aText) const;
  bool Read(std::string_view aText);

  String Guid;
};

}  // namespace nyx
