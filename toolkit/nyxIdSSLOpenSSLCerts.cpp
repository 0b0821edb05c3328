/*
 * Loads certificates, keys, DH parameters and CA lists from files into an OpenSSL context or
 * store, and gives a readable view of a certificate. Each loader reads the whole file into memory,
 * lets OpenSSL parse it from there, and reports failure by its return value, with the reason left
 * in OpenSSL's error queue. Pass phrases come from the callback set on the context, or are empty
 * when there is none. The view classes share one certificate pointer, and most of their readers
 * give an empty or zero result when the certificate or a needed library function is absent.
 */
#include "toolkit/nyxIdSSLOpenSSLCerts.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/Format.h"
#include "toolkit/nyxIdFIPS.h"

namespace nyx {

using namespace OpenSSL;

namespace {

// Error codes pushed by the loaders.
constexpr int kFuncUseCertificate = 173;
constexpr int kFuncUsePrivateKey = 176;
constexpr int kFuncLoadClientCA = 185;
constexpr int kFuncLoadDHParams = 213;
constexpr int kFuncUseCertificateChain = 220;
constexpr int kFuncLookupPEMFile = 132;
// The reasons ending in Lib name the part that failed: file access, DH, buffer, PEM, ASN.1 or
// PKCS#12.
constexpr int kReasonSysLib = 2;
constexpr int kReasonDHLib = 5;
constexpr int kReasonBufLib = 7;
constexpr int kReasonPEMLib = 9;
constexpr int kReasonASN1Lib = 13;
constexpr int kReasonPKCS12Lib = 35;
constexpr int kReasonMallocFailure = 65;
constexpr int kReasonBadFileType = 124;

// A file read whole, and a read-only OpenSSL buffer over its bytes.
class TFileBIO {
 public:
  // On failure pushes reason 2 (unreadable) or 7 (no buffer) for lib/func.
  TFileBIO(const String& fileName, int library, int function) {
    // The error_code form keeps a bad path from raising; a folder or other non-regular file is
    // never opened and ends as unreadable below.
    std::error_code ec;
    std::ifstream in;
    if (std::filesystem::is_regular_file(fileName, ec)) in.open(fileName, std::ios::binary);
    if (!in.is_open() || !in) {
      PushOpenSSLError(library, function, kReasonSysLib);
      return;
    }
    FBytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
      PushOpenSSLError(library, function, kReasonSysLib);
      return;
    }
    // A memory buffer's length is an int.
    if (FBytes.size() <= size_t(INT_MAX)) FBio = BIO_new_mem_buf(FBytes.data(), static_cast<int>(FBytes.size()));
    if (!FBio) PushOpenSSLError(library, function, kReasonBufLib);
  }
  // The buffer reads FBytes in place without a copy, so it is freed here, before the bytes go, and
  // must not be used once this object is gone.
  ~TFileBIO() {
    if (FBio) BIO_free(FBio);
  }
  // A copy would free the same buffer twice.
  TFileBIO(const TFileBIO&) = delete;
  TFileBIO& operator=(const TFileBIO&) = delete;

  BIO* Bio() const { return FBio; }

