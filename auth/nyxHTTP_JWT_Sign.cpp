/*
 * Makes and checks JWT signatures with RSA, ECDSA and HMAC through OpenSSL functions found at run
 * time. The library has to be loaded first and then the function cells, before any jwt:: cell is
 * called; the DoSign and DoValidate methods see to that themselves. Signing takes the bytes to
 * sign and a key, PEM text for RSA and EC, and returns raw signature bytes. Checking takes the
 * encoded segments, rebuilds the same input with JWTSigningInput and decodes the signature. Public
 * keys parsed for RSA and EC checks stay in a one-entry cache, while the loaded cells are shared
 * by the whole process.
 */
#include "auth/nyxHTTP_JWT_Sign.h"

#include <atomic>
#include <memory>

#include "platform/Format.h"
#include "platform/LibLoader.h"
#include "toolkit/nyxBase_Helpers.h"
#include "toolkit/nyxIdHMAC.h"
#include "toolkit/nyxIdSSLOpenSSLContext.h"
#include "toolkit/nyxIdSSLOpenSSLHeaders.h"

namespace nyx {

namespace {

struct RSA;
struct EC_KEY;
struct EC_GROUP;
struct ECDSA_SIG;
struct BIGNUM;

// The entry points the TLS binding leaves out, one process-wide cell each;
// every lookup writes the same address, so concurrent loads are harmless.
namespace jwt {
// Each cell pairs an exported name with the C signature used to call it. The lookup goes by name
// alone, so the signature written here has to match the library's; a difference would not be
// noticed when loading.
TOpenSSLCell<int(int, const unsigned char*, unsigned, const unsigned char*, unsigned, RSA*)> RSA_verify{"RSA_verify"};
TOpenSSLCell<unsigned char*(const unsigned char*, size_t, unsigned char*)> SHA256{"SHA256"};
TOpenSSLCell<unsigned char*(const unsigned char*, size_t, unsigned char*)> SHA384{"SHA384"};
TOpenSSLCell<unsigned char*(const unsigned char*, size_t, unsigned char*)> SHA512{"SHA512"};
TOpenSSLCell<RSA*(BIO*, RSA**, pem_password_cb*, void*)> PEM_read_bio_RSA_PUBKEY{"PEM_read_bio_RSA_PUBKEY"};
TOpenSSLCell<RSA*(BIO*, RSA**, pem_password_cb*, void*)> PEM_read_bio_RSAPublicKey{"PEM_read_bio_RSAPublicKey"};
TOpenSSLCell<RSA*(BIO*, RSA**, pem_password_cb*, void*)> PEM_read_bio_RSAPrivateKey{"PEM_read_bio_RSAPrivateKey"};
TOpenSSLCell<void(RSA*)> RSA_free{"RSA_free"};
TOpenSSLCell<EVP_PKEY*()> EVP_PKEY_new{"EVP_PKEY_new"};
TOpenSSLCell<int(EVP_PKEY*, RSA*)> EVP_PKEY_set1_RSA{"EVP_PKEY_set1_RSA"};
TOpenSSLCell<int(EVP_MD_CTX*, void**, const EVP_MD*, ENGINE*, EVP_PKEY*)> EVP_DigestSignInit{"EVP_DigestSignInit"};
TOpenSSLCell<int(EVP_MD_CTX*, unsigned char*, size_t*)> EVP_DigestSignFinal{"EVP_DigestSignFinal"};
TOpenSSLCell<ECDSA_SIG*(const unsigned char*, int, EC_KEY*)> ECDSA_do_sign{"ECDSA_do_sign"};
TOpenSSLCell<void(ECDSA_SIG*)> ECDSA_SIG_free{"ECDSA_SIG_free"};
TOpenSSLCell<int(const BIGNUM*)> BN_num_bits{"BN_num_bits"};
TOpenSSLCell<int(const BIGNUM*, unsigned char*)> BN_bn2bin{"BN_bn2bin"};
TOpenSSLCell<BIGNUM*(const unsigned char*, int, BIGNUM*)> BN_bin2bn{"BN_bin2bn"};
TOpenSSLCell<int(const unsigned char*, int, const ECDSA_SIG*, EC_KEY*)> ECDSA_do_verify{"ECDSA_do_verify"};
TOpenSSLCell<void(EC_KEY*)> EC_KEY_free{"EC_KEY_free"};
TOpenSSLCell<ECDSA_SIG*()> ECDSA_SIG_new{"ECDSA_SIG_new"};
TOpenSSLCell<int(ECDSA_SIG*, BIGNUM*, BIGNUM*)> ECDSA_SIG_set0{"ECDSA_SIG_set0"};
TOpenSSLCell<void(const ECDSA_SIG*, const BIGNUM**, const BIGNUM**)> ECDSA_SIG_get0{"ECDSA_SIG_get0"};
TOpenSSLCell<EVP_PKEY*(BIO*, EVP_PKEY**, pem_password_cb*, void*)> PEM_read_bio_PUBKEY{"PEM_read_bio_PUBKEY"};
TOpenSSLCell<EC_KEY*(EVP_PKEY*)> EVP_PKEY_get1_EC_KEY{"EVP_PKEY_get1_EC_KEY"};
TOpenSSLCell<const EC_GROUP*(const EC_KEY*)> EC_KEY_get0_group{"EC_KEY_get0_group"};
TOpenSSLCell<int(const EC_GROUP*)> EC_GROUP_get_curve_name{"EC_GROUP_get_curve_name"};
TOpenSSLCell<BIGNUM*()> BN_new{"BN_new"};
TOpenSSLCell<void(BIGNUM*)> BN_free{"BN_free"};
TOpenSSLCell<int(const void*, const void*, size_t)> CRYPTO_memcmp{"CRYPTO_memcmp"};
}  // namespace jwt

void LoadCell(TOpenSSLCellBase& aCell) {
  void* address = GetProcAddress(GetCryptoLibraryHandle(), aCell.Name());
  if (!address) throw Exception(Format(RSJWTMethodNotLoaded, {String(aCell.Name())}));
  aCell.Store(address);
}

void LoadCells(std::initializer_list<TOpenSSLCellBase*> aCells) {
  for (TOpenSSLCellBase* cell : aCells) LoadCell(*cell);
}

// Looked up once per process: the library, once loaded, stays. A failed
// lookup is tried again at the next call and raises again.
template <class F>
void LoadOnce(std::atomic<bool>& aDone, F aLoad) {
  // The acquire load pairs with the release store: a thread that sees true also sees the addresses
  // stored before it. Several threads may run aLoad at once at the start. The flag is set after
  // aLoad returns, so an exception leaves it false.
  if (aDone.load(std::memory_order_acquire)) return;
  aLoad();
  aDone.store(true, std::memory_order_release);
}
// Separate flags keep a function missing from the RSA list from stopping EC work, and the other
// way round.
std::atomic<bool> gRSALoaded{false}, gESLoaded{false}, gCommonLoaded{false};

void LoadOpenSSL() {
  if (!LoadAndInitOpenSSL()) throw EIdOSSLCouldNotLoadSSLLibrary(RSOSSLCouldNotLoadSSLLibrary);
}

// The helpers both families need, looked up after the named ones.
void LoadCommonCells() {
  LoadOnce(gCommonLoaded, [] {
    LoadCells({&jwt::PEM_read_bio_RSAPublicKey, &jwt::PEM_read_bio_RSAPrivateKey, &jwt::RSA_free, &jwt::EVP_PKEY_new,
               &jwt::EVP_PKEY_set1_RSA, &jwt::EVP_DigestSignInit, &jwt::EVP_DigestSignFinal,
               &jwt::EVP_PKEY_get1_EC_KEY, &jwt::EC_KEY_get0_group, &jwt::EC_GROUP_get_curve_name, &jwt::BN_new,
               &jwt::BN_free,
               &jwt::CRYPTO_memcmp, &jwt::ECDSA_SIG_get0});
  });
}

// Never prompts: an encrypted key simply fails to load.
int NoPassword(char*, int, int, void*) { return 0; }

// The cell is a template argument, so the pointer carries no deleter state, and the function's
// address is read from the cell when the object is freed.
template <class T, auto& Free>
struct TCellDeleter {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
template <class T, auto& Free>
using TCellPtr = std::unique_ptr<T, TCellDeleter<T, Free>>;

void FreeBIO(BIO* aBio) { OpenSSL::BIO_free(aBio); }
void FreePKey(EVP_PKEY* aKey) { OpenSSL::EVP_PKEY_free(aKey); }
void FreeMDCtx(EVP_MD_CTX* aCtx) {
  // OpenSSL 1.1 renamed create and destroy to new and free; the RSA DoSign chooses the allocator
  // by the same version test, so the two must change together.
  if (GetOpenSSLAPIVersion() >= oslAPI_1_1)
    OpenSSL::EVP_MD_CTX_free(aCtx);
  else
    OpenSSL::EVP_MD_CTX_destroy(aCtx);
}
using TBIOPtr = std::unique_ptr<BIO, decltype(&FreeBIO)>;
using TPKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&FreePKey)>;
using TRSAPtr = TCellPtr<RSA, jwt::RSA_free>;
using TECKeyPtr = TCellPtr<EC_KEY, jwt::EC_KEY_free>;
using TSigPtr = TCellPtr<ECDSA_SIG, jwt::ECDSA_SIG_free>;

// Reads a key with aReader from a memory BIO; the BIO goes in any case and
// a failed read leaves no error behind for the next TLS call on this thread.
template <class T, class Reader>
T* ReadPEM(Reader& aReader, std::span<const uint8_t> aKey) {
  TBIOPtr bio(OpenSSL::BIO_new(OpenSSL::BIO_s_mem()), &FreeBIO);
  if (!bio) return nullptr;
  // A short write would leave a truncated key, so it counts as a failed read.
  if (!aKey.empty() && OpenSSL::BIO_write(bio.get(), aKey.data(), int(aKey.size())) != int(aKey.size()))
    return nullptr;
  // The result belongs to the caller. Without a callback OpenSSL would use its default one, which
  // asks for the pass phrase on the terminal.
  T* key = aReader(bio.get(), nullptr, &NoPassword, nullptr);
  if (!key && OpenSSL::ERR_clear_error) OpenSSL::ERR_clear_error();
  return key;
}

std::span<const uint8_t> TextBytes(const String& aText) {
  return {reinterpret_cast<const uint8_t*>(aText.data()), aText.size()};
}

// The family's place of the algorithm: 0, 1, 2 for 256, 384, 512; -1 outside.
int HashIndex(TnyxHTTP_JWT_Algorithm aAlgorithm, TnyxHTTP_JWT_Algorithm aFirst) {
  // Relies on the three algorithms of a family standing next to each other in the enum, in the
  // order 256, 384, 512. With aFirst jwtES256, jwtES512 then gives 2.
  const int i = int(aAlgorithm) - int(aFirst);
  return i >= 0 && i < 3 ? i : -1;
}

constexpr int kCurveNIDs[3] = {415, 715, 716};  // prime256v1, secp384r1, secp521r1
// Bytes in each of r and s: the curve size rounded up to whole bytes, so 521 bits give (521 + 7) /
// 8 = 66.
constexpr int kCurveHalves[3] = {32, 48, 66};

TIdBytes ShaOf(int aIndex, const TIdBytes& aBytes) {
  switch (aIndex) {
    case 0: return SHA256OfBytes(aBytes);
    case 1: return SHA384OfBytes(aBytes);
    // Every index but 0 and 1 lands here, -1 included, so callers test HashIndex first.
    default: return SHA512OfBytes(aBytes);
  }
}

bool LooksLikePEM(std::string_view aText) { return aText.find("-----BEGIN") != std::string_view::npos; }

// The EC key's curve index (0..2), or -1 for another curve.
int CurveIndex(EC_KEY* aKey) {
  // The result has the same order as HashIndex, so comparing the two ties each algorithm to its
  // curve. A group without a name gives NID 0 and so -1.
  const int nid = jwt::EC_GROUP_get_curve_name(jwt::EC_KEY_get0_group(aKey));
  for (int i = 0; i < 3; ++i)
    if (kCurveNIDs[i] == nid) return i;
  return -1;
}

}  // namespace

std::shared_ptr<void> TnyxHTTP_JWT_KeyCache::Get(const String& aText,
                                                 const std::function<std::shared_ptr<void>(const String&)>& aRead) {
  {
    std::lock_guard guard(FLock);
    // FKey is tested as well because FText starts empty and would otherwise match an empty key
    // text before anything was read.
    if (FKey && FText == aText) return FKey;
  }
  // Read outside the lock: a slow or failing read holds up no other check.
  std::shared_ptr<void> key = aRead(aText);
  std::lock_guard guard(FLock);
  // Only the last text is kept, so calls that alternate between two keys read on every switch.
  // Text and key change under one lock, so a lookup cannot pair a text with another text's key.
  FText = aText;
  FKey = key;
  return key;
}

TIdBytes JWTSigningInput(std::string_view aHeader, std::string_view aPayload) {
  TIdBytes out;
  out.reserve(aHeader.size() + aPayload.size() + 1);
  out.insert(out.end(), aHeader.begin(), aHeader.end());
  out.push_back('.');
  out.insert(out.end(), aPayload.begin(), aPayload.end());
  return out;
}

// ---- RSA -------------------------------------------------------------------------------

void TnyxHTTP_JWT_RSA::LoadMethods() {
  LoadOnce(gRSALoaded, [] {
    LoadCells({&jwt::RSA_verify, &jwt::SHA256, &jwt::SHA384, &jwt::SHA512, &jwt::PEM_read_bio_RSA_PUBKEY});
  });
  LoadCommonCells();
}

TIdBytes TnyxHTTP_JWT_RSA::DoSign(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey,
                                  TnyxHTTP_JWT_Algorithm aAlgorithm) {
  LoadOpenSSL();
  LoadMethods();
  TRSAPtr rsa(ReadPEM<RSA>(jwt::PEM_read_bio_RSAPrivateKey, aKey));
  if (!rsa) throw Exception(RSJWTUnableToLoadPrivateKey);
  TPKeyPtr pkey(jwt::EVP_PKEY_new(), &FreePKey);
  // set1 takes its own reference to the RSA key, so rsa and pkey are each freed by their own
  // pointer.
  if (!pkey || jwt::EVP_PKEY_set1_RSA(pkey.get(), rsa.get()) != 1) throw Exception(RSJWTUnableToExtractPrivateKey);
  const EVP_MD* md;
  switch (aAlgorithm) {
    case jwtRS256: md = OpenSSL::EVP_sha256(); break;
    case jwtRS384: md = OpenSSL::EVP_sha384(); break;
    case jwtRS512: md = OpenSSL::EVP_sha512(); break;
    default: throw Exception(RSJWTUnsupportedAlgorithm);
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&FreeMDCtx)> ctx(
      GetOpenSSLAPIVersion() >= oslAPI_1_1 ? OpenSSL::EVP_MD_CTX_new() : OpenSSL::EVP_MD_CTX_create(), &FreeMDCtx);
  // No padding is set, so the context uses OpenSSL's default for RSA, PKCS #1 v1.5, which is what
  // the RS algorithms need.
  if (!ctx || jwt::EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, pkey.get()) != 1)
    throw Exception(RSJWTUnableToInitContext);
  if (OpenSSL::EVP_DigestSignUpdate(ctx.get(), aValue.data(), aValue.size()) != 1)
    throw Exception(RSJWTUnableToUpdateContext);
  // The first Final call, with a null buffer, only reports the room needed; the second writes the
  // signature and its true length. A 2048-bit key gives 256 bytes.
  size_t length = 0;
  if (jwt::EVP_DigestSignFinal(ctx.get(), nullptr, &length) != 1 || length == 0)
    throw Exception(RSJWTUnableToUpdateContext);
  TIdBytes out(length);
  if (jwt::EVP_DigestSignFinal(ctx.get(), out.data(), &length) != 1) throw Exception(RSJWTUnableToUpdateContext);
  out.resize(length);
  return out;
}

