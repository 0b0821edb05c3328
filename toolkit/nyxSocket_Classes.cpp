#include "toolkit/nyxSocket_Classes.h"

namespace nyx {

// ---- option objects -----------------------------------------------------------------

void TnyxSocketKeepAlive::CopyFrom(const TnyxSocketKeepAlive& src) {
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
  TnyxSocketTLS_Options_Base::CopyFrom(src);
  IOHandler = src.IOHandler;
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
  FailIfNoCertificate = src.FailIfNoCertificate;
  VerifyClientOnce = src.VerifyClientOnce;
}

}  // namespace nyx
