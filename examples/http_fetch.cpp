// http_fetch URL: one HTTP request through the library's client, the body
// on stdout (or in -o FILE). Exits 1 with the error on stderr when the
// request fails, the answer's status of 400 or more included; 2 for a bad
// command line.
//
//   -X METHOD            the method (GET; POST with -d or -F)
//   -d DATA              the body
//   -F name=value        a multipart form field; name=@file sends the file
//   -H 'Name: value'     an extra header line
//   -u user:password     credentials, with --auth basic|digest|ntlm (basic)
//   -L                   follow redirects
//   --proxy URL          http://host:port or socks5://[user:pass@]host:port
//   --ca FILE            the CA certificates the server's must chain to
//   --insecure           no certificate or name check
//   -o FILE              the body into FILE
//   -i                   the status line and the headers first
//   --max-time SECONDS   the most the whole request may wait for its answer
//
// The body is written as it arrives, so any size costs little memory.
// Every error names the URL: "http_fetch: URL: what went wrong".
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <iostream>
#include <string>
#include <vector>

#include "examples/ErrorText.h"
#include "http/nyxIdAuthenticationDigest.h"
#include "http/nyxIdAuthenticationNTLM.h"
#include "http/nyxIdMultipartFormData.h"
#include "platform/Streams.h"
#include "websocket/nyxHTTP_Client.h"
#include "websocket/nyxWebSocket_ClientProxy.h"

using namespace nyx;

namespace {

struct TFetchOptions {
  String URL, Method, Data, User, Auth = "basic", Proxy, CA, Output;
  bool HasData = false, Follow = false, Insecure = false, Head = false;
  int32_t MaxTimeMs = 0;
  std::vector<String> Headers, Fields;
};

int Usage(const std::string& aWhy) {
  std::cerr << "http_fetch: " << aWhy << "\n"
            << "usage: http_fetch [-X METHOD] [-d DATA] [-F name=value|name=@file] [-H 'Name: value'] "
               "[-u user:password [--auth basic|digest|ntlm]] [-L] [--proxy URL] [--ca FILE|--insecure] "
               "[-o FILE] [-i] [--max-time SECONDS] URL\n";
  return 2;
}

constexpr const char* kHelp =
    "usage: http_fetch [options] URL\n"
    "One HTTP request through the library's client; the body goes to stdout.\n\n"
    "options (default in brackets):\n"
    "  -X METHOD            the method [GET; POST with -d or -F]\n"
    "  -d DATA              the request body [none]\n"
    "  -F name=value        a multipart form field; name=@file sends the file [none]\n"
    "  -H 'Name: value'     an extra header line [none]\n"
    "  -u user:password     credentials [none]\n"
    "  --auth SCHEME        basic, digest or ntlm [basic]\n"
    "  -L                   follow redirects [off]\n"
    "  --proxy URL          http://host:port or socks5://[user:pass@]host:port [direct]\n"
    "  --ca FILE            the CA certificates the server's must chain to [the system's]\n"
    "  --insecure, -k       no certificate or name check [checked]\n"
    "  -o FILE              the body into FILE [stdout]\n"
    "  -i                   the status line and the headers first [off]\n"
    "  --max-time SECONDS   the most the request may wait for its answer in all [no limit]\n"
    "  --help, -h           prints this and exits\n"
    "Exits 1 when the request fails (a status of 400 or more included), 2 for a bad command line.\n";

// False with the reason in aWhy for a bad command line.
bool ParseArgs(int argc, char** argv, TFetchOptions& o, std::string& aWhy) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](String& aInto) {
      if (i + 1 >= argc) {
        aWhy = a + " needs a value";
        return false;
      }
      aInto = argv[++i];
      return true;
    };
    auto add = [&](std::vector<String>& aList) {
      String v;
      if (!value(v)) return false;
      aList.push_back(v);
      return true;
    };
    bool ok = true;
    if (a == "--help" || a == "-h") {
      std::cout << kHelp;
      std::exit(0);
    } else if (a == "-X") {
      ok = value(o.Method);
      if (ok && o.Method.empty()) {
        aWhy = "-X needs a method name";
        return false;
      }
    } else if (a == "-d") ok = value(o.Data), o.HasData = true;
    else if (a == "-F") ok = add(o.Fields);
    else if (a == "-H") ok = add(o.Headers);
    else if (a == "-u") ok = value(o.User);
    else if (a == "--auth") ok = value(o.Auth);
    else if (a == "--proxy") ok = value(o.Proxy);
    else if (a == "--ca") ok = value(o.CA);
    else if (a == "-o") ok = value(o.Output);
    else if (a == "--max-time") {
      String v;
      ok = value(v);
      const double seconds = ok ? std::strtod(v.c_str(), nullptr) : 0;
      if (ok && !(seconds > 0 && seconds <= 86400)) {
        aWhy = "--max-time takes seconds between 0 and 86400, not '" + v + "'";
        return false;
      }
      o.MaxTimeMs = int32_t(seconds * 1000 + 0.5) > 0 ? int32_t(seconds * 1000 + 0.5) : 1;
    }
    else if (a == "-L") o.Follow = true;
    else if (a == "--insecure" || a == "-k") o.Insecure = true;
    else if (a == "-i") o.Head = true;
    else if (!a.empty() && a[0] == '-') {
      aWhy = "unknown option " + a;
      return false;
    } else if (o.URL.empty()) o.URL = a;
    else {
      aWhy = "one URL only";
      return false;
    }
    if (!ok) return false;
  }
  if (o.URL.empty()) {
    aWhy = "no URL";
    return false;
  }
  // A method is one token (RFC 9110 5.6.2): a blank or a control character
  // would break the request line.
  const auto tchar = [](unsigned char c) {
    return std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
  };
  if (!std::all_of(o.Method.begin(), o.Method.end(), tchar)) {
    aWhy = "-X takes a method name such as GET or PUT, not '" + o.Method + "'";
    return false;
  }
  if (o.Auth != "basic" && o.Auth != "digest" && o.Auth != "ntlm") {
    aWhy = "--auth takes basic, digest or ntlm";
    return false;
  }
  if (o.HasData && !o.Fields.empty()) {
    aWhy = "-d and -F do not go together";
    return false;
  }
  for (const String& f : o.Fields)
    if (f.find('=') == String::npos || f.find('=') == 0) {
      aWhy = "-F takes name=value or name=@file, not '" + f + "'";
      return false;
    }
  for (const String& h : o.Headers)
    if (h.find(':') == String::npos || h.find(':') == 0) {
      aWhy = "-H takes 'Name: value', not '" + h + "'";
      return false;
    }
  return true;
}

