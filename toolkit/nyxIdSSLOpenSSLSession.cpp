#include "toolkit/nyxIdSSLOpenSSLSession.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>

#include "framework/nyxIdStack.h"
#include "framework/nyxIdWinsock2.h"
#include "platform/Clock.h"
#include "toolkit/nyxIdSSLOpenSSLIOHandler.h"

namespace nyx {

using namespace OpenSSL;

namespace {

// OpenSSL numbers the binding does not name.
constexpr long kCtrlBioFlush = 11;
constexpr long kCtrlBioDup = 12;
constexpr long kCtrlBioGetFd = 105;
constexpr int kBioFlagsRead = 0x01;
constexpr int kBioFlagsWrite = 0x02;
constexpr int kBioFlagsShouldRetry = 0x08;
constexpr int kBioFlagsRetryAll = 0x0F;
constexpr int kBioTypeSourceSink = 0x0400;
constexpr int kSSLErrorNone = 0;
constexpr int kSSLErrorWantRead = 2;
constexpr int kSSLErrorWantWrite = 3;
constexpr int kSSLErrorZeroReturn = 6;

bool IsIPLiteral(const String& host) {
  TIdBytes scratch(16);
  return inet_pton(AF_INET, host.c_str(), scratch.data()) == 1 || inet_pton(AF_INET6, host.c_str(), scratch.data()) == 1;
}

// Waits until the socket can be read (or written) or the moment passes.
bool WaitSocket(TSocket handle, bool forWrite, std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  const int64_t msec = std::max<int64_t>(left.count(), 0);
  TFDSet set{};
  set.Count = 1;
  set.Handles[0] = handle;
  TTimeVal tv{int32_t(msec / 1000), int32_t((msec % 1000) * 1000)};
  return Winsock2::select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &tv) > 0;
}

void SetNonBlocking(TSocket handle, bool on) {
  uint32_t value = on ? 1 : 0;
  Winsock2::ioctlsocket(handle, int32_t(Id_FIONBIO), &value);
}

String CipherLine(TIdSSLCipher* cipher) {
  return "Cipher: name = " + cipher->Name() + "; description = " + cipher->Description() +
         "; bits = " + IntToStr(cipher->Bits()) + "; version = " + cipher->Version() + "; ";
}

}  // namespace

// The socket transport of a session, a BIO of its own: sends and receives
// through the socket stack, so sends never raise SIGPIPE and errors are the
// stack's codes. A read waits for the socket no longer than the session's
// deadline.
struct TSSLSocketTransport {
  static int BioWrite(BIO* bio, const char* data, int length) {
    auto* socket = static_cast<TIdSSLSocket*>(BIO_get_data(bio));
    BIO_clear_flags(bio, kBioFlagsRetryAll);
    if (socket->FWriteQueue) {
      // Sent at once as far as the socket takes it, the rest queued: the
      // record is ours to forget either way. A failure (the queue's bound,
      // a stall, a reset) stays the stack's error for the handler.
      const TIdOutboundPart record{TIdByteSpan(reinterpret_cast<const uint8_t*>(data), size_t(std::max(length, 0))),
                                   nullptr};
      const int32_t code = socket->FWriteQueue->Write({&record, 1}, socket->FWriteTaken);
      socket->FWriteTaken = code == 0;
      if (code == 0) return length;
      Winsock2::WSASetLastError(code);
      return -1;
    }
    int32_t sent = Winsock2::send(socket->FHandle, data, length, 0);
    if (sent >= 0) return sent;
    if (Winsock2::WSAGetLastError() == WSAEWOULDBLOCK) BIO_set_flags(bio, kBioFlagsWrite | kBioFlagsShouldRetry);
    return -1;
  }

  static int BioRead(BIO* bio, char* data, int length) {
    auto* socket = static_cast<TIdSSLSocket*>(BIO_get_data(bio));
    BIO_clear_flags(bio, kBioFlagsRetryAll);
    int32_t received = Winsock2::recv(socket->FHandle, data, length, 0);
    if (received == 0 && length > 0) socket->FPeerClosed = true;
    if (received >= 0) return received;
    if (Winsock2::WSAGetLastError() == WSAEWOULDBLOCK) BIO_set_flags(bio, kBioFlagsRead | kBioFlagsShouldRetry);
    return -1;
  }

