// Fuzz target of TIdURI. The input is a URI: it is parsed, built again
// (when it has a protocol and a host), and the built text parsed again must
// give the same parts and build to the same text; the fields never hold a
// delimiter that ends them. The percent coders are checked too: decoding
// what PathEncode or ParamsEncode made of well-formed UTF-8 without "%"
// gives the text back.
#include <cstddef>
#include <cstdint>
#include <span>

#include "toolkit/nyxIdURI.h"
#include "websocket/nyxWebSocket_UTF8.h"

using namespace nyx;

namespace {

bool Has(const String& aText, const char* aChars) { return aText.find_first_of(aChars) != String::npos; }

void CheckFields(const TIdURI& aURI) {
  if (Has(aURI.Protocol, ":/?#") || Has(aURI.Host, "/?#@") || Has(aURI.Port, "/?#@") ||
      Has(aURI.Username, ":/?#") || Has(aURI.Password, "/?#") || Has(aURI.Path + aURI.Document, "?#") ||
      Has(aURI.Document, "/") || Has(aURI.Params, "#"))
    __builtin_trap();
  if (!aURI.Path.empty() && aURI.Path.back() != '/') __builtin_trap();
  if (!aURI.Host.empty() && aURI.Path.empty()) __builtin_trap();
  if (aURI.Username.empty() && !aURI.Password.empty()) __builtin_trap();
}

void RoundTrip(const TIdURI& aURI) {
  if (aURI.Protocol.empty() || aURI.Host.empty()) return;
  const String built = aURI.GetFullURI();
  TIdURI again(built);
  CheckFields(again);
  // The port may go when it is the protocol's default.
  if (again.Protocol != aURI.Protocol || again.Username != aURI.Username || again.Password != aURI.Password ||
      again.Host != aURI.Host || (again.Port != aURI.Port && !again.Port.empty()) || again.Path != aURI.Path ||
      again.Document != aURI.Document || again.Params != aURI.Params || again.Bookmark != aURI.Bookmark ||
      again.IPVersion != aURI.IPVersion)
    __builtin_trap();
  if (again.GetFullURI() != built) __builtin_trap();
  // GetURI leaves out the user and the bookmark, and keeps the full form.
  const String plain = again.GetURI();
  if (again.FullURIText() != built || TIdURI(plain).Host != aURI.Host) __builtin_trap();
}

void Coders(const String& aText) {
  if (aText.find('%') != String::npos ||
      !IsWellFormedUTF8({reinterpret_cast<const uint8_t*>(aText.data()), aText.size()}, ukScalar))
    return;
  const String path = TIdURI::PathEncode(aText);
  const String params = TIdURI::ParamsEncode(aText);
  for (const String* encoded : {&path, &params})
    for (unsigned char c : *encoded)
      if (c <= ' ' || c >= 0x7F || c == '#' || c == '"') __builtin_trap();
  if (TIdURI::URLDecode(path) != aText || TIdURI::URLDecode(params) != aText) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const String text(reinterpret_cast<const char*>(aData), aSize);
  TIdURI uri(text);
  CheckFields(uri);
  RoundTrip(uri);
  String normal = text;
  TIdURI::NormalizePath(normal);
  if (normal.size() != text.size()) __builtin_trap();
  Coders(text);
  (void)TIdURI::URLDecode(text);
  try {
    (void)TIdURI::URLEncode(text);
  } catch (const EIdURIException&) {
  }
  return 0;
}
