// Certificate material for the OpenSSL TLS layer: the loaders that put
// certificates, chains, private keys, PKCS#12 bundles, DH parameters,
// trusted roots and client-CA names into an OpenSSL context, and the
// read-only certificate view TIdX509 (names, fingerprints, signature, dates,
// serial number, printed form).
//
// OpenSSL never opens a file here: every loader reads the whole file itself
// and parses it from a read-only memory buffer. Loaders never raise; they
// push an OpenSSL error record (library SSL or X509, with the reasons listed
// at each) and return 0, so the caller's exception shows OpenSSL's text.
// PEM pass phrases come from the context's password callback and its user
// data; a context without one reads encrypted material as undecryptable
// instead of letting OpenSSL prompt on the terminal.
//
// Every routine needs LoadAndInitOpenSSL() to have succeeded. The view
// reads the opaque 1.1+/3.x structures through their accessors; a value
// whose accessor the loaded library lacks reads as empty / 0.
// Threads: loaders run on the thread that builds the context; a view is
// used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "platform/DateTime.h"
#include "platform/Objects.h"
#include "platform/StringList.h"
#include "toolkit/nyxIdSSLOpenSSLHeaders.h"

namespace nyx {

// ---------------------------------------------------------------------------
// Loaders (> 0 on success, 0 on failure with an error record pushed)

// type SSL_FILETYPE_PEM or SSL_FILETYPE_ASN1. Function 173; reasons 2 (file
// unreadable), 7 (buffer), 9 (PEM), 13 (ASN.1), 124 (bad file type).
int UseCertificateFile(SSL_CTX* ctx, const String& fileName, int type);
// The first PEM certificate becomes the context's certificate, the rest its
// chain (replacing any). Function 220 for the file and the first
// certificate (2, 9); the PEM end-of-file record is cleared, so the error
// queue is empty after a success.
int UseCertificateChainFile(SSL_CTX* ctx, const String& fileName);
// Function 176; reasons as UseCertificateFile.
int UsePrivateKeyFile(SSL_CTX* ctx, const String& fileName, int type);
// PKCS#12 bundles; the pass phrase comes from the context's password
// callback. Reason 35 for a bundle that does not parse or open.
int UsePKCS12Certificate(SSL_CTX* ctx, const String& fileName);
int UsePKCS12PrivateKey(SSL_CTX* ctx, const String& fileName);
// PEM only. Function 213; reasons 2, 5 (no parameters), 7, 124.
int LoadDHParamsFile(SSL_CTX* ctx, const String& fileName, int type);
// The distinct subject names of the PEM certificates in the file, as an
// OpenSSL stack of names (for SSL_CTX_set_client_CA_list, which takes it
// over); nullptr on failure (function 185; 2, 65).
OPENSSL_STACK* LoadClientCAFile(const String& fileName);
// Trusted roots: every certificate and revocation list of a PEM file, and
// the hashed-name folder OpenSSL reads itself. 1 when what was named
// loaded (at least one object from the file), 0 otherwise or when neither
// is named.
int LoadStoreLocations(X509_STORE* store, const String& fileName, const String& folder);
// Every certificate and revocation list of a PEM file into the store
// (function 132; 2, 9); 1 when at least one object was added.
int LoadPEMFileIntoStore(X509_STORE* store, const String& fileName);

// The extension ".p12" or ".pfx", in any case.
bool IsPKCS12FileName(const String& fileName);

// ASN.1 time strings. UTCTimeDecode: YYMMDDhhmmss (more than 11 characters,
// the first 12 digits), years below 50 in the 2000s. GeneralizedTimeDecode:
// YYYYMMDDhhmmss, the form of dates from 2050 on. 1 when decoded, else 0.
int UTCTimeDecode(std::string_view text, int& year, int& month, int& day, int& hour, int& min, int& sec);
int GeneralizedTimeDecode(std::string_view text, int& year, int& month, int& day, int& hour, int& min, int& sec);
// An ASN1_TIME as a UTC date-time; 0 when absent or unreadable.
TDateTime ASN1TimeToDateTime(const ASN1_TIME* time);

// ---------------------------------------------------------------------------
// The certificate view

struct TIdSSLEVP_MD {
  uint32_t Length = 0;
  std::array<uint8_t, 64> MD{};
};

// The bytes as two lower-case hexadecimal digits each, joined with ":".
String HexJoinedByColons(const uint8_t* bytes, size_t count);
inline String MDAsString(const TIdSSLEVP_MD& md) { return HexJoinedByColons(md.MD.data(), md.Length); }

class TIdX509Name : public TObject {
  NYX_CLASSNAME(TIdX509Name)
 public:
  explicit TIdX509Name(X509_NAME* name) : fX509Name(name) {}
  // X509_NAME_oneline ("/CN=.../O=..."); empty without a name.
  String OneLine() const;
  uint32_t Hash() const;
  String HashAsString() const;  // "%.8x"
  X509_NAME* CertificateName() const { return fX509Name; }