  static long BioCtrl(BIO* bio, int cmd, long num, void* ptr) {
    (void)num;
    switch (cmd) {
      case kCtrlBioFlush:
      case kCtrlBioDup:
        return 1;
      case kCtrlBioGetFd: {
        auto* socket = static_cast<TIdSSLSocket*>(BIO_get_data(bio));
        if (ptr) *static_cast<int*>(ptr) = int(socket->FHandle);
        return long(socket->FHandle);
      }
      default:
        return 0;
    }
  }

  static BIO_METHOD* SocketMethod() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | kBioTypeSourceSink, "nyx socket");
      if (m) {
        BIO_meth_set_write(m, BioWrite);
        BIO_meth_set_read(m, BioRead);
        BIO_meth_set_ctrl(m, BioCtrl);
      }
      return m;  // lives to the end of the process
    }();
    return method;
  }
};

// ---- cipher ----------------------------------------------------------------------------

const SSL_CIPHER* TIdSSLCipher::Current() const {
  return fSSLSocket && fSSLSocket->Session() ? SSL_get_current_cipher(fSSLSocket->Session()) : nullptr;
}

String TIdSSLCipher::Description() const {
  char buf[1024] = {};
  if (const SSL_CIPHER* c = Current()) SSL_CIPHER_description(c, buf, sizeof buf);
  return buf;
}

String TIdSSLCipher::Name() const {
  const SSL_CIPHER* c = Current();
  const char* name = c ? SSL_CIPHER_get_name(c) : nullptr;
  return name ? name : "";
}

int32_t TIdSSLCipher::Bits() const {
  int bits = 0;
  if (const SSL_CIPHER* c = Current()) SSL_CIPHER_get_bits(c, &bits);
  return bits;
}

String TIdSSLCipher::Version() const {
  const SSL_CIPHER* c = Current();
  const char* version = c ? SSL_CIPHER_get_version(c) : nullptr;
  return version ? version : "";
}

// ---- session ---------------------------------------------------------------------------

TIdSSLSocket::TIdSSLSocket(TObject* parent) : fParent(parent) {}

TIdSSLSocket::~TIdSSLSocket() {
  if (fSSL) {
    // A memory-buffer session that never finished its handshake has
    // nothing to close.
    if (!(FIO && !FIOSSL_HandShake)) SSL_shutdown(fSSL);
    SSL_free(fSSL);  // frees the buffers attached to it too
  }
  if (!FIO && FHandle != INVALID_SOCKET) SetNonBlocking(FHandle, false);
}

IIdSSLOpenSSLCallbackHelper* TIdSSLSocket::Helper() const { return SSLCallbackHelperOf(fParent); }

TIdX509* TIdSSLSocket::PeerCert() {
  if (!fPeerCert && fSSL)
    if (X509* cert = SSL_get_peer_certificate(fSSL)) fPeerCert.reset(new TIdX509(cert, true));
  return fPeerCert.get();
}

TIdSSLCipher* TIdSSLSocket::Cipher() {
  if (!fSSLCipher && fSSL) fSSLCipher.reset(new TIdSSLCipher(this));
  return fSSLCipher.get();
}

namespace {
// A reader and a writer share a session, and SSL_get_error reads the
// session's last state: each thread keeps what its own call ended with, as
// OpenSSL keeps its error queue per thread.
struct TLastIO {
  const TIdSSLSocket* Socket = nullptr;
  int32_t Code = 0;
  bool TimedOut = false;
};
thread_local TLastIO tLastIO;
}  // namespace

int32_t TIdSSLSocket::TranslateSSLError(int32_t ret) const {
  if (tLastIO.Socket == this) return tLastIO.Code;
  return fSSL ? SSL_get_error(fSSL, ret) : SSL_ERROR_SYSCALL;
}

bool TIdSSLSocket::TimedOut() const { return tLastIO.Socket == this ? tLastIO.TimedOut : FTimedOut.load(); }