bool TnyxHTTP_JWT_RSA::DoValidate(const String& aHeader, const String& aPayload, const String& aSignature,
                                  const String& aPublicKey, TnyxHTTP_JWT_Algorithm aAlgorithm) {
  LoadOpenSSL();
  LoadMethods();
  const std::shared_ptr<void> rsa = FPublicKey.Get(aPublicKey, [](const String& aText) {
    // The PEM label tells two public key forms apart: RSA PUBLIC KEY holds the bare PKCS #1 key,
    // PUBLIC KEY the general structure that also names the key type. The first label is 30
    // characters long and has to be the very start of the text to select its reader.
    const bool pkcs1 = std::string_view(aText).substr(0, 30) == "-----BEGIN RSA PUBLIC KEY-----";
    RSA* key = pkcs1 ? ReadPEM<RSA>(jwt::PEM_read_bio_RSAPublicKey, TextBytes(aText))
                     : ReadPEM<RSA>(jwt::PEM_read_bio_RSA_PUBKEY, TextBytes(aText));
    if (!key) throw Exception(RSJWTCannotLoadPublicKey);
    return std::shared_ptr<void>(key, [](void* aKey) { jwt::RSA_free(static_cast<RSA*>(aKey)); });
  });
  const int index = HashIndex(aAlgorithm, jwtRS256);
  if (index < 0) throw Exception(RSJWTRSAUnsupportedAlgorithm);
  TIdBytes signature;
  // A signature that cannot be decoded is a failed check, not an error; setup problems such as an
  // unreadable key raise.
  if (!JWTDecodeBase64URL(aSignature, signature) || signature.empty()) return false;
  const TIdBytes input = JWTSigningInput(aHeader, aPayload);
  // kNIDs, kSizes and the hash function are all picked by index and must keep one order. The
  // digest buffer fits the largest hash, and RSA_verify is told the length in use, 32 bytes for
  // index 0.
  static constexpr int kNIDs[3] = {672, 673, 674};
  static constexpr unsigned kSizes[3] = {32, 48, 64};
  unsigned char digest[64];
  auto& sha = index == 0 ? jwt::SHA256 : index == 1 ? jwt::SHA384 : jwt::SHA512;
  sha(input.data(), input.size(), digest);
  const bool ok =
      jwt::RSA_verify(kNIDs[index], digest, kSizes[index], signature.data(), unsigned(signature.size()),
                      static_cast<RSA*>(rsa.get())) == 1;
  // OpenSSL keeps errors in a queue per thread; an entry left by a failed check could be taken by
  // the next TLS call on this thread as its own.
  if (!ok && OpenSSL::ERR_clear_error) OpenSSL::ERR_clear_error();
  return ok;
}

