// TIdContext: one accepted connection as a task. While its thread runs it,
// the context is in its server's Contexts list (it adds itself in before-run
// and leaves in after-run, so a context found in the list under the list's
// lock is alive; after-run also forgets the list, which may go with its
// server before the context is freed). It owns the connection unless told otherwise. Its thread
// takes over the connection's socket in before-run, before it enters the
// list: a close from another thread then only shuts the socket down.
//
// Runs on its yarn's thread; the list is locked, everything else belongs to
// that thread. Raises what its callbacks raise.
#pragma once

#include <functional>

#include "framework/nyxIdTCPConnection.h"
#include "framework/nyxIdTask.h"
#include "framework/nyxIdThreadSafe.h"
#include "platform/SharedEvent.h"

namespace nyx {

class TIdContext;
using TIdContextThreadList = TIdThreadSafeObjectList<TIdContext>;
using TIdContextEvent = TSharedEvent<void(TIdContext* AContext)>;
using TIdContextRun = TSharedEvent<bool(TIdContext* AContext)>;
using TIdContextExceptionEvent = TSharedEvent<void(TIdContext* AContext, const Exception& AException)>;

class TIdContext : public TIdTask {
  NYX_CLASSNAME(TIdContext)
 public:
  TIdContext(TIdTCPConnection* AConnection, TIdContextThreadList* AList, TIdYarn* AYarn);
  // Leaves its list, frees the connection when it owns it.
  ~TIdContext() override;

  TIdTCPConnection* Connection() const { return FConnection; }
  // The connection's socket binding, or nullptr.
  TIdSocketHandle* Binding() const;
  // Forgets the list.
  void RemoveFromList() { FContextList = nullptr; }
  TIdContextThreadList* ContextList() const { return FContextList; }

  bool OwnsConnection = true;
  TIdContextEvent OnBeforeRun;
  TIdContextEvent OnAfterRun;
  TIdContextRun OnRun;
  TIdContextExceptionEvent OnException;

 protected:
  void AfterRun() override;
  void BeforeRun() override;
  bool Run() override;
  void HandleException(const Exception& AException) override;

  TIdContextThreadList* FContextList;
  TIdTCPConnection* FConnection;
};

// ContextClass: makes a context for an accepted connection.
using TIdContextClass =
    std::function<TIdContext*(TIdTCPConnection* AConnection, TIdContextThreadList* AList, TIdYarn* AYarn)>;

}  // namespace nyx
