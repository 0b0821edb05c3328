// Socket-level roots of the library: the connection (one peer: identity,
// addresses, byte counters, locks, the last error), the network component
// (locks and the thread events fire in), and the option objects the
// components publish as nested properties (keep-alive, log file, throttle,
// proxy, TLS with its OpenSSL and SChannel parts and ALPN list, server-side
// certificate checks).
//
// Connection ownership. A connection is reference counted; the count starts
// at 1, the creator's reference. Whoever keeps a connection beyond a call
// (a component's index, a group, a queued event record, a deferred-release
// list, a client's current connection) holds a TnyxRef, which adds a
// reference when made from a live connection and drops it when it goes.
// Free() marks the connection freed (Freed() turns true), runs the detach
// work once (BeforeDestruction: subclasses let go of their transport there)
// and drops the creator's reference; a second Free does nothing. The memory
// goes with the last reference, on the thread that drops it. So a holder may
// always read a connection it holds; it tests Freed() before it works with
// it. Free may be called by anyone who holds a reference, from any thread.
// AddRef, Release, Freed, the flags, the counters, Guid, RawException and
// Data may be used from any thread; Guid is made once, on first read, from
// the secure random source. The main lock and the six indexed locks are
// re-entrant; an index outside 0..5 raises EAssertionFailed.
//
// A component's locks work the same way. NotifyEvents starts as
// neAsynchronous when a main loop is installed (a program) and as neNoSync
// otherwise (the code runs as a library). DoDestroyConnection frees a
// connection (Free above); a server defers it.
//
// Option objects are plain value holders: the constructor sets the defaults,
// plain settings are public members named as the property, and Assign copies
// an object of the same class (or of a class derived from it). Assign from
// any other class goes to TPersistent::Assign, which raises EConvertError
// "Cannot assign a <source class> to a <target class>"; nothing is copied
// then. Owned sub-objects are made by the constructor and never replaced:
// their setters, and Assign, copy into them. An option object belongs to one
// thread at a time (its component's); nothing here locks.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/OnceFlag.h"
#include "platform/Objects.h"
#include "platform/Owned.h"
#include "platform/SmallLock.h"
#include "platform/StringList.h"
#include "toolkit/nyxBase_Classes.h"
#include "toolkit/nyxWebSocket_Types.h"

namespace nyx {

// ---- references to connections ------------------------------------------------------

// One counted reference to a connection (anything with AddRef and Release).
// Made from a raw pointer it takes a new reference, so the pointer must be
// to a connection still alive (one the caller holds or has just created).
template <class T>
class TnyxRef {
 public:
  TnyxRef() noexcept = default;
  TnyxRef(std::nullptr_t) noexcept {}
  explicit TnyxRef(T* p) noexcept : FPtr(p) {
    if (FPtr) FPtr->AddRef();
  }
  TnyxRef(const TnyxRef& other) noexcept : TnyxRef(other.FPtr) {}
  TnyxRef(TnyxRef&& other) noexcept : FPtr(std::exchange(other.FPtr, nullptr)) {}
  template <class U>
    requires std::is_convertible_v<U*, T*>
  TnyxRef(const TnyxRef<U>& other) noexcept : TnyxRef(other.Get()) {}
  ~TnyxRef() {
    if (FPtr) FPtr->Release();
  }
  TnyxRef& operator=(TnyxRef other) noexcept {
    std::swap(FPtr, other.FPtr);
    return *this;
  }

  T* Get() const noexcept { return FPtr; }
  T* operator->() const noexcept { return FPtr; }
  T& operator*() const noexcept { return *FPtr; }
  explicit operator bool() const noexcept { return FPtr != nullptr; }
  void Reset() noexcept { TnyxRef().Swap(*this); }
  void Swap(TnyxRef& other) noexcept { std::swap(FPtr, other.FPtr); }

  friend bool operator==(const TnyxRef& a, const TnyxRef& b) noexcept { return a.FPtr == b.FPtr; }
  friend bool operator==(const TnyxRef& a, const T* b) noexcept { return a.FPtr == b; }

