// Test support: an I/O handler over memory, so error paths and time-outs run
// without sockets or real time.
//
// TIdIOHandlerMemory plays the peer from a script the test queues: chunks
// of bytes, "the peer closes" or "reset", one step per read, each after an
// optional delay. A read or a write can fail at its n-th call with a
// Winsock code (WSAECONNRESET 10054, WSAETIMEDOUT 10060, ...), raised as the
// socket handlers raise it (EIdSocketError with the stack's text), and a
// write can take only some of its bytes. Everything written is kept.
//
// Waits never sleep. TnyxTestClock replaces the source of CurrentTicks
// while it lives; a wait (Readable, CheckForDataOnSource with a time-out)
// moves it to when the next step arrives, or by the whole time-out and
// reports nothing. A wait without limit with nothing scripted raises, as a
// real one would never return.
//
// TnyxMemoryTCP is a framework TCP connection that owns such a handler, for
// a WebSocket connection's SetTCPConnection.
//
// One thread uses a handler, as with any handler.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "framework/nyxIdException.h"
#include "framework/nyxIdIOHandler.h"
#include "framework/nyxIdStack.h"
#include "framework/nyxIdTCPConnection.h"
#include "support/TestClock.h"
#include "toolkit/nyxBase_Helpers.h"

namespace nyx::memio {

using testing::TnyxTestClock;

class TIdIOHandlerMemory : public TIdIOHandler {
  NYX_CLASSNAME(TIdIOHandlerMemory)
 public:
  explicit TIdIOHandlerMemory(TComponent* aOwner = nullptr) : TIdIOHandler(aOwner) {}

  // The clock a wait moves; none: waits only report.
  TnyxTestClock* Clock = nullptr;

  // ---- the script: one step per read, aAfterMs after the step before ----
  void QueueInput(std::span<const uint8_t> aBytes, uint64_t aAfterMs = 0) {
    FScript.push_back({skBytes, TIdBytes(aBytes.begin(), aBytes.end()), 0, aAfterMs});
  }
  void QueueInput(std::string_view aText, uint64_t aAfterMs = 0) {
    QueueInput(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(aText.data()), aText.size()), aAfterMs);
  }
  // Every read from then on gives 0 (the peer's FIN).
  void QueuePeerClose(uint64_t aAfterMs = 0) { FScript.push_back({skClose, {}, 0, aAfterMs}); }
  // The read fails with aCode, and so does every read and write after it.
  void QueueReset(int32_t aCode = WSAECONNRESET, uint64_t aAfterMs = 0) {
    FScript.push_back({skReset, {}, aCode, aAfterMs});
  }
  bool ScriptDone() const { return FScript.empty(); }

  // ---- faults, by call number (1-based, counted from the handler's start) ----
  void FailRead(int32_t aNth, int32_t aCode) { FReadFaults[aNth] = aCode; }
  void FailWrite(int32_t aNth, int32_t aCode) { FWriteFaults[aNth] = aCode; }
  // The aNth write takes at most aBytes.
  void LimitWrite(int32_t aNth, int32_t aBytes) { FWriteLimits[aNth] = aBytes; }
  // Every write takes at most this many bytes (0: all it is given).
  int32_t WriteLimit = 0;

  // ---- what happened ----
  const TIdBytes& Written() const { return FWritten; }
  std::string WrittenText() const { return std::string(FWritten.begin(), FWritten.end()); }
  // The byte count every write took (a failed one: -1).
  const std::vector<int32_t>& WriteSizes() const { return FWriteSizes; }
  int32_t Reads() const { return FReads; }
  int32_t Writes() const { return int32_t(FWriteSizes.size()); }
  int32_t CloseCount() const { return FCloseCount; }
  bool SourceOpen() const { return FSourceOpen; }