TIdBytes TnyxHTTP_JWT_RSA::SignRSA256(std::span<const uint8_t> v, std::span<const uint8_t> k) { return DoSign(v, k, jwtRS256); }
TIdBytes TnyxHTTP_JWT_RSA::SignRSA384(std::span<const uint8_t> v, std::span<const uint8_t> k) { return DoSign(v, k, jwtRS384); }
TIdBytes TnyxHTTP_JWT_RSA::SignRSA512(std::span<const uint8_t> v, std::span<const uint8_t> k) { return DoSign(v, k, jwtRS512); }
bool TnyxHTTP_JWT_RSA::ValidateRSA256(const String& h, const String& p, const String& s, const String& k) {
  return DoValidate(h, p, s, k, jwtRS256);
}
bool TnyxHTTP_JWT_RSA::ValidateRSA384(const String& h, const String& p, const String& s, const String& k) {
  return DoValidate(h, p, s, k, jwtRS384);
}
bool TnyxHTTP_JWT_RSA::ValidateRSA512(const String& h, const String& p, const String& s, const String& k) {
  return DoValidate(h, p, s, k, jwtRS512);
}

// ---- ECDSA -----------------------------------------------------------------------------

void TnyxHTTP_JWT_ES::LoadMethods() {
  LoadOnce(gESLoaded, [] {
    LoadCells({&jwt::ECDSA_do_sign, &jwt::ECDSA_SIG_free, &jwt::BN_num_bits, &jwt::BN_bn2bin, &jwt::BN_bin2bn,
               &jwt::ECDSA_do_verify, &jwt::EC_KEY_free, &jwt::ECDSA_SIG_new});
    if (GetOpenSSLAPIVersion() >= oslAPI_1_1) LoadCell(jwt::ECDSA_SIG_set0);
  });
  LoadCommonCells();
}

