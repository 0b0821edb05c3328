#include "http/nyxIdAuthentication.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "http/nyxIdAuthenticationDigest.h"
#include "http/nyxIdAuthenticationNTLM.h"
#include "http/nyxIdAuthenticationSSPI.h"
#include "toolkit/nyxIdCharsets.h"
#include "toolkit/nyxIdCoderMIME.h"

namespace nyx {

bool TIdAuthenticationClass::operator==(const TIdAuthenticationClass& other) const {
  if (!Name || !other.Name) return Name == other.Name;
  return String(Name) == other.Name;
}

// ---- registry ------------------------------------------------------------------------

namespace {

struct AuthRegistry {
  std::mutex lock;
  std::vector<std::pair<String, TIdAuthenticationClass>> schemes;

  auto Find(const String& AName) {
    auto it = schemes.begin();
    while (it != schemes.end() && !SameText(it->first, AName)) ++it;
    return it;
  }
};

// Built on first use with the built-in schemes in it: a static initialiser
// in this object file would be dropped by the linker from a program that
// never names it.
AuthRegistry& Registry() {
  static AuthRegistry* registry = [] {
    auto* r = new AuthRegistry;  // lives to the end of the process
    r->schemes.emplace_back("Basic", AuthenticationClassOf<TIdBasicAuthentication>());
    r->schemes.emplace_back("Digest", AuthenticationClassOf<TIdDigestAuthentication>());
    r->schemes.emplace_back("NTLM", AuthenticationClassOf<TIdNTLMAuthentication>());
    // The security package's NTLM takes the name over where it exists, and
    // answers "Negotiate" too; here it never does.
    if (SSPIInterface().IsAvailable()) {
      r->schemes.back().second = AuthenticationClassOf<TIdSSPINTLMAuthentication>();
      r->schemes.emplace_back("Negotiate", AuthenticationClassOf<TIdSSPINTLMAuthentication>());
    }
    return r;
  }();
  return *registry;
}

}  // namespace

void RegisterAuthScheme(const String& AName, const TIdAuthenticationClass& AClass) {
  AuthRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.Find(AName);
  if (it != r.schemes.end())
    it->second = AClass;
  else
    r.schemes.emplace_back(AName, AClass);
}

void UnregisterAuthScheme(const String& AName) {
  AuthRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.Find(AName);
  if (it != r.schemes.end()) r.schemes.erase(it);
}

TIdAuthenticationClass FindAuthScheme(const String& AName) {
  AuthRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.Find(AName);
  return it != r.schemes.end() ? it->second : TIdAuthenticationClass{};
}

// ---- TIdAuthentication ---------------------------------------------------------------

TIdAuthentication::TIdAuthentication()
    : FParams(std::make_unique<TIdHeaderList>(QuoteHTTP)),
      FAuthParams(std::make_unique<TIdHeaderList>(QuoteHTTP)) {
  FParams->CaseSensitive = false;
  // A fold would drop the blanks at the end of a value.
  FParams->FoldLines = false;
}

TIdAuthentication::~TIdAuthentication() = default;

void TIdAuthentication::SetAuthParams(const TIdHeaderList& AValue) {
  if (&AValue != FAuthParams.get()) FAuthParams->Assign(&AValue);
}

String TIdAuthentication::GetChallengeLine(const String& AScheme) const {
  for (int i = 0; i < FAuthParams->Count(); ++i) {
    const String& line = FAuthParams->Get(i);
    if (StartsText(AScheme, line)) return line;
  }
  return {};
}

namespace {

// The value of AName as stored: a header value reads trimmed, but blanks at
// either end of a user name or password belong to it.
String StoredValue(const TIdHeaderList& AList, const String& AName) {
  const int i = AList.IndexOfName(AName);
  if (i < 0) return {};
  const String& line = AList.Get(i);
  size_t start = AList.GetName(i).size();
  const String& separator = AList.GetNameValueSeparator();
  if (line.compare(start, separator.size(), separator) == 0) {
    start += separator.size();
  } else {
    start = std::min(line.size(), start + TrimRight(separator).size());
  }
  return line.substr(start);
}

}  // namespace

String TIdAuthentication::Username() const { return StoredValue(*FParams, "Username"); }
void TIdAuthentication::SetUsername(const String& AValue) { FParams->SetValue("Username", AValue); }
String TIdAuthentication::Password() const { return StoredValue(*FParams, "Password"); }
void TIdAuthentication::SetPassword(const String& AValue) { FParams->SetValue("Password", AValue); }

// ---- Basic ---------------------------------------------------------------------------

TIdAuthChallengeParams ReadAuthChallengeParams(std::string_view AText) {
  // One pass with a read position: a challenge full of empty parameters
  // costs linear time, not a copy of the rest per parameter.
  TIdAuthChallengeParams params;
  std::string_view s = AText;
  // The text before the next delim (all when there is none), consumed with it.
  auto fetch = [&s](char delim) {
    size_t pos = s.find(delim);
    std::string_view head = s.substr(0, pos);
    s.remove_prefix(pos == std::string_view::npos ? s.size() : pos + 1);
    return head;
  };
  // As TrimLeft: every character up to and including the blank.
  auto skipBlanks = [&s] {
    size_t n = 0;
    while (n < s.size() && static_cast<unsigned char>(s[n]) <= ' ') ++n;
    s.remove_prefix(n);
  };
  skipBlanks();
  while (!s.empty()) {
    String name = Trim(fetch('='));
    skipBlanks();
    String value;
    if (!s.empty() && s[0] == '"') {
      size_t i = 1;
      for (; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i];
      }
      s.remove_prefix(i < s.size() ? i + 1 : s.size());
      fetch(',');
    } else {
      value = Trim(fetch(','));
    }
    skipBlanks();
    params.emplace_back(std::move(name), std::move(value));
  }
  return params;
}

String AuthChallengeText(const String& ALine) {
  size_t blank = ALine.find(' ');
  return blank == String::npos ? String() : ALine.substr(blank + 1);
}

String AuthChallengeParam(const TIdAuthChallengeParams& params, std::string_view name) {
  for (const auto& p : params)
    if (SameText(p.first, name)) return p.second;
  return {};
}


TIdAuthWhatsNext TIdBasicAuthentication::AdvanceStep() {
  auto params = ReadAuthChallengeParams(AuthChallengeText(GetChallengeLine("Basic")));

  Realm = AuthChallengeParam(params, "realm");
  FCharset.clear();
  for (const char* name : {"charset", "accept-charset", "encoding", "enc"}) {
    FCharset = AuthChallengeParam(params, name);
    if (!FCharset.empty()) break;
  }
  if (FCharset.empty()) FCharset = "ISO-8859-1";

  if (FCurrentStep != 0) return wnFail;
  return Username().empty() ? wnAskTheProgram : wnDoRequest;
}

String TIdBasicAuthentication::Authentication() {
  TIdBytes octets = CharsetToTextEncoding(FCharset)->GetBytes(Username() + ":" + Password());
  return "Basic " + TIdEncoderMIME::EncodeBytes(octets);
}

}  // namespace nyx
