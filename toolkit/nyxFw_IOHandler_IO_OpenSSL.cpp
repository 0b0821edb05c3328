/*
 * Drives one TLS connection from engine notices, with the session working on memory buffers.
 * ExecuteTask takes handshake steps until the session is set up, then runs the connection's task,
 * whose reads come through ReadDataFromSource: socket bytes are fed to the session and plaintext
 * is handed back. Records go the other way through the session events into SendToBinding and the
 * outbound queue. FPendingRead, FRunRead and FRunDelivered describe the current run; they limit
 * its reads and let InputWaiting decide whether the connection needs another run without a socket
 * notice.
 */
#include "toolkit/nyxFw_IOHandler_IO_OpenSSL.h"

#include <algorithm>
#include <cstring>

#include "framework/nyxFw_IOHandler_IO_Engine.h"
#include "framework/nyxFw_Scheduler_IO.h"
#include "framework/nyxIdOutbound.h"
#include "framework/nyxIdStack.h"
#include "framework/nyxIdThread.h"
#include "toolkit/nyxBase_Helpers.h"

namespace nyx {

namespace {
// OpenSSL's SSL_ERROR_WANT_READ: the session needs more encrypted bytes before it can go on.
constexpr int32_t kSSLErrorWantRead = 2;
}  // namespace

// A failed receive may raise or return a negative count; both end as a code in ACode. An
// interrupted call is repeated with the code cleared, while exceptions other than EIdSocketError
// pass through.
int32_t ReceiveNoWait(TIdSocketHandle& ABinding, std::span<uint8_t> ABuffer, int32_t& ACode) {
  for (;;) {
    int32_t count = -1;
    ACode = 0;
    try {
      count = ABinding.Receive(ABuffer);
    } catch (const EIdSocketError& e) {
      ACode = e.LastError();
    }
    if (count >= 0) return count;
    // A raised error brought its own code; a plain negative result left it in the stack's last
    // error.
    if (ACode == 0 && StackInstance()) ACode = StackInstance()->WSGetLastError();
    if (ACode != WSAEINTR) return -1;
  }
}

TnyxFw_IOHandler_IO_OpenSSL::TnyxFw_IOHandler_IO_OpenSSL(TComponent* AOwner, TIdYarn* AYarn)
    : TnyxIdSSLIOHandlerSocketOpenSSL(AOwner), TnyxFw_IO_Link(this, AYarn) {}

TnyxFw_IOHandler_IO_OpenSSL::~TnyxFw_IOHandler_IO_OpenSSL() = default;

void TnyxFw_IOHandler_IO_OpenSSL::BeforeDestruction() {
  // Close does its notification and engine steps just for the owning thread, so ownership moves
  // here before the base teardown.
  if (FBinding) FBinding->TakeOwnership();
  TnyxIdSSLIOHandlerSocketOpenSSL::BeforeDestruction();
}

void TnyxFw_IOHandler_IO_OpenSSL::Open() {
  TnyxIdSSLIOHandlerSocketOpenSSL::Open();
  FBinding->IO = true;
}

bool TnyxFw_IOHandler_IO_OpenSSL::Accept() {
  if (!FBinding) Open();
  FBinding->IO = true;
  return DoAccept();
}

bool TnyxFw_IOHandler_IO_OpenSSL::DoAccept() { return AdoptAccepted(*FBinding); }

bool TnyxFw_IOHandler_IO_OpenSSL::HandshakeDone() const { return SSL_HandShake(); }

void TnyxFw_IOHandler_IO_OpenSSL::WakeForHandshakeTimeOut() {
  if (HandshakeTimeOut <= 0 || HandshakeDone() || !FIOEngine) return;
  // With a bound of 10000 and 3500 ms gone, the wake comes in 6500 ms. At 12000 ms the signed
  // result is -2000 and becomes 0; cast to unsigned unclamped, it would be a wait of weeks.
  const int64_t left = int64_t(HandshakeTimeOut) - int64_t(MillisecondsSinceAccept());
  WakeAfter(uint32_t(std::max<int64_t>(left, 0)));
  FHandshakeWake = true;
}

// The flag makes a second call harmless. When plaintext ends the handshake, OnSSLIO_Read calls
// this before the task runs and ExecuteTask calls it again afterwards; without the flag the second
// call would cancel a wake-up the task had set.
void TnyxFw_IOHandler_IO_OpenSSL::EndHandshakeWake() {
  if (!FHandshakeWake) return;
  FHandshakeWake = false;
  CancelWake();
}

// The bound itself counts as expired: with 10000, a connection is still in time at 9999 ms and
// late at 10000.
bool TnyxFw_IOHandler_IO_OpenSSL::HandshakeExpired() const {
  return HandshakeTimeOut > 0 && !HandshakeDone() && MillisecondsSinceAccept() >= uint64_t(HandshakeTimeOut);
}

// An expired handshake falls through both branches and leaves the result false. An unfinished one
// gives true, which keeps the connection for its next notice.
bool TnyxFw_IOHandler_IO_OpenSSL::ExecuteTask() {
  // This run's thread owns the socket (see nyxFw_IOHandler_IO).
  if (FBinding) FBinding->TakeOwnership();
  FRunRead = false;
  FRunDelivered = 0;
  bool result = false;
  TIdYarnOfIO* yarn = FIOYarn;
  try {
    if (yarn != nullptr && yarn->Task() != nullptr && CurrentSocket()) {
      if (HandshakeDone()) {
        result = RunTask();
      } else if (!HandshakeExpired()) {
        // The first time this starts the server side of the session.
        SetPassThrough(false);
        if (ReadHandshakeData()) {
          EndHandshakeWake();
          // If plaintext came with the handshake, the task has already run inside OnSSLIO_Read, so
          // this wake-up is for a task that has not started.
          if (FirstInputTimeOut > 0 && !yarn->TaskBeforeRun()) WakeAfter(uint32_t(FirstInputTimeOut));
        } else {
          // A wake-up that came early leaves none behind.
          WakeForHandshakeTimeOut();
        }
        result = true;
      }
    }
  } catch (...) {
    // A failed handshake ends a connection that was never announced; once
    // the task ran, it hears of its failure as on a connection thread.
    WithCurrentException([yarn](const Exception& e) {
      if (yarn && yarn->Task() && yarn->TaskBeforeRun() && !dynamic_cast<const EIdConnClosedGracefully*>(&e)) {
        // The task's own error handler may raise too; that is swallowed so the run still ends with
        // false.
        try {
          yarn->Task()->DoException(e);
        } catch (...) {
        }
      }
    });
    result = false;
  }
  // Cleared after success and failure alike, so SourceIsAvailable reports nothing between runs.
  FPendingRead = false;
  return result;
}

bool TnyxFw_IOHandler_IO_OpenSSL::RunTask() {
  // Grants the run its one read; ReadDataFromSource takes the grant back.
  FPendingRead = true;
  TIdYarnOfIO* yarn = FIOYarn;
  return yarn != nullptr && yarn->ExecuteTask();
}

void TnyxFw_IOHandler_IO_OpenSSL::OnSSLIO_HandShake(TObject* ASender, const TIdBytes& ABytes) {
  (void)ASender;
  SendToBinding(ABytes);
}

void TnyxFw_IOHandler_IO_OpenSSL::OnSSLIO_Write(TObject* ASender, const TIdBytes& ABytes) {
  (void)ASender;
  SendToBinding(ABytes);
}

void TnyxFw_IOHandler_IO_OpenSSL::OnSSLIO_Read(TObject* ASender, const TIdBytes& ABytes) {
  (void)ASender;
  EndHandshakeWake();
  // What came with the end of the handshake is read at once: no socket
  // notice would announce it.
  FSSLIO_Buffer.insert(FSSLIO_Buffer.end(), ABytes.begin(), ABytes.end());
  // A task that wants to end cannot return false through the session's event, so it raises.
  // ExecuteTask turns that into false and does not report this exception class to the task.
  if (!RunTask()) EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully);
}

