// Helpers of the component tests: a connection without a transport that
// records what is written to it, and a bounded wait that runs the
// main-thread queue as a program's main loop would.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/Threads.h"
#include "support/Eventually.h"
#include "websocket/nyxWebSocket_Classes.h"

namespace nyx::wstest {

// A client's RFC 6455 upgrade of /chat, as raw-socket tests send it.
inline constexpr const char* kUpgrade =
    "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

class TFakeConnection : public TnyxWSConnection {
 public:
  bool Active() override { return true; }
  String IP() override { return "127.0.0.1"; }
  String LocalIP() override { return "127.0.0.1"; }
  int32_t LocalPort() override { return 1; }
  int32_t Port() override { return 2; }
  TwsIPVersion IPVersion() override { return ipV4; }
  String GetURL() override { return "/"; }
  using TnyxWSConnection::Close;
  using TnyxWSConnection::Disconnect;
  void Disconnect(int32_t) override { ++Disconnects; }
  void SendCloseFrame(int32_t) override {}
  void Close(int32_t) override {}
  void DoDisconnect() override { ++Disconnects; }
  void DoPing(const String& aText) override { Log("ping:" + aText); }
  void DoWriteData(const String& aText, int32_t, TwsStreaming) override { Log("text:" + aText); }
  void DoWriteData(TStream* aStream, int32_t, TwsStreaming) override {
    Log("binary:" + String(size_t(aStream ? aStream->Size() : 0), '.'));
  }

  std::vector<String> Written() {
    std::lock_guard g(FLock);
    return FWritten;
  }
  std::atomic<int> Disconnects{0};

 private:
  void Log(const String& s) {
    std::lock_guard g(FLock);
    FWritten.push_back(s);
  }
  std::mutex FLock;
  std::vector<String> FWritten;
};

// A new fake connection held by the returned reference; the creator's
// reference is dropped by Free().
inline TnyxRef<TFakeConnection> NewFake() {
  auto* c = new TFakeConnection();
  TnyxRef<TFakeConnection> ref(c);
  return ref;
}

// Waits (bounded) until pred holds, running the main-thread queue meanwhile.
using nyx::testing::Eventually;

// Runs whatever the main-thread queue holds now, repeatedly, until it is empty.
inline void DrainMainQueue() {
  for (int i = 0; i < 100 && QueuedCallCount() > 0; ++i) CheckSynchronize();
}

// A component of class T made for one test and freed at its end, with
// whatever its freeing leaves in the main-thread queue run.
template <class T>
struct THeld {
  explicit THeld(TwsNotifyEvent aMode) : C(new T()) { C->SetNotifyEvents(aMode); }
  ~THeld() {
    C->Free();
    DrainMainQueue();
  }
  THeld(const THeld&) = delete;
  THeld& operator=(const THeld&) = delete;
  T* operator->() const { return C; }
  T* C;
};

}  // namespace nyx::wstest