 private:
  X509_NAME* fX509Name;  // not owned
};

class TIdX509Info : public TObject {
  NYX_CLASSNAME(TIdX509Info)
 public:
  explicit TIdX509Info(X509* x509) : FX509(x509) {}
  X509* Certificate() const { return FX509; }

 protected:
  X509* FX509;  // not owned
};

class TIdX509Fingerprints : public TIdX509Info {
  NYX_CLASSNAME(TIdX509Fingerprints)
 public:
  using TIdX509Info::TIdX509Info;
  // Raises EIdFIPSAlgorithmNotAllowed in FIPS mode.
  TIdSSLEVP_MD MD5() const;
  TIdSSLEVP_MD SHA1() const;
  // Length 0 when the library lacks the digest.
  TIdSSLEVP_MD SHA224() const;
  TIdSSLEVP_MD SHA256() const;
  TIdSSLEVP_MD SHA384() const;
  TIdSSLEVP_MD SHA512() const;
  String MD5AsString() const { return MDAsString(MD5()); }
  String SHA1AsString() const { return MDAsString(SHA1()); }
  String SHA224AsString() const { return MDAsString(SHA224()); }
  String SHA256AsString() const { return MDAsString(SHA256()); }
  String SHA384AsString() const { return MDAsString(SHA384()); }
  String SHA512AsString() const { return MDAsString(SHA512()); }
};

class TIdX509SigInfo : public TIdX509Info {
  NYX_CLASSNAME(TIdX509SigInfo)
 public:
  using TIdX509Info::TIdX509Info;
  // The signature bytes, hexadecimal joined by ":".
  String Signature() const;
  // The signature algorithm's NID (sha256WithRSAEncryption, ecdsa-with-SHA256 ...).
  int32_t SigType() const;
  String SigTypeAsString() const;
};

class TIdX509 : public TObject {
  NYX_CLASSNAME(TIdX509)
 public:
  // canFreeX509: the view owns the certificate and frees it.
  explicit TIdX509(X509* x509, bool canFreeX509 = true);
  ~TIdX509() override;
  TIdX509(const TIdX509&) = delete;
  TIdX509& operator=(const TIdX509&) = delete;

  int32_t Version() const;  // 2 for a v3 certificate
  const TIdX509SigInfo& SigInfo() const { return *FSigInfo; }
  const TIdX509Fingerprints& Fingerprints() const { return *FFingerprints; }
  // MD5 without the FIPS check (an identifier, not a security measure).
  TIdSSLEVP_MD Fingerprint() const;
  String FingerprintAsString() const { return MDAsString(Fingerprint()); }
  const TIdX509Name& Subject();
  const TIdX509Name& Issuer();
  // Local time; 0 without a certificate or when unreadable.
  TDateTime notBefore() const;
  TDateTime notAfter() const;
  String SerialNumber() const;
  // X509_print's text, one line per printed line.
  TStrings& DisplayInfo();
  X509* Certificate() const { return FX509; }

 private:
  std::unique_ptr<TIdX509Fingerprints> FFingerprints;
  std::unique_ptr<TIdX509SigInfo> FSigInfo;
  bool FCanFreeX509;
  X509* FX509;
  std::unique_ptr<TIdX509Name> FSubject;
  std::unique_ptr<TIdX509Name> FIssuer;
  std::unique_ptr<TStringList> FDisplayInfo;
};

}  // namespace nyx
