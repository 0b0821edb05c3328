// TIdTCPConnection: one connection as the rest of the system sees it. It owns
// (ManagedIOHandler) or borrows an I/O handler, hands its intercept to it,
// reports disconnection, and offers the command/response operations of line
// protocols on top of a reply object (LastCmdResult, Greeting; TIdReplyRFC by
// default). The handler's progress is forwarded to the connection (it is the
// handler's work target).
//
// One thread uses a connection at a time; only the owning thread closes it.
// Raises EIdException "The IOHandler already has a different Intercept
// assigned", "Cannot change a connected IOHandler.", "Not Connected"
// (EIdNotConnected for commands without a handler), EIdReplyRFCError for an
// unexpected reply code, EIdMaxCaptureLineExceeded for a reply of more than
// IdMaxReplyLines lines, and the handler's read and socket errors.
// A transport watch (one at a time) is told when the handler or the
// connection is freed, on the freeing thread.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "framework/nyxIdComponent.h"
#include "framework/nyxIdExceptionCore.h"
#include "framework/nyxIdIOHandler.h"
#include "framework/nyxIdIOHandlerSocket.h"
#include "framework/nyxIdIntercept.h"
#include "framework/nyxIdReplyRFC.h"

namespace nyx {

inline constexpr const char* RSInterceptIsDifferent = "The IOHandler already has a different Intercept assigned";
inline constexpr const char* RSIOHandlerCannotChange = "Cannot change a connected IOHandler.";
inline constexpr const char* RSNotConnectedText = "Not Connected";
inline constexpr const char* RSTransportWatched = "The connection is already watched";
inline constexpr const char* RSMaxReplyLinesExceeded = "Maximum number of reply lines exceeded.";
// The most lines one reply may have (continuation lines included).
inline constexpr int IdMaxReplyLines = 10000;

// Told once, on the thread that frees it, that a connection's I/O handler
// or the connection itself goes.
class TIdTransportWatch {
 public:
  virtual void TransportGone() = 0;

 protected:
  ~TIdTransportWatch() = default;
};

class TIdTCPConnection : public TIdComponent {
  NYX_CLASSNAME(TIdTCPConnection)
 public:
  explicit TIdTCPConnection(TComponent* AOwner = nullptr);
  ~TIdTCPConnection() override;
  // Closes the handler and releases it (freed when managed).
  void BeforeDestruction() override;

  // The replies are made on first use, of DefaultReplyClass(): called from
  // the constructor it could never reach a descendant's override.
  TIdReply* Greeting() const { return ReplyIn(FGreeting); }
  void SetGreeting(const TIdReply* AValue) { Greeting()->Assign(AValue); }
  TIdReply* LastCmdResult() const { return ReplyIn(FLastCmdResult); }
  virtual TIdConnectionIntercept* GetIntercept() const;
  virtual void SetIntercept(TIdConnectionIntercept* AValue);
  TIdIOHandler* IOHandler() const { return FIOHandler; }
  virtual void SetIOHandler(TIdIOHandler* AValue);
  bool ManagedIOHandler() const { return FManagedIOHandler; }
  void SetManagedIOHandler(bool AValue) { FManagedIOHandler = AValue; }
  // The handler again when it is a socket handler, else nullptr.
  TIdIOHandlerSocket* Socket() const { return FSocket; }

  TSharedEvent<void(TObject* ASender)> OnDisconnected;

  // One watch at a time, set on the owning thread; raises EIdException
  // "The connection is already watched" for a second one.
  void SetTransportWatch(TIdTransportWatch* AWatch);
  // From any thread while the watch is set; false when its notice is
  // already under way (it is then told).
  bool ClearTransportWatch(TIdTransportWatch* AWatch) noexcept;

  // Makes a handler of the base type (the newest registered class descending
  // from it), or of the default class without one, and sets it as managed.
  template <class Base = void>
  void CreateIOHandler() {
    CheckCanCreateIOHandler();
    TIdIOHandler* h;
    if constexpr (std::is_void_v<Base>)
      h = TIdIOHandler::MakeDefaultIOHandler(this);
    else
      h = TIdIOHandler::MakeIOHandler<Base>(this);
    SetIOHandler(h);
    FManagedIOHandler = true;
  }

  virtual bool Connected();
  // With ANotifyPeer and while connected, DisconnectNotifyPeer first (its
  // failures dropped); then, with an open handler, Close and OnDisconnected.
  virtual void Disconnect(bool ANotifyPeer);
  void Disconnect() { Disconnect(true); }
  virtual void CheckForGracefulDisconnect(bool ARaiseExceptionIfDisconnected = true);

  // ---- commands ----
  // An empty list accepts every code.
  virtual int16_t SendCmd(const String& AOut, const std::vector<int16_t>& AResponse,
                          const IIdTextEncodingPtr& AEncoding = nullptr);
  // A code below 0 accepts every code.
  int16_t SendCmd(const String& AOut, int16_t AResponse = -1, const IIdTextEncodingPtr& AEncoding = nullptr);
  String SendCmd(const String& AOut, const String& AResponse, const IIdTextEncodingPtr& AEncoding = nullptr);
  virtual void GetInternalResponse(const IIdTextEncodingPtr& AEncoding = nullptr);
  virtual int16_t GetResponse(const std::vector<int16_t>& AAllowedResponses,
                              const IIdTextEncodingPtr& AEncoding = nullptr);
  int16_t GetResponse(int16_t AAllowedResponse = -1, const IIdTextEncodingPtr& AEncoding = nullptr);
  virtual String GetResponse(const String& AAllowedResponse, const IIdTextEncodingPtr& AEncoding = nullptr);
  virtual int16_t CheckResponse(int16_t AResponse, const std::vector<int16_t>& AAllowedResponses);
  virtual String CheckResponse(const String& AResponse, const String& AAllowedResponse);
  [[noreturn]] virtual void RaiseExceptionForLastCmdResult();
  [[noreturn]] virtual void RaiseExceptionForLastCmdResult(const TExceptionClass& AException);
  // Name=value entries as "Name: value" lines and an empty line, sent at once.
  void WriteHeader(const TStrings& AHeader);
  void WriteRFCStrings(const TStrings& AStrings);

 protected:
  virtual TIdReplyClass DefaultReplyClass() const { return TIdReplyRFC::ReplyClass(); }
  virtual void DoDisconnected();
  virtual void BeforeCommandSend() {}
  virtual void DisconnectNotifyPeer() {}
  void Notification(TComponent* AComponent, TOperation AOperation) override;
  void CheckCanCreateIOHandler();
  void CheckHandler();
  TIdReply* ReplyIn(std::unique_ptr<TIdReply>& slot) const;

  // Empty until first used; reach them through Greeting()/LastCmdResult().
  mutable std::unique_ptr<TIdReply> FGreeting;
  TIdConnectionIntercept* FIntercept = nullptr;
  TIdIOHandler* FIOHandler = nullptr;
  mutable std::unique_ptr<TIdReply> FLastCmdResult;
  bool FManagedIOHandler = false;
  TIdIOHandlerSocket* FSocket = nullptr;

 private:
  void TellTransportWatch();

  std::atomic<TIdTransportWatch*> FTransportWatch{nullptr};
};

}  // namespace nyx