TIdBytes TnyxHTTP_JWT_ES::DoSign(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey,
                                 TnyxHTTP_JWT_Algorithm aAlgorithm) {
  LoadOpenSSL();
  LoadMethods();
  // The general reader accepts the EC-specific PEM form and PKCS #8, and other key types too;
  // EVP_PKEY_get1_EC_KEY then refuses a key that is not EC. It returns a reference of its own, so
  // key and pkey are released independently.
  TPKeyPtr pkey(ReadPEM<EVP_PKEY>(OpenSSL::PEM_read_bio_PrivateKey, aKey), &FreePKey);
  if (!pkey) throw Exception(RSJWTUnableToLoadPrivateKey);
  TECKeyPtr key(jwt::EVP_PKEY_get1_EC_KEY(pkey.get()));
  if (!key) {
    if (OpenSSL::ERR_clear_error) OpenSSL::ERR_clear_error();
    throw Exception(RSJWTUnableToGetECKey);
  }
  const int index = HashIndex(aAlgorithm, jwtES256);
  if (index < 0) throw Exception(RSJWTUnsupportedAlgorithm);
  // A key on another curve would give r and s that do not fit the halves.
  if (CurveIndex(key.get()) != index) throw Exception(Format(RSJWTCurveMismatch, {JWTAlgorithmToText(aAlgorithm)}));
  const TIdBytes digest = ShaOf(index, TIdBytes(aValue.begin(), aValue.end()));
  TSigPtr sig(jwt::ECDSA_do_sign(digest.data(), int(digest.size()), key.get()));
  if (!sig) throw Exception(RSJWTUnableToSignECDSA);
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // get0 lends pointers that belong to sig: they must not be freed and end with it.
  jwt::ECDSA_SIG_get0(sig.get(), &r, &s);
  const int half = kCurveHalves[index];
  TIdBytes out(size_t(half) * 2, 0);
  // A JWT holds r and s side by side at fixed width, while BN_bn2bin writes no leading zeros, so
  // each number is moved to the right end of its zero-filled half. For ES256 an r of 247 bits
  // takes (247 + 7) / 8 = 31 bytes and starts at offset 1; a full s of 32 bytes starts at 32.
  for (auto [bn, offset] : {std::pair{r, 0}, std::pair{s, half}}) {
    const int n = (jwt::BN_num_bits(bn) + 7) / 8;
    if (n > half) throw Exception(RSJWTUnableToSignECDSA);
    jwt::BN_bn2bin(bn, out.data() + offset + (half - n));
  }
  return out;
}

