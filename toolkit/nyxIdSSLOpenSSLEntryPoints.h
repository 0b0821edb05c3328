// The OpenSSL entry-point table: every exported name the binder looks up,
// as data (library, name, alternative name, rule), and the typed cells of
// the names the code calls, declared with our own prototypes over opaque
// types so that no OpenSSL header (of whichever generation) is needed and
// no header macro silently stands for a function that is not bound.
//
// A cell holds an atomic address: empty until BindOpenSSLLibraries stores it
// (release order) under the load lock, read with acquire order. Calling an
// empty cell raises EIdOpenSSLError "OpenSSL entry point <name> is not
// bound"; optional names are tested first (`if (OpenSSL::SSL_pending)`).
// Every row of the table, typed or not, also has an untyped address slot
// (OpenSSLEntryPoint), so any listed name can be asked for.
//
// Adding a name the code calls: add a row to the table (in the .cpp) if it
// is not there, and one X(...) line to NYX_OPENSSL_CELLS with its prototype.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "framework/nyxIdException.h"
#include "toolkit/nyxWebSocket_Types.h"

namespace nyx {

NYX_DECLARE_EXCEPTION(EIdOpenSSLError, EIdException);

// Library generation (TwsOpenSSLAPI, the components' option type): which
// sonames to load and which names to bind.

enum TOpenSSLLib : uint8_t { libSSL, libCrypto };

// When a missing name fails the load (and, for the version-chosen names,
// whether it is looked up at all).
enum TOpenSSLRule : uint8_t {
  rRequired,            // every generation
  rRequired10,          // fails only with 1.0
  rRequired11And3,      // fails only with 1.1 and 3.x
  rRequired10And11,     // fails only with 1.0 and 1.1
  rOptional,            // never fails
  rRequired10And11Only, // looked up and required only with 1.0 and 1.1
  rRequired3Only,       // looked up and required only with 3.x
  rRequiredUnlessRemoveThreadState,  // ERR_remove_state, only when ERR_remove_thread_state is missing
};

struct TOpenSSLEntryPointDef {
  TOpenSSLLib Lib;
  const char* Name;         // the exported name; stack names get "OPENSSL_" from 1.1 on
  const char* Alternative;  // tried when Name is missing; a failure names Name
  TOpenSSLRule Rule;
};

// The table in binding order.
std::span<const TOpenSSLEntryPointDef> OpenSSLEntryPointTable();

// Whether a row is looked up / fails the load with a generation.
bool OpenSSLRuleLooksUp(TOpenSSLRule rule, TwsOpenSSLAPI api);
bool OpenSSLRuleRequires(TOpenSSLRule rule, TwsOpenSSLAPI api);
// The exported name of a row for a generation (the stack prefix applied).
String OpenSSLExportedName(const TOpenSSLEntryPointDef& def, TwsOpenSSLAPI api);

// Looks a name up in one library; nullptr when missing.
using TOpenSSLLookup = std::function<void*(TOpenSSLLib lib, const String& name)>;

struct TOpenSSLResolution {
  std::vector<void*> Addresses;  // one per table row; nullptr when not bound
  std::vector<String> Missing;   // missing required names, in table order
};

// Resolves every row for a generation; touches no cell.
TOpenSSLResolution ResolveOpenSSLEntryPoints(TwsOpenSSLAPI api, const TOpenSSLLookup& lookup);
// Stores a resolution into the row slots and the typed cells.
void PublishOpenSSLEntryPoints(const TOpenSSLResolution& resolution);
// The address bound for a listed name (its table spelling), or nullptr.
void* OpenSSLEntryPoint(std::string_view name);

// Opaque OpenSSL types: only pointers to them cross our code. They live in
// namespace nyx; the cells of the same-named functions in nyx::OpenSSL.
struct SSL;
struct SSL_CTX;
struct SSL_METHOD;
struct SSL_SESSION;
struct SSL_CIPHER;
struct BIO;
struct BIO_METHOD;
struct X509;
struct X509_NAME;
struct X509_STORE;
struct X509_STORE_CTX;
struct X509_LOOKUP;
struct X509_CRL;
struct X509_ALGOR;
struct X509_VERIFY_PARAM;
struct EVP_PKEY;
struct EVP_MD;
struct EVP_MD_CTX;
struct ENGINE;
struct HMAC_CTX;
struct DH;
struct PKCS12;
struct ASN1_STRING;
struct ASN1_OBJECT;
struct OPENSSL_STACK;
struct OSSL_LIB_CTX;
// DES_cblock is a public array type and DES_key_schedule a public structure
// of 16 eight-octet blocks in every generation.
using DES_cblock = unsigned char[8];
struct DES_key_schedule {
  alignas(8) unsigned char ks[16][8];
};
using ASN1_INTEGER = ASN1_STRING;
using ASN1_TIME = ASN1_STRING;
using ASN1_BIT_STRING = ASN1_STRING;

// X509_INFO is a public structure in every generation; we read only its
// first two members.
struct X509_INFO {
  X509* x509;
  X509_CRL* crl;
};

using pem_password_cb = int(char* buf, int size, int rwflag, void* userdata);
using SSL_verify_cb = int(int preverifyOk, X509_STORE_CTX* ctx);
using SSL_info_cb = void(const SSL* ssl, int where, int ret);
using SSL_alpn_select_cb = int(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                               const unsigned char* in, unsigned int inlen, void* arg);
using CRYPTO_locking_cb = void(int mode, int type, const char* file, int line);
using BIO_write_cb = int(BIO* bio, const char* data, int length);
using BIO_read_cb = int(BIO* bio, char* data, int length);
using BIO_ctrl_cb = long(BIO* bio, int cmd, long num, void* ptr);
using OPENSSL_sk_freefunc = void(void*);
using OPENSSL_sk_compfunc = int(const void*, const void*);
using i2d_of_void = int(const void*, unsigned char**);
using d2i_of_void = void*(void**, const unsigned char**, long);

[[noreturn]] void RaiseOpenSSLNotBound(const char* name);

class TOpenSSLCellBase {
 public:
  explicit constexpr TOpenSSLCellBase(const char* name) : FName(name) {}
  TOpenSSLCellBase(const TOpenSSLCellBase&) = delete;
  TOpenSSLCellBase& operator=(const TOpenSSLCellBase&) = delete;

