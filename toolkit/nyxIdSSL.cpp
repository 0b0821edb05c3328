/*
 * Sends a connection's reads, writes and files either down the plain TCP path or through the TLS
 * hooks, and keeps the process-wide list of TLS providers. fPassThrough is looked at on each call,
 * so a connection can change mode between two calls. The registry's methods hold FLock while they
 * work and copy entries in or out, so no caller keeps a reference into the vector.
 */
#include "toolkit/nyxIdSSL.h"

#include "toolkit/nyxIdSSLOpenSSL.h"

namespace nyx {

int32_t TIdSSLIOHandlerSocketBase::ReadDataFromSource(std::span<uint8_t> buffer) {
  return fPassThrough ? TIdIOHandlerStack::ReadDataFromSource(buffer) : ReadDataFromTLS(buffer);
}

int32_t TIdSSLIOHandlerSocketBase::WriteDataToTarget(TIdByteSpan bytes) {
  return fPassThrough ? TIdIOHandlerStack::WriteDataToTarget(bytes) : WriteDataToTLS(bytes);
}

int32_t TIdSSLIOHandlerSocketBase::WriteDataToTargetV(std::span<const TIdByteSpan> parts) {
  if (fPassThrough) return TIdIOHandlerStack::WriteDataToTargetV(parts);
  // A single block needs no joining and goes to the session as it is.
  if (parts.size() == 1) return WriteDataToTLS(parts[0]);
  return TIdIOHandler::WriteDataToTargetV(parts);
}

int64_t TIdSSLIOHandlerSocketBase::WriteFile(const String& file, bool enableTransferFile) {
  if (fPassThrough) return TIdIOHandlerStack::WriteFile(file, enableTransferFile);
  // A missing file counts as 0 bytes written, not as an error. The false below overrides
  // enableTransferFile, because bytes sent past the session would reach the peer unencrypted.
  if (!FileExists(file)) return 0;
  return TIdIOHandler::WriteFile(file, false);
}

// ---- registry ----------------------------------------------------------------------

void TIdSSLRegistry::Add(const TIdSSLRegEntry& entry) {
  std::lock_guard<std::mutex> guard(FLock);
  FItems.push_back(entry);
}

int32_t TIdSSLRegistry::Count() const {
  std::lock_guard<std::mutex> guard(FLock);
  return int32_t(FItems.size());
}

TIdSSLRegEntry TIdSSLRegistry::Items(int32_t index) const {
  std::lock_guard<std::mutex> guard(FLock);
  if (index < 0 || size_t(index) >= FItems.size()) EListError::Toss(Format("List index out of bounds (%d)", {index}));
  return FItems[size_t(index)];
}

void TIdSSLRegistry::SetItems(int32_t index, const TIdSSLRegEntry& entry) {
  std::lock_guard<std::mutex> guard(FLock);
  if (index < 0 || size_t(index) >= FItems.size()) EListError::Toss(Format("List index out of bounds (%d)", {index}));
  FItems[size_t(index)] = entry;
}

bool TIdSSLRegistry::Find(const String& productName, TIdSSLRegEntry& entry) const {
  std::lock_guard<std::mutex> guard(FLock);
  for (const TIdSSLRegEntry& e : FItems)
    if (SameText(e.ProductName, productName)) {
      entry = e;
      return true;
    }
  return false;
}

// The OpenSSL entry goes in when the registry is first used, not from a
// static initialiser, which a static library's linker may leave out.
TIdSSLRegistry& GSSLRegistry() {
  // The language lets one thread run this initialiser while others wait. OpenSSLRegEntry must not
  // call GSSLRegistry in turn, as re-entering it is undefined.
  static TIdSSLRegistry* registry = [] {
    auto* r = new TIdSSLRegistry;  // lives to the end of the process
    r->Add(OpenSSLRegEntry());
    return r;
  }();
  return *registry;
}

void RegisterTLSProvider(const String& productName, const String& vendor, const String& copyright,
                         const String& description, const String& url, const TIdSSLIOHandlerSocketClass& clientClass,
                         const TIdServerIOHandlerSSLClass& serverClass) {
  GSSLRegistry().Add({productName, vendor, copyright, description, url, clientClass, serverClass});
}

}  // namespace nyx
