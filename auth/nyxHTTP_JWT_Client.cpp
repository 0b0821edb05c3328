/*
 * Signs a JWT from the component's options and hands it to the auth-token callbacks. Start calls
 * Sign, which refreshes the time claims under a lock, picks the key by the header's algorithm and
 * ends in SignWith, where header and payload become base64url segments and JWTSign adds the
 * signature. These steps share the options object, so the claims have to be set before the payload
 * is serialised.
 */
#include "auth/nyxHTTP_JWT_Client.h"


#include "toolkit/nyxBase_Helpers.h"
#include "toolkit/nyxIdSSLOpenSSLHeaders.h"

namespace nyx {

TnyxHTTP_JWTHeader* TnyxHTTP_JWT_Client_Options::Header() {
  if (!FHeader) FHeader = std::make_unique<TnyxHTTP_JWTHeader>();
  return FHeader.get();
}

TnyxHTTP_JWTPayload* TnyxHTTP_JWT_Client_Options::Payload() {
  if (!FPayload) FPayload = std::make_unique<TnyxHTTP_JWTPayload>();
  return FPayload.get();
}

void TnyxHTTP_JWT_Client_Options::CopyFrom(const TnyxHTTP_JWT_Client_Options& src) {
  // Header and Payload make their object on first read and so are not const; copying from options
  // that never had them creates them in the source too.
  auto& from = const_cast<TnyxHTTP_JWT_Client_Options&>(src);
  Header()->Assign(from.Header());
  Payload()->Assign(from.Payload());
  FAlgorithms->Assign(src.FAlgorithms.get());
  RefreshTokenAfter = src.RefreshTokenAfter;
  FOpenSSL->Assign(src.FOpenSSL.get());
}

TnyxHTTPComponentClient_JWT::TnyxHTTPComponentClient_JWT(TComponent* AOwner)
    : TnyxHTTPComponentClientAuthToken_Base(AOwner), FJWTOptions(MakeOwned<TnyxHTTP_JWT_Client_Options>()) {}

String TnyxHTTPComponentClient_JWT::Sign() {
  std::lock_guard guard(FSignLock);
  TnyxHTTP_JWT_Client_Options& options = *FJWTOptions;
  // At 1700000000 with RefreshTokenAfter 3600, exp becomes 1700003600; with 0 or less, iat and exp
  // stay as the application set them.
  if (options.RefreshTokenAfter > 0) {
    const int64_t now = CurrentUnixTime();
    options.Payload()->iat = now;
    options.Payload()->exp = now + options.RefreshTokenAfter;
  }
  const TnyxHTTP_JWT_Algorithm alg = options.Header()->alg;
  if (IsJWTAlgorithmHS(alg)) return DoSignHS();
  if (IsJWTAlgorithmRS(alg)) return DoSignRS();
  if (IsJWTAlgorithmES(alg)) return DoSignES();
  return {};
}

void TnyxHTTPComponentClient_JWT::Start() {
  String token;
  // Only signing is guarded: the callbacks run after the try block and after FSignLock is
  // released, so a handler's exception is not reported as a JWT error and a handler may sign
  // again.
  try {
    token = Sign();
  } catch (const std::exception& E) {
    DoAuthTokenError(RSJWTError, E.what(), "");
    return;
  }
  if (token.empty())
    DoAuthTokenError(RSJWTError, RSJWTTokenEmpty, "");
  else
    DoAuthToken("Bearer", token, "");
}

void TnyxHTTPComponentClient_JWT::ApplyOpenSSLOptions() {
  const TnyxSocketOpenSSL_Options& ssl = *FJWTOptions->OpenSSL_Options();
  SetOpenSSLAPIVersion(ssl.APIVersion);
  if (ssl.LibPath == oslpDefaultFolder)
    SetOpenSSLFolder(ApplicationFolder());
  else if (ssl.LibPath == oslpCustomPath)
    SetOpenSSLFolder(ssl.LibPathCustom);
}

String TnyxHTTPComponentClient_JWT::SignWith(const String& aKey) {
  ApplyOpenSSLOptions();
  TnyxHTTP_JWT_Client_Options& options = *FJWTOptions;
  const String header = JWTBase64ToURL(EncodeBase64Text(options.Header()->JSONText(), false));
  const String payload = JWTBase64ToURL(EncodeBase64Text(options.Payload()->JSONText(), false));
  const TIdBytes input = JWTSigningInput(header, payload);
  const std::span<const uint8_t> key(reinterpret_cast<const uint8_t*>(aKey.data()), aKey.size());
  const TIdBytes signature = JWTSign(options.Header()->alg, input, key);
  return header + "." + payload + "." + JWTBase64ToURL(JWTEncodeBase64(signature));
}

String TnyxHTTPComponentClient_JWT::DoSignHS() { return SignWith(FJWTOptions->Algorithms()->HS()->Secret); }
String TnyxHTTPComponentClient_JWT::DoSignRS() { return SignWith(FJWTOptions->Algorithms()->RS()->PrivateKey()->Text()); }
String TnyxHTTPComponentClient_JWT::DoSignES() { return SignWith(FJWTOptions->Algorithms()->ES()->PrivateKey()->Text()); }

}  // namespace nyx
