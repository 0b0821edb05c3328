#include "framework/nyxIdServerIOHandler.h"

namespace nyx {

TIdIOHandler* TIdServerIOHandler::Accept(TIdSocketHandle*, TIdThread*, TIdYarn*) { return nullptr; }

TIdIOHandler* TIdServerIOHandler::MakeClientIOHandler(TIdYarn*) { return nullptr; }

void TIdServerIOHandler::SetScheduler(TIdScheduler* AScheduler) {
  if (FScheduler == AScheduler) return;
  if (FScheduler) FScheduler->RemoveFreeNotification(this);
  FScheduler = AScheduler;
  if (FScheduler) FScheduler->FreeNotification(this);
}

void TIdServerIOHandler::Notification(TComponent* AComponent, TOperation AOperation) {
  if (AOperation == opRemove && AComponent == FScheduler) FScheduler = nullptr;
  TIdComponent::Notification(AComponent, AOperation);
}

TIdServerIOHandlerSocket::TIdServerIOHandlerSocket(TComponent* AOwner) : TIdServerIOHandler(AOwner) {
  // TIdIOHandlerSocket itself is abstract here; the stack handler is the one
  // concrete socket handler.
  IOHandlerSocketClass = [](TComponent* AOwner) -> TIdIOHandlerSocket* { return new TIdIOHandlerStack(AOwner); };
}

TIdIOHandler* TIdServerIOHandlerSocket::Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread, TIdYarn*) {
  TIdIOHandlerSocket* h = IOHandlerSocketClass(nullptr);
  try {
    h->Open();  // no target: it only makes its binding
    uint32_t pause = 0;
    while (!AListenerThread->Stopped()) {
      if (!ASocket->Select(AcceptWaitSlice) || AListenerThread->Stopped()) continue;
      if (h->Binding()->Accept(ASocket->Handle())) {
        h->AfterAccept();
        return h;
      }
      // Accept failed although the socket was readable (EMFILE, ENFILE,
      // ENOBUFS): the backlog stays readable, so wait before trying again.
      pause = TIdThread::NextBackOff(pause);
      AListenerThread->SleepUnlessStopped(pause);
    }
  } catch (...) {
    h->Free();
    throw;
  }
  h->Free();
  return nullptr;
}

TIdServerIOHandlerStack::TIdServerIOHandlerStack(TComponent* AOwner) : TIdServerIOHandlerSocket(AOwner) {
  IOHandlerSocketClass = [](TComponent* AOwner) -> TIdIOHandlerSocket* { return new TIdIOHandlerStack(AOwner); };
}

TIdIOHandler* TIdServerIOHandlerStack::MakeClientIOHandler(TIdYarn*) { return IOHandlerSocketClass(nullptr); }

}  // namespace nyx
