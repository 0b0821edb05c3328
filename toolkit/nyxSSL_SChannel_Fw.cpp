/*
 * Connects a socket in plain text first and then tries to put a TLS session on it. ConnectToHost
 * and SetPassThrough both lead to OpenSession, which either stores the session in FSSL or closes
 * the handler and throws. Reads, writes and the connected test then work on FSSL, while
 * fPassThrough decides whether the plain socket counts instead.
 */
#include "toolkit/nyxSSL_SChannel_Fw.h"

namespace nyx {

TnyxIdSSLIOHandlerSocketSChannel::TnyxIdSSLIOHandlerSocketSChannel(TComponent* aOwner)
    : TIdSSLIOHandlerSocketBase(aOwner), FCertificate(new TnyxSChannelCertificate()) {}

TStrings* TnyxIdSSLIOHandlerSocketSChannel::ALPNProtocols() {
  if (!FALPNProtocols) FALPNProtocols = std::make_unique<TStringList>();
  return FALPNProtocols.get();
}

void TnyxIdSSLIOHandlerSocketSChannel::ConnectToHost() {
  {
    // A proxy's negotiation runs in plain text.
    const bool passThrough = fPassThrough;
    // Restores the caller's setting even when the base connect throws.
    auto restore = OnScopeExit([this, passThrough] { fPassThrough = passThrough; });
    fPassThrough = true;
    TIdSSLIOHandlerSocketBase::ConnectToHost();
  }
  // Must follow the block: StartSSL tests the restored flag, and inside the block it would still
  // be true and skip TLS.
  StartSSL();
}

void TnyxIdSSLIOHandlerSocketSChannel::StartSSL() {
  if (!fPassThrough) OpenSession();
}

void TnyxIdSSLIOHandlerSocketSChannel::SetPassThrough(bool aValue) {
  // The session opens before the flag changes, so a throw here leaves fPassThrough as it was.
  if (!aValue && BindingAllocated()) OpenSession();
  fPassThrough = aValue;
}

void TnyxIdSSLIOHandlerSocketSChannel::OpenSession() {
  FSSL = SChannelOpenSession(uintptr_t(FBinding ? FBinding->Handle() : INVALID_SOCKET), *FCertificate, Host(),
                             CipherList, FALPNProtocols.get(), TLSVersion);
  if (FSSL) return;
  // Nothing may go out in plain text on a connection meant to be encrypted.
  Close();
  throw SChannelError(RSSChannelInitError + SChannelLastError(), SChannelLastCertStatus());
}

void TnyxIdSSLIOHandlerSocketSChannel::Close() {
  TIdSSLIOHandlerSocketBase::Close();
  // FSSL is null here when OpenSession failed.
  SChannelCloseSession(FSSL);
  FSSL = nullptr;
}

bool TnyxIdSSLIOHandlerSocketSChannel::Connected() {
  return fPassThrough ? TIdSSLIOHandlerSocketBase::Connected() : FSSL != nullptr;
}

int32_t TnyxIdSSLIOHandlerSocketSChannel::ReadDataFromTLS(std::span<uint8_t> aBuffer) {
  const int32_t result = SChannelRead(FSSL, aBuffer.data(), int32_t(aBuffer.size()));
  return result == -10004 ? 0 : result;
}

int32_t TnyxIdSSLIOHandlerSocketSChannel::WriteDataToTLS(TIdByteSpan aBytes) {
  return SChannelWrite(FSSL, aBytes.data(), int32_t(aBytes.size()));
}

}  // namespace nyx
