/*
 * Finds the OpenSSL libraries at run time, binds their entry points and routes the toolkit's
 * hashing, HMAC and FIPS hooks to them. LoadAndInitOpenSSL drives the sequence: libcrypto is
 * loaded first and fixes the generation, libssl follows it, the entry points are resolved and
 * published, the library is initialised and the hooks are installed last. The requested generation
 * and the folder must be set before that, because handles are kept once loaded. Later code
 * branches on the loaded generation, or tests whether an entry point is bound, to hide differences
 * between 1.0, 1.1 and 3.x.
 */
#include "toolkit/nyxIdSSLOpenSSLHeaders.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "framework/nyxIdStack.h"
#include "platform/Format.h"
#include "platform/Owned.h"
#include "platform/StringList.h"
#include "platform/WinsockProvider.h"
#include "toolkit/nyxIdFIPS.h"

namespace nyx {

using namespace OpenSSL;

namespace {

// The load lock (the spec's OpenSSLLoaded lock): loading, binding and
// initialisation run under it. Leaked on purpose, like the libraries.
std::recursive_mutex& LoadLock() {
  // Recursive because LoadAndInitOpenSSL holds it while calling BindOpenSSLLibraries, which takes
  // it again and then calls the two load functions, which take it once more.
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

// What the caller asked for; gLoadedAPI is what was found. They differ when loading fell back to
// another generation.
std::atomic<TwsOpenSSLAPI> gRequestedAPI{oslAPI_1_0};
std::atomic<TwsOpenSSLAPI> gLoadedAPI{oslAPI_1_0};
std::atomic<HMODULE> gCryptoHandle{nullptr};
std::atomic<HMODULE> gSSLHandle{nullptr};
// Set once entry points have been published, even if some are missing; gLoaded follows only after
// initialisation and hook installation have succeeded.
std::atomic<bool> gBound{false};
std::atomic<bool> gLoaded{false};
std::atomic<uint32_t> gVersionNumber{0};

// Separate from the load lock, so setting the folder does not wait for a load in progress. The
// loaders take it while holding the load lock; code holding it must not take the load lock.
std::mutex gFolderLock;
String& FolderText() {
  static auto* folder = new String;
  return *folder;
}

// Under the load lock.
std::vector<String>& FailedList() {
  static auto* list = new std::vector<String>;
  return *list;
}

// The generations newest first, the requested one leading.
std::vector<TwsOpenSSLAPI> GenerationsToTry(TwsOpenSSLAPI requested) {
  // Requesting 1.1 gives 1.1, 3.0, 1.0: the requested entry is skipped in the loop, so no
  // generation is tried twice.
  std::vector<TwsOpenSSLAPI> order{requested};
  for (TwsOpenSSLAPI g : {oslAPI_3_0, oslAPI_1_1, oslAPI_1_0})
    if (g != requested) order.push_back(g);
  return order;
}

// The version number's generation, so a library found under a generation's
// soname is really of that generation (never two libcryptos mixed).
bool VersionBelongsTo(uint32_t version, TwsOpenSSLAPI api) {
  switch (api) {
    // 3.x keeps its major number in the top four bits: 0x30000020 >> 28 is 3. The older ones need
    // three hex digits: 0x1010117F >> 20 is 0x101 and 0x100020BF >> 20 is 0x100.
    case oslAPI_3_0: return (version >> 28) == 3;
    case oslAPI_1_1: return (version >> 20) == 0x101;
    case oslAPI_1_0: return (version >> 20) == 0x100;
  }
  return false;
}

uint32_t LibraryVersion(HMODULE crypto, TwsOpenSSLAPI api) {
  using TVersionProc = unsigned long (*)();
  // Looked up directly because the entry points are not bound yet. 1.0 exports its version
  // function as SSLeay. A missing function gives 0, which matches no generation, so the caller
  // rejects the library.
  void* address = GetProcAddress(crypto, api == oslAPI_1_0 ? "SSLeay" : "OpenSSL_version_num");
  return address ? static_cast<uint32_t>(reinterpret_cast<TVersionProc>(address)()) : 0;
}

HMODULE LoadFirstOf(const std::vector<String>& names) {
  // With no folder set, the prefix is empty and the bare library name goes to LoadLibrary.
  const String folder = GetOpenSSLLibraryFolder();
  for (const String& name : names)
    if (HMODULE handle = LoadLibrary(folder + name)) return handle;
  return nullptr;
}

// ---- 1.0 thread-safety callback ----

std::vector<std::unique_ptr<std::mutex>>& LockList() {
  // Held by pointer because a std::mutex cannot be moved when the vector grows.
  static auto* list = new std::vector<std::unique_ptr<std::mutex>>;
  return *list;
}

// Called by OpenSSL 1.0 with the lock number in type; the source file and line it also passes are
// ignored.
void LockingCallback(int mode, int type, const char*, int) {
  auto& list = LockList();
  if (type < 0 || static_cast<size_t>(type) >= list.size()) return;  // OpenSSL asked for a lock it never announced
  // Bit 0 means lock. The read and write bits are ignored, so readers exclude each other too: mode
  // 5 (lock and read) locks, mode 6 (unlock and read) unlocks.
  if (mode & 1)
    list[type]->lock();
  else
    list[type]->unlock();
}

bool InitializeLibrary(TwsOpenSSLAPI api) {
  if (api == oslAPI_1_0) {
    // 1.0 has to be told to register its algorithms and error strings; 1.1 and later initialise
    // themselves on first use, so their branch just records the version.
    OpenSSL_add_all_ciphers();
    OpenSSL_add_all_digests();
    RAND_screen_if_bound();
    SSL_load_error_strings();
    if (SSL_library_init() <= 0) return false;
    auto& list = LockList();
    // The mutexes must exist before the callback is installed, since the callback ignores numbers
    // beyond the list. A list that is already filled is kept, because its mutexes may be in use.
    if (list.empty()) {
      const int count = CRYPTO_num_locks();
      for (int i = 0; i < count; ++i) list.push_back(std::make_unique<std::mutex>());
    }
    CRYPTO_set_locking_callback(&LockingCallback);
    // A loaded 1.0 library reports version number 0, the same value as before loading, so
    // OpenSSLVersionNumber cannot tell these two states apart.
    gVersionNumber.store(0, std::memory_order_release);
  } else {
    gVersionNumber.store(static_cast<uint32_t>(OpenSSL_version_num()), std::memory_order_release);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Process-wide choices

TwsOpenSSLAPI GetOpenSSLAPIVersion() {
  // Once libcrypto is loaded its real generation is the answer; before that it is the requested
  // one, so the result can change across a load.
  if (gCryptoHandle.load(std::memory_order_acquire)) return gLoadedAPI.load(std::memory_order_acquire);
  return gRequestedAPI.load(std::memory_order_acquire);
}

// Has no effect on a libcrypto that is already loaded, as the load function returns the stored
// handle first.
void SetOpenSSLAPIVersion(TwsOpenSSLAPI version) { gRequestedAPI.store(version, std::memory_order_release); }

void SetOpenSSLLibraryFolder(const String& folder) {
  std::lock_guard guard(gFolderLock);
  // An empty folder stays empty: adding the slash would turn it into the root directory.
  // "/opt/ssl" becomes "/opt/ssl/", ready for a file name to be appended.
  FolderText() = folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

String GetOpenSSLLibraryFolder() {
  std::lock_guard guard(gFolderLock);
  return FolderText();
}

std::vector<String> OpenSSLCryptoLibraryNames(TwsOpenSSLAPI version) {
  switch (version) {
    case oslAPI_3_0: return {"libcrypto.so.3"};
    case oslAPI_1_1: return {"libcrypto.so.1.1"};
    // Tried in this order, and the first that loads is taken. The first name is also the one shown
    // in a load failure message, so a list must not be empty.
    case oslAPI_1_0: return {"libcrypto.so.1.0.0", "libcrypto.so.1.0.2", "libcrypto.so.10"};
  }
  return {};
}

std::vector<String> OpenSSLSSLLibraryNames(TwsOpenSSLAPI version) {
  switch (version) {
    case oslAPI_3_0: return {"libssl.so.3"};
    case oslAPI_1_1: return {"libssl.so.1.1"};
    case oslAPI_1_0: return {"libssl.so.1.0.0", "libssl.so.1.0.2", "libssl.so.10"};
  }
  return {};
}

// ---------------------------------------------------------------------------
// Loading and binding

HMODULE LoadOpenSSLCryptoLibrary() {
  std::lock_guard guard(LoadLock());
  if (HMODULE handle = gCryptoHandle.load(std::memory_order_acquire)) return handle;
  for (TwsOpenSSLAPI api : GenerationsToTry(gRequestedAPI.load(std::memory_order_acquire))) {
    HMODULE handle = LoadFirstOf(OpenSSLCryptoLibraryNames(api));
    if (!handle) continue;
    if (!VersionBelongsTo(LibraryVersion(handle, api), api)) {
      // The handle has not been stored yet, so releasing it leaves no trace and the next
      // generation can be tried.
      FreeLibrary(handle);  // nothing of it was used
      continue;
    }
    // The generation is stored before the handle. GetOpenSSLAPIVersion reads them the other way
    // round, so whoever sees the handle also sees the matching generation.
    gLoadedAPI.store(api, std::memory_order_release);
    gCryptoHandle.store(handle, std::memory_order_release);
    return handle;
  }
  return nullptr;
}

HMODULE LoadOpenSSLSSLLibrary() {
  std::lock_guard guard(LoadLock());
  if (HMODULE handle = gSSLHandle.load(std::memory_order_acquire)) return handle;
  // The TLS library of the crypto library's generation only.
  if (!gCryptoHandle.load(std::memory_order_acquire)) return nullptr;
  HMODULE handle = LoadFirstOf(OpenSSLSSLLibraryNames(gLoadedAPI.load(std::memory_order_acquire)));
  if (handle) gSSLHandle.store(handle, std::memory_order_release);
  return handle;
}

HMODULE GetCryptoLibraryHandle() { return gCryptoHandle.load(std::memory_order_acquire); }
HMODULE GetSSLLibraryHandle() { return gSSLHandle.load(std::memory_order_acquire); }

bool BindOpenSSLLibraries() {
  std::lock_guard guard(LoadLock());
  auto& failed = FailedList();
  // A bind that left entry points missing does not count as done: a later call clears the list and
  // resolves again, using the handles already loaded.
  if (gBound.load(std::memory_order_acquire) && failed.empty()) return true;
  failed.clear();
  const String folder = GetOpenSSLLibraryFolder();
  if (!LoadOpenSSLCryptoLibrary()) {
    // Only the requested generation's first name is reported, though the others were tried as
    // well.
    failed.push_back(Format(RSOSSLFailedToLoad, {folder + OpenSSLCryptoLibraryNames(gRequestedAPI.load())[0]}));
    return false;
  }
  const TwsOpenSSLAPI api = gLoadedAPI.load(std::memory_order_acquire);
  if (!LoadOpenSSLSSLLibrary()) {
    failed.push_back(Format(RSOSSLFailedToLoad, {folder + OpenSSLSSLLibraryNames(api)[0]}));
    return false;
  }
  HMODULE crypto = GetCryptoLibraryHandle();
  HMODULE ssl = GetSSLLibraryHandle();
  // The resolver decides which names the generation needs; this callback only picks the handle the
  // symbol is looked up in.
  TOpenSSLResolution resolution = ResolveOpenSSLEntryPoints(api, [&](TOpenSSLLib lib, const String& name) {
    return GetProcAddress(lib == libSSL ? ssl : crypto, name);
  });
  PublishOpenSSLEntryPoints(resolution);
  // What could be resolved is published even when names are missing, so callers can still test
  // single entry points. The result is false in that case and the missing names stay in the failed
  // list.
  gBound.store(true, std::memory_order_release);
  failed = std::move(resolution.Missing);
  return failed.empty();
}

std::vector<String> OpenSSLFailedLoadList() {
  // Returns a copy, because the list may be refilled by another thread once the lock is released.
  std::lock_guard guard(LoadLock());
  return FailedList();
}

String OpenSSLFailedBindingsText() {
  TStringList list;
  for (const String& line : OpenSSLFailedLoadList()) list.Add(line);
  return list.CommaText();
}

bool LoadAndInitOpenSSL() {
  // The first test avoids the lock once loading is done; the second catches a thread that waited
  // while another finished the work.
  if (gLoaded.load(std::memory_order_acquire)) return true;
  std::lock_guard guard(LoadLock());
  if (gLoaded.load(std::memory_order_acquire)) return true;
  if (!BindOpenSSLLibraries()) return false;
  if (!InitializeLibrary(gLoadedAPI.load(std::memory_order_acquire))) return false;
  // The hooks are in place before gLoaded is set, so a thread that takes the early return above
  // finds them installed. A failure earlier leaves gLoaded false, and the next call tries again.
  InstallOpenSSLCryptoHooks();
  gLoaded.store(true, std::memory_order_release);
  return true;
}

bool IsOpenSSLLoaded() { return gLoaded.load(std::memory_order_acquire); }

uint32_t OpenSSLVersionNumber() { return gVersionNumber.load(std::memory_order_acquire); }

std::recursive_mutex& OpenSSLStatusCallbackLock() {
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

std::recursive_mutex& OpenSSLPasswordCallbackLock() {
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

std::recursive_mutex& OpenSSLVerifyCallbackLock() {
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

// The names are tested for being bound, not called. The general, server and client methods must
// all be present for a version to count.
bool IsOpenSSL_SSLv2_Available() { return SSLv2_method && SSLv2_server_method && SSLv2_client_method; }
bool IsOpenSSL_SSLv3_Available() { return SSLv3_method && SSLv3_server_method && SSLv3_client_method; }
bool IsOpenSSL_TLSv1_0_Available() { return TLSv1_method && TLSv1_server_method && TLSv1_client_method; }
bool IsOpenSSL_TLSv1_1_Available() { return TLSv1_1_method && TLSv1_1_server_method && TLSv1_1_client_method; }
bool IsOpenSSL_TLSv1_2_Available() { return TLSv1_2_method && TLSv1_2_server_method && TLSv1_2_client_method; }
bool IsOpenSSL_TLSv1_3_Available() { return GetOpenSSLAPIVersion() >= oslAPI_1_1; }

// ---------------------------------------------------------------------------
// Macro stand-ins

namespace OpenSSL {

// A real function from 1.1 on, but a macro over SSL_CTX_ctrl in 1.0, so an unbound entry point
// selects the control call. Both return the resulting option mask.
uint64_t SetContextOptions(SSL_CTX* ctx, uint64_t options) {
  if (SSL_CTX_set_options) return SSL_CTX_set_options(ctx, options);
  return static_cast<uint64_t>(SSL_CTX_ctrl(ctx, SSL_CTRL_OPTIONS, static_cast<long>(options), nullptr));
}

uint64_t ClearContextOptions(SSL_CTX* ctx, uint64_t options) {
  if (SSL_CTX_clear_options) return SSL_CTX_clear_options(ctx, options);
  return static_cast<uint64_t>(SSL_CTX_ctrl(ctx, SSL_CTRL_CLEAR_OPTIONS, static_cast<long>(options), nullptr));
}

// OpenSSL's headers define these as macros over SSL_CTX_ctrl, so there is no symbol to bind and
// the control call is written out here.
long SSL_CTX_set_mode(SSL_CTX* ctx, long mode) { return SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, mode, nullptr); }
long SSL_CTX_set_min_proto_version(SSL_CTX* ctx, long version) {
  return SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, version, nullptr);
}
long SSL_CTX_set_max_proto_version(SSL_CTX* ctx, long version) {
  return SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MAX_PROTO_VERSION, version, nullptr);
}
// The caller keeps ownership of dh and still has to free it.
long SSL_CTX_set_tmp_dh(SSL_CTX* ctx, DH* dh) { return SSL_CTX_ctrl(ctx, SSL_CTRL_SET_TMP_DH, 0, dh); }
long SSL_CTX_set_ecdh_auto(SSL_CTX* ctx, bool on) { return SSL_CTX_ctrl(ctx, SSL_CTRL_SET_ECDH_AUTO, on ? 1 : 0, nullptr); }
// On success the context takes over the caller's reference to cert, so the caller must not free it
// then.
long SSL_CTX_add0_chain_cert(SSL_CTX* ctx, X509* cert) { return SSL_CTX_ctrl(ctx, SSL_CTRL_CHAIN_CERT, 0, cert); }
// Setting a null chain is how the control call drops the current one.
long SSL_CTX_clear_chain_certs(SSL_CTX* ctx) { return SSL_CTX_ctrl(ctx, SSL_CTRL_CHAIN, 0, nullptr); }
OPENSSL_STACK* SSL_CTX_get_extra_chain_certs(SSL_CTX* ctx) {
  // The control call writes the stack pointer through its last argument. The stack still belongs
  // to the context and must not be freed by the caller.
  OPENSSL_STACK* certs = nullptr;
  SSL_CTX_ctrl(ctx, SSL_CTRL_GET_EXTRA_CHAIN_CERTS, 0, &certs);
  return certs;
}
long SSL_CTX_build_cert_chain(SSL_CTX* ctx, long flags) {
  return SSL_CTX_ctrl(ctx, SSL_CTRL_BUILD_CERT_CHAIN, flags, nullptr);
}

long SSL_set_tlsext_host_name(SSL* ssl, const String& hostName) {
  // The cast only satisfies the untyped parameter: OpenSSL copies the name, so hostName need not
  // outlive the call.
  return SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(hostName.c_str()));
}

// Application data is slot 0 of the extra data, so other code must not use index 0 for its own
// purposes.
int SSL_set_app_data(SSL* ssl, void* data) { return SSL_set_ex_data(ssl, 0, data); }
void* SSL_get_app_data(const SSL* ssl) { return SSL_get_ex_data(ssl, 0); }
void* X509_STORE_CTX_get_app_data(X509_STORE_CTX* ctx) { return X509_STORE_CTX_get_ex_data(ctx, 0); }

long BIO_get_mem_data(BIO* bio, const uint8_t** data) {
  // The result points into the BIO's own buffer: it is not a copy and stays valid only until the
  // BIO is written, read or freed.
  char* start = nullptr;
  long length = BIO_ctrl(bio, BIO_CTRL_INFO, 0, &start);
  *data = reinterpret_cast<const uint8_t*>(start);
  return length;
}

long BIO_pending(BIO* bio) { return BIO_ctrl(bio, BIO_CTRL_PENDING, 0, nullptr); }

bool BIO_should_retry(const BIO* bio) { return BIO_test_flags && BIO_test_flags(bio, BIO_FLAGS_SHOULD_RETRY) != 0; }

X509_NAME* X509_NAME_duplicate(const X509_NAME* name) {
  // ASN1_dup copies by encoding the name and decoding it again, and needs the two functions as
  // plain pointers. Their raw addresses bypass the cells, so the check for unbound ones is made
  // here.
  auto i2d = reinterpret_cast<i2d_of_void*>(i2d_X509_NAME.Address());
  auto d2i = reinterpret_cast<d2i_of_void*>(d2i_X509_NAME.Address());
  if (!i2d || !d2i) RaiseOpenSSLNotBound(!i2d ? i2d_X509_NAME.Name() : d2i_X509_NAME.Name());
  return static_cast<X509_NAME*>(ASN1_dup(i2d, d2i, name));
}

void* OPENSSL_malloc(size_t size) { return CRYPTO_malloc(size, "", 0); }

int EVP_DigestSignUpdate(EVP_MD_CTX* ctx, const void* data, size_t count) { return EVP_DigestUpdate(ctx, data, count); }

int ERR_GET_LIB(uint32_t code) {
  // 3.x marks system errors with the top bit and reports them as library 2; otherwise the library
  // sits in eight bits from bit 23. 0x0A000086 gives 20 there, as does the older 0x14090086 with
  // its library in the top byte.
  if (GetOpenSSLAPIVersion() == oslAPI_3_0) return (code & 0x80000000u) ? 2 : static_cast<int>((code >> 23) & 0xFF);
  return static_cast<int>(code >> 24);
}

int ERR_GET_REASON(uint32_t code) {
  // 3.x has 23 reason bits, or 31 for a system error, against 12 before. Both 0x0A000086 and the
  // older 0x14090086 give reason 134.
  if (GetOpenSSLAPIVersion() == oslAPI_3_0)
    return static_cast<int>((code & 0x80000000u) ? code & 0x7FFFFFFFu : code & 0x7FFFFFu);
  return static_cast<int>(code & 0xFFF);
}

void PushOpenSSLError(int library, int function, int reason) {
  // 3.x replaced ERR_put_error with three steps: open a record, set its location, then set the
  // error. It has no function codes, so function is dropped. Without the needed entry points
  // nothing is queued.
  if (GetOpenSSLAPIVersion() == oslAPI_3_0) {
    if (!ERR_new || !ERR_set_debug || !ERR_set_error) return;
    ERR_new();
    ERR_set_debug(nullptr, 0, nullptr);
    ERR_set_error(library, reason, nullptr);
  } else if (ERR_put_error) {
    ERR_put_error(library, function, reason, nullptr, 0);
  }
}

void RAND_screen_if_bound() {
  if (RAND_screen) RAND_screen();
}

void RAND_cleanup_if_bound() {
  if (RAND_cleanup) RAND_cleanup();
}

// A null stack counts as empty, so a loop up to sk_count never reaches sk_item with one.
int sk_count(const OPENSSL_STACK* stack) { return stack ? sk_num(stack) : 0; }
void* sk_item(const OPENSSL_STACK* stack, int index) { return sk_value(stack, index); }

}  // namespace OpenSSL

// ---------------------------------------------------------------------------
// Exception helpers

namespace OpenSSLDetail {

String ErrorText(uint32_t code) {
  // Without the library's text the code itself is shown as eight hex digits, such as
  // error:0A000086.
  if (!ERR_error_string_n) return Format("error:%.8X", {code});
  char buffer[160] = {};
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// Taking removes the oldest error from the calling thread's queue, peeking leaves it there. 0
// means the queue is empty or the function is unbound.
uint32_t TakeError() { return ERR_get_error ? static_cast<uint32_t>(ERR_get_error()) : 0; }
uint32_t PeekError() { return ERR_peek_error ? static_cast<uint32_t>(ERR_peek_error()) : 0; }

// SSL_get_error also looks at the thread's error queue, so call this on the same thread, directly
// after the failed operation and before taking errors.
int32_t SessionErrorCode(SSL* ssl, int32_t retCode) { return SSL_get_error(ssl, retCode); }

void RaiseLastSocketError() {
  // OpenSSL's own socket I/O leaves errno, not the provider's error.
  const int32_t code = ErrnoToWSAError(errno);
  // errno is read before this because later calls may overwrite it. The usage count is held while
  // the stack raises the error, and the scope guard gives it back when the exception leaves.
  TIdStack::IncUsage();
  auto release = OnScopeExit([] { TIdStack::DecUsage(); });
  StackInstance()->RaiseSocketError(code);
  throw EIdSocketError(code, String());  // not reached
}

}  // namespace OpenSSLDetail

// ---------------------------------------------------------------------------
// Crypto hooks

namespace {

// A 1.0 HMAC_CTX is caller-allocated (1.0 has no HMAC_CTX_new); the block
// is larger than the structure on LP64 (288 bytes; the 32-bit build's 208
// would be overrun).
constexpr size_t kLegacyHMACBlock = 512;

// Returns the cell rather than the digest, so callers can test whether the function is bound
// before calling it.
const TOpenSSLCell<const EVP_MD*()>* DigestCell(TIdHashAlgorithmSlot slot) {
  switch (slot) {
    case haMD5: return &EVP_md5;
    case haSHA1: return &EVP_sha1;
    case haSHA224: return &EVP_sha224;
    case haSHA256: return &EVP_sha256;
    case haSHA384: return &EVP_sha384;
    case haSHA512: return &EVP_sha512;
    default: return nullptr;  // MD2 never; MD4 stays native (3.x keeps it in the legacy provider)
  }
}

// The HMAC hooks dereference the result without a test and are instantiated for every slot, so a
// new slot needs a case here.
const TOpenSSLCell<const EVP_MD*()>* HMACDigestCell(TIdHMACAlgorithmSlot slot) {
  switch (slot) {
    case hmMD5: return &EVP_md5;
    case hmSHA1: return &EVP_sha1;
    case hmSHA224: return &EVP_sha224;
    case hmSHA256: return &EVP_sha256;
    case hmSHA384: return &EVP_sha384;
    case hmSHA512: return &EVP_sha512;
  }
  return nullptr;
}

// An unbound FIPS_mode reads as off, and switching with FIPS_mode_set unbound reports failure in
// both directions.
bool HookFIPSMode() { return FIPS_mode && FIPS_mode() != 0; }
bool HookSetFIPSMode(bool on) { return FIPS_mode_set && FIPS_mode_set(on ? 1 : 0) == 1; }
bool HookHashingAvailable() { return EVP_DigestInit_ex && EVP_DigestUpdate && EVP_DigestFinal_ex; }

template <TIdHashAlgorithmSlot Slot>
bool HookHashAvailable() {
  auto* cell = DigestCell(Slot);
  return cell && static_cast<bool>(*cell);
}

bool LegacyContexts() { return GetOpenSSLAPIVersion() == oslAPI_1_0; }

// Must match how HookNewHashContext made the context: create pairs with destroy in 1.0, new with
// free from 1.1 on.
void FreeDigestContext(EVP_MD_CTX* ctx) {
  if (LegacyContexts())
    EVP_MD_CTX_destroy(ctx);
  else
    EVP_MD_CTX_free(ctx);
}

template <TIdHashAlgorithmSlot Slot>
TIdHashIntCtx HookNewHashContext() {
  auto* cell = DigestCell(Slot);
  if (!cell || !*cell) return nullptr;
  // Contexts come from the library in every generation (1.0 names it
  // EVP_MD_CTX_create), never from a structure size of ours.
  EVP_MD_CTX* ctx = LegacyContexts() ? EVP_MD_CTX_create() : EVP_MD_CTX_new();
  if (EVP_DigestInit_ex(ctx, (*cell)(), nullptr) != 1) {
    // The caller never receives this context when initialisation fails, so it is released before
    // the exception.
    FreeDigestContext(ctx);
    EIdOpenSSLAPICryptoError::RaiseException<EIdDigestInitEx>("EVP_DigestInit_ex error");
  }
  return ctx;
}

void HookUpdateHash(TIdHashIntCtx ctx, std::span<const uint8_t> data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx), data.data(), data.size()) != 1)
    EIdOpenSSLAPICryptoError::RaiseException<EIdDigestInitEx>("EVP_DigestUpdate error");
}

TIdBytes HookFinishHash(TIdHashIntCtx& ctxRef) {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctxRef);
  // The caller's reference is cleared first, so the context cannot be finished twice, even if the
  // final step raises.
  ctxRef = nullptr;
  // 64 bytes hold the largest digest offered, SHA-512. The buffer is cut to the real length
  // afterwards, for example 16 for MD5.
  TIdBytes out(64);
  unsigned int length = 0;
  const int rc = EVP_DigestFinal_ex(ctx, out.data(), &length);
  FreeDigestContext(ctx);
  if (rc != 1) EIdOpenSSLAPICryptoError::RaiseException<EIdDigestFinalEx>("EVP_DigestFinal_ex error");
  out.resize(length);
  return out;
}

// Covers the calls the HMAC hooks below make. Init and cleanup work on a caller-allocated context,
// which is the 1.0 way.
bool HookHMACAvailable() { return HMAC_CTX_init && HMAC_Init_ex && HMAC_Update && HMAC_Final && HMAC_CTX_cleanup; }

template <TIdHMACAlgorithmSlot Slot>
bool HookHMACAlgorithmAvailable() {
  return static_cast<bool>(*HMACDigestCell(Slot));
}

template <TIdHMACAlgorithmSlot Slot>
TIdHMACIntCtx HookNewHMACContext(std::span<const uint8_t> key) {
  // Raw memory, zeroed and then set up by HMAC_CTX_init. HookFinishHMAC releases it with the
  // matching operator delete, after HMAC_CTX_cleanup has freed what the library attached to it.
  auto* ctx = static_cast<HMAC_CTX*>(::operator new(kLegacyHMACBlock));
  std::memset(ctx, 0, kLegacyHMACBlock);
  HMAC_CTX_init(ctx);
  HMAC_Init_ex(ctx, key.data(), static_cast<int>(key.size()), (*HMACDigestCell(Slot))(), nullptr);
  return ctx;
}

void HookUpdateHMAC(TIdHMACIntCtx ctx, std::span<const uint8_t> data) {
  HMAC_Update(static_cast<HMAC_CTX*>(ctx), data.data(), data.size());
}

TIdBytes HookFinishHMAC(TIdHMACIntCtx& ctxRef) {
  auto* ctx = static_cast<HMAC_CTX*>(ctxRef);
  ctxRef = nullptr;
  TIdBytes out(64);
  unsigned int length = 0;
  HMAC_Final(ctx, out.data(), &length);
  HMAC_CTX_cleanup(ctx);
  ::operator delete(ctx);
  out.resize(length);
  return out;
}

// The hooks carry no slot argument, so each slot gets its own instantiation, with the array index
// taken as the enum value. Slots without a digest cell are filled too: they report unavailable and
// create no context.
template <size_t... I>
void InstallHashSlots(std::index_sequence<I...>) {
  (HashAlgorithmAvailableHook[I].Set(&HookHashAvailable<static_cast<TIdHashAlgorithmSlot>(I)>), ...);
  (NewHashContextHook[I].Set(&HookNewHashContext<static_cast<TIdHashAlgorithmSlot>(I)>), ...);
}

template <size_t... I>
void InstallHMACSlots(std::index_sequence<I...>) {
  (HMACAlgorithmAvailableHook[I].Set(&HookHMACAlgorithmAvailable<static_cast<TIdHMACAlgorithmSlot>(I)>), ...);
  (NewHMACContextHook[I].Set(&HookNewHMACContext<static_cast<TIdHMACAlgorithmSlot>(I)>), ...);
}

}  // namespace

// Replaces whatever the hooks held before. The functions look up their cells at each call, so they
// follow the entry points published by the bind step.
void InstallOpenSSLCryptoHooks() {
  FIPSModeHook.Set(&HookFIPSMode);
  SetFIPSModeHook.Set(&HookSetFIPSMode);
  HashingAvailableHook.Set(&HookHashingAvailable);
  InstallHashSlots(std::make_index_sequence<HashAlgorithmSlotCount>{});
  UpdateHashContextHook.Set(&HookUpdateHash);
  FinishHashContextHook.Set(&HookFinishHash);
  HMACAvailableHook.Set(&HookHMACAvailable);
  InstallHMACSlots(std::make_index_sequence<HMACAlgorithmSlotCount>{});
  UpdateHMACContextHook.Set(&HookUpdateHMAC);
  FinishHMACContextHook.Set(&HookFinishHMAC);
}

}  // namespace nyx