 private:
  T* FPtr = nullptr;
};

// A reference of a derived class; empty when the connection is not one.
template <class U, class T>
TnyxRef<U> DynamicRefCast(const TnyxRef<T>& ref) {
  return TnyxRef<U>(dynamic_cast<U*>(ref.Get()));
}

// ---- connection -----------------------------------------------------------------------

class TnyxSocketConnection_Base : public TObject {
  NYX_CLASSNAME(TnyxSocketConnection_Base)
 public:
  static constexpr int IndexedCSCount = 6;

  TnyxSocketConnection_Base() = default;
  ~TnyxSocketConnection_Base() override;

  // ---- lifetime (see the ownership notes above) ----
  void AddRef() const noexcept { FRefCount.fetch_add(1, std::memory_order_relaxed); }
  void Release() const noexcept;
  int32_t RefCount() const noexcept { return FRefCount.load(std::memory_order_acquire); }
  bool Freed() const noexcept { return FFreed.load(std::memory_order_acquire); }

  // ---- locks ----
  // The main lock: a WebSocket connection's writes hold it (see
  // docs/ARCHITECTURE.md, "Lock order of a connection").
  virtual void EnterCS();
  virtual void EnterCS(int index);
  virtual void LeaveCS();
  virtual void LeaveCS(int index);
  // Lockable over the main lock: std::lock_guard guard(*connection).
  void lock() { EnterCS(); }
  void unlock() { LeaveCS(); }
  // True when the calling thread holds the main lock (for checks of code
  // that expects it held).
  bool MainLockHeld() const noexcept { return FCSOwner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  // Indexed lock aIndex as a Lockable: std::lock_guard guard(IndexedLock(0)).
  TnyxCriticalSection& IndexedLock(int aIndex);

  // ---- properties ----
  virtual bool Active() = 0;
  // 32 upper-case hexadecimal digits, made on first read; never changes.
  virtual String Guid();
  virtual String IP() = 0;
  virtual String LocalIP() = 0;
  virtual int32_t LocalPort() = 0;
  virtual int32_t Port() = 0;
  virtual TwsIPVersion IPVersion() = 0;

  int64_t RecBytes() const noexcept { return FRecBytes.load(std::memory_order_relaxed); }
  int64_t SendBytes() const noexcept { return FSendBytes.load(std::memory_order_relaxed); }
  TwsTransport Transport() const noexcept { return FTransport.load(std::memory_order_acquire); }
  void SetTransport(TwsTransport value) noexcept { FTransport.store(value, std::memory_order_release); }
  bool Disconnected() const noexcept { return FDisconnected.load(std::memory_order_acquire); }
  void SetDisconnected(bool value) noexcept { FDisconnected.store(value, std::memory_order_release); }
  // Made by a component for its own use; the event paths skip it.
  bool IsInternal() const noexcept { return FIsInternal.load(std::memory_order_acquire); }
  void SetIsInternal(bool value) noexcept { FIsInternal.store(value, std::memory_order_release); }
  // The connection's last exception; shared so a reader keeps it while
  // another thread replaces it.
  std::shared_ptr<const Exception> RawException() const;
  void SetRawException(std::shared_ptr<const Exception> value);
  // The user's object; not owned.
  TObject* Data() const noexcept { return FData.load(std::memory_order_acquire); }
  void SetData(TObject* value) noexcept { FData.store(value, std::memory_order_release); }

 protected:
  // Free(): marks the connection freed, detaches once, drops the creator's
  // reference. The destructor runs with the last Release.
  void FreeInstance() override;

  void AddRecBytes(int64_t count) noexcept { FRecBytes.fetch_add(count, std::memory_order_relaxed); }
  void AddSendBytes(int64_t count) noexcept { FSendBytes.fetch_add(count, std::memory_order_relaxed); }

  // The addresses the transport subclasses cache behind the getters.
  String FIP;
  String FLocalIP;
  int32_t FLocalPort = 0;
  int32_t FPort = 0;
  TwsIPVersion FIPVersion = ipV4;

 private:
  TnyxCriticalSection FCS;
  // Who holds FCS and how often (written only by the holder).
  std::atomic<std::thread::id> FCSOwner{};
  int32_t FCSDepth = 0;
  using TIndexedLocks = std::array<TnyxCriticalSection, IndexedCSCount>;
  // Made on first use, from any thread (few connections take them).
  TIndexedLocks& IndexedLocks();
  std::atomic<TIndexedLocks*> FCSArray{nullptr};
  mutable std::atomic<int32_t> FRefCount{1};
  std::atomic<bool> FIsInternal{false};
  TOnceFlag FGuidOnce;
  String FGuid;
  std::atomic<int64_t> FRecBytes{0};
  std::atomic<int64_t> FSendBytes{0};
  std::atomic<TwsTransport> FTransport{trpUndefined};
  std::atomic<bool> FDisconnected{false};
  mutable TSmallLock FRawExceptionLock;
  std::shared_ptr<const Exception> FRawException;
  std::atomic<TObject*> FData{nullptr};
  std::atomic<bool> FFreed{false};
};

class TnyxSocketConnection : public TnyxSocketConnection_Base {
  NYX_CLASSNAME(TnyxSocketConnection)
};

// ---- component ------------------------------------------------------------------------

class TnyxSocketComponent_Base : public TnyxComponent_Base {
  NYX_CLASSNAME(TnyxSocketComponent_Base)
 public:
  static constexpr int IndexedCSCount = 6;