 private:
  std::vector<char> FBytes;
  BIO* FBio = nullptr;
};

// Stands in for a context without a password callback: no pass phrase,
// where OpenSSL's default would prompt on the terminal.
int NoPassword(char*, int, int, void*) { return 0; }

struct TPasswordSource {
  pem_password_cb* Callback = &NoPassword;
  void* UserData = nullptr;
  bool Set = false;
};

// The two getters are tested first because the library is bound at run time and may not offer
// them; without the first one the source stays at NoPassword.
TPasswordSource PasswordOf(SSL_CTX* ctx) {
  TPasswordSource source;
  if (SSL_CTX_get_default_passwd_cb)
    if (pem_password_cb* cb = SSL_CTX_get_default_passwd_cb(ctx)) {
      source.Callback = cb;
      source.Set = true;
    }
  if (SSL_CTX_get_default_passwd_cb_userdata) source.UserData = SSL_CTX_get_default_passwd_cb_userdata(ctx);
  return source;
}

template <class T>
struct TFreeWith {
  // The free function is carried in the deleter, so owners are made through OwnX509 and OwnKey; a
  // default-built one has no function to call and must not be given a pointer by reset.
  void (*Free)(T*);
  void operator()(T* p) const {
    if (p) Free(p);
  }
};

void FreeX509(X509* x) { X509_free(x); }
void FreeKey(EVP_PKEY* k) { EVP_PKEY_free(k); }
using TX509Ptr = std::unique_ptr<X509, TFreeWith<X509>>;
using TKeyPtr = std::unique_ptr<EVP_PKEY, TFreeWith<EVP_PKEY>>;
TX509Ptr OwnX509(X509* x) { return TX509Ptr(x, {&FreeX509}); }
TKeyPtr OwnKey(EVP_PKEY* k) { return TKeyPtr(k, {&FreeKey}); }

// sk_pop_free hands over untyped items, so each of these restores the type that the stack really
// holds. Passing the wrong one for a stack would free its items as another type.
void FreeX509Untyped(void* x) { X509_free(static_cast<X509*>(x)); }
void FreeNameUntyped(void* n) { X509_NAME_free(static_cast<X509_NAME*>(n)); }
void FreeInfoUntyped(void* i) { X509_INFO_free(static_cast<X509_INFO*>(i)); }

// The bundle's certificate and key, opened with the context's pass phrase.
struct TPKCS12Contents {
  TX509Ptr Cert = OwnX509(nullptr);
  TKeyPtr Key = OwnKey(nullptr);
};

// Both parts are handed out as owners. A bundle may parse well and still lack a key or a
// certificate, so a true result does not promise that both are set.
bool ReadPKCS12(SSL_CTX* ctx, const String& fileName, int function, TPKCS12Contents& out) {
  TFileBIO file(fileName, ERR_LIB_SSL, function);
  if (!file.Bio()) return false;
  PKCS12* bundle = d2i_PKCS12_bio(file.Bio(), nullptr);
  if (!bundle) {
    SSLerr(function, kReasonPKCS12Lib);
    return false;
  }
  // One byte more than the callback is told about: even if it fills all 128, the zero at the end
  // stays and PKCS12_parse gets a terminated string.
  char password[129] = {};
  TPasswordSource source = PasswordOf(ctx);
  if (source.Set) source.Callback(password, 128, 0, source.UserData);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  OPENSSL_STACK* extra = nullptr;
  const int parsed = PKCS12_parse(bundle, password, &key, &cert, &extra);
  std::memset(password, 0, sizeof password);
  // Further certificates in the bundle are not used by the loaders, so the stack goes together
  // with its items.
  if (extra) sk_pop_free(extra, &FreeX509Untyped);
  PKCS12_free(bundle);
  // Ownership is taken before the result is checked, so whatever was set is freed on the failure
  // path too.
  out.Cert = OwnX509(cert);
  out.Key = OwnKey(key);
  if (parsed != 1) {
    SSLerr(function, kReasonPKCS12Lib);
    return false;
  }
  return true;
}

// Reading PEM blocks stops at the end of the file with "no start line":
// the normal end, cleared. Anything else left is a damaged block.
bool EndOfPEMFile() {
  const uint32_t last = static_cast<uint32_t>(ERR_peek_last_error());
  if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE) return false;
  ERR_clear_error();
  return true;
}

