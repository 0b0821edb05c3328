// Fuzz target of the cookie jar. Byte 0 picks the request URI (and whether
// the request is secure); the lines after it are "Set-Cookie" values that
// answer it. Each accepted cookie must be one the request may set: a name,
// not expired, a path, its domain the host or one the host lies in, and in
// the jar only once by name, domain and path. Its "Set-Cookie" text read
// again gives the same pair. The "Cookie" header the jar would send back to
// the same URI, read by a server, gives the same pairs in the same order
// (a value in quotes loses them), and only cookies the request may carry go
// in it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "http/nyxIdCookie.h"

using namespace nyx;

namespace {

constexpr const char* cURIs[] = {
    "http://www.example.com/dir/page",
    "https://Shop.Example.COM/a/b/c?x=1",
    "http://example.com",
    "ws://sub.example.org/path/",
    "http://127.0.0.1:8080/x",
    "http://[::1]/deep/er/path",
};

struct TPair {
  String Name;
  String Value;
};

// What a server reads from a "Cookie" pair whose value is aValue.
String ClientValue(const String& aValue) {
  if (aValue.size() < 2 || aValue[0] != '"') return aValue;
  size_t close = aValue.find('"', 1);
  return close == String::npos ? aValue : aValue.substr(1, close - 1);
}

void CheckCookie(const TIdCookie& aCookie, const TIdURI& aURI) {
  if (aCookie.CookieName.empty() || aCookie.IsExpired() || aCookie.Path.empty() || aCookie.Path[0] != '/')
    __builtin_trap();
  if (aCookie.HostOnly ? aCookie.Domain != aURI.Host : !SameText(aCookie.Domain, aURI.Host) &&
                                                          !EndsText("." + aCookie.Domain, aURI.Host))
    __builtin_trap();
  if (aCookie.HttpOnly && !SameText(aURI.Protocol, "http") && !SameText(aURI.Protocol, "https")) __builtin_trap();
  TIdCookie again;
  if (again.ParseServerCookie(aCookie.GetServerCookie(), aURI) &&
      (again.CookieName != aCookie.CookieName || again.Value != aCookie.Value))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1) return 0;
  const uint8_t mode = aData[0];
  const TIdURI uri(cURIs[(mode & 0x7F) % std::size(cURIs)]);
  const bool secure = mode & 0x80;
  std::span<const uint8_t> rest(aData + 1, aSize - 1);

  TIdCookies jar;
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && rest[end] != '\n') ++end;
    const String line(rest.begin(), rest.begin() + long(end));
    rest = rest.subspan(end == rest.size() ? end : end + 1);
    const int32_t before = jar.Count();
    TIdCookie* cookie = jar.AddServerCookie(line, uri);
    if (cookie) {
      if (cookie->Collection() != &jar) __builtin_trap();
      CheckCookie(*cookie, uri);
    }
    if (jar.Count() > before + 1) __builtin_trap();
  }

  // The jar's list holds what it owns, each name, domain and path once;
  // then the header a client sends.
  std::vector<TPair> sent;
  String header;
  TIdCookieList& list = jar.LockCookieList(caRead);
  if (list.Count() != jar.Count()) __builtin_trap();
  for (int32_t i = 0; i < list.Count(); ++i) {
    const TIdCookie* cookie = list.GetCookie(i);
    if (cookie->Collection() != &jar) __builtin_trap();
    for (int32_t k = 0; k < i; ++k) {
      const TIdCookie* other = list.GetCookie(k);
      if (SameText(other->CookieName, cookie->CookieName) && SameText(other->Domain, cookie->Domain) &&
          SameText(other->Path, cookie->Path))
        __builtin_trap();
    }
    if (!cookie->IsAllowed(uri, secure)) continue;
    if (cookie->Secure && !secure) __builtin_trap();
    sent.push_back({cookie->CookieName, ClientValue(cookie->Value)});
    if (!header.empty()) header += "; ";
    header += cookie->GetClientCookie();
  }
  jar.UnlockCookieList(caRead);

  TIdCookies server;
  server.AddClientCookies(header);
  TIdCookieList& got = server.LockCookieList(caRead);
  if (size_t(got.Count()) != sent.size()) __builtin_trap();
  for (size_t i = 0; i < sent.size(); ++i) {
    const TIdCookie* cookie = got.GetCookie(int32_t(i));
    if (cookie->CookieName != sent[i].Name || cookie->Value != sent[i].Value) __builtin_trap();
  }
  server.UnlockCookieList(caRead);
  return 0;
}