  explicit TnyxSocketComponent_Base(TComponent* AOwner = nullptr);

  virtual void EnterCS() { FCS.Acquire(); }
  virtual void EnterCS(int index);
  virtual void LeaveCS() { FCS.Release(); }
  virtual void LeaveCS(int index);
  // Lockable over the main lock: std::lock_guard guard(*component).
  void lock() { EnterCS(); }
  void unlock() { LeaveCS(); }
  // Indexed lock aIndex as a Lockable.
  TnyxCriticalSection& IndexedLock(int aIndex);
  // The locks live as long as the component.
  virtual bool AssignedCS() const { return true; }
  virtual bool AssignedCS(int index) const { return index >= 0 && index < IndexedCSCount; }

  // Read from any thread.
  TwsNotifyEvent NotifyEvents() const noexcept { return FNotifyEvents.load(std::memory_order_acquire); }
  virtual void SetNotifyEvents(TwsNotifyEvent value);
  // Frees the connection (nullptr: nothing).
  virtual void DoDestroyConnection(TnyxSocketConnection_Base* aConnection);

 private:
  std::array<TnyxCriticalSection, IndexedCSCount> FCSArray;
  TnyxCriticalSection FCS;
  std::atomic<TwsNotifyEvent> FNotifyEvents;
};

// ---- option objects -----------------------------------------------------------------

// The Assign of an option class Self deriving from Base: copies from an
// object of class Self (or derived from it) through Self::CopyFrom, and hands
// anything else to Base::Assign, so a derived class still takes what its base
// can copy and an unrelated class raises the conversion error.
template <class Self, class Base = TPersistent>
class TnyxOptionObject : public Base {
 public:
  void Assign(const TPersistent* source) override {
    if (auto* src = dynamic_cast<const Self*>(source)) {
      if (src != static_cast<const Self*>(this)) static_cast<Self*>(this)->CopyFrom(*src);
    } else {
      Base::Assign(source);
    }
  }
};

// An option object that is only a switch.
template <class Self>
class TnyxEnabledOption : public TnyxOptionObject<Self> {
 public:
  bool Enabled = false;
  void CopyFrom(const Self& src) { Enabled = src.Enabled; }
};

class TnyxSocketKeepAlive : public TnyxOptionObject<TnyxSocketKeepAlive> {
  NYX_CLASSNAME(TnyxSocketKeepAlive)
 public:
  bool Enabled = false;
  int32_t Interval = 0;
  int32_t Time = 0;
  void CopyFrom(const TnyxSocketKeepAlive& src);
};

class TnyxSocketLogFile : public TnyxOptionObject<TnyxSocketLogFile> {
  NYX_CLASSNAME(TnyxSocketLogFile)
 public:
  bool Enabled = false;
  String FileName;
  void CopyFrom(const TnyxSocketLogFile& src);
};

class TnyxSocketThrottle : public TnyxOptionObject<TnyxSocketThrottle> {
  NYX_CLASSNAME(TnyxSocketThrottle)
 public:
  int32_t BitsPerSec = 0;
  bool Enabled = false;
  void CopyFrom(const TnyxSocketThrottle& src);
};

class TnyxSocketOpenSSL_Options : public TnyxOptionObject<TnyxSocketOpenSSL_Options> {
  NYX_CLASSNAME(TnyxSocketOpenSSL_Options)
 public:
  TwsOpenSSLAPI APIVersion = oslAPI_1_0;
  String LibPathCustom;
  TwsOpenSSLLibPath LibPath = oslpNone;
  // Stored only; Assign leaves it as it is.
  TwsOpenSSLSymLinks UnixSymLinks = oslsSymLinksDefault;
  void CopyFrom(const TnyxSocketOpenSSL_Options& src);
};

class TnyxOpenSSLClient_Options : public TnyxSocketOpenSSL_Options {
  NYX_CLASSNAME(TnyxOpenSSLClient_Options)
};

class TnyxSocketSChannel_Options : public TnyxOptionObject<TnyxSocketSChannel_Options> {
  NYX_CLASSNAME(TnyxSocketSChannel_Options)
 public:
  TnyxSChannelCertStoreName CertStoreName = scsnMY;
  TnyxSChannelCertStorePath CertStorePath = scspStoreCurrentUser;
  String CertHash;
  String CipherList;
  void CopyFrom(const TnyxSocketSChannel_Options& src);
};

class TnyxSChannelClient_Options : public TnyxSocketSChannel_Options {
  NYX_CLASSNAME(TnyxSChannelClient_Options)
};

class TnyxSocketTLS_Options_Base : public TnyxOptionObject<TnyxSocketTLS_Options_Base> {
  NYX_CLASSNAME(TnyxSocketTLS_Options_Base)
 public:
  String CertFile;
  String KeyFile;
  String Password;
  String RootCertFile;
  bool VerifyCertificate = false;
  int32_t VerifyDepth = 0;
  TwsTLSVersions Version = tlsUndefined;
  void CopyFrom(const TnyxSocketTLS_Options_Base& src);
};

// The client TLS settings: the base seven, the handler kind, the ALPN list and
// the OpenSSL and SChannel parts (all three owned).
class TnyxSocketTLS_Options : public TnyxOptionObject<TnyxSocketTLS_Options, TnyxSocketTLS_Options_Base> {
  NYX_CLASSNAME(TnyxSocketTLS_Options)
 public:
  TnyxSocketTLS_Options();