void TnyxFw_IOHandler_IO_OpenSSL::SendToBinding(TIdByteSpan ABytes) {
  if (!FBinding || ABytes.empty()) return;
  std::shared_ptr<TIdOutbound> queue = FBinding->Outbound();
  // A binding without a queue counts as a closed socket and raises like a failed write.
  const int32_t code = queue ? queue->Write({{ABytes, nullptr}}) : WSAENOTSOCK;
  if (code != 0) StackInstance()->RaiseSocketError(code);
}

// Serves plaintext kept from the handshake first, then what the session holds, and receives from
// the socket only when both are empty, which keeps the bytes in order.
int32_t TnyxFw_IOHandler_IO_OpenSSL::ReadDataFromSource(std::span<uint8_t> ABuffer) {
  // One receive per run: later reads of the run find no source.
  FPendingRead = false;
  FRunRead = true;
  Assert(FBinding != nullptr, "TnyxFw_IOHandler_IO_OpenSSL: no binding");
  if (FSSLIO_Start < FSSLIO_Buffer.size()) {
    // Kept from the handshake; what the caller cannot take stays.
    const size_t count = std::min(ABuffer.size(), FSSLIO_Buffer.size() - FSSLIO_Start);
    // With 300 bytes kept and room for 256, this read takes 256 and moves FSSLIO_Start to 256; the
    // next takes the last 44 and frees the buffer.
    std::memcpy(ABuffer.data(), FSSLIO_Buffer.data() + FSSLIO_Start, count);
    FSSLIO_Start += count;
    if (FSSLIO_Start == FSSLIO_Buffer.size()) {
      // Swapping with an empty buffer gives the memory back, which clear() need not do.
      TIdBytes().swap(FSSLIO_Buffer);
      FSSLIO_Start = 0;
    }
    FRunDelivered += int64_t(count);
    return int32_t(count);
  }
  std::shared_ptr<TIdSSLSocket> session = CurrentSocket();
  if (!session) EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully);
  // Plaintext the session holds goes before a new receive.
  if (!session->DecryptedWaiting()) {
    int32_t code = 0;
    // The caller's buffer is used twice: it takes the encrypted bytes here, and ReadDataFromTLS
    // later overwrites it with plaintext. Feed must therefore be finished with the span when it
    // returns.
    const int32_t count = ReceiveNoWait(*FBinding, ABuffer, code);
    if (count == 0) EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully);
    if (count < 0) {
      if (code == WSAEWOULDBLOCK || code == WSAEINPROGRESS) {
        MarkDrained();
        // CheckForSocketError looks for this code and reports the empty receive as a time-out.
        StackInstance()->WSSetLastError(WSAEWOULDBLOCK);
        return -1;
      }
      StackInstance()->RaiseSocketError(code);
    }
    if (size_t(count) < ABuffer.size()) MarkDrained();
    session->Feed(ABuffer.first(size_t(count)));
  }
  const int32_t count = ReadDataFromTLS(ABuffer);
  if (count > 0) FRunDelivered += count;
  // No whole record yet: as a receive that found nothing; anything else is
  // the session's failure.
  if (count < 0)
    StackInstance()->WSSetLastError(session->TranslateSSLError(count) == kSSLErrorWantRead ? WSAEWOULDBLOCK : 0);
  return count;
}

