#include "framework/nyxIdContext.h"

#include "platform/Owned.h"

namespace nyx {

TIdContext::TIdContext(TIdTCPConnection* AConnection, TIdContextThreadList* AList, TIdYarn* AYarn)
    : TIdTask(AYarn), FContextList(AList), FConnection(AConnection) {}

TIdContext::~TIdContext() {
  if (FContextList) FContextList->Remove(this);
  if (OwnsConnection && FConnection) {
    TIdTCPConnection* c = FConnection;
    FConnection = nullptr;
    c->Free();
  }
}

TIdSocketHandle* TIdContext::Binding() const {
  if (FConnection && FConnection->Socket()) return FConnection->Socket()->Binding();
  return nullptr;
}

void TIdContext::BeforeRun() {
  // The accepting thread hands the socket to this one before the context
  // shows in the list, where a deactivation may reach it: from then on only
  // this thread closes it. Completion-port sockets follow their engine.
  if (TIdSocketHandle* b = Binding(); b && !b->IO) b->TakeOwnership();
  if (FContextList) FContextList->Add(this);
  if (OnBeforeRun) OnBeforeRun(this);
}

bool TIdContext::Run() { return OnRun ? OnRun(this) : true; }

void TIdContext::AfterRun() {
  // The list is forgotten once left: the thread may free the context after
  // its yarn is released, when the server (and its list) may already be gone.
  auto leave = OnScopeExit([this] {
    if (FContextList) FContextList->Remove(this);
    FContextList = nullptr;
  });
  if (OnAfterRun) OnAfterRun(this);
}

void TIdContext::HandleException(const Exception& AException) {
  if (OnException) OnException(this, AException);
}

}  // namespace nyx
