// TIdTCPClientCustom / TIdTCPClient: a TCP connection that connects out.
// Host, port, IP version, connect and read time-outs, the local binding
// settings and the linger value are stored here and passed on at once to the
// current I/O handler (socket settings to a socket handler only); Connect
// makes an implicit handler of the process's default class when none is set,
// applies them and opens it. A failed connect closes the handler and releases
// an implicit one.
//
// One thread at a time. Raises EIdAlreadyConnected "Already connected.",
// EIdHostRequired "A Host is required", EIdPortRequired "A Port is required",
// and the handler's resolve, bind, connect and time-out errors.
#pragma once

#include "framework/nyxIdTCPConnection.h"

namespace nyx {

inline constexpr const char* RSAlreadyConnected = "Already connected.";
inline constexpr const char* RSHostRequired = "A Host is required";
inline constexpr const char* RSPortRequired = "A Port is required";

class TIdTCPClientCustom : public TIdTCPConnection {
  NYX_CLASSNAME(TIdTCPClientCustom)
 public:
  explicit TIdTCPClientCustom(TComponent* AOwner = nullptr);

  virtual void Connect();
  void Connect(const String& AHost);
  void Connect(const String& AHost, uint16_t APort);
  // Connect, everything the peer sends until it closes, Disconnect.
  virtual String ConnectAndGetAll();

  void SetIOHandler(TIdIOHandler* AValue) override;

  const String& Host() const { return FHost; }
  virtual void SetHost(const String& AValue);
  uint16_t Port() const { return FPort; }
  virtual void SetPort(uint16_t AValue);
  TIdIPVersion IPVersion() const { return FIPVersion; }
  virtual void SetIPVersion(TIdIPVersion AValue);
  int32_t ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int32_t AValue);
  int32_t ReadTimeout() const;
  void SetReadTimeout(int32_t AValue);
  const String& BoundIP() const { return FBoundIP; }
  void SetBoundIP(const String& AValue);
  uint16_t BoundPort() const { return FBoundPort; }
  void SetBoundPort(uint16_t AValue);
  uint16_t BoundPortMin() const { return FBoundPortMin; }
  void SetBoundPortMin(uint16_t AValue);
  uint16_t BoundPortMax() const { return FBoundPortMax; }
  void SetBoundPortMax(uint16_t AValue);
  TIdReuseSocket ReuseSocket() const;
  void SetReuseSocket(TIdReuseSocket AValue);
  bool UseNagle() const;
  void SetUseNagle(bool AValue);
  int32_t LingerState() const { return FLingerState; }
  void SetLingerState(int32_t AValue);
  const String& Destination() const { return FDestination; }
  void SetDestination(const String& AValue) { FDestination = AValue; }
  void SetOnBeforeBind(std::function<void(TObject*)> AValue);
  void SetOnAfterBind(std::function<void(TObject*)> AValue);
  void SetOnSocketAllocated(std::function<void(TObject*)> AValue);

  // Kept for descendants.
  String Username;
  String Password;
  std::function<void(TObject* ASender)> OnConnected;

 protected:
  virtual void DoConnected();
  virtual TIdIOHandler* CreateImplicitIOHandler();
  // Hands every setting to the handler (Destination only when asked).
  void ApplySettings(bool AWithDestination);

  String FBoundIP;
  uint16_t FBoundPort = 0;
  uint16_t FBoundPortMax = 0;
  uint16_t FBoundPortMin = 0;
  int32_t FConnectTimeout = 0;
  String FDestination;
  String FHost;
  TIdIPVersion FIPVersion = Id_IPv4;
  uint16_t FPort = 0;
  int32_t FReadTimeout = -1;
  TIdReuseSocket FReuseSocket = rsOSDependent;
  bool FUseNagle = true;
  int32_t FLingerState = -1;
  std::function<void(TObject*)> FOnBeforeBind;
  std::function<void(TObject*)> FOnAfterBind;
  std::function<void(TObject*)> FOnSocketAllocated;
};

class TIdTCPClient : public TIdTCPClientCustom {
  NYX_CLASSNAME(TIdTCPClient)
 public:
  using TIdTCPClientCustom::TIdTCPClientCustom;
};

}  // namespace nyx