void TIdSSLSocket::NewSession() {
  Assert(fSSL == nullptr, "TIdSSLSocket: session exists");
  Assert(fSSLContext != nullptr && fSSLContext->Context() != nullptr, "TIdSSLSocket: no context");
  if (tLastIO.Socket == this) tLastIO = {};  // left by a former object at this address
  fSSL = SSL_new(fSSLContext->Context());
  if (!fSSL) EIdOSSLCreatingSessionError::Toss(RSOSSLCreatingSessionError);
  const int ret = SSL_set_ex_data(fSSL, 0, this);
  if (ret < 1) EIdOpenSSLAPISSLError::RaiseException<EIdOSSLDataBindingError>(fSSL, ret, RSOSSLDataBindingError);
}

void TIdSSLSocket::AttachSocket(TSocket handle, const char* failure) {
  FHandle = handle;
  BIO_METHOD* method = TSSLSocketTransport::SocketMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) EIdOpenSSLAPISSLError::RaiseException<EIdOSSLFDSetError>(fSSL, 0, failure);
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(fSSL, bio, bio);
  // Waits happen outside the session's lock (WaitAndRetry), so another
  // thread may write while this one waits to read.
  SetNonBlocking(handle, true);
}

void TIdSSLSocket::ReportCipher() {
  if (IIdSSLOpenSSLCallbackHelper* helper = Helper())
    if (TIdSSLIOHandlerSocketOpenSSL* owner = helper->OwnerIOHandler()) owner->DoStatusInfo(CipherLine(Cipher()));
}

// A handshake step that needs the socket: true once it can go on, false
// for a failure (FTimedOut set when the time ran out).
bool TIdSSLSocket::WaitForHandshake(int ret, std::chrono::steady_clock::time_point until) {
  const int code = SSL_get_error(fSSL, ret);
  if (code != kSSLErrorWantRead && code != kSSLErrorWantWrite) return false;
  if (WaitSocket(FHandle, code == kSSLErrorWantWrite, until)) return true;
  FTimedOut = true;
  return false;
}

// A peer that stops answering during the handshake: the socket's time-out,
// as a plain connection reports it.
template <class E>
void TIdSSLSocket::HandshakeFailed(int ret, const char* message) {
  if (FTimedOut) StackInstance()->RaiseSocketError(WSAETIMEDOUT);
  // A peer that closed in the middle: OpenSSL may report it as a failed
  // read (-1) with nothing queued.
  if (FPeerClosed && SSL_get_error(fSSL, ret) == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
    EIdOpenSSLAPISSLError::RaiseExceptionCode<E>(SSL_ERROR_SYSCALL, 0, message);
  EIdOpenSSLAPISSLError::RaiseException<E>(fSSL, ret, message);
}

void TIdSSLSocket::Connect(TSocket handle) {
  IIdSSLOpenSSLCallbackHelper* helper = Helper();
  TIdSSLIOHandlerSocketOpenSSL* owner = helper ? helper->OwnerIOHandler() : nullptr;
  NewSession();
  AttachSocket(handle, RSOSSLFDSetError);
  // A second connection of the same handler (its clone) resumes its session.
  if (owner && owner->SSLSocket() && owner->SSLSocket() != this && owner->SSLSocket()->fSSL)
    SSL_copy_session_id(fSSL, owner->SSLSocket()->fSSL);
  // An address is no server name (RFC 6066); it is still what the
  // certificate must name.
  if (!fHostName.empty() && !IsIPLiteral(fHostName))
    SSL_set_tlsext_host_name(fSSL, fHostName);
  if (fSSLContext->VerifyMode.Contains(sslvrfPeer) && !fHostName.empty() && SSL_set1_host)
    SSL_set1_host(fSSL, fHostName.c_str());
  FTimedOut = FPeerClosed = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
  for (int ret; (ret = SSL_connect(fSSL)) < 1;)
    if (!WaitForHandshake(ret, until)) HandshakeFailed<EIdOSSLConnectError>(ret, RSOSSLConnectError);
  ReportCipher();
}

void TIdSSLSocket::Accept(TSocket handle) {
  NewSession();
  if (FIO) {
    FBioIn = BIO_new(BIO_s_mem());
    FBioOut = BIO_new(BIO_s_mem());
    if (!FBioIn || !FBioOut) {
      if (FBioIn) BIO_free(FBioIn);
      if (FBioOut) BIO_free(FBioOut);
      FBioIn = FBioOut = nullptr;
      EIdOpenSSLAPISSLError::RaiseException<EIdOSSLFDSetError>(fSSL, 0, RSOSSLFDSetError);
    }
    FHandle = handle;
    SSL_set_bio(fSSL, FBioIn, FBioOut);
    SSL_set_accept_state(fSSL);
    const int ret = SSL_do_handshake(fSSL);
    if (ret < 1 && IsFatal(SSL_get_error(fSSL, ret))) EIdOpenSSLAPISSLError::RaiseException<EIdOSSLAcceptError>(fSSL, ret, RSOSSLAcceptError);
  } else {
    AttachSocket(handle, RSOSSLFDSetError);
    FTimedOut = FPeerClosed = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
    for (int ret; (ret = SSL_accept(fSSL)) < 1;)
      if (!WaitForHandshake(ret, until)) HandshakeFailed<EIdOSSLAcceptError>(ret, RSOSSLAcceptError);
  }
  ReportCipher();
}

void TIdSSLSocket::FeedBioIn(TIdByteSpan bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const int n = BIO_write(FBioIn, bytes.data() + done, int(std::min<size_t>(bytes.size() - done, INT32_MAX)));
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (!BIO_should_retry(FBioIn)) EIdException::Toss("Connection closed");
  }
}