bool TnyxHTTP_JWT_ES::DoValidate(const String& aHeader, const String& aPayload, const String& aSignature,
                                 const String& aPublicKey, TnyxHTTP_JWT_Algorithm aAlgorithm) {
  LoadOpenSSL();
  // Signing does not use this reader, so it is looked up only here, outside the one-time list.
  if (!jwt::PEM_read_bio_PUBKEY) LoadCell(jwt::PEM_read_bio_PUBKEY);
  LoadMethods();
  // cached has to live until the end of the method: it keeps the key alive if another thread puts
  // a different one in the cache during the check.
  const std::shared_ptr<void> cached = FPublicKey.Get(aPublicKey, [](const String& aText) {
    TPKeyPtr pkey(ReadPEM<EVP_PKEY>(jwt::PEM_read_bio_PUBKEY, TextBytes(aText)), &FreePKey);
    if (!pkey) throw Exception(RSJWTCannotLoadPublicKey);
    EC_KEY* key = jwt::EVP_PKEY_get1_EC_KEY(pkey.get());
    if (!key) {
      if (OpenSSL::ERR_clear_error) OpenSSL::ERR_clear_error();
      throw Exception(RSJWTCannotGetECKey);
    }
    return std::shared_ptr<void>(key, [](void* aKey) { jwt::EC_KEY_free(static_cast<EC_KEY*>(aKey)); });
  });
  EC_KEY* key = static_cast<EC_KEY*>(cached.get());
  const int index = HashIndex(aAlgorithm, jwtES256);
  // A key on another curve fails the check here, where DoSign raises.
  if (index < 0 || CurveIndex(key) != index) return false;
  TIdBytes signature;
  // The lengths are 64, 96 and 132 bytes, the plain r and s form that DoSign writes; a DER
  // signature is not converted.
  if (!JWTDecodeBase64URL(aSignature, signature) || signature.size() != size_t(kCurveHalves[index]) * 2) return false;
  TSigPtr sig(jwt::ECDSA_SIG_new());
  if (!sig) throw Exception(RSJWTErrorSettingECDSASig);
  const int half = kCurveHalves[index];
  TCellPtr<BIGNUM, jwt::BN_free> r(jwt::BN_bin2bn(signature.data(), half, nullptr));
  TCellPtr<BIGNUM, jwt::BN_free> s(jwt::BN_bin2bn(signature.data() + half, half, nullptr));
  if (!r || !s || jwt::ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) throw Exception(RSJWTErrorSettingECDSASig);
  // set0 takes over r and s only when it succeeds, so they are released after the test: earlier
  // would leak them on failure, and not at all would free them twice.
  r.release();
  s.release();
  const TIdBytes digest = ShaOf(index, JWTSigningInput(aHeader, aPayload));
  // ECDSA_do_verify returns 1 for a match, 0 for a mismatch and -1 for an error; without the
  // comparison, -1 would read as true.
  const bool ok = jwt::ECDSA_do_verify(digest.data(), int(digest.size()), sig.get(), key) == 1;
  if (!ok && OpenSSL::ERR_clear_error) OpenSSL::ERR_clear_error();
  return ok;
}