  // ---- the handler ----
  void Open() override {
    TIdIOHandler::Open();
    FSourceOpen = true;
  }
  void Close() override {
    if (FSourceOpen) ++FCloseCount;
    FSourceOpen = false;
    TIdIOHandler::Close();
  }
  bool Readable(int32_t aMsec = IdTimeoutDefault) override {
    if (aMsec == IdTimeoutDefault) aMsec = ReadTimeout > 0 ? ReadTimeout : IdTimeoutInfinite;
    // A fault or a broken connection answers at once, as a socket does.
    if (FBroken || FPeerClosed || FReadFaults.count(FReads + 1)) return true;
    if (FScript.empty()) {
      if (aMsec < 0) EIdException::Toss("TIdIOHandlerMemory: a wait without limit, with nothing scripted");
      Pass(uint64_t(aMsec));
      return false;
    }
    Step& next = FScript.front();
    if (aMsec >= 0 && next.AfterMs > uint64_t(aMsec)) {
      next.AfterMs -= uint64_t(aMsec);
      Pass(uint64_t(aMsec));
      return false;
    }
    Pass(next.AfterMs);
    next.AfterMs = 0;
    return true;
  }
  void CheckForDisconnect(bool aRaiseExceptionIfDisconnected = true, bool aIgnoreBuffer = false) override {
    const bool disconnected = FClosedGracefully || !FSourceOpen;
    if (FClosedGracefully && FSourceOpen) Close();
    if (disconnected && aRaiseExceptionIfDisconnected && (aIgnoreBuffer || InputBufferIsEmpty()))
      EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully);
  }

 protected:
  int32_t ReadDataFromSource(std::span<uint8_t> aBuffer) override {
    ++FReads;
    if (auto fault = FReadFaults.find(FReads); fault != FReadFaults.end()) return Fail(fault->second);
    if (FBroken) return Fail(FBroken);
    if (FPeerClosed) return 0;
    // A read without a wait before it waits here.
    if (!Readable(IdTimeoutInfinite)) return Fail(WSAETIMEDOUT);
    Step& step = FScript.front();
    switch (step.Kind) {
      case skClose:
        FScript.pop_front();
        FPeerClosed = true;
        return 0;
      case skReset:
        FBroken = step.Code;
        FScript.pop_front();
        return Fail(FBroken);
      case skBytes: break;
    }
    const size_t n = std::min(aBuffer.size(), step.Bytes.size());
    std::copy_n(step.Bytes.begin(), n, aBuffer.begin());
    step.Bytes.erase(step.Bytes.begin(), step.Bytes.begin() + long(n));
    if (step.Bytes.empty()) FScript.pop_front();
    return int32_t(n);
  }
  int32_t WriteDataToTarget(TIdByteSpan aBytes) override { return WriteDataToTargetV({&aBytes, 1}); }
  int32_t WriteDataToTargetV(std::span<const TIdByteSpan> aParts) override {
    const int32_t nth = Writes() + 1;
    int32_t code = FBroken;
    if (auto fault = FWriteFaults.find(nth); fault != FWriteFaults.end()) code = fault->second;
    if (!FSourceOpen) code = WSAESHUTDOWN;
    if (code) {
      FWriteSizes.push_back(-1);
      return Fail(code);
    }
    size_t room = SIZE_MAX;
    if (WriteLimit > 0) room = size_t(WriteLimit);
    if (auto limit = FWriteLimits.find(nth); limit != FWriteLimits.end()) room = size_t(limit->second);
    size_t taken = 0;
    for (const TIdByteSpan& part : aParts) {
      const size_t n = std::min(part.size(), room - taken);
      FWritten.insert(FWritten.end(), part.begin(), part.begin() + long(n));
      taken += n;
      if (taken == room) break;
    }
    FWriteSizes.push_back(int32_t(taken));
    return int32_t(taken);
  }
  bool SourceIsAvailable() override { return FSourceOpen; }
  // The codes a socket handler lets through to its caller (see
  // TIdIOHandlerSocket::CheckForSocketError); any other raises here.
  int32_t CheckForSocketError(int32_t aResult) override {
    if (aResult >= 0) return aResult;
    switch (FLastError) {
      case WSAESHUTDOWN:
      case WSAECONNABORTED:
      case WSAECONNRESET:
      case WSAETIMEDOUT: return FLastError;
      default: break;
    }
    RaiseSocketError(FLastError);
    return FLastError;  // not reached
  }
  [[noreturn]] void RaiseSocketError(int32_t aErrorCode) override {
    StackInstance()->RaiseSocketError(aErrorCode);
    throw EIdSocketError(aErrorCode, StackInstance()->WSTranslateSocketErrorMsg(aErrorCode));
  }

 private:
  enum TStepKind : uint8_t { skBytes, skClose, skReset };
  struct Step {
    TStepKind Kind;
    TIdBytes Bytes;
    int32_t Code;
    uint64_t AfterMs;
  };

  int32_t Fail(int32_t aCode) {
    FLastError = aCode;
    return -1;
  }
  void Pass(uint64_t aMs) {
    if (Clock) Clock->Advance(aMs);
  }

  std::deque<Step> FScript;
  std::map<int32_t, int32_t> FReadFaults;
  std::map<int32_t, int32_t> FWriteFaults;
  std::map<int32_t, int32_t> FWriteLimits;
  TIdBytes FWritten;
  std::vector<int32_t> FWriteSizes;
  int32_t FReads = 0;
  int32_t FCloseCount = 0;
  int32_t FLastError = 0;
  int32_t FBroken = 0;
  bool FPeerClosed = false;
  bool FSourceOpen = false;
};

// A framework TCP connection over an open memory handler it owns.
class TnyxMemoryTCP {
 public:
  explicit TnyxMemoryTCP(TnyxTestClock* aClock = nullptr)
      : FTCP(new TIdTCPConnection(nullptr)), FIO(new TIdIOHandlerMemory(nullptr)) {
    FIO->Clock = aClock;
    FTCP->SetIOHandler(FIO);
    FTCP->SetManagedIOHandler(true);
    FIO->Open();
  }
  ~TnyxMemoryTCP() { FTCP->Free(); }
  TnyxMemoryTCP(const TnyxMemoryTCP&) = delete;
  TnyxMemoryTCP& operator=(const TnyxMemoryTCP&) = delete;

  TIdTCPConnection* TCP() const { return FTCP; }
  TIdIOHandlerMemory* IO() const { return FIO; }

 private:
  TIdTCPConnection* FTCP;
  TIdIOHandlerMemory* FIO;
};

}  // namespace nyx::memio
