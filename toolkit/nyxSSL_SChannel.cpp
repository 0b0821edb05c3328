/*
 * Copies certificate settings, loads a stream's bytes into memory, and answers every session call
 * as an absent provider would. Opening gives a null session, reading and writing give -1, and
 * closing or setting a handler does nothing, so a caller may pass the null session on to the rest
 * of these functions.
 */
#include "toolkit/nyxSSL_SChannel.h"

#include "platform/StringList.h"

namespace nyx {

void TnyxSChannelCertificate::Assign(const TPersistent* aSource) {
  // A null or unrelated source fails the cast and goes to the base before a field has changed.
  if (const auto* source = dynamic_cast<const TnyxSChannelCertificate*>(aSource)) {
    CertFilePassword = source->CertFilePassword;
    CertHash = source->CertHash;
    CertFile = source->CertFile;
    CertStoreName = source->CertStoreName;
    CertStorePath = source->CertStorePath;
    VerifyCertificate = source->VerifyCertificate;
    return;
  }
  TPersistent::Assign(aSource);
}

void TnyxSChannelStream::LoadFromFile(const String& aFileName) {
  TFileStream file(aFileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(file);
}

void TnyxSChannelStream::LoadFromStream(TStream& aStream) {
  // Read to the end rather than trusting Size: a pipe or a growing file
  // has no size to trust.
  TIdBytes data;
  const int64_t left = aStream.Size() - aStream.Position();
  // Past the end the difference is negative: size 100 at position 120 gives -20, which as size_t
  // would ask for an enormous reservation.
  if (left > 0) data.reserve(size_t(left));
  uint8_t chunk[65536];
  for (;;) {
    const int64_t got = aStream.Read(chunk, sizeof chunk);
    if (got <= 0) break;
    data.insert(data.end(), chunk, chunk + got);
  }
  FData = std::move(data);
}

TSSLInfo* SChannelOpenSession(uintptr_t, const TnyxSChannelCertificate&, const String&, const String&,
                              const TStrings*, TwsTLSVersions) {
  return nullptr;
}

void SChannelSetCredentialsHandler(TSSLInfo*, TSChannelCredentialsCallBack, void*) {}

int32_t SChannelRead(TSSLInfo*, uint8_t*, int32_t) { return -1; }

int32_t SChannelWrite(TSSLInfo*, const uint8_t*, int32_t) { return -1; }

void SChannelCloseSession(TSSLInfo*) {}

String SChannelGetALPNProtocol(TSSLInfo*) { return String(); }

TnyxSChannelConnectionInfo* SChannelGetConnectionInfo(TSSLInfo*) { return nullptr; }

String SChannelLastError() { return RSSChannelNotAvailable; }

uint32_t SChannelLastCertStatus() { return 0; }

}  // namespace nyx