TIdBytes TIdSSLSocket::DrainBioOut(bool stopOnError) {
  // Read straight into a block of the size waiting: one allocation and one
  // copy per flush, however many records it holds.
  TIdBytes out;
  for (int pending; (pending = int(BIO_pending(FBioOut))) > 0;) {
    const size_t at = out.size();
    out.resize(at + size_t(pending));
    const int n = BIO_read(FBioOut, out.data() + at, pending);
    out.resize(at + size_t(std::max(n, 0)));
    if (n <= 0) {
      if (stopOnError) break;
      EIdException::Toss(RSOSSLInternal);
    }
  }
  return out;
}

void TIdSSLSocket::FlushBioOut() {
  // Under the lock: records leave in the order the session made them.
  if (!FBioOut || BIO_pending(FBioOut) <= 0) return;
  TIdBytes out = DrainBioOut(true);
  if (!out.empty() && OnSSLIO_Write) OnSSLIO_Write(this, out);
}

void TIdSSLSocket::DoIOSSL_HandShake(const TIdBytes& received) {
  Assert(FIO && fSSL != nullptr, "TIdSSLSocket: not a memory-buffer session");
  TIdBytes data;
  {
    std::lock_guard<std::mutex> guard(FLock);
    FeedBioIn(received);
    const int ret = SSL_do_handshake(fSSL);
    if (ret == 1)
      FIOSSL_HandShake = true;
    else if (IsFatal(SSL_get_error(fSSL, ret)))
      EIdException::Toss(RSOSSLInternal);
    TIdBytes out = DrainBioOut(false);
    if (!out.empty() && OnSSLIO_HandShake) OnSSLIO_HandShake(this, out);
    if (!FIOSSL_HandShake) return;
    // Application bytes that came with the end of the handshake.
    data.resize(4096);
    size_t fill = 0;
    for (;;) {
      const int n = SSL_read(fSSL, data.data() + fill, int(data.size() - fill));
      if (n > 0) {
        fill += size_t(n);
        if (fill > data.size() / 2) data.resize(data.size() + 4096);
        continue;
      }
      const int code = SSL_get_error(fSSL, n);
      if (code == kSSLErrorWantRead || code == kSSLErrorZeroReturn) break;
      // What came before a failure is still delivered; the next read fails.
      if (IsFatal(code) && fill == 0) EIdException::Toss(RSOSSLInternal);
      break;
    }
    data.resize(fill);
    FlushBioOut();
  }
  // Without the lock: the reader may answer at once through Send.
  if (!data.empty() && OnSSLIO_Read) OnSSLIO_Read(this, data);
}

