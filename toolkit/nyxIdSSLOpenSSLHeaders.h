// OpenSSL loaded at run time: the library generations, the entry-point
// cells, the one-time initialisation, the crypto hooks and the OpenSSL
// exception classes.
//
// Nothing here links OpenSSL at build time or includes its headers. The
// libraries are opened by soname (libcrypto.so.3 / libssl.so.3 for 3.x,
// .so.1.1 for 1.1, .so.1.0.0 and the other sonames that generation shipped
// under for 1.0), never through the unversioned development link, and the
// loaded crypto library's version number must belong to the generation its
// name promised. When the requested generation is not installed the newest
// one that is gets loaded, and from then on GetOpenSSLAPIVersion() answers
// with what loaded: the first successful load fixes the libraries and the
// generation for the life of the process. The libraries are never unloaded
// (OpenSSL 1.1+ runs its own clean-up at exit).
//
// Every entry point the code calls is a typed cell in namespace
// nyx::OpenSSL, declared with our own prototypes over opaque types. Cells
// are written only by BindOpenSSLLibraries under the load lock (release
// order) and read without a lock (acquire order). Calling a cell that is not
// bound raises EIdOpenSSLError instead of jumping to address 0; optional
// entry points are tested first (`if (OpenSSL::SSL_pending) ...`). The whole
// table of names the binder looks up, typed or not, is data
// (nyxIdSSLOpenSSLEntryPoints).
//
// Thread safety: every routine may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "framework/nyxIdException.h"
#include "platform/LibLoader.h"
#include "toolkit/nyxIdSSLOpenSSLEntryPoints.h"

namespace nyx {

// ---------------------------------------------------------------------------
// Exceptions

// A failed crypto call; FErrorCode is OpenSSL's packed error code.
class EIdOpenSSLAPICryptoError : public EIdOpenSSLError {
 public:
  using EIdOpenSSLError::EIdOpenSSLError;
  EIdOpenSSLAPICryptoError() : EIdOpenSSLError(String()) {}
  static constexpr const char* StaticClassName() { return "EIdOpenSSLAPICryptoError"; }
  String ClassName() const override { return "EIdOpenSSLAPICryptoError"; }
  [[noreturn]] static void Toss(const String& message) { throw EIdOpenSSLAPICryptoError(message); }

  // Raise E with message, CR LF and OpenSSL's text of code (the text alone
  // without a message).
  template <class E = EIdOpenSSLAPICryptoError>
  [[noreturn]] static void RaiseExceptionCode(uint32_t errorCode, const String& message = {});
  // The same with the code taken from ERR_get_error.
  template <class E = EIdOpenSSLAPICryptoError>
  [[noreturn]] static void RaiseException(const String& message = {});

  uint32_t FErrorCode = 0;
};

NYX_DECLARE_EXCEPTION(EIdOSSLUnderlyingCryptoError, EIdOpenSSLAPICryptoError);
NYX_DECLARE_EXCEPTION(EIdDigestError, EIdOpenSSLAPICryptoError);
NYX_DECLARE_EXCEPTION(EIdDigestInitEx, EIdDigestError);
NYX_DECLARE_EXCEPTION(EIdDigestFinalEx, EIdDigestError);

// A failed TLS-session call: FErrorCode is SSL_get_error's code, FRetCode
// the return value of the call.
class EIdOpenSSLAPISSLError : public EIdOpenSSLError {
 public:
  using EIdOpenSSLError::EIdOpenSSLError;
  EIdOpenSSLAPISSLError() : EIdOpenSSLError(String()) {}
  static constexpr const char* StaticClassName() { return "EIdOpenSSLAPISSLError"; }
  String ClassName() const override { return "EIdOpenSSLAPISSLError"; }
  [[noreturn]] static void Toss(const String& message) { throw EIdOpenSSLAPISSLError(message); }

  // SSL_ERROR_SSL (1) raises EIdOSSLUnderlyingCryptoError with the queued
  // error; SSL_ERROR_SYSCALL (5) raises the queued crypto error, or E with
  // "EOF was observed that violates the protocol" for a return code of 0,
  // or the socket error for -1; anything else raises E with OpenSSL's text
  // of the error code.
  template <class E = EIdOpenSSLAPISSLError>
  [[noreturn]] static void RaiseExceptionCode(int32_t errorCode, int32_t retCode, const String& message = {});
  // The same with the error code from SSL_get_error(ssl, retCode).
  template <class E = EIdOpenSSLAPISSLError>
  [[noreturn]] static void RaiseException(SSL* ssl, int32_t retCode, const String& message = {});