  TStringList* ALPNProtocols() const { return FALPNProtocols.get(); }
  void SetALPNProtocols(const TStrings& value) { FALPNProtocols->Assign(&value); }
  TwsTLSIOHandler IOHandler = iohOpenSSL;
  TnyxOpenSSLClient_Options* OpenSSL_Options() const { return FOpenSSL_Options.get(); }
  void SetOpenSSL_Options(const TnyxOpenSSLClient_Options& value) { FOpenSSL_Options->Assign(&value); }
  TnyxSChannelClient_Options* SChannel_Options() const { return FSChannel_Options.get(); }
  void SetSChannel_Options(const TnyxSChannelClient_Options& value) { FSChannel_Options->Assign(&value); }

  void CopyFrom(const TnyxSocketTLS_Options& src);

 private:
  TOwned<TStringList> FALPNProtocols;
  TOwned<TnyxOpenSSLClient_Options> FOpenSSL_Options;
  TOwned<TnyxSChannelClient_Options> FSChannel_Options;
};

class TnyxSocketProxy_Options : public TnyxOptionObject<TnyxSocketProxy_Options> {
  NYX_CLASSNAME(TnyxSocketProxy_Options)
 public:
  bool Enabled = false;
  String Host;
  String Password;
  int32_t Port = 0;
  TwsProxy ProxyType = pxyHTTP;
  String Username;
  void CopyFrom(const TnyxSocketProxy_Options& src);
};

class TnyxSSL_Verify_Certificate_Options : public TnyxOptionObject<TnyxSSL_Verify_Certificate_Options> {
  NYX_CLASSNAME(TnyxSSL_Verify_Certificate_Options)
 public:
  bool FailIfNoCertificate = false;
  bool VerifyClientOnce = false;
  void CopyFrom(const TnyxSSL_Verify_Certificate_Options& src);
};

}  // namespace nyx
