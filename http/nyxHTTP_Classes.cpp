/*
 * Carries a token or an error from a producer's thread to a consumer. A producer keeps one handler
 * per event, and Attach of either consumer class overwrites both. Those handlers capture a shared
 * state by value, not the consumer, so the closures keep that state alive for as long as the
 * producer holds them. TnyxAuthTokenWait stores the report for a thread blocked in WaitFor, while
 * TnyxAuthTokenLink forwards it at once on the reporting thread.
 */
#include "http/nyxHTTP_Classes.h"

#include <chrono>
#include <condition_variable>

#include "platform/Format.h"

namespace nyx {

// Returns a copy, so the caller can run the handler after FEventsLock is released. That mutex is
// not recursive: a handler that set a new handler while it was held would deadlock.
TnyxOnAuthToken TnyxHTTPComponentClientAuthToken_Base::OnAuthToken() const {
  std::lock_guard g(FEventsLock);
  return FOnAuthToken;
}

void TnyxHTTPComponentClientAuthToken_Base::SetOnAuthToken(TnyxOnAuthToken Value) {
  std::lock_guard g(FEventsLock);
  FOnAuthToken = std::move(Value);
}

TnyxOnAuthTokenError TnyxHTTPComponentClientAuthToken_Base::OnAuthTokenError() const {
  std::lock_guard g(FEventsLock);
  return FOnAuthTokenError;
}

void TnyxHTTPComponentClientAuthToken_Base::SetOnAuthTokenError(TnyxOnAuthTokenError Value) {
  std::lock_guard g(FEventsLock);
  FOnAuthTokenError = std::move(Value);
}

void TnyxHTTPComponentClientAuthToken_Base::DoAuthToken(const String& TokenType, const String& Token,
                                                        const String& Data) {
  if (TnyxOnAuthToken handler = OnAuthToken()) handler(this, TokenType, Token, Data);
}

void TnyxHTTPComponentClientAuthToken_Base::DoAuthTokenError(const String& Error, const String& ErrorDescription,
                                                             const String& Data) {
  if (TnyxOnAuthTokenError handler = OnAuthTokenError()) handler(this, Error, ErrorDescription, Data);
}

// ---- consumer side -------------------------------------------------------------------

struct TnyxAuthTokenWait::TState {
  std::mutex Lock;
  std::condition_variable Changed;
  bool HasToken = false;
  bool HasError = false;
  String TokenType;
  String Token;
  String Error;
  String ErrorDescription;
};

TnyxAuthTokenWait::TnyxAuthTokenWait() : FState(std::make_shared<TState>()) {}

void TnyxAuthTokenWait::Attach(TnyxHTTPComponentClientAuthToken_Base* aProducer) {
  // A fresh state: a late report for an earlier request lands in the old one.
  auto state = std::make_shared<TState>();
  FState = state;
  aProducer->SetOnAuthToken([state](TObject*, const String& aTokenType, const String& aToken, const String&) {
    {
      std::lock_guard g(state->Lock);
      state->TokenType = aTokenType;
      state->Token = aToken;
      // An empty token wakes the waiter but does not satisfy its condition, so WaitFor goes on
      // until its time-out.
      state->HasToken = !aToken.empty();
    }
    state->Changed.notify_all();
  });
  aProducer->SetOnAuthTokenError(
      [state](TObject*, const String& aError, const String& aErrorDescription, const String&) {
        {
          std::lock_guard g(state->Lock);
          state->Error = aError;
          state->ErrorDescription = aErrorDescription;
          state->HasError = true;
        }
        state->Changed.notify_all();
      });
}

bool TnyxAuthTokenWait::WaitFor(int32_t aTimeOut) {
  TState& s = *FState;
  std::unique_lock l(s.Lock);
  // Tested before sleeping and after every wake-up, so a report that came before the wait counts
  // and a spurious wake-up does not.
  auto done = [&s] { return s.HasToken || s.HasError; };
  if (aTimeOut > 0)
    s.Changed.wait_for(l, std::chrono::milliseconds(aTimeOut), done);
  // The error is tested first and wins over a token that also came. It stays set until the next
  // Attach, so another WaitFor raises it again.
  if (s.HasError) throw Exception(Format(RSnyxAuthTokenError, {s.Error, s.ErrorDescription}));
  return s.HasToken;
}

String TnyxAuthTokenWait::TokenType() const {
  std::lock_guard g(FState->Lock);
  return FState->TokenType;
}

String TnyxAuthTokenWait::Token() const {
  std::lock_guard g(FState->Lock);
  return FState->Token;
}

String TnyxAuthTokenWait::Authorization() const {
  std::lock_guard g(FState->Lock);
  // "Bearer" and "abc" give "Bearer abc"; before any report the result is a single blank.
  return FState->TokenType + " " + FState->Token;
}

struct TnyxAuthTokenLink::TState {
  // Recursive: a handler may start the producer again, which may report at
  // once on the same thread.
  std::recursive_mutex Lock;
  TnyxOnAuthToken OnToken;
  TnyxOnAuthTokenError OnError;
};

TnyxAuthTokenLink::TnyxAuthTokenLink(TnyxOnAuthToken aOnToken, TnyxOnAuthTokenError aOnError)
    : FState(std::make_shared<TState>()) {
  FState->OnToken = std::move(aOnToken);
  FState->OnError = std::move(aOnError);
}

void TnyxAuthTokenLink::Attach(TnyxHTTPComponentClientAuthToken_Base* aProducer) {
  std::shared_ptr<TState> state = FState;
  aProducer->SetOnAuthToken(
      [state](TObject* aSender, const String& aTokenType, const String& aToken, const String& aData) {
        // Held for the whole handler call, which is what makes Detach on another thread wait for a
        // running report.
        std::lock_guard g(state->Lock);
        // A copy: the handler may end its consumer, which detaches.
        if (TnyxOnAuthToken handler = state->OnToken) handler(aSender, aTokenType, aToken, aData);
      });
  aProducer->SetOnAuthTokenError(
      [state](TObject* aSender, const String& aError, const String& aErrorDescription, const String& aData) {
        std::lock_guard g(state->Lock);
        if (TnyxOnAuthTokenError handler = state->OnError) handler(aSender, aError, aErrorDescription, aData);
      });
}

void TnyxAuthTokenLink::Detach() {
  std::lock_guard g(FState->Lock);
  // The producer keeps its closures, which now find empty handlers and do nothing. Attach does not
  // bring the handlers back, so a detached link stays silent for good.
  FState->OnToken = nullptr;
  FState->OnError = nullptr;
}

}  // namespace nyx
