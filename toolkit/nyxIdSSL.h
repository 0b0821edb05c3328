// TLS over the framework's I/O handlers, independent of the TLS library:
// the client-side handler base (plain TCP while PassThrough is true, TLS
// through ReadDataFromTLS / WriteDataToTLS otherwise), the server-side base
// that makes such handlers for accepted sockets, and the process-wide TLS
// registry of providers (product name, texts, client and server class).
//
// The registry is made on first use, with the "OpenSSL" entry already in
// it (no static initialiser); it is locked, so any thread may read or add.
// A handler is used by its connection's thread, as every I/O handler.
#pragma once

#include <functional>
#include <vector>

#include "framework/nyxIdIOHandlerStack.h"
#include "framework/nyxIdServerIOHandler.h"

namespace nyx {

class TIdSSLIOHandlerSocketBase : public TIdIOHandlerStack {
  NYX_CLASSNAME(TIdSSLIOHandlerSocketBase)
 public:
  explicit TIdSSLIOHandlerSocketBase(TComponent* owner = nullptr) : TIdIOHandlerStack(owner) {}

  bool PassThrough() const { return fPassThrough; }
  virtual void SetPassThrough(bool value) { fPassThrough = value; }
  bool IsPeer() const { return fIsPeer; }
  void SetIsPeer(bool value) { fIsPeer = value; }
  const String& URIToCheck() const { return FURIToCheck; }
  virtual void SetURIToCheck(const String& value) { FURIToCheck = value; }
  // A write that waits for the peer to take its records gives up at this
  // CurrentTicks (0: only its time-out bounds it): a client's limit on its
  // whole call.
  uint64_t WriteDeadline = 0;

  // In TLS mode the file goes through the session, never straight from the
  // file to the socket.
  int64_t WriteFile(const String& file, bool enableTransferFile = false) override;
  // In TLS mode the session paces its writes itself, piece by piece, bounded
  // by WriteDeadline too: the socket's owner waits there for room.
  void AwaitOutputRoom() override {
    if (fPassThrough) TIdIOHandlerStack::AwaitOutputRoom();
  }

  // A handler of the same class and settings, for a second connection.
  virtual TIdSSLIOHandlerSocketBase* Clone() = 0;
  virtual void StartSSL() = 0;

 protected:
  // In TLS mode: > 0 plaintext bytes, 0 the peer closed, < 0 failure.
  virtual int32_t ReadDataFromTLS(std::span<uint8_t> buffer) = 0;
  virtual int32_t WriteDataToTLS(TIdByteSpan bytes) = 0;

  int32_t ReadDataFromSource(std::span<uint8_t> buffer) override;
  // A TLS session reads through itself.
  bool ReadsTheSocket() const override { return fPassThrough; }
  int32_t WriteDataToTarget(TIdByteSpan bytes) override;
  // Blocks are joined in TLS mode: one record instead of one per block.
  int32_t WriteDataToTargetV(std::span<const TIdByteSpan> parts) override;
  // Plain text only: a TLS session's records are written by the session.
  std::shared_ptr<TIdOutbound> WriteQueue(bool aMake) override {
    return fPassThrough ? TIdIOHandlerStack::WriteQueue(aMake) : nullptr;
  }

  bool fPassThrough = true;
  bool fIsPeer = false;
  String FURIToCheck;
};

class TIdServerIOHandlerSSLBase : public TIdServerIOHandlerSocket {
  NYX_CLASSNAME(TIdServerIOHandlerSSLBase)
 public:
  using TIdServerIOHandlerSocket::TIdServerIOHandlerSocket;

  TIdIOHandler* MakeClientIOHandler(TIdYarn* AYarn) override {
    (void)AYarn;
    return MakeClientIOHandler();
  }
  virtual TIdSSLIOHandlerSocketBase* MakeClientIOHandler() = 0;
  virtual TIdSSLIOHandlerSocketBase* MakeFTPSvrPort() = 0;
  virtual TIdSSLIOHandlerSocketBase* MakeFTPSvrPasv() = 0;
};

// Class references of the registry: a name and a factory.
struct TIdSSLIOHandlerSocketClass {
  const char* Name = nullptr;
  std::function<TIdSSLIOHandlerSocketBase*(TComponent* owner)> Create;
};
struct TIdServerIOHandlerSSLClass {
  const char* Name = nullptr;
  std::function<TIdServerIOHandlerSSLBase*(TComponent* owner)> Create;
};

template <class T>
TIdSSLIOHandlerSocketClass SSLIOHandlerClassOf() {
  return {T::StaticClassName(), [](TComponent* owner) -> TIdSSLIOHandlerSocketBase* { return new T(owner); }};
}
template <class T>
TIdServerIOHandlerSSLClass ServerSSLIOHandlerClassOf() {
  return {T::StaticClassName(), [](TComponent* owner) -> TIdServerIOHandlerSSLBase* { return new T(owner); }};
}

struct TIdSSLRegEntry {
  String ProductName;
  String Vendor;
  String Copyright;
  String Description;
  String URL;
  TIdSSLIOHandlerSocketClass ClientClass;
  TIdServerIOHandlerSSLClass ServerClass;
};

class TIdSSLRegistry {
 public:
  void Add(const TIdSSLRegEntry& entry);
  int32_t Count() const;
  // Copies: an entry stays valid while the registry changes.
  TIdSSLRegEntry Items(int32_t index) const;
  void SetItems(int32_t index, const TIdSSLRegEntry& entry);
  // The first entry of that product name (ASCII case ignored); false when none.
  bool Find(const String& productName, TIdSSLRegEntry& entry) const;

 private:
  mutable std::mutex FLock;
  std::vector<TIdSSLRegEntry> FItems;
};

// The process's registry, with the "OpenSSL" entry from its first use.
TIdSSLRegistry& GSSLRegistry();

void RegisterTLSProvider(const String& productName, const String& vendor, const String& copyright,
                         const String& description, const String& url, const TIdSSLIOHandlerSocketClass& clientClass,
                         const TIdServerIOHandlerSSLClass& serverClass);

}  // namespace nyx