// Empty text passes, so callers check the length first. The cast is needed because isdigit is
// undefined for negative char values.
bool AllDigits(std::string_view text) {
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Checks neither range nor characters: the caller must have run AllDigits over the span.
// Number("2412", 2, 2) goes 1, then 1 * 10 + 2 = 12.
int Number(std::string_view text, size_t pos, size_t count) {
  int n = 0;
  for (size_t i = pos; i < pos + count; ++i) n = n * 10 + (text[i] - '0');
  return n;
}

// Length is set only after a successful digest, so a missing certificate, an unbound digest
// function and a failed call all return the default value.
TIdSSLEVP_MD DigestOf(X509* x509, const TOpenSSLCell<const EVP_MD*()>& digest) {
  TIdSSLEVP_MD md;
  if (!x509 || !digest) return md;
  unsigned int length = 0;
  if (X509_digest(x509, digest(), md.MD.data(), &length) == 1) md.Length = length;
  return md;
}

// Shows the content bytes as stored, without tag or length; a negative length is taken as 0.
String ASN1StringBytesAsHex(const ASN1_STRING* s) {
  if (!s || !ASN1_STRING_get0_data || !ASN1_STRING_length) return {};
  return HexJoinedByColons(ASN1_STRING_get0_data(s), static_cast<size_t>(std::max(ASN1_STRING_length(s), 0)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Loaders

int UseCertificateFile(SSL_CTX* ctx, const String& fileName, int type) {
  if (type != SSL_FILETYPE_PEM && type != SSL_FILETYPE_ASN1) {
    SSLerr(kFuncUseCertificate, kReasonBadFileType);
    return 0;
  }
  TFileBIO file(fileName, ERR_LIB_SSL, kFuncUseCertificate);
  if (!file.Bio()) return 0;
  TPasswordSource source = PasswordOf(ctx);
  TX509Ptr cert = OwnX509(type == SSL_FILETYPE_PEM
                              ? PEM_read_bio_X509(file.Bio(), nullptr, source.Callback, source.UserData)
                              : d2i_X509_bio(file.Bio(), nullptr));
  if (!cert) {
    SSLerr(kFuncUseCertificate, type == SSL_FILETYPE_PEM ? kReasonPEMLib : kReasonASN1Lib);
    return 0;
  }
  // The context takes its own reference, so the local owner may release the certificate on return.
  return SSL_CTX_use_certificate(ctx, cert.get());
}

// The first block is the context's own certificate and the blocks after it become the chain, in
// file order.
int UseCertificateChainFile(SSL_CTX* ctx, const String& fileName) {
  // The error queue must start empty, because the check after SSL_CTX_use_certificate takes any
  // queued error as a failure, even one left by earlier work.
  ERR_clear_error();
  TFileBIO file(fileName, ERR_LIB_SSL, kFuncUseCertificateChain);
  if (!file.Bio()) return 0;
  TPasswordSource source = PasswordOf(ctx);
  TX509Ptr first = OwnX509(PEM_read_bio_X509_AUX(file.Bio(), nullptr, source.Callback, source.UserData));
  if (!first) {
    SSLerr(kFuncUseCertificateChain, kReasonPEMLib);
    return 0;
  }
  int result = SSL_CTX_use_certificate(ctx, first.get());
  // OpenSSL can accept the certificate and still queue an error, for instance when it does not
  // match the key already loaded; that counts as failure here.
  if (ERR_peek_error() != 0) result = 0;
  if (result == 0) return 0;
  // Drops the chain of an earlier load, which the new blocks would otherwise be added to.
  SSL_CTX_clear_chain_certs(ctx);
  // The loop ends on null both at the end of the file and at a damaged block; EndOfPEMFile tells
  // them apart. What was added before a failure stays in the context.
  while (X509* next = PEM_read_bio_X509(file.Bio(), nullptr, source.Callback, source.UserData)) {
    if (SSL_CTX_add0_chain_cert(ctx, next) == 0) {  // takes the certificate over only on success
      X509_free(next);
      return 0;
    }
  }
  return EndOfPEMFile() ? result : 0;
}

// The key is read with the context's pass phrase when it is PEM; the ASN.1 form is read without
// one.
int UsePrivateKeyFile(SSL_CTX* ctx, const String& fileName, int type) {
  if (type != SSL_FILETYPE_PEM && type != SSL_FILETYPE_ASN1) {
    SSLerr(kFuncUsePrivateKey, kReasonBadFileType);
    return 0;
  }
  TFileBIO file(fileName, ERR_LIB_SSL, kFuncUsePrivateKey);
  if (!file.Bio()) return 0;
  TPasswordSource source = PasswordOf(ctx);
  TKeyPtr key = OwnKey(type == SSL_FILETYPE_PEM
                           ? PEM_read_bio_PrivateKey(file.Bio(), nullptr, source.Callback, source.UserData)
                           : d2i_PrivateKey_bio(file.Bio(), nullptr));
  if (!key) {
    SSLerr(kFuncUsePrivateKey, type == SSL_FILETYPE_PEM ? kReasonPEMLib : kReasonASN1Lib);
    return 0;
  }
  return SSL_CTX_use_PrivateKey(ctx, key.get());
}

int UsePKCS12Certificate(SSL_CTX* ctx, const String& fileName) {
  // The bundle is opened anew on each call, so taking both certificate and key from one file runs
  // the password callback twice. The part not wanted here is freed with contents.
  TPKCS12Contents contents;
  if (!ReadPKCS12(ctx, fileName, kFuncUseCertificate, contents)) return 0;
  return SSL_CTX_use_certificate(ctx, contents.Cert.get());
}

int UsePKCS12PrivateKey(SSL_CTX* ctx, const String& fileName) {
  TPKCS12Contents contents;
  if (!ReadPKCS12(ctx, fileName, kFuncUsePrivateKey, contents)) return 0;
  return SSL_CTX_use_PrivateKey(ctx, contents.Key.get());
}

int LoadDHParamsFile(SSL_CTX* ctx, const String& fileName, int type) {
  if (type != SSL_FILETYPE_PEM) {
    SSLerr(kFuncLoadDHParams, kReasonBadFileType);
    return 0;
  }
  TFileBIO file(fileName, ERR_LIB_SSL, kFuncLoadDHParams);
  if (!file.Bio()) return 0;
  TPasswordSource source = PasswordOf(ctx);
  DH* dh = PEM_read_bio_DHparams(file.Bio(), nullptr, source.Callback, source.UserData);
  if (!dh) {
    SSLerr(kFuncLoadDHParams, kReasonDHLib);
    return 0;
  }
  const int result = static_cast<int>(SSL_CTX_set_tmp_dh(ctx, dh));  // the context keeps its own copy
  DH_free(dh);
  return result;
}

// Returns a stack of subject names that the caller owns, in file order and without repeats: three
// certificates of which two share a subject give two names. A file without certificates gives
// nullptr, as a failure does.
OPENSSL_STACK* LoadClientCAFile(const String& fileName) {
  TFileBIO file(fileName, ERR_LIB_SSL, kFuncLoadClientCA);
  if (!file.Bio()) return nullptr;
  OPENSSL_STACK* result = nullptr;
  std::vector<X509_NAME*> seen;  // the names in result, to find repeats
  while (X509* raw = PEM_read_bio_X509(file.Bio(), nullptr, &NoPassword, nullptr)) {
    TX509Ptr cert = OwnX509(raw);
    // The stack is made with the first certificate, which is why a file holding none leaves result
    // null.
    if (!result && !(result = sk_new_null())) {
      SSLerr(kFuncLoadClientCA, kReasonMallocFailure);
      return nullptr;
    }
    // The subject belongs to the certificate, which is freed at the end of this pass, so the stack
    // needs its own copy.
    X509_NAME* name = X509_NAME_duplicate(X509_get_subject_name(cert.get()));
    if (!name) {
      sk_pop_free(result, &FreeNameUntyped);
      return nullptr;
    }
    bool repeat = false;
    for (X509_NAME* known : seen)
      if (X509_NAME_cmp(known, name) == 0) repeat = true;
    if (repeat) {
      X509_NAME_free(name);
      continue;
    }
    // The stack takes the name over only when the push succeeds; until then it has to be freed
    // separately.
    if (sk_push(result, name) <= 0) {
      X509_NAME_free(name);
      sk_pop_free(result, &FreeNameUntyped);
      SSLerr(kFuncLoadClientCA, kReasonMallocFailure);
      return nullptr;
    }
    seen.push_back(name);
  }
  if (!EndOfPEMFile()) {  // a damaged block: nothing of the file counts
    if (result) sk_pop_free(result, &FreeNameUntyped);
    return nullptr;
  }
  return result;
}

// Succeeds when at least one certificate or revocation list was added: with two certificates of
// which the store refuses one, loaded is 1 and the result 1. A file with nothing but keys gives 0.
int LoadPEMFileIntoStore(X509_STORE* store, const String& fileName) {
  TFileBIO file(fileName, ERR_LIB_X509, kFuncLookupPEMFile);
  if (!file.Bio()) return 0;
  OPENSSL_STACK* infos = PEM_X509_INFO_read_bio(file.Bio(), nullptr, &NoPassword, nullptr);
  if (!infos) {
    X509err(kFuncLookupPEMFile, kReasonPEMLib);
    return 0;
  }
  int loaded = 0;
  for (int i = 0; i < sk_count(infos); ++i) {
    auto* info = static_cast<X509_INFO*>(sk_item(infos, i));
    // One entry can carry both a certificate and a revocation list, so both are tried. The store
    // keeps its own references, which lets the whole stack be freed afterwards.
    if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++loaded;
    if (info->crl && X509_STORE_add_crl(store, info->crl) == 1) ++loaded;
  }
  sk_pop_free(infos, &FreeInfoUntyped);
  return loaded > 0 ? 1 : 0;
}

// At least one location is needed, and each one given must load. The file goes first, so when the
// folder then fails, the file's certificates are already in the store.
int LoadStoreLocations(X509_STORE* store, const String& fileName, const String& folder) {
  if (fileName.empty() && folder.empty()) return 0;
  if (!fileName.empty() && LoadPEMFileIntoStore(store, fileName) != 1) return 0;
  // The file was read above, so only the folder is passed on; OpenSSL searches it later by hashed
  // file names.
  if (!folder.empty() && X509_STORE_load_locations(store, nullptr, folder.c_str()) != 1) return 0;
  return 1;
}

// Goes by the extension alone and does not open the file.
bool IsPKCS12FileName(const String& fileName) {
  String ext = std::filesystem::path(fileName).extension().string();
  return SameText(ext, ".p12") || SameText(ext, ".pfx");
}

// ---------------------------------------------------------------------------
// Dates

int UTCTimeDecode(std::string_view text, int& year, int& month, int& day, int& hour, int& min, int& sec) {
  // Needs twelve digits, YYMMDDHHMMSS. What follows, such as the Z, is not looked at, and ranges
  // such as month 13 are left to the caller.
  if (text.size() <= 11 || !AllDigits(text.substr(0, 12))) return 0;
  year = Number(text, 0, 2) + 1900;
  // Two-digit years cover 1950 to 2049: 50 gives 1950 and stays, 49 gives 1949 and becomes 2049.
  if (year < 1950) year += 100;
  month = Number(text, 2, 2);
  day = Number(text, 4, 2);
  hour = Number(text, 6, 2);
  min = Number(text, 8, 2);
  sec = Number(text, 10, 2);
  return 1;
}

int GeneralizedTimeDecode(std::string_view text, int& year, int& month, int& day, int& hour, int& min, int& sec) {
  // Needs fourteen digits, YYYYMMDDHHMMSS, with the full year, so no century has to be chosen; a
  // fraction or zone after them is ignored.
  if (text.size() <= 13 || !AllDigits(text.substr(0, 14))) return 0;
  year = Number(text, 0, 4);
  month = Number(text, 4, 2);
  day = Number(text, 6, 2);
  hour = Number(text, 8, 2);
  min = Number(text, 10, 2);
  sec = Number(text, 12, 2);
  return 1;
}

// Returns 0 for no date: a null time, text that does not decode, or values the calendar refuses.
// Any type other than GeneralizedTime is read as UTCTime.
TDateTime ASN1TimeToDateTime(const ASN1_TIME* time) {
  if (!time || !ASN1_STRING_get0_data || !ASN1_STRING_length || !ASN1_STRING_type) return 0;
  std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                        static_cast<size_t>(std::max(ASN1_STRING_length(time), 0)));
  int year, month, day, hour, min, sec;
  const int type = ASN1_STRING_type(time);
  const int decoded = type == V_ASN1_GENERALIZEDTIME ? GeneralizedTimeDecode(text, year, month, day, hour, min, sec)
                                                     : UTCTimeDecode(text, year, month, day, hour, min, sec);
  TDateTime date, clock;
  if (!decoded || !TryEncodeDate(year, month, day, date) || !TryEncodeTime(hour, min, sec, 0, clock)) return 0;
  // Whole days and the fraction of a day add up to one value, still in UTC.
  return date + clock;
}

// ---------------------------------------------------------------------------
// The view

String HexJoinedByColons(const uint8_t* bytes, size_t count) {
  // The bytes 0x0a and 0xff give "0a:ff"; no bytes give an empty string.
  static const char digits[] = "0123456789abcdef";
  String out;
  out.reserve(count * 3);
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ':';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

String TIdX509Name::OneLine() const {
  if (!fX509Name) return {};
  // OpenSSL cuts a longer name to fit the buffer and terminates it.
  char buffer[2049] = {};
  X509_NAME_oneline(fX509Name, buffer, sizeof buffer);
  return buffer;
}

uint32_t TIdX509Name::Hash() const {
  if (!fX509Name) return 0;
  // OpenSSL 3.0 offers this hash through X509_NAME_hash_ex, where the null arguments select the
  // default library context and properties.
  if (GetOpenSSLAPIVersion() == oslAPI_3_0) {
    int ok = 0;
    return static_cast<uint32_t>(X509_NAME_hash_ex(fX509Name, nullptr, nullptr, &ok));
  }
  return static_cast<uint32_t>(X509_NAME_hash(fX509Name));
}

String TIdX509Name::HashAsString() const { return Format("%.8x", {Hash()}); }

TIdSSLEVP_MD TIdX509Fingerprints::MD5() const {
  CheckFIPSAllowsMD5();
  return DigestOf(FX509, EVP_md5);
}
TIdSSLEVP_MD TIdX509Fingerprints::SHA1() const { return DigestOf(FX509, EVP_sha1); }
TIdSSLEVP_MD TIdX509Fingerprints::SHA224() const { return DigestOf(FX509, EVP_sha224); }
TIdSSLEVP_MD TIdX509Fingerprints::SHA256() const { return DigestOf(FX509, EVP_sha256); }
TIdSSLEVP_MD TIdX509Fingerprints::SHA384() const { return DigestOf(FX509, EVP_sha384); }
TIdSSLEVP_MD TIdX509Fingerprints::SHA512() const { return DigestOf(FX509, EVP_sha512); }

String TIdX509SigInfo::Signature() const {
  if (!FX509 || !X509_get0_signature) return {};
  const ASN1_BIT_STRING* signature = nullptr;
  const X509_ALGOR* algorithm = nullptr;
  // Both pointers lead into the certificate, so they are not freed and hold only while it lives.
  X509_get0_signature(&signature, &algorithm, FX509);
  return ASN1StringBytesAsHex(signature);
}

int32_t TIdX509SigInfo::SigType() const {
  if (!FX509 || !X509_get_signature_nid) return 0;
  return X509_get_signature_nid(FX509);
}

// Without a certificate the type is 0, OpenSSL's undefined identifier, whose long name is
// "undefined", so the text is not empty then.
String TIdX509SigInfo::SigTypeAsString() const {
  const char* name = OBJ_nid2ln(SigType());
  return name ? String(name) : String();
}

// The helpers get the same raw pointer and no share in ownership. With canFreeX509 false the
// caller must keep the certificate alive for as long as this view is used.
TIdX509::TIdX509(X509* x509, bool canFreeX509)
    : FFingerprints(std::make_unique<TIdX509Fingerprints>(x509)),
      FSigInfo(std::make_unique<TIdX509SigInfo>(x509)),
      FCanFreeX509(canFreeX509),
      FX509(x509) {}

TIdX509::~TIdX509() {
  if (FCanFreeX509 && FX509) X509_free(FX509);
}

int32_t TIdX509::Version() const {
  if (!FX509 || !X509_get_version) return 0;
  // OpenSSL counts from zero, so an X.509 v3 certificate gives 2.
  return static_cast<int32_t>(X509_get_version(FX509));
}

TIdSSLEVP_MD TIdX509::Fingerprint() const { return DigestOf(FX509, EVP_md5); }

const TIdX509Name& TIdX509::Subject() {
  // Made on the first call and kept, so the returned reference is good as long as this view. The
  // name points into the certificate and is not freed separately.
  if (!FSubject) FSubject = std::make_unique<TIdX509Name>(FX509 ? X509_get_subject_name(FX509) : nullptr);
  return *FSubject;
}

const TIdX509Name& TIdX509::Issuer() {
  if (!FIssuer) FIssuer = std::make_unique<TIdX509Name>(FX509 ? X509_get_issuer_name(FX509) : nullptr);
  return *FIssuer;
}

TDateTime TIdX509::notBefore() const {
  if (!FX509 || !X509_get0_notBefore) return 0;
  TDateTime utc = ASN1TimeToDateTime(X509_get0_notBefore(FX509));
  // 0 means no date and is passed through, as a shift to local time would turn it into a value
  // that looks like one.
  return utc == 0 ? 0 : UTCToLocal(utc);
}

TDateTime TIdX509::notAfter() const {
  if (!FX509 || !X509_get0_notAfter) return 0;
  TDateTime utc = ASN1TimeToDateTime(X509_get0_notAfter(FX509));
  return utc == 0 ? 0 : UTCToLocal(utc);
}

String TIdX509::SerialNumber() const {
  if (!FX509) return {};
  return ASN1StringBytesAsHex(X509_get_serialNumber(FX509));
}

// The text is built once; if printing fails, the empty list is kept and later calls do not try
// again.
TStrings& TIdX509::DisplayInfo() {
  if (!FDisplayInfo) {
    FDisplayInfo = std::make_unique<TStringList>();
    if (FX509 && X509_print) {
      BIO* bio = BIO_new(BIO_s_mem());
      if (bio) {
        if (X509_print(bio, FX509) == 1) {
          const uint8_t* data = nullptr;
          // The data stays inside the buffer object, so the text is taken before BIO_free.
          const long length = BIO_get_mem_data(bio, &data);
          if (data && length > 0) FDisplayInfo->SetText(std::string_view(reinterpret_cast<const char*>(data), length));
        }
        BIO_free(bio);
      }
    }
  }
  return *FDisplayInfo;
}

}  // namespace nyx