int32_t TIdSSLSocket::Recv(std::span<uint8_t> buffer) {
  std::unique_lock<std::mutex> lock(FLock);
  tLastIO = {this, kSSLErrorNone, false};
  if (!fSSL) return 0;
  if (FIO) {
    const int ret = SSL_read(fSSL, buffer.data(), int(std::min<size_t>(buffer.size(), INT32_MAX)));
    const int code = ret > 0 ? kSSLErrorNone : SSL_get_error(fSSL, ret);
    tLastIO.Code = code;
    FlushBioOut();
    if (ret > 0) return ret;
    // No whole record yet (want read): the caller waits for bytes to feed.
    return code == kSSLErrorZeroReturn ? 0 : -1;
  }
  // A wait before (the handler's Readable) bounds the read; else the
  // socket's time-out.
  const auto until = FReadDeadline.value_or(std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout));
  for (;;) {
    const int ret = SSL_read(fSSL, buffer.data(), int(std::min<size_t>(buffer.size(), INT32_MAX)));
    if (ret > 0) return ret;
    if (std::optional<int32_t> result = FailedIO(ret, lock, until)) return *result;
  }
}

void TIdSSLSocket::Detach() {
  std::lock_guard<std::mutex> guard(FLock);
  FHandle = INVALID_SOCKET;
  FWriteQueue.reset();
}

void TIdSSLSocket::SetWriteQueue(std::shared_ptr<TIdOutbound> aQueue) {
  std::lock_guard<std::mutex> guard(FLock);
  if (!FIO) FWriteQueue = std::move(aQueue);
}

bool TIdSSLSocket::HasWriteQueue() {
  std::lock_guard<std::mutex> guard(FLock);
  return FWriteQueue != nullptr;
}

int32_t TIdSSLSocket::Pending() {
  std::lock_guard<std::mutex> guard(FLock);
  return fSSL && SSL_pending ? SSL_pending(fSSL) : 0;
}

void TIdSSLSocket::CloseNotify() {
  std::unique_lock<std::mutex> lock(FLock);
  if (!fSSL) return;
  tLastIO = {this, kSSLErrorNone, false};
  if (FIO) {
    // Ours goes to OnSSLIO_Write; an engine never waits for the peer's.
    if (FIOSSL_HandShake) {
      if (SSL_shutdown(fSSL) < 0) ERR_clear_error();
      FlushBioOut();
    }
    return;
  }
  // Ours out, then the peer's in, so no TLS byte is left for plain reads.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
  for (int ret; (ret = SSL_shutdown(fSSL)) != 1 && std::chrono::steady_clock::now() < until;)
    if (ret < 0 && FailedIO(ret, lock, until)) break;
  if (!FIO) SetNonBlocking(FHandle, false);
}

std::optional<int32_t> TIdSSLSocket::FailedIO(int ret, std::unique_lock<std::mutex>& lock,
                                              std::chrono::steady_clock::time_point until) {
  // The caller (Recv, Send, CloseNotify) made tLastIO this call's.
  const int code = SSL_get_error(fSSL, ret);
  tLastIO.Code = code;
  if (code == kSSLErrorWantRead || code == kSSLErrorWantWrite) {
    // Waiting without the lock lets another thread use the session.
    const TSocket handle = FHandle;
    lock.unlock();
    const bool ready = WaitSocket(handle, code == kSSLErrorWantWrite, until);
    lock.lock();
    // The wait ran out: a time-out for the handler (10060), not another try.
    if (!ready) {
      tLastIO.TimedOut = true;
      Winsock2::WSASetLastError(WSAETIMEDOUT);
      return -1;
    }
    if (!fSSL) return 0;
    return std::nullopt;
  }
  return code == kSSLErrorZeroReturn ? 0 : ret;
}

int32_t TIdSSLSocket::Recv(TIdBytes& buffer) {
  if (!FIO) return Recv(std::span<uint8_t>(buffer));
  std::lock_guard<std::mutex> guard(FLock);
  TIdBytes encrypted;
  encrypted.swap(buffer);
  buffer.assign(4096, 0);
  if (!fSSL) return -1;
  FeedBioIn(encrypted);
  auto flush = OnScopeExit([this] { FlushBioOut(); });
  size_t total = 0;
  for (;;) {
    const int ret = SSL_read(fSSL, buffer.data() + total, int(buffer.size() - total));
    if (ret > 0) {
      total += size_t(ret);
      if (total == buffer.size()) buffer.resize(buffer.size() + 4096);
      continue;
    }
    const int code = SSL_get_error(fSSL, ret);
    if (code == kSSLErrorWantWrite) continue;
    buffer.resize(total);
    // Plaintext that came before the close or a failure goes first: the
    // session reports the end again on the next call.
    if (total > 0 || code == kSSLErrorWantRead) return int32_t(total);
    if (code == kSSLErrorZeroReturn) return 0;
    return -1;
  }
}