void TnyxFw_IOHandler_IO_OpenSSL::MarkDrained() {
  if (IORecord()) IORecord()->Drained.store(true, std::memory_order_relaxed);
}

int32_t TnyxFw_IOHandler_IO_OpenSSL::CheckForSocketError(int32_t AResult) {
  if (AResult < 0 && StackInstance()) {
    const int32_t code = StackInstance()->WSGetLastError();
    if (code == WSAEWOULDBLOCK) {
      // Cleared so that a later check does not take this would-block for a new one.
      StackInstance()->WSSetLastError(0);
      return WSAETIMEDOUT;
    }
  }
  return TnyxIdSSLIOHandlerSocketOpenSSL::CheckForSocketError(AResult);
}

// True from the start of a task run to its first read.
bool TnyxFw_IOHandler_IO_OpenSSL::SourceIsAvailable() { return FPendingRead && HandshakeDone(); }

bool TnyxFw_IOHandler_IO_OpenSSL::InputWaiting(int64_t AConsumedBefore) {
  if (!HandshakeDone()) return false;
  // A run that read but neither received nor consumed anything is not repeated, even if plaintext
  // is left, or the engine would requeue it endlessly. For example, FConsumed at 500 before and
  // after, with FRunRead set and FRunDelivered 0, gives false.
  const bool moved = FConsumed != AConsumedBefore || FRunDelivered > 0 || !FRunRead;
  if (!moved) return false;
  if (FSSLIO_Start < FSSLIO_Buffer.size()) return true;
  std::shared_ptr<TIdSSLSocket> session = CurrentSocket();
  try {
    return session && session->DecryptedWaiting();
  } catch (...) {
    // The session's answer could not be sent (the queue failed the socket):
    // the socket's own notice ends the connection.
    return false;
  }
}

// Never waits: the time-out is ignored, and an open connection counts as readable.
bool TnyxFw_IOHandler_IO_OpenSSL::Readable(int32_t AMSec) {
  (void)AMSec;
  return !FDisconnected;
}

void TnyxFw_IOHandler_IO_OpenSSL::Close() {
  if (FBinding && FBinding->IsOwner() && FBinding->HandleAllocated()) {
    // Our close notification, if the peer still takes it; never waited for.
    if (std::shared_ptr<TIdSSLSocket> session = CurrentSocket(); session && session->IO()) {
      try {
        // Another thread may be writing, so the closing record is made under the same lock as its
        // records.
        std::lock_guard guard(*this);
        session->CloseNotify();
      } catch (...) {
      }
    }
    // The engine and the queue let go while the handle is still allocated, before the base class
    // closes.
    if (FIOEngine) FIOEngine->SocketBeforeClose(this);
    if (std::shared_ptr<TIdOutbound> queue = FBinding->FindOutbound()) queue->Detach(0, true);
  }
  TnyxIdSSLIOHandlerSocketOpenSSL::Close();
  FDisconnected = true;
}

void TnyxFw_IOHandler_IO_OpenSSL::CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
  if (!FClosedGracefully) {
    FDisconnected = !BindingAllocated();
  } else {
    if (BindingAllocated()) {
      Close();
      DoStatus(hsDisconnected);
    }
    FDisconnected = true;
  }
  // Input already buffered can still be read after a disconnect, so the exception waits until the
  // buffer is empty unless AIgnoreBuffer is set.
  if (FDisconnected && FInputBuffer && (AIgnoreBuffer || InputBufferIsEmpty()) && ARaiseExceptionIfDisconnected)
    EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully);
}

void TnyxFw_IOHandler_IO_OpenSSL::ConnectToHost() {
  EIdException::Toss("TnyxFw_IOHandler_IO_OpenSSL: serves accepted connections only");
}

void TnyxFw_IOHandler_IO_OpenSSL::DoWork(TWorkMode AMode, int64_t ACount) {
  // This running total is what InputWaiting compares with its value from before the run.
  if (AMode == wmRead) FConsumed += ACount;
  TnyxIdSSLIOHandlerSocketOpenSSL::DoWork(AMode, ACount);
}

}  // namespace nyx