void SetUpAuth(TnyxIdHTTP& aHTTP, const TFetchOptions& o) {
  if (o.User.empty()) return;
  const size_t colon = o.User.find(':');
  aHTTP.Request().Username = o.User.substr(0, colon);
  aHTTP.Request().Password = colon == String::npos ? String() : o.User.substr(colon + 1);
  if (o.Auth == "basic") {
    aHTTP.Request().BasicAuthentication = true;
    return;
  }
  // The scheme asked for, whatever else the server offers.
  const TIdAuthenticationClass wanted = o.Auth == "digest" ? AuthenticationClassOf<TIdDigestAuthentication>()
                                                           : AuthenticationClassOf<TIdNTLMAuthentication>();
  aHTTP.HTTPOptions.Include(hoInProcessAuth);
  aHTTP.OnSelectAuthorization = [wanted](TObject*, TIdAuthenticationClass& aClass, TIdHeaderList&) {
    aClass = wanted;
  };
}

void PrintHead(TnyxIdHTTP& aHTTP) {
  std::cout << aHTTP.ResponseText() << "\r\n";
  const TIdHeaderList& raw = aHTTP.Response().RawHeaders();
  for (int i = 0; i < raw.Count(); ++i) std::cout << raw.Strings(i) << "\r\n";
  std::cout << "\r\n";
  std::cout.flush();
}

// Where the body goes as it arrives: stdout, or a file made at its first
// octet (a request that fails before an answer leaves no file). The head
// goes first when asked for.
class TOutputStream : public TStream {
 public:
  TOutputStream(const String& aFile, std::function<void()> aBeforeBody)
      : FFile(aFile), FBeforeBody(std::move(aBeforeBody)) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override {
    Start();
    if (FStream)
      FStream->WriteBuffer(buffer, count);
    else
      std::cout.write(static_cast<const char*>(buffer), std::streamsize(count));
    FWritten += count;
    return count;
  }
  // Only "where am I" is asked; nothing written is ever taken back.
  int64_t Seek(int64_t, TSeekOrigin) override { return FWritten; }
  void SetSize(int64_t) override {}
  // The head and an empty file for an answer without body.
  void Start() {
    if (FStarted) return;
    FStarted = true;
    if (FBeforeBody) FBeforeBody();
    if (!FFile.empty()) FStream.reset(new TFileStream(FFile, fmCreate));
  }

