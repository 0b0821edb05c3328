// Socket-level roots of the library: the option objects the components publish
// as nested properties (keep-alive, log file, throttle, proxy, TLS with its
// OpenSSL and SChannel parts and ALPN list, server-side certificate checks).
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

#include <cstdint>

#include "platform/Objects.h"
#include "platform/Owned.h"
#include "platform/StringList.h"
#include "toolkit/nyxWebSocket_Types.h"

namespace nyx {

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