TIdBytes TnyxHTTP_JWT_ES::SignES256(std::span<const uint8_t> v, std::span<const uint8_t> k) { return DoSign(v, k, jwtES256); }
TIdBytes TnyxHTTP_JWT_ES::SignES384(std::span<const uint8_t> v, std::span<const uint8_t> k) { return DoSign(v, k, jwtES384); }
TIdBytes TnyxHTTP_JWT_ES::SignES512(std::span<const uint8_t> v, std::span<const uint8_t> k) { return DoSign(v, k, jwtES512); }
bool TnyxHTTP_JWT_ES::ValidateES256(const String& h, const String& p, const String& s, const String& k) {
  return DoValidate(h, p, s, k, jwtES256);
}
bool TnyxHTTP_JWT_ES::ValidateES384(const String& h, const String& p, const String& s, const String& k) {
  return DoValidate(h, p, s, k, jwtES384);
}
bool TnyxHTTP_JWT_ES::ValidateES512(const String& h, const String& p, const String& s, const String& k) {
  return DoValidate(h, p, s, k, jwtES512);
}

// ---- HMAC ------------------------------------------------------------------------------

TIdBytes TnyxHTTP_JWT_HMAC::DoSign(std::span<const uint8_t> aValue, std::span<const uint8_t> aKey,
                                   TnyxHTTP_JWT_Algorithm aAlgorithm) {
  LoadOpenSSL();
  // The HMAC classes would put a random key in place of an empty one.
  if (aKey.empty()) throw Exception(RSJWTSecretEmpty);
  std::unique_ptr<TIdHMAC> hmac;
  switch (aAlgorithm) {
    case jwtHS256:
      if (!TIdHashSHA256::IsAvailable()) throw Exception(Format(RSJWTHashNotAvailable, {String("SHA256")}));
      hmac = std::make_unique<TIdHMACSHA256>();
      break;
    case jwtHS384:
      if (!TIdHashSHA384::IsAvailable()) throw Exception(Format(RSJWTHashNotAvailable, {String("SHA384")}));
      hmac = std::make_unique<TIdHMACSHA384>();
      break;
    case jwtHS512:
      if (!TIdHashSHA512::IsAvailable()) throw Exception(Format(RSJWTHashNotAvailable, {String("SHA512")}));
      hmac = std::make_unique<TIdHMACSHA512>();
      break;
    default: throw Exception(RSJWTUnsupportedAlgorithm);
  }
  hmac->SetKey(TIdBytes(aKey.begin(), aKey.end()));
  return hmac->HashValue(aValue, -1);
}