 private:
  String FFile;
  std::function<void()> FBeforeBody;
  std::unique_ptr<TFileStream> FStream;
  int64_t FWritten = 0;
  bool FStarted = false;
};

int Fetch(const TFetchOptions& o) {
  TnyxIdHTTP http;
  http.HandleRedirects = o.Follow;
  if (o.Insecure) http.TLSOptions()->VerifyCertificate = false;
  http.TLSOptions()->RootCertFile = o.CA;
  if (!o.Proxy.empty()) {
    String why;
    if (!ProxyFromURL(o.Proxy, *http.Proxy(), why)) {
      std::cerr << "http_fetch: " << why << "\n";
      return 2;
    }
  }
  if (o.MaxTimeMs > 0) {
    // Each wait, and all of them together.
    http.SetConnectTimeout(o.MaxTimeMs);
    http.SetReadTimeout(o.MaxTimeMs);
    http.MaxTime = o.MaxTimeMs;
  }
  SetUpAuth(http, o);
  for (const String& h : o.Headers) {
    // The lines the request writes itself are set there, so none goes twice.
    const String name = Trim(h.substr(0, h.find(':')));
    const String value = Trim(h.substr(h.find(':') + 1));
    if (SameText(name, "Content-Type"))
      http.Request().SetContentType(value);
    else if (SameText(name, "User-Agent"))
      http.Request().UserAgent = value;
    else if (SameText(name, "Accept"))
      http.Request().Accept = value;
    else
      http.Request().CustomHeaders().Add(h);
  }
  // Error answers keep their body: it goes out like any other.
  http.HTTPOptions.Include(hoNoProtocolErrorException);
  http.HTTPOptions.Include(hoWantProtocolErrorContent);

  // The charset is of no interest here: no scan holds the body back.
  http.HTTPOptions.Include(hoNoParseMetaHTTPEquiv);
  http.HTTPOptions.Include(hoNoParseXmlCharset);
  TOutputStream body(o.Output, [&] {
    if (o.Head) PrintHead(http);
  });
  TMemoryStream data;
  TIdMultiPartFormDataStream form;
  TStream* source = nullptr;
  if (o.HasData) {
    data.WriteBuffer(o.Data.data(), int64_t(o.Data.size()));
    data.SetPosition(0);
    source = &data;
    if (http.Request().GetContentType().empty())
      http.Request().SetContentType("application/x-www-form-urlencoded");
  } else if (!o.Fields.empty()) {
    for (const String& f : o.Fields) {
      const size_t eq = f.find('=');
      const String value = f.substr(eq + 1);
      if (!value.empty() && value[0] == '@')
        form.AddFile(f.substr(0, eq), value.substr(1));
      else
        form.AddFormField(f.substr(0, eq), value);
    }
    http.Request().SetContentType(form.RequestContentType());
    source = &form;
  }
  const String method = !o.Method.empty() ? o.Method : source ? "POST" : "GET";
  // POST through the engine's own path, which forces no protocol version.
  http.HTTPOptions.Include(hoKeepOrigProtocol);
  http.PerformRequest(method, o.URL, source, &body, {});
  // The engine stops after its redirect limit with the last 3xx answer.
  body.Start();
  std::cout.flush();
  if (o.Follow && http.ResponseCode() >= 300 && http.ResponseCode() < 400 && !http.Response().Location.empty()) {
    std::cerr << "http_fetch: " << o.URL << ": too many redirects (" << http.RedirectMaximum << "), the last to "
              << http.Response().Location << "\n";
    return 1;
  }
  if (http.ResponseCode() >= 400) {
    std::cerr << "http_fetch: " << o.URL << ": " << http.ResponseText() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  TFetchOptions options;
  std::string why;
  if (!ParseArgs(argc, argv, options, why)) return Usage(why);
  try {
    return Fetch(options);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "http_fetch: " << options.URL << ": " << examples::ExceptionChain(e) << "\n";
    return 1;
  }
}
