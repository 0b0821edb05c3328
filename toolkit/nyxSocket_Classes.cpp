/*
 * Implements the lifetime, locking and shared state of connections, the locks and event mode of
 * components, and the field copying behind the option objects' Assign. A connection ends in two
 * steps: FreeInstance detaches it once and gives up the creator's reference, and whichever Release
 * brings the count to zero deletes it. Counters and flags are atomics, the last exception has its
 * own small lock, and the option objects have no locking.
 */
#include "toolkit/nyxSocket_Classes.h"

#include "platform/FirstUse.h"
#include "platform/Threads.h"
#include "toolkit/nyxBase_Helpers.h"

namespace nyx {

namespace {

TnyxCriticalSection& IndexedCS(std::array<TnyxCriticalSection, 6>& locks, int index) {
  // The index may come from a subclass's table; a wrong one must not reach
  // memory past the array.
  Assert(index >= 0 && size_t(index) < locks.size(), "Lock index out of range");
  return locks[size_t(index)];
}

}  // namespace

// ---- connection -----------------------------------------------------------------------

void TnyxSocketConnection_Base::Release() const noexcept {
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire-release order makes other holders' earlier writes visible to the thread that deletes.
  if (FRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void TnyxSocketConnection_Base::FreeInstance() {
  // The exchange lets one caller through: the first sees false, later or concurrent ones see true
  // and leave, so the creator's reference cannot be dropped twice.
  if (FFreed.exchange(true, std::memory_order_acq_rel)) return;
  // The creator's reference goes even when the detach work raises.
  auto release = OnScopeExit([this] { Release(); });
  BeforeDestruction();
}

void TnyxSocketConnection_Base::EnterCS() {
  FCS.Acquire();
  // The depth needs no atomic because it changes only while FCS is held. Entering twice and
  // leaving once gives depth 1, and the owner stays recorded.
  if (FCSDepth++ == 0) FCSOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void TnyxSocketConnection_Base::LeaveCS() {
  // The owner is cleared before the lock is released; afterwards, the store could wipe out the id
  // of the next holder and make its MainLockHeld() false.
  if (--FCSDepth == 0) FCSOwner.store(std::thread::id(), std::memory_order_relaxed);
  FCS.Release();
}

// Still null when no indexed lock was used, and deleting null does nothing.
TnyxSocketConnection_Base::~TnyxSocketConnection_Base() { delete FCSArray.load(std::memory_order_acquire); }

TnyxSocketConnection_Base::TIndexedLocks& TnyxSocketConnection_Base::IndexedLocks() {
  return MadeOnFirstUse(FCSArray);
}

void TnyxSocketConnection_Base::EnterCS(int index) { IndexedCS(IndexedLocks(), index).Acquire(); }

void TnyxSocketConnection_Base::LeaveCS(int index) { IndexedCS(IndexedLocks(), index).Release(); }

TnyxCriticalSection& TnyxSocketConnection_Base::IndexedLock(int aIndex) { return IndexedCS(IndexedLocks(), aIndex); }

String TnyxSocketConnection_Base::Guid() {
  // Threads racing for the first read all wait for the one value; FGuid is not written here again,
  // so the copy below needs no lock.
  CallOnce(FGuidOnce, [this] { FGuid = NewGuidHex(); });
  return FGuid;
}

std::shared_ptr<const Exception> TnyxSocketConnection_Base::RawException() const {
  // The pointer is copied under the lock, so the caller's exception outlives a later
  // SetRawException.
  std::lock_guard guard(FRawExceptionLock);
  return FRawException;
}

void TnyxSocketConnection_Base::SetRawException(std::shared_ptr<const Exception> value) {
  std::lock_guard guard(FRawExceptionLock);
  FRawException.swap(value);
  // The old one is released outside the lock, when value goes.
}

// ---- component ------------------------------------------------------------------------

TnyxSocketComponent_Base::TnyxSocketComponent_Base(TComponent* AOwner)
    : TnyxComponent_Base(AOwner), FNotifyEvents(MainLoopInstalled() ? neAsynchronous : neNoSync) {}

void TnyxSocketComponent_Base::EnterCS(int index) { IndexedCS(FCSArray, index).Acquire(); }

void TnyxSocketComponent_Base::LeaveCS(int index) { IndexedCS(FCSArray, index).Release(); }

TnyxCriticalSection& TnyxSocketComponent_Base::IndexedLock(int aIndex) { return IndexedCS(FCSArray, aIndex); }

void TnyxSocketComponent_Base::SetNotifyEvents(TwsNotifyEvent value) {
  FNotifyEvents.store(value, std::memory_order_release);
}

void TnyxSocketComponent_Base::DoDestroyConnection(TnyxSocketConnection_Base* aConnection) {
  // Drops only the creator's reference, so the memory stays while a TnyxRef elsewhere still holds
  // the connection.
  if (aConnection) aConnection->Free();
}

// ---- option objects -----------------------------------------------------------------

void TnyxSocketKeepAlive::CopyFrom(const TnyxSocketKeepAlive& src) {
  // Assign has already checked the class and skipped self-assignment before it calls a CopyFrom.
  Enabled = src.Enabled;
  Interval = src.Interval;
  Time = src.Time;
}

void TnyxSocketLogFile::CopyFrom(const TnyxSocketLogFile& src) {
  Enabled = src.Enabled;
  FileName = src.FileName;
}

void TnyxSocketThrottle::CopyFrom(const TnyxSocketThrottle& src) {
  BitsPerSec = src.BitsPerSec;
  Enabled = src.Enabled;
}

void TnyxSocketOpenSSL_Options::CopyFrom(const TnyxSocketOpenSSL_Options& src) {
  APIVersion = src.APIVersion;
  LibPath = src.LibPath;
  LibPathCustom = src.LibPathCustom;
}

void TnyxSocketSChannel_Options::CopyFrom(const TnyxSocketSChannel_Options& src) {
  CertStoreName = src.CertStoreName;
  CertStorePath = src.CertStorePath;
  CertHash = src.CertHash;
  CipherList = src.CipherList;
}

void TnyxSocketTLS_Options_Base::CopyFrom(const TnyxSocketTLS_Options_Base& src) {
  CertFile = src.CertFile;
  KeyFile = src.KeyFile;
  Password = src.Password;
  RootCertFile = src.RootCertFile;
  VerifyCertificate = src.VerifyCertificate;
  VerifyDepth = src.VerifyDepth;
  Version = src.Version;
}

TnyxSocketTLS_Options::TnyxSocketTLS_Options()
    : FALPNProtocols(MakeOwned<TStringList>()),
      FOpenSSL_Options(MakeOwned<TnyxOpenSSLClient_Options>()),
      FSChannel_Options(MakeOwned<TnyxSChannelClient_Options>()) {}

void TnyxSocketTLS_Options::CopyFrom(const TnyxSocketTLS_Options& src) {
  // The qualified name matters: an unqualified call would choose this same function and recurse
  // without end.
  TnyxSocketTLS_Options_Base::CopyFrom(src);
  IOHandler = src.IOHandler;
  // Copying into the owned objects keeps pointers handed out earlier by the getters valid.
  FALPNProtocols->Assign(src.FALPNProtocols.get());
  FOpenSSL_Options->Assign(src.FOpenSSL_Options.get());
  FSChannel_Options->Assign(src.FSChannel_Options.get());
}

void TnyxSocketProxy_Options::CopyFrom(const TnyxSocketProxy_Options& src) {
  Enabled = src.Enabled;
  Host = src.Host;
  Password = src.Password;
  Port = src.Port;
  ProxyType = src.ProxyType;
  Username = src.Username;
}

void TnyxSSL_Verify_Certificate_Options::CopyFrom(const TnyxSSL_Verify_Certificate_Options& src) {
  // Fields are copied by name, so a newly added one keeps the target's old value until it is
  // listed here.
  FailIfNoCertificate = src.FailIfNoCertificate;
  VerifyClientOnce = src.VerifyClientOnce;
}

}  // namespace nyx