  const char* Name() const { return FName; }
  void* Address() const { return FAddress.load(std::memory_order_acquire); }
  explicit operator bool() const { return Address() != nullptr; }
  void Store(void* address) { FAddress.store(address, std::memory_order_release); }

 protected:
  void* Checked() const {
    void* address = Address();
    if (!address) RaiseOpenSSLNotBound(FName);
    return address;
  }

 private:
  const char* FName;
  std::atomic<void*> FAddress{nullptr};
};

template <class Sig>
class TOpenSSLCell;

template <class R, class... A>
class TOpenSSLCell<R(A...)> : public TOpenSSLCellBase {
 public:
  using TProc = R (*)(A...);
  using TOpenSSLCellBase::TOpenSSLCellBase;
  R operator()(A... args) const { return reinterpret_cast<TProc>(Checked())(args...); }
  TProc Bound() const { return reinterpret_cast<TProc>(Address()); }
};

// C variadic entry points (ERR_set_error).
template <class R, class... A>
class TOpenSSLCell<R(A..., ...)> : public TOpenSSLCellBase {
 public:
  using TProc = R (*)(A..., ...);
  using TOpenSSLCellBase::TOpenSSLCellBase;
  template <class... V>
  R operator()(A... args, V... more) const {
    return reinterpret_cast<TProc>(Checked())(args..., more...);
  }
  TProc Bound() const { return reinterpret_cast<TProc>(Address()); }
};

// The typed cells: X(name, return type, (parameters)). A cell is bound from
// the table row of the same name; SSL_get_peer_certificate also from
// SSL_get1_peer_certificate (3.x), the stack cells from the prefixed names.
// clang-format off
#define NYX_OPENSSL_CELLS(X) \
  /* TLS library */ \
  X(SSL_CTX_new, SSL_CTX*, (const SSL_METHOD*)) \
  X(SSL_CTX_free, void, (SSL_CTX*)) \
  X(SSL_CTX_set_cipher_list, int, (SSL_CTX*, const char*)) \
  X(SSL_CTX_use_PrivateKey, int, (SSL_CTX*, EVP_PKEY*)) \
  X(SSL_CTX_use_certificate, int, (SSL_CTX*, X509*)) \
  X(SSL_CTX_use_certificate_chain_file, int, (SSL_CTX*, const char*)) \
  X(SSL_CTX_set_verify, void, (SSL_CTX*, int, SSL_verify_cb*)) \
  X(SSL_CTX_set_verify_depth, void, (SSL_CTX*, int)) \
  X(SSL_CTX_get_verify_depth, int, (const SSL_CTX*)) \
  X(SSL_CTX_set_default_passwd_cb, void, (SSL_CTX*, pem_password_cb*)) \
  X(SSL_CTX_set_default_passwd_cb_userdata, void, (SSL_CTX*, void*)) \
  X(SSL_CTX_check_private_key, int, (const SSL_CTX*)) \
  X(SSL_CTX_load_verify_locations, int, (SSL_CTX*, const char*, const char*)) \
  X(SSL_CTX_set_client_CA_list, void, (SSL_CTX*, OPENSSL_STACK*)) \
  X(SSL_CTX_set_default_verify_paths, int, (SSL_CTX*)) \
  X(SSL_CTX_set_session_id_context, int, (SSL_CTX*, const unsigned char*, unsigned int)) \
  X(SSL_CTX_get_cert_store, X509_STORE*, (const SSL_CTX*)) \
  X(SSL_CTX_set1_cert_store, void, (SSL_CTX*, X509_STORE*)) \
  X(SSL_CTX_ctrl, long, (SSL_CTX*, int, long, void*)) \
  X(SSL_CTX_callback_ctrl, long, (SSL_CTX*, int, void (*)())) \
  X(SSL_CTX_set_alpn_protos, int, (SSL_CTX*, const unsigned char*, unsigned int)) \
  X(SSL_CTX_set_alpn_select_cb, void, (SSL_CTX*, SSL_alpn_select_cb*, void*)) \
  X(SSL_load_client_CA_file, OPENSSL_STACK*, (const char*)) \
  X(SSL_new, SSL*, (SSL_CTX*)) \
  X(SSL_free, void, (SSL*)) \
  X(SSL_set_fd, int, (SSL*, int)) \
  X(SSL_accept, int, (SSL*)) \
  X(SSL_connect, int, (SSL*)) \
  X(SSL_do_handshake, int, (SSL*)) \
  X(SSL_read, int, (SSL*, void*, int)) \
  X(SSL_peek, int, (SSL*, void*, int)) \
  X(SSL_write, int, (SSL*, const void*, int)) \
  X(SSL_pending, int, (const SSL*)) \
  X(SSL_ctrl, long, (SSL*, int, long, void*)) \
  X(SSL_callback_ctrl, long, (SSL*, int, void (*)())) \
  X(SSL_get_error, int, (const SSL*, int)) \
  X(SSL_shutdown, int, (SSL*)) \
  X(SSL_set_shutdown, void, (SSL*, int)) \
  X(SSL_get_session, SSL_SESSION*, (const SSL*)) \
  X(SSL_SESSION_get_id, const unsigned char*, (const SSL_SESSION*, unsigned int*)) \
  X(SSL_copy_session_id, int, (SSL*, const SSL*)) \
  X(SSL_get_current_cipher, const SSL_CIPHER*, (const SSL*)) \
  X(SSL_CIPHER_description, char*, (const SSL_CIPHER*, char*, int)) \
  X(SSL_CIPHER_get_name, const char*, (const SSL_CIPHER*)) \
  X(SSL_CIPHER_get_version, const char*, (const SSL_CIPHER*)) \
  X(SSL_CIPHER_get_bits, int, (const SSL_CIPHER*, int*)) \
  X(SSL_state_string_long, const char*, (const SSL*)) \
  X(SSL_alert_desc_string_long, const char*, (int)) \
  X(SSL_alert_type_string_long, const char*, (int)) \
  X(SSL_get_version, const char*, (const SSL*)) \
  X(SSL_get_peer_certificate, X509*, (const SSL*)) \
  X(SSL_get_ex_data_X509_STORE_CTX_idx, int, ()) \
  X(SSL_set_ex_data, int, (SSL*, int, void*)) \
  X(SSL_get_ex_data, void*, (const SSL*, int)) \
  X(SSL_get0_alpn_selected, void, (const SSL*, const unsigned char**, unsigned int*)) \
  X(SSL_set_bio, void, (SSL*, BIO*, BIO*)) \
  X(SSL_get_rbio, BIO*, (const SSL*)) \
  X(SSL_get_wbio, BIO*, (const SSL*)) \
  X(SSL_set_connect_state, void, (SSL*)) \
  X(SSL_set_accept_state, void, (SSL*)) \
  X(SSL_is_init_finished, int, (const SSL*)) \
  X(SSL_load_error_strings, void, ()) \
  X(SSL_library_init, int, ()) \
  X(TLS_method, const SSL_METHOD*, ()) \
  X(SSLv2_method, const SSL_METHOD*, ()) X(SSLv2_server_method, const SSL_METHOD*, ()) X(SSLv2_client_method, const SSL_METHOD*, ()) \
  X(SSLv3_method, const SSL_METHOD*, ()) X(SSLv3_server_method, const SSL_METHOD*, ()) X(SSLv3_client_method, const SSL_METHOD*, ()) \
  X(SSLv23_method, const SSL_METHOD*, ()) X(SSLv23_server_method, const SSL_METHOD*, ()) X(SSLv23_client_method, const SSL_METHOD*, ()) \
  X(TLSv1_method, const SSL_METHOD*, ()) X(TLSv1_server_method, const SSL_METHOD*, ()) X(TLSv1_client_method, const SSL_METHOD*, ()) \
  X(TLSv1_1_method, const SSL_METHOD*, ()) X(TLSv1_1_server_method, const SSL_METHOD*, ()) X(TLSv1_1_client_method, const SSL_METHOD*, ()) \
  X(TLSv1_2_method, const SSL_METHOD*, ()) X(TLSv1_2_server_method, const SSL_METHOD*, ()) X(TLSv1_2_client_method, const SSL_METHOD*, ()) \
  X(SSL_COMP_free_compression_methods, void, ()) \
  /* TLS library, additions for 1.1+/3.x (optional) */ \
  X(SSL_CTX_set_options, uint64_t, (SSL_CTX*, uint64_t)) \
  X(SSL_CTX_clear_options, uint64_t, (SSL_CTX*, uint64_t)) \
  X(SSL_CTX_get_options, uint64_t, (const SSL_CTX*)) \
  X(SSL_CTX_set_info_callback, void, (SSL_CTX*, SSL_info_cb*)) \
  X(SSL_CTX_get_default_passwd_cb, pem_password_cb*, (SSL_CTX*)) \
  X(SSL_CTX_get_default_passwd_cb_userdata, void*, (SSL_CTX*)) \
  X(SSL_CTX_get0_certificate, X509*, (const SSL_CTX*)) \
  X(SSL_CTX_set_ciphersuites, int, (SSL_CTX*, const char*)) \
  X(SSL_get_SSL_CTX, SSL_CTX*, (const SSL*)) \
  X(SSL_set1_host, int, (SSL*, const char*)) \
  X(SSL_get0_param, X509_VERIFY_PARAM*, (SSL*)) \
  X(SSL_get_verify_result, long, (const SSL*)) \
  X(SSL_session_reused, int, (const SSL*)) \
  /* crypto library */ \
  X(OpenSSL_version_num, unsigned long, ()) \
  X(OpenSSL_version, const char*, (int)) \
  X(SSLeay, unsigned long, ()) \
  X(SSLeay_version, const char*, (int)) \
  X(CRYPTO_num_locks, int, ()) \
  X(CRYPTO_set_locking_callback, void, (CRYPTO_locking_cb*)) \
  X(CRYPTO_malloc, void*, (size_t, const char*, int)) \
  X(CRYPTO_free, void, (void*, const char*, int)) \
  X(OpenSSL_add_all_ciphers, void, ()) \
  X(OpenSSL_add_all_digests, void, ()) \
  X(RAND_screen, void, ()) \
  X(RAND_cleanup, void, ()) \
  X(DES_set_odd_parity, void, (DES_cblock*)) \
  X(DES_set_key, int, (const DES_cblock*, DES_key_schedule*)) \
  X(DES_ecb_encrypt, void, (const DES_cblock*, DES_cblock*, DES_key_schedule*, int)) \
  X(FIPS_mode, int, ()) \
  X(FIPS_mode_set, int, (int)) \
  X(ERR_get_error, unsigned long, ()) \
  X(ERR_peek_error, unsigned long, ()) \
  X(ERR_peek_last_error, unsigned long, ()) \
  X(ERR_clear_error, void, ()) \
  X(ERR_error_string_n, void, (unsigned long, char*, size_t)) \
  X(ERR_put_error, void, (int, int, int, const char*, int)) \
  X(ERR_new, void, ()) \
  X(ERR_set_debug, void, (const char*, int, const char*)) \
  X(ERR_set_error, void, (int, int, const char*, ...)) \
  X(BIO_new, BIO*, (const BIO_METHOD*)) \
  X(BIO_s_mem, const BIO_METHOD*, ()) \
  X(BIO_new_mem_buf, BIO*, (const void*, int)) \
  X(BIO_free, int, (BIO*)) \
  X(BIO_ctrl, long, (BIO*, int, long, void*)) \
  X(BIO_read, int, (BIO*, void*, int)) \
  X(BIO_write, int, (BIO*, const void*, int)) \
  X(BIO_test_flags, int, (const BIO*, int)) \
  X(X509_free, void, (X509*)) \
  X(d2i_X509_bio, X509*, (BIO*, X509**)) \
  X(PEM_read_bio_X509, X509*, (BIO*, X509**, pem_password_cb*, void*)) \
  X(PEM_read_bio_X509_AUX, X509*, (BIO*, X509**, pem_password_cb*, void*)) \
  X(PEM_read_bio_PrivateKey, EVP_PKEY*, (BIO*, EVP_PKEY**, pem_password_cb*, void*)) \
  X(d2i_PrivateKey_bio, EVP_PKEY*, (BIO*, EVP_PKEY**)) \
  X(EVP_PKEY_free, void, (EVP_PKEY*)) \
  X(PEM_read_bio_DHparams, DH*, (BIO*, DH**, pem_password_cb*, void*)) \
  X(DH_free, void, (DH*)) \
  X(d2i_PKCS12_bio, PKCS12*, (BIO*, PKCS12**)) \
  X(PKCS12_parse, int, (PKCS12*, const char*, EVP_PKEY**, X509**, OPENSSL_STACK**)) \
  X(PKCS12_free, void, (PKCS12*)) \
  X(PEM_X509_INFO_read_bio, OPENSSL_STACK*, (BIO*, OPENSSL_STACK*, pem_password_cb*, void*)) \
  X(X509_INFO_free, void, (X509_INFO*)) \
  X(X509_STORE_add_cert, int, (X509_STORE*, X509*)) \
  X(X509_STORE_new, X509_STORE*, ()) \
  X(X509_STORE_free, void, (X509_STORE*)) \
  X(X509_STORE_set_default_paths, int, (X509_STORE*)) \
  X(X509_STORE_add_crl, int, (X509_STORE*, X509_CRL*)) \
  X(X509_STORE_load_locations, int, (X509_STORE*, const char*, const char*)) \
  X(X509_STORE_CTX_get_error, int, (X509_STORE_CTX*)) \
  X(X509_STORE_CTX_set_error, void, (X509_STORE_CTX*, int)) \
  X(X509_STORE_CTX_get_error_depth, int, (X509_STORE_CTX*)) \
  X(X509_STORE_CTX_get_current_cert, X509*, (X509_STORE_CTX*)) \
  X(X509_STORE_CTX_get_ex_data, void*, (X509_STORE_CTX*, int)) \
  X(X509_verify_cert_error_string, const char*, (long)) \
  X(X509_get_default_cert_file, const char*, ()) \
  X(X509_get_default_cert_file_env, const char*, ()) \
  X(X509_get_subject_name, X509_NAME*, (const X509*)) \
  X(X509_get_issuer_name, X509_NAME*, (const X509*)) \
  X(X509_NAME_oneline, char*, (const X509_NAME*, char*, int)) \
  X(X509_NAME_cmp, int, (const X509_NAME*, const X509_NAME*)) \
  X(X509_NAME_hash, unsigned long, (const X509_NAME*)) \
  X(X509_NAME_hash_ex, unsigned long, (const X509_NAME*, OSSL_LIB_CTX*, const char*, int*)) \
  X(X509_NAME_free, void, (X509_NAME*)) \
  X(i2d_X509_NAME, int, (const X509_NAME*, unsigned char**)) \
  X(d2i_X509_NAME, X509_NAME*, (X509_NAME**, const unsigned char**, long)) \
  X(ASN1_dup, void*, (i2d_of_void*, d2i_of_void*, const void*)) \
  X(X509_digest, int, (const X509*, const EVP_MD*, unsigned char*, unsigned int*)) \
  X(X509_get_serialNumber, ASN1_INTEGER*, (X509*)) \
  X(X509_print, int, (BIO*, X509*)) \
  X(ASN1_INTEGER_get, long, (const ASN1_INTEGER*)) \
  X(OBJ_obj2nid, int, (const ASN1_OBJECT*)) \
  X(OBJ_nid2ln, const char*, (int)) \
  X(OBJ_nid2sn, const char*, (int)) \
  X(EVP_PKEY_type, int, (int)) \
  X(EVP_md4, const EVP_MD*, ()) \
  X(EVP_md5, const EVP_MD*, ()) \
  X(EVP_sha1, const EVP_MD*, ()) \
  X(EVP_sha224, const EVP_MD*, ()) \
  X(EVP_sha256, const EVP_MD*, ()) \
  X(EVP_sha384, const EVP_MD*, ()) \
  X(EVP_sha512, const EVP_MD*, ()) \
  X(EVP_MD_CTX_new, EVP_MD_CTX*, ()) \
  X(EVP_MD_CTX_free, void, (EVP_MD_CTX*)) \
  X(EVP_MD_CTX_create, EVP_MD_CTX*, ()) \
  X(EVP_MD_CTX_destroy, void, (EVP_MD_CTX*)) \
  X(EVP_DigestInit_ex, int, (EVP_MD_CTX*, const EVP_MD*, ENGINE*)) \
  X(EVP_DigestUpdate, int, (EVP_MD_CTX*, const void*, size_t)) \
  X(EVP_DigestFinal_ex, int, (EVP_MD_CTX*, unsigned char*, unsigned int*)) \
  X(HMAC_CTX_init, void, (HMAC_CTX*)) \
  X(HMAC_CTX_cleanup, void, (HMAC_CTX*)) \
  X(HMAC_Init_ex, int, (HMAC_CTX*, const void*, int, const EVP_MD*, ENGINE*)) \
  X(HMAC_Update, int, (HMAC_CTX*, const unsigned char*, size_t)) \
  X(HMAC_Final, int, (HMAC_CTX*, unsigned char*, unsigned int*)) \
  X(sk_num, int, (const OPENSSL_STACK*)) \
  X(sk_value, void*, (const OPENSSL_STACK*, int)) \
  X(sk_new_null, OPENSSL_STACK*, ()) \
  X(sk_push, int, (OPENSSL_STACK*, const void*)) \
  X(sk_free, void, (OPENSSL_STACK*)) \
  X(sk_pop_free, void, (OPENSSL_STACK*, OPENSSL_sk_freefunc*)) \
  /* crypto library, additions for 1.1+/3.x (optional) */ \
  X(X509_get_version, long, (const X509*)) \
  X(X509_get0_notBefore, const ASN1_TIME*, (const X509*)) \
  X(X509_get0_notAfter, const ASN1_TIME*, (const X509*)) \
  X(X509_get0_signature, void, (const ASN1_BIT_STRING**, const X509_ALGOR**, const X509*)) \
  X(X509_get_signature_nid, int, (const X509*)) \
  X(ASN1_STRING_get0_data, const unsigned char*, (const ASN1_STRING*)) \
  X(ASN1_STRING_length, int, (const ASN1_STRING*)) \
  X(ASN1_STRING_type, int, (const ASN1_STRING*)) \
  X(X509_VERIFY_PARAM_set1_host, int, (X509_VERIFY_PARAM*, const char*, size_t)) \
  X(X509_VERIFY_PARAM_set1_ip_asc, int, (X509_VERIFY_PARAM*, const char*)) \
  X(BIO_meth_new, BIO_METHOD*, (int, const char*)) \
  X(BIO_meth_set_write, int, (BIO_METHOD*, BIO_write_cb*)) \
  X(BIO_meth_set_read, int, (BIO_METHOD*, BIO_read_cb*)) \
  X(BIO_meth_set_ctrl, int, (BIO_METHOD*, BIO_ctrl_cb*)) \
  X(BIO_get_new_index, int, ()) \
  X(BIO_set_data, void, (BIO*, void*)) \
  X(BIO_get_data, void*, (BIO*)) \
  X(BIO_set_init, void, (BIO*, int)) \
  X(BIO_set_flags, void, (BIO*, int)) \
  X(BIO_clear_flags, void, (BIO*, int)) \
  X(X509_STORE_get0_objects, OPENSSL_STACK*, (const X509_STORE*))
// clang-format on

namespace OpenSSL {
#define NYX_OPENSSL_DECLARE_CELL(name, R, A) extern TOpenSSLCell<R A> name;
NYX_OPENSSL_CELLS(NYX_OPENSSL_DECLARE_CELL)
#undef NYX_OPENSSL_DECLARE_CELL
}  // namespace OpenSSL

// Every typed cell, for the binder and for tests.
std::span<TOpenSSLCellBase* const> OpenSSLTypedCells();

}  // namespace nyx