bool TnyxHTTP_JWT_HMAC::DoValidate(const String& aHeader, const String& aPayload, const String& aSignature,
                                   const String& aSecret, TnyxHTTP_JWT_Algorithm aAlgorithm) {
  // A public key is public: as an HMAC secret anyone could sign with it.
  if (LooksLikePEM(aSecret)) throw Exception(RSJWTSecretIsPEM);
  // Checking means signing again with the shared secret and comparing; an empty secret raises in
  // DoSign.
  const TIdBytes mac = DoSign(JWTSigningInput(aHeader, aPayload), TextBytes(aSecret), aAlgorithm);
  TIdBytes received;
  // The lengths have to agree first, since CRYPTO_memcmp reads mac.size() bytes from both buffers,
  // 32 for HS256.
  if (!JWTDecodeBase64URL(aSignature, received) || received.size() != mac.size()) return false;
  LoadCommonCells();
  // CRYPTO_memcmp takes the same time wherever the first difference lies; with memcmp the timing
  // could reveal how many leading bytes were right.
  return jwt::CRYPTO_memcmp(mac.data(), received.data(), mac.size()) == 0;
}

TIdBytes TnyxHTTP_JWT_HMAC::SignHMAC256(std::span<const uint8_t> v, std::span<const uint8_t> k) { return DoSign(v, k, jwtHS256); }
TIdBytes TnyxHTTP_JWT_HMAC::SignHMAC384(std::span<const uint8_t> v, std::span<const uint8_t> k) { return DoSign(v, k, jwtHS384); }
TIdBytes TnyxHTTP_JWT_HMAC::SignHMAC512(std::span<const uint8_t> v, std::span<const uint8_t> k) { return DoSign(v, k, jwtHS512); }
bool TnyxHTTP_JWT_HMAC::ValidateHMAC256(const String& h, const String& p, const String& s, const String& k) {
  return DoValidate(h, p, s, k, jwtHS256);
}
bool TnyxHTTP_JWT_HMAC::ValidateHMAC384(const String& h, const String& p, const String& s, const String& k) {
  return DoValidate(h, p, s, k, jwtHS384);
}
bool TnyxHTTP_JWT_HMAC::ValidateHMAC512(const String& h, const String& p, const String& s, const String& k) {
  return DoValidate(h, p, s, k, jwtHS512);
}

// Each call uses a fresh signer, so callers share no signer state, and the key caches play no part
// because only DoValidate reads them. A value outside the three families raises.
TIdBytes JWTSign(TnyxHTTP_JWT_Algorithm aAlgorithm, std::span<const uint8_t> aValue, std::span<const uint8_t> aKey) {
  if (IsJWTAlgorithmHS(aAlgorithm)) return TnyxHTTP_JWT_HMAC().DoSign(aValue, aKey, aAlgorithm);
  if (IsJWTAlgorithmRS(aAlgorithm)) return TnyxHTTP_JWT_RSA().DoSign(aValue, aKey, aAlgorithm);
  if (IsJWTAlgorithmES(aAlgorithm)) return TnyxHTTP_JWT_ES().DoSign(aValue, aKey, aAlgorithm);
  throw Exception(RSJWTUnsupportedAlgorithm);
}

}  // namespace nyx