  int32_t FErrorCode = 0;
  int32_t FRetCode = 0;
};

inline constexpr const char* RSOSSLEOFViolation = "EOF was observed that violates the protocol";
inline constexpr const char* RSOSSLFailedToLoad = "Failed to load %s.";

// ---------------------------------------------------------------------------
// Process-wide choices and state

// The requested generation, or the loaded one once the libraries are bound
// (later requests change nothing).
TwsOpenSSLAPI GetOpenSSLAPIVersion();
void SetOpenSSLAPIVersion(TwsOpenSSLAPI version);

// Folder put in front of every library file name; a trailing '/' is added
// when missing, an empty text means the loader's normal search.
void SetOpenSSLLibraryFolder(const String& folder);
String GetOpenSSLLibraryFolder();

// The file names tried for a generation, the first one the reported one.
std::vector<String> OpenSSLCryptoLibraryNames(TwsOpenSSLAPI version);
std::vector<String> OpenSSLSSLLibraryNames(TwsOpenSSLAPI version);

// Load one library of the current generation (or the newest installed when
// that one is absent); nullptr on failure. Both keep what they load.
HMODULE LoadOpenSSLCryptoLibrary();
HMODULE LoadOpenSSLSSLLibrary();
HMODULE GetCryptoLibraryHandle();
HMODULE GetSSLLibraryHandle();

// Loads what is missing and binds every cell; true when no required name is
// missing. Failures land in the failed-load list.
bool BindOpenSSLLibraries();
// Lines of the last failed bind: "Failed to load <path>." per library, then
// each missing required name in table order.
std::vector<String> OpenSSLFailedLoadList();
// The list as comma text (items with blanks or commas quoted).
String OpenSSLFailedBindingsText();

// The one routine every user calls before touching OpenSSL: loads, binds
// and initialises once per process (then installs the crypto hooks). A
// failure leaves the state unloaded, so a later call tries again.
bool LoadAndInitOpenSSL();
bool IsOpenSSLLoaded();
// OpenSSL_version_num() of the loaded 1.1/3.x library, else 0.
uint32_t OpenSSLVersionNumber();

// Serialise the status, password and verify callbacks process-wide.
std::recursive_mutex& OpenSSLStatusCallbackLock();
std::recursive_mutex& OpenSSLPasswordCallbackLock();
std::recursive_mutex& OpenSSLVerifyCallbackLock();

// Protocol availability: the generic, server and client methods of that
// version are all bound; TLS 1.3 with API 1.1 or later.
bool IsOpenSSL_SSLv2_Available();
bool IsOpenSSL_SSLv3_Available();
bool IsOpenSSL_TLSv1_0_Available();
bool IsOpenSSL_TLSv1_1_Available();
bool IsOpenSSL_TLSv1_2_Available();
bool IsOpenSSL_TLSv1_3_Available();

// Points the hash, HMAC and FIPS hooks of nyxIdFIPS at OpenSSL. Called by
// LoadAndInitOpenSSL; with nothing bound every availability hook says no.
void InstallOpenSSLCryptoHooks();

// ---------------------------------------------------------------------------
// Stand-ins for OpenSSL macros

namespace OpenSSL {

// Control numbers still alive in every generation.
inline constexpr int SSL_CTRL_SET_TMP_DH = 3;
inline constexpr int SSL_CTRL_OPTIONS = 32;  // 1.0 only
inline constexpr int SSL_CTRL_MODE = 33;
inline constexpr int SSL_CTRL_SET_TLSEXT_HOSTNAME = 55;
inline constexpr int SSL_CTRL_CLEAR_OPTIONS = 77;  // 1.0 only
inline constexpr int SSL_CTRL_GET_EXTRA_CHAIN_CERTS = 82;
inline constexpr int SSL_CTRL_CHAIN = 88;
inline constexpr int SSL_CTRL_CHAIN_CERT = 89;
inline constexpr int SSL_CTRL_SET_ECDH_AUTO = 94;
inline constexpr int SSL_CTRL_BUILD_CERT_CHAIN = 105;
inline constexpr int SSL_CTRL_GET_CHAIN_CERTS = 115;
inline constexpr int SSL_CTRL_SET_MIN_PROTO_VERSION = 123;
inline constexpr int SSL_CTRL_SET_MAX_PROTO_VERSION = 124;
inline constexpr int TLSEXT_NAMETYPE_host_name = 0;
inline constexpr int BIO_CTRL_INFO = 3;
inline constexpr int BIO_CTRL_PENDING = 10;
inline constexpr int BIO_FLAGS_SHOULD_RETRY = 0x08;
inline constexpr int SSL_FILETYPE_PEM = 1;
inline constexpr int SSL_FILETYPE_ASN1 = 2;
inline constexpr int X509_FILETYPE_DEFAULT = 3;
inline constexpr int X509_L_FILE_LOAD = 1;
inline constexpr int ERR_LIB_X509 = 11;
inline constexpr int ERR_LIB_PEM = 9;
inline constexpr int ERR_LIB_SSL = 20;
inline constexpr int PEM_R_NO_START_LINE = 108;
inline constexpr int SSL_ERROR_SSL = 1;
inline constexpr int SSL_ERROR_SYSCALL = 5;
inline constexpr int V_ASN1_UTCTIME = 23;
inline constexpr int V_ASN1_GENERALIZEDTIME = 24;

// Options: SSL_CTX_set_options/clear_options where exported (1.1+, where
// control numbers 32 and 77 no longer exist), the control call on 1.0.
// Both return the options now in force.
uint64_t SetContextOptions(SSL_CTX* ctx, uint64_t options);
uint64_t ClearContextOptions(SSL_CTX* ctx, uint64_t options);
long SSL_CTX_set_mode(SSL_CTX* ctx, long mode);
long SSL_CTX_set_min_proto_version(SSL_CTX* ctx, long version);
long SSL_CTX_set_max_proto_version(SSL_CTX* ctx, long version);
long SSL_CTX_set_tmp_dh(SSL_CTX* ctx, DH* dh);
long SSL_CTX_set_ecdh_auto(SSL_CTX* ctx, bool on);
// Takes the certificate over on success.
long SSL_CTX_add0_chain_cert(SSL_CTX* ctx, X509* cert);
long SSL_CTX_clear_chain_certs(SSL_CTX* ctx);
// The extra certificates, or else the chain of the current certificate;
// nullptr when it has neither.
OPENSSL_STACK* SSL_CTX_get_extra_chain_certs(SSL_CTX* ctx);
inline constexpr long SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR = 0x8;
inline constexpr long SSL_BUILD_CHAIN_FLAG_CLEAR_ERROR = 0x10;
long SSL_CTX_build_cert_chain(SSL_CTX* ctx, long flags);
long SSL_set_tlsext_host_name(SSL* ssl, const String& hostName);
int SSL_set_app_data(SSL* ssl, void* data);
void* SSL_get_app_data(const SSL* ssl);
void* X509_STORE_CTX_get_app_data(X509_STORE_CTX* ctx);
// The memory buffer's bytes (valid until it changes) and their count.
long BIO_get_mem_data(BIO* bio, const uint8_t** data);
long BIO_pending(BIO* bio);
// BIO_should_retry is a macro in every generation: BIO_test_flags.
bool BIO_should_retry(const BIO* bio);
// ASN1_dup through i2d_X509_NAME / d2i_X509_NAME.
X509_NAME* X509_NAME_duplicate(const X509_NAME* name);
void* OPENSSL_malloc(size_t size);
int EVP_DigestSignUpdate(EVP_MD_CTX* ctx, const void* data, size_t count);
// The packed error code's library and reason, by generation (3.x packs the
// library at bit 23 and a 23-bit reason).
int ERR_GET_LIB(uint32_t code);
int ERR_GET_REASON(uint32_t code);
// Push an error record: ERR_put_error before 3.x, ERR_new/ERR_set_debug/
// ERR_set_error on 3.x.
void PushOpenSSLError(int library, int function, int reason);
inline void SSLerr(int function, int reason) { PushOpenSSLError(ERR_LIB_SSL, function, reason); }
inline void X509err(int function, int reason) { PushOpenSSLError(ERR_LIB_X509, function, reason); }
void RAND_screen_if_bound();
void RAND_cleanup_if_bound();
// The stack entry points under their generation's names.
int sk_count(const OPENSSL_STACK* stack);
void* sk_item(const OPENSSL_STACK* stack, int index);

}  // namespace OpenSSL

// ---------------------------------------------------------------------------
// Exception templates

namespace OpenSSLDetail {
String ErrorText(uint32_t code);
uint32_t TakeError();
uint32_t PeekError();
int32_t SessionErrorCode(SSL* ssl, int32_t retCode);
[[noreturn]] void RaiseLastSocketError();
}  // namespace OpenSSLDetail

template <class E>
void EIdOpenSSLAPICryptoError::RaiseExceptionCode(uint32_t errorCode, const String& message) {
  String text = OpenSSLDetail::ErrorText(errorCode);
  E e(message.empty() ? text : message + "\r\n" + text);
  e.FErrorCode = errorCode;
  throw e;
}

template <class E>
void EIdOpenSSLAPICryptoError::RaiseException(const String& message) {
  RaiseExceptionCode<E>(OpenSSLDetail::TakeError(), message);
}

template <class E>
void EIdOpenSSLAPISSLError::RaiseExceptionCode(int32_t errorCode, int32_t retCode, const String& message) {
  String prefix = message.empty() ? String() : message + "\r\n";
  if (errorCode == OpenSSL::SSL_ERROR_SSL) EIdOpenSSLAPICryptoError::RaiseException<EIdOSSLUnderlyingCryptoError>(message);
  if (errorCode == OpenSSL::SSL_ERROR_SYSCALL) {
    if (uint32_t queued = OpenSSLDetail::TakeError())
      EIdOpenSSLAPICryptoError::RaiseExceptionCode<EIdOSSLUnderlyingCryptoError>(queued, message);
    if (retCode == 0) {
      E e(prefix + RSOSSLEOFViolation);
      e.FErrorCode = errorCode;
      e.FRetCode = retCode;
      throw e;
    }
    if (retCode == -1) OpenSSLDetail::RaiseLastSocketError();
  }
  E e(prefix + OpenSSLDetail::ErrorText(static_cast<uint32_t>(errorCode)));
  e.FErrorCode = errorCode;
  e.FRetCode = retCode;
  throw e;
}

template <class E>
void EIdOpenSSLAPISSLError::RaiseException(SSL* ssl, int32_t retCode, const String& message) {
  RaiseExceptionCode<E>(OpenSSLDetail::SessionErrorCode(ssl, retCode), retCode, message);
}

}  // namespace nyx
