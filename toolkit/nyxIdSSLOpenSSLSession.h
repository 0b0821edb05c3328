// One TLS session (TIdSSLSocket) over a context, either over a socket
// handle or over two memory buffers whose encrypted bytes the caller moves
// itself (IO mode), and the description of its negotiated cipher.
//
// Over a socket the session sends through the socket stack, so a peer that
// went away gives a socket error, never SIGPIPE. Given the socket's
// outbound queue it hands its records to it: a write that may not wait
// (another thread's, a broadcast) never waits for a slow peer, and a queue
// over its bound or standing still fails the socket; a write that may wait
// (the socket owner's) goes a piece at a time, each once the queue has room
// (TIdOutbound::WaitForRoom), and fails only when the peer took nothing for the
// session's time-out or its write deadline passed. A read waits at most until
// the session's read deadline or its time-out and then ends as a read
// time-out (10060), never as an endless retry. A client that verifies its
// peer also checks the certificate against the server name it sent (or the
// host it connects to).
//
// Threads: a session is used by its connection's thread; one other thread
// may write while it reads (the calls take the session's lock and let it go
// while they wait for the socket).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "framework/nyxIdOutbound.h"
#include "framework/nyxIdStack.h"
#include "toolkit/nyxIdSSLOpenSSLCallbacks.h"
#include "toolkit/nyxIdSSLOpenSSLContext.h"

namespace nyx {

using TALPNSelectEvent = std::function<void(TObject* sender, TStrings* protocols, String& chosen)>;
using TnyxSSLIO_WriteEvent = std::function<void(TObject* sender, const TIdBytes& bytes)>;
using TnyxSSLIO_HandShakeEvent = std::function<void(TObject* sender, const TIdBytes& bytes)>;
using TnyxSSLIO_ReadEvent = std::function<void(TObject* sender, const TIdBytes& bytes)>;

class TIdSSLCipher : public TObject {
  NYX_CLASSNAME(TIdSSLCipher)
 public:
  explicit TIdSSLCipher(TIdSSLSocket* socket) : fSSLSocket(socket) {}
  String Description() const;
  String Name() const;
  int32_t Bits() const;
  String Version() const;

 private:
  const SSL_CIPHER* Current() const;
  TIdSSLSocket* fSSLSocket;
};

class TIdSSLSocket : public TObject {
  NYX_CLASSNAME(TIdSSLSocket)
 public:
  explicit TIdSSLSocket(TObject* parent);
  ~TIdSSLSocket() override;

  // Run the handshake over the socket (or, in IO mode, set the server up);
  // raise EIdOSSLConnectError / EIdOSSLAcceptError and the session errors.
  void Accept(TSocket handle);
  void Connect(TSocket handle);
  // IO mode: one handshake step with the bytes that arrived.
  void DoIOSSL_HandShake(const TIdBytes& received);
  // Socket mode: plaintext into buffer; > 0 count, 0 closed, < 0 failure
  // (a time-out leaves 10060 as the stack's last error). IO mode: the
  // plaintext of what was fed (Feed), as much as fits; what does not stays
  // for the next call (DecryptedWaiting); -1 when none is there yet
  // (TranslateSSLError then gives 2, want read) or for a failure.
  int32_t Recv(std::span<uint8_t> buffer);
  // IO mode: buffer holds the encrypted bytes and is replaced by all the
  // plaintext they complete; the count (0 also while no whole record came:
  // Recv(span) tells that from the peer's close). Plaintext that came before
  // the peer's close or a failure is returned first; the next call reports
  // the end.
  int32_t Recv(TIdBytes& buffer);
  // IO mode: encrypted bytes that arrived, for Recv(span) to decrypt.
  void Feed(TIdByteSpan bytes);
  // IO mode: whether Recv(span) has plaintext to give now (decrypted in
  // the session, or a whole record fed and not read yet); a caller whose
  // buffer was filled asks before it waits for the socket again. Socket
  // mode: Pending() > 0.
  bool DecryptedWaiting();
  // aMayWait: the caller may wait for the peer to take what waits (see
  // above), until aDeadline (CurrentTicks, 0: only the time-out bounds it);
  // otherwise a write over the queue's bound fails at once.
  int32_t Send(TIdByteSpan bytes, bool aMayWait = false, uint64_t aDeadline = 0);
  int32_t Send(const TIdBytes& buffer, int32_t offset, int32_t length);
  TIdBytes GetSessionID();
  String GetSessionIDAsString();
  void SetCipherList(const String&) {}
  // What the calling thread's last failed Recv or Send on this session ended
  // with; the session's own state may already tell of another thread's call.
  int32_t TranslateSSLError(int32_t ret) const;
  static bool IsFatal(int32_t code) { return !(code == 0 || code == 2 || code == 3 || code == 7 || code == 8); }

