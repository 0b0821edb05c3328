// TnyxFw_IOHandler_IO_OpenSSL: the TLS connection handler of the event
// engine (nyxFw_IOHandler_IO for plain connections). Its session runs over
// memory buffers (TIdSSLSocket IO mode): the handler receives the encrypted
// bytes itself, feeds them to the session and runs the connection's task on
// the plaintext.
//
// A connection starts in pass-through. Its first input starts the server
// side of the session (nothing is sent before the peer speaks); each
// readiness notice then takes one handshake step (ReadHandshakeData) until
// the handshake is done. Plaintext that came with the peer's last handshake
// flight is kept (FSSLIO_Buffer) and the task runs on it at once. After
// that each run makes one receive, decrypted under the handler's lock;
// plaintext the caller's buffer cannot take stays in FSSLIO_Buffer or in the
// session, and the engine requeues the connection while any waits
// (InputWaiting). The session's records go to the socket's outbound queue
// (SendToBinding): no engine thread waits for a peer.
//
// A connection whose handshake is not done HandshakeTimeOut ms after its
// accept is ended then: the engine wakes it (WakeAfter) whether or not the
// peer sends anything, before or during the handshake.
//
// Threads: as nyxFw_IOHandler_IO; one other thread may write (encrypted
// under the handler's lock).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "framework/nyxFw_IOHandler_IO_Classes.h"
#include "framework/nyxIdYarn.h"
#include "toolkit/nyxTCP_Classes_Fw.h"

namespace nyx {

class TnyxFw_IOHandler_IO_OpenSSL : public TnyxIdSSLIOHandlerSocketOpenSSL, public TnyxFw_IO_Link {
  NYX_CLASSNAME(TnyxFw_IOHandler_IO_OpenSSL)
 public:
  TnyxFw_IOHandler_IO_OpenSSL(TComponent* AOwner, TIdYarn* AYarn);
  ~TnyxFw_IOHandler_IO_OpenSSL() override;
  // Whoever frees the handler is its socket's last user.
  void BeforeDestruction() override;

  // One handshake step with what the socket has; true once it is done.
  virtual bool ReadHandshakeData() = 0;
  virtual void Listen(TObject* AServer, TIdSocketHandle* AListenSocket) = 0;
  // The connection's task, reading the plaintext.
  virtual bool RunTask();
  virtual bool DoAccept();
  // Encrypted bytes to the peer, through the socket's outbound queue.
  virtual void SendToBinding(TIdByteSpan ABytes);

  void Open() override;
  void Close() override;
  bool Readable(int32_t AMSec = IdTimeoutDefault) override;
  void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false) override;

  // One run for a readiness notice: a handshake step, or the task once the
  // handshake is done; false when it ended the connection or raised.
  bool ExecuteTask() override;
  TnyxFw_IO_Link* EngineLink() override { return this; }
  // No engine thread waits for a slow reader: a paced body waits here.
  bool KeepsPacedOutput() const override { return true; }
  bool Accept();

  // The session's events.
  void OnSSLIO_HandShake(TObject* ASender, const TIdBytes& ABytes);
  void OnSSLIO_Read(TObject* ASender, const TIdBytes& ABytes);
  void OnSSLIO_Write(TObject* ASender, const TIdBytes& ABytes);

  // Ms from the accept to the end of the handshake; 0 or below: no bound.
  int32_t HandshakeTimeOut = 0;
  // A session set up without data after it runs its task once this many ms
  // later (0: only on data), so its server can end a client that stays
  // silent (the plain engine's first-input wake).
  int32_t FirstInputTimeOut = 0;
  bool HandshakeDone() const;
  // The handshake is not done and its time ran out.
  bool HandshakeExpired() const;
  // Has the engine run the connection when its handshake time runs out.
  void WakeForHandshakeTimeOut();
  // Once bound, the handshake's time runs.
  void Bound() override { WakeForHandshakeTimeOut(); }
  // After a run: plaintext waits in the handler or the session that no
  // socket notice would announce, and the run either moved input or did
  // not read (so the next one may). Never raises.
  bool InputWaiting(int64_t AConsumedBefore) override;

  void DoWork(TWorkMode AMode, int64_t ACount) override;

 protected:
  void ConnectToHost() override;
  int32_t ReadDataFromSource(std::span<uint8_t> ABuffer) override;
  bool SourceIsAvailable() override;
  // A receive that found nothing is a poll that timed out.
  int32_t CheckForSocketError(int32_t AResult) override;
  // The handshake is done: its wake-up goes (before the task may set one).
  void EndHandshakeWake();
  // A receive found the socket empty (nothing, or less than it asked for):
  // its next byte brings a notice of its own, so the engine need not set
  // the watch again after this run.
  void MarkDrained();

  // Plaintext that came with the end of the handshake, from FSSLIO_Start on.
  TIdBytes FSSLIO_Buffer;
  size_t FSSLIO_Start = 0;
  bool FHandshakeWake = false;  // a wake-up for the handshake's end is set
  // This run: a read was made; bytes it delivered.
  bool FRunRead = false;
  int64_t FRunDelivered = 0;
};

// One receive that never waits: > 0 bytes, 0 the peer's end, -1 nothing
// (or a failure) with its code in ACode (WSAEWOULDBLOCK: nothing yet).
int32_t ReceiveNoWait(TIdSocketHandle& ABinding, std::span<uint8_t> ABuffer, int32_t& ACode);

}  // namespace nyx
