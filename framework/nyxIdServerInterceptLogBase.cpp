/*
 * Turns the traffic of many connections into lines of one log. Accept makes an intercept that
 * points back at the shared log; its text methods build a body, WriteLine adds the peer and the
 * line end, and LogWriteString passes the finished text to DoLogWriteString under FLock. The line
 * is complete before the lock is taken, so looking up the peer does not hold up other connections.
 */
#include "framework/nyxIdServerInterceptLogBase.h"

#include <mutex>

#include "framework/nyxIdIOHandlerSocket.h"
#include "framework/nyxIdTCPConnection.h"

namespace nyx {

TIdServerInterceptLogBase::TIdServerInterceptLogBase(TComponent* owner)
    : TIdServerIntercept(owner), FLock(std::make_unique<TCriticalSection>()) {}

TIdServerInterceptLogBase::~TIdServerInterceptLogBase() = default;

TIdConnectionIntercept* TIdServerInterceptLogBase::Accept(TComponent* connection) {
  (void)connection;
  auto* log = new TIdServerInterceptLogFileConnection(nullptr);
  log->ServerInterceptLog = this;
  // Both settings are copied here, so a later change on the shared log reaches new connections but
  // not those already accepted.
  log->LogTime = LogTime;
  log->ReplaceCRLF = ReplaceCRLF;
  log->SetActive(true);
  return log;
}

void TIdServerInterceptLogBase::LogWriteString(const String& text) {
  if (text.empty()) return;
  std::lock_guard<TCriticalSection> guard(*FLock);
  if (!FHasInit) {
    // Marked first: a target that cannot be opened fails once, and later
    // lines are dropped instead of raising into every connection's I/O.
    FHasInit = true;
    // If this raises, the guard frees the lock and the exception reaches the writer of this first
    // line; the next call goes straight to DoLogWriteString.
    Init();
  }
  DoLogWriteString(text);
}

TIdServerInterceptLogFileConnection::TIdServerInterceptLogFileConnection(TComponent* owner)
    : TIdLogBase(owner) {}

String TIdServerInterceptLogFileConnection::PeerAddressText() {
  if (auto* connection = dynamic_cast<TIdTCPConnection*>(FConnection))
    if (TIdIOHandlerSocket* socket = connection->Socket())
      if (TIdSocketHandle* binding = socket->Binding())
        return binding->PeerIP() + ":" + IntToStr(binding->PeerPort());
  return "0.0.0.0:0";
}

String TIdServerInterceptLogFileConnection::TimeText() const {
  if (!LogTime) return String();
  return ServerInterceptLog ? ServerInterceptLog->TimeText() : LogTimeText();
}

void TIdServerInterceptLogFileConnection::WriteLine(const String& body) {
  if (ServerInterceptLog) ServerInterceptLog->LogWriteString(PeerAddressText() + " " + body + "\r\n");
}

void TIdServerInterceptLogFileConnection::LogStatusText(const String& text) { WriteLine(RSLogStat + text); }

void TIdServerInterceptLogFileConnection::LogReceivedText(const String& timeText, const String& dataText) {
  WriteLine(RSLogRecv + timeText + ": " + dataText);
}

void TIdServerInterceptLogFileConnection::LogSentText(const String& timeText, const String& dataText) {
  WriteLine(RSLogSent + timeText + ": " + dataText);
}

}  // namespace nyx
