// Fuzz target of the server's JWT validator. The input is a bearer token,
// taken as the token itself and inside an Authorization header line, by a
// validator with an HMAC secret and RSA and EC public keys. It must never
// raise, and a token it accepts must be accepted again with the same
// decoded texts. The base64url reader must give back only what the writer
// writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "auth/nyxHTTP_JWT_Server.h"

using namespace nyx;

namespace {

constexpr const char* kECKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAESHWytLg1U5Xq8l5bfG5gZiWvh1EC\n"
    "WiG27UWXbJNGT5C3FxbfV7RoPl3srdqKxsrjEOtIEUk9x3Njrc7n00cJ3Q==\n"
    "-----END PUBLIC KEY-----\n";
constexpr const char* kRSAKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAro6KNqIcgM5r7HiQCKnV\n"
    "gv3AxlQT+Rmctt+AM7zucfVM/mLJQNGJqH4bE3AoQcBws2w7cY3uQaJh60JgY5+Y\n"
    "kr/RJIzoic5gnELeVk5Hwuf5bJxqiEm+CMckBKfr2VVqDQM3N/7WY0HJS0H5oa0k\n"
    "9KlD0LbCoxpcIqavWcXRSy4htzH6gb5FXpN0sMP8/lMNHtDvQgTtt8/82SqRZ402\n"
    "6m7+QfHCZqzqpL8w/HB9lDXvNxrWUB5RYTm9WiTIXZIq5TKT9QutQkmaz+HO2+FK\n"
    "HH9VAMMfqK8lGikmDFgHo8PVs135FZurZHxyQrbSzrz66TEOxwNP/H6+QYILzFQr\n"
    "1QIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

TnyxHTTPComponentServer_JWT& Validator() {
  static TnyxHTTPComponentServer_JWT* v = [] {
    auto* s = new TnyxHTTPComponentServer_JWT();
    s->JWTOptions()->Algorithms()->HS()->Secret = "fuzz secret";
    s->JWTOptions()->Algorithms()->RS()->PublicKey()->SetText(kRSAKey);
    s->JWTOptions()->Algorithms()->ES()->PublicKey()->SetText(kECKey);
    // Claims are judged at a fixed time, so a run depends on its input alone.
    ReplaceClock([] { return uint64_t(0); }, int64_t(1800000000) * 1000);
    return s;
  }();
  return *v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const String token(reinterpret_cast<const char*>(aData), aSize);
  TnyxHTTPComponentServer_JWT& v = Validator();
  String header, payload, error;
  v.OnJWTAfterValidateToken = [&](TObject*, TnyxWSConnection*, const String&, const String& aHeader,
                                  const String& aPayload, const String& aError, bool&) {
    header = aHeader;
    payload = aPayload;
    error = aError;
  };
  const bool valid = v.IsJWTTokenValid(nullptr, token);
  if (valid) {
    const String firstHeader = header, firstPayload = payload;
    if (!error.empty() || !v.IsJWTTokenValid(nullptr, token) || header != firstHeader || payload != firstPayload)
      std::abort();
  }
  TStringList lines;
  lines.Add("GET / HTTP/1.1");
  lines.Add("Authorization: Bearer " + token);
  (void)v.IsJWTTokenValid(nullptr, lines);

  TIdBytes bytes;
  if (JWTDecodeBase64URL(token, bytes) && JWTEncodeBase64URL(bytes) != token) std::abort();
  const std::span<const uint8_t> data(aData, aSize);
  if (JWTBase64ToURL(JWTEncodeBase64(data)) != JWTEncodeBase64URL(data)) std::abort();
  return 0;
}