  TIdX509* PeerCert();
  TIdSSLCipher* Cipher();
  const String& HostName() const { return fHostName; }
  void SetHostName(const String& value) { fHostName = value; }
  bool IO() const { return FIO; }
  void SetIO(bool value) { FIO = value; }
  bool IOSSL_HandShake() const { return FIOSSL_HandShake; }
  const String& ALPNProtocol() const { return FALPNProtocol; }
  TIdSSLContext* SSLContext() const { return fSSLContext; }
  void SetSSLContext(TIdSSLContext* value) { fSSLContext = value; }
  TObject* Parent() const { return fParent; }
  SSL* Session() const { return fSSL; }
  // The calling thread's last Recv or Send (or the handshake) gave up
  // because its wait ran out.
  bool TimedOut() const;
  // Reads wait for the socket until this moment (none: the socket's own
  // receive time-out); the handler sets it from its Readable wait.
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> value) { FReadDeadline = value; }
  // Lets go of the socket: later sends and receives fail (no number reuse).
  void Detach();
  // Socket mode: the records go through this queue of the socket
  // (framework/nyxIdOutbound.h) instead of straight sends; nullptr sends
  // straight again.
  void SetWriteQueue(std::shared_ptr<TIdOutbound> aQueue);
  bool HasWriteQueue();
  // Decrypted bytes waiting in the session.
  int32_t Pending();
  // Sends the close notification and takes the peer's, then the socket
  // blocks again for plain use. IO mode: only ours, once the handshake is
  // done, through OnSSLIO_Write.
  void CloseNotify();
  // How long a handshake, a write or a read without a deadline waits (ms).
  int32_t Timeout = 30000;

  TALPNSelectEvent OnALPNSelect;
  TnyxSSLIO_HandShakeEvent OnSSLIO_HandShake;
  TnyxSSLIO_WriteEvent OnSSLIO_Write;
  TnyxSSLIO_ReadEvent OnSSLIO_Read;

 private:
  friend struct TSSLSocketCallbacks;
  friend struct TSSLSocketTransport;
  void NewSession();
  void AttachSocket(TSocket handle, const char* failure);
  void ReportCipher();
  template <class E>
  [[noreturn]] void HandshakeFailed(int ret, const char* message);
  // A failed SSL_read / SSL_write / SSL_shutdown: waits (without the lock)
  // for the socket when OpenSSL wants it and gives nothing to try again,
  // else the result (0 closed, -1 the wait ran out, the call's otherwise).
  std::optional<int32_t> FailedIO(int ret, std::unique_lock<std::mutex>& lock,
                                  std::chrono::steady_clock::time_point until);
  bool WaitForHandshake(int ret, std::chrono::steady_clock::time_point until);
  // Under FLock (let go while it waits): the queue has room for the next
  // piece of a write that may wait; false with the failure noted as the
  // call's (a time-out as one).
  bool WaitForWriteRoom(std::unique_lock<std::mutex>& lock, uint64_t aDeadline);
  void FeedBioIn(TIdByteSpan bytes);
  TIdBytes DrainBioOut(bool stopOnError);
  // IO mode, under FLock: what the session wrote (alerts, answers to the
  // peer's handshake messages while reading) goes to OnSSLIO_Write.
  void FlushBioOut();
  IIdSSLOpenSSLCallbackHelper* Helper() const;

  TObject* fParent;
  TOwned<TIdX509> fPeerCert;
  SSL* fSSL = nullptr;
  TOwned<TIdSSLCipher> fSSLCipher;
  TIdSSLContext* fSSLContext = nullptr;
  String fHostName;
  bool FIO = false;
  BIO* FBioIn = nullptr;
  BIO* FBioOut = nullptr;
  String FALPNProtocol;
  bool FIOSSL_HandShake = false;
  // The socket the session runs over, and the state its transport keeps.
  TSocket FHandle = INVALID_SOCKET;
  std::shared_ptr<TIdOutbound> FWriteQueue;  // under FLock
  // Under FLock: the queue took a record of the write under way. One write
  // is taken whole, as a plain one is: its later records pass the bound.
  bool FWriteTaken = false;
  std::optional<std::chrono::steady_clock::time_point> FReadDeadline;
  std::atomic<bool> FTimedOut{false};  // the handshake's wait ran out
  bool FPeerClosed = false;
  // One call at a time on the session; released while waiting for the socket.
  std::mutex FLock;
};

// What a TLS writer that may wait sends at a time; it sends more while the
// socket's queue holds at most its high-water mark (at most half its
// bound): memory per connection stays below that plus one piece.
inline constexpr size_t IdTLSWritePiece = size_t(64) << 10;
}  // namespace nyx
