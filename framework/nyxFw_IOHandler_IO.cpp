/*
 * Fits a blocking-style socket handler to short runs lent by the engine. Accept opens the binding
 * if needed and adopts the accepted socket; each ExecuteTask then takes ownership and raises
 * FPendingRead, through which SourceIsAvailable lets the core read, before running the yarn's
 * task. FDisconnected links the rest: Close sets it, Readable answers from it and
 * CheckForDisconnect works it out again.
 */
#include "framework/nyxFw_IOHandler_IO.h"

#include "framework/nyxFw_IOHandler_IO_Engine.h"
#include "framework/nyxFw_Scheduler_IO.h"
#include "framework/nyxIdStack.h"
#include "platform/Threads.h"

namespace nyx {

TnyxFw_IOHandler_IO::TnyxFw_IOHandler_IO(TComponent* AOwner, TIdYarn* AYarn)
    : TIdIOHandlerSocket(AOwner), TnyxFw_IO_Link(this, AYarn) {}

TnyxFw_IOHandler_IO::~TnyxFw_IOHandler_IO() = default;

void TnyxFw_IOHandler_IO::BeforeDestruction() {
  if (FBinding) FBinding->TakeOwnership();
  TIdIOHandlerSocket::BeforeDestruction();
}

void TnyxFw_IOHandler_IO::Open() {
  TIdIOHandlerSocket::Open();
  FBinding->IO = true;
  FBinding->HandOverOnClose = true;
}

bool TnyxFw_IOHandler_IO::Accept() {
  // DoAccept dereferences the binding, so a caller that skipped Open gets one made here.
  if (!FBinding) Open();
  FBinding->IO = true;
  return DoAccept();
}

bool TnyxFw_IOHandler_IO::DoAccept() { return AdoptAccepted(*FBinding); }

bool TnyxFw_IOHandler_IO::ExecuteTask() {
  FPendingRead = true;
  // One thread runs the connection at a time; for this run it is the
  // socket's owner, so a close inside the task is a real one.
  if (FBinding) FBinding->TakeOwnership();
  bool result = false;
  TIdYarnOfIO* yarn = FIOYarn;
  try {
    // FIOYarn is null when the yarn given at construction was no TIdYarnOfIO; nothing runs then
    // and the result is false.
    result = yarn != nullptr && yarn->ExecuteTask();
  } catch (...) {
    // Told to the task as a connection thread tells it when its run ends
    // this way (the server's OnException).
    WithCurrentException([yarn](const Exception& e) {
      if (yarn && yarn->Task()) {
        // An exception raised by DoException itself is dropped, so FPendingRead is still lowered
        // below.
        try {
          yarn->Task()->DoException(e);
        } catch (...) {
        }
      }
    });
    result = false;
  }
  FPendingRead = false;
  return result;
}

bool TnyxFw_IOHandler_IO::Readable(int32_t AMSec) {
  (void)AMSec;
  return !FDisconnected;
}

void TnyxFw_IOHandler_IO::Close() {
  if (FBinding && FBinding->IsOwner() && FBinding->HandleAllocated()) {
    if (FIOEngine) FIOEngine->SocketBeforeClose(this);
  }
  TIdIOHandlerSocket::Close();
  FDisconnected = true;
}

void TnyxFw_IOHandler_IO::CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
  // Without a graceful close the flag follows the binding alone, so it can also return to false
  // here.
  if (!FClosedGracefully) {
    FDisconnected = !BindingAllocated();
  } else {
    if (BindingAllocated()) {
      Close();
      DoStatus(hsDisconnected);
    }
    FDisconnected = true;
  }
  // Unread input holds the exception back: with 10 bytes buffered and AIgnoreBuffer false the call
  // returns quietly, and the caller can still consume them.
  if (FDisconnected && FInputBuffer && (AIgnoreBuffer || InputBufferIsEmpty()) && ARaiseExceptionIfDisconnected)
    EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully);
}

int32_t TnyxFw_IOHandler_IO::CheckForSocketError(int32_t AResult) {
  if (AResult < 0 && StackInstance()) {
    const int32_t code = StackInstance()->WSGetLastError();
    if (code == WSAEWOULDBLOCK || code == WSAEINPROGRESS) return WSAETIMEDOUT;
  }
  return TIdIOHandlerSocket::CheckForSocketError(AResult);
}

void TnyxFw_IOHandler_IO::ConnectToHost() {
  FBinding->OverLapped = true;
  TIdIOHandlerSocket::ConnectToHost();
  const String address = StackInstance()->ResolveHost(Host(), Id_IPv4);
  // The peer must be set before Connect, which is given no address.
  FBinding->SetPeer(address, uint16_t(FPort), Id_IPv4);
  FBinding->Connect();
}

void TnyxFw_IOHandler_IO::DoWork(TWorkMode AMode, int64_t ACount) {
  if (AMode == wmRead) FConsumed += ACount;
  TIdIOHandlerSocket::DoWork(AMode, ACount);
}

}  // namespace nyx