void TIdSSLSocket::Feed(TIdByteSpan bytes) {
  Assert(FIO && fSSL != nullptr, "TIdSSLSocket: not a memory-buffer session");
  std::lock_guard<std::mutex> guard(FLock);
  FeedBioIn(bytes);
}

bool TIdSSLSocket::DecryptedWaiting() {
  if (!FIO) return Pending() > 0;
  std::lock_guard<std::mutex> guard(FLock);
  if (!fSSL) return false;
  if (SSL_pending && SSL_pending(fSSL) > 0) return true;
  if (!SSL_peek || BIO_pending(FBioIn) <= 0) return false;
  // Fed bytes may be a whole record or only part of one: a peek decrypts
  // the next record, if there is one, and keeps its bytes for Recv.
  uint8_t first = 0;
  const int ret = SSL_peek(fSSL, &first, 1);
  if (ret <= 0) ERR_clear_error();
  FlushBioOut();
  return ret > 0;
}

bool TIdSSLSocket::WaitForWriteRoom(std::unique_lock<std::mutex>& lock, uint64_t aDeadline) {
  const std::shared_ptr<TIdOutbound> queue = FWriteQueue;
  const size_t room = std::min(TIdOutbound::HighWater, queue->Limit.load(std::memory_order_relaxed) / 2);
  if (queue->Queued() <= room && queue->FailCode() == 0) return true;
  const TSocket handle = FHandle;
  // Without the lock: the reader goes on, and so do writers that may not wait.
  lock.unlock();
  const int32_t code = queue->WaitForRoom(uint32_t(std::max(Timeout, 1)), aDeadline);
  lock.lock();
  if (code == 0) return true;
  tLastIO.Code = SSL_ERROR_SYSCALL;
  tLastIO.TimedOut = code == WSAETIMEDOUT;
  Winsock2::WSASetLastError(code);
  return false;
}

int32_t TIdSSLSocket::Send(TIdByteSpan bytes, bool aMayWait, uint64_t aDeadline) {
  std::unique_lock<std::mutex> lock(FLock);
  tLastIO = {this, kSSLErrorNone, false};
  if (!fSSL) return 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
  size_t total = 0;
  FWriteTaken = false;
  const auto written = OnScopeExit([this] { FWriteTaken = false; });
  while (total < bytes.size()) {
    size_t piece = bytes.size() - total;
    // A piece at a time, each once the queue has room for it: a large write
    // to a slow peer waits for it instead of overfilling the queue.
    if (aMayWait && !FIO && FWriteQueue) {
      piece = std::min(piece, IdTLSWritePiece);
      if (!WaitForWriteRoom(lock, aDeadline)) return -1;
      if (!fSSL || !FWriteQueue) return 0;
    }
    const int ret = SSL_write(fSSL, bytes.data() + total, int(std::min<size_t>(piece, INT32_MAX)));
    if (ret > 0)
      total += size_t(ret);
    else if (std::optional<int32_t> result = FailedIO(ret, lock, until))
      return *result;
  }
  if (FIO) {
    TIdBytes out = DrainBioOut(true);
    if (OnSSLIO_Write) OnSSLIO_Write(this, out);
  }
  return int32_t(total);
}

int32_t TIdSSLSocket::Send(const TIdBytes& buffer, int32_t offset, int32_t length) {
  if (offset < 0 || length < 0 || size_t(offset) + size_t(length) > buffer.size()) return -1;
  return Send(TIdByteSpan(buffer.data() + offset, size_t(length)));
}

TIdBytes TIdSSLSocket::GetSessionID() {
  TIdBytes id;
  if (!fSSL || !SSL_get_session || !SSL_SESSION_get_id) return id;
  if (SSL_SESSION* session = SSL_get_session(fSSL)) {
    unsigned int length = 0;
    const unsigned char* data = SSL_SESSION_get_id(session, &length);
    if (data) id.assign(data, data + length);
  }
  return id;
}

String TIdSSLSocket::GetSessionIDAsString() {
  static const char digits[] = "0123456789abcdef";
  String text;
  for (uint8_t b : GetSessionID()) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

}  // namespace nyx
