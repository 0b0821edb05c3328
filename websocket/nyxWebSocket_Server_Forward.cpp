// The server's forward proxy: a request the application marks in
// OnBeforeForwardHTTP is replayed to another server with the library's HTTP
// client, and that server's answer becomes the response.
#include <array>
#include <cstring>
#include <memory>
#include <string_view>

#include "toolkit/nyxBase_Helpers.h"
#include "toolkit/nyxIdURI.h"
#include "websocket/nyxHTTP_Client.h"
#include "websocket/nyxWebSocket_Server.h"

// After the library's headers: netdb.h defines names they declare.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace nyx {

namespace {

// Header fields the records write from their own typed fields, or that
// describe the hop rather than the message: never copied either way.
constexpr std::array<std::string_view, 22> cForwardExcluded = {
    "Cache-control", "Connection",       "Content-Version",  "Content-Disposition", "Content-Encoding",
    "Content-Language", "Content-Type",  "Content-Length",   "Content-Range",       "Date",
    "Last-Modified", "Expires",          "ETag",             "Pragma",              "Transfer-Encoding",
    "Location",      "Server",           "Proxy-Connection", "WWW-Authenticate",    "Proxy-Authenticate",
    "Accept-Patch",  "Accept-Ranges"};
// Hop-by-hop fields (RFC 9110 section 7.6.1) the list above misses: the
// client's proxy credentials are not the target's business.
constexpr std::array<std::string_view, 5> cForwardHopByHop = {"Keep-Alive", "TE", "Trailer", "Upgrade",
                                                             "Proxy-Authorization"};
// Request fields the client writes from the typed fields it parsed them
// into: as custom lines too they would go out twice (a second Host line is
// a 400 at most servers).
constexpr std::array<std::string_view, 10> cForwardRequestTyped = {
    "Host", "Accept", "Accept-Charset", "Accept-Encoding", "Accept-Language",
    "From", "Referer", "User-Agent",    "Range",           "X-HTTP-Method-Override"};

constexpr int32_t cForwardConnectTimeout = 15000;
constexpr int32_t cForwardReadTimeout = 60000;
constexpr int64_t cForwardDefaultMaxBody = int64_t(1) << 30;

template <size_t N>
bool Listed(const std::array<std::string_view, N>& aList, const String& aName) {
  for (std::string_view name : aList)
    if (SameText(aName, String(name))) return true;
  return false;
}

// Copies the lines of aFrom whose names pass aKeep.
template <class F>
void CopyLines(const TIdHeaderList& aFrom, TIdHeaderList& aTo, F&& aKeep) {
  for (int i = 0; i < aFrom.Count(); ++i) {
    const String raw = aFrom.GetName(i);
    const String name = Trim(raw);
    if (name.empty() || !aKeep(name)) continue;
    aTo.AddValue(name, Trim(aFrom.Strings(i).substr(raw.size() + 1)));
  }
}

// The target's answer body, refused past the limit.
class TForwardBody : public TMemoryStream {
  NYX_CLASSNAME(TForwardBody)
 public:
  explicit TForwardBody(int64_t aLimit) : FLimit(aLimit) {}
  int64_t Write(const void* aBuffer, int64_t aCount) override {
    if (Position() + aCount > FLimit) {
      Exceeded = true;
      throw Exception("The forwarded answer is larger than the limit.");
    }
    return TMemoryStream::Write(aBuffer, aCount);
  }
  bool Exceeded = false;

 private:
  int64_t FLimit;
};

bool IsLocalAddress(const sockaddr* aAddress) {
  if (aAddress->sa_family == AF_INET) {
    const uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(aAddress)->sin_addr.s_addr);
    if ((ip >> 24) == 127 || ip == 0) return true;
  } else if (aAddress->sa_family == AF_INET6) {
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(aAddress)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_UNSPECIFIED(&ip)) return true;
  } else {
    return false;
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != aAddress->sa_family) continue;
    found = aAddress->sa_family == AF_INET
                ? reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr ==
                      reinterpret_cast<const sockaddr_in*>(aAddress)->sin_addr.s_addr
                : std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr,
                              &reinterpret_cast<const sockaddr_in6*>(aAddress)->sin6_addr, sizeof(in6_addr)) == 0;
  }
  ::freeifaddrs(list);
  return found;
}

String AddressText(const sockaddr* aAddress) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* ip = aAddress->sa_family == AF_INET
                       ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(aAddress)->sin_addr)
                       : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(aAddress)->sin6_addr);
  return ::inet_ntop(aAddress->sa_family, ip, text, sizeof(text)) ? String(text) : String();
}

}  // namespace

bool TnyxWSHTTPServer::IsOwnEndpoint(const String& aURL) {
  TIdURI uri(aURL);
  String host = uri.Host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int64_t port = StrToInt64Def(uri.Port, 0);
  if (uri.Port.empty()) port = SameText(uri.Protocol, "https") ? 443 : 80;
  if (host.empty() || port <= 0) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  const auto release = OnScopeExit([found] { ::freeaddrinfo(found); });
  TIdSocketHandles* bindings = HTTPServer()->Bindings();
  for (addrinfo* a = found; a; a = a->ai_next) {
    const String ip = AddressText(a->ai_addr);
    for (int32_t i = 0; i < bindings->Count(); ++i) {
      const TIdSocketHandle* b = bindings->Items(i);
      if (b->Port() != port) continue;
      const bool any = b->IP().empty() || b->IP() == "0.0.0.0" || b->IP() == "::";
      if (any ? IsLocalAddress(a->ai_addr) : b->IP() == ip) return true;
    }
  }
  return false;
}

bool TnyxWSHTTPServer::DoForwardHTTP(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                     TIdHTTPResponseInfo* AResponseInfo) {
  if (!OnBeforeForwardHTTP || !Connection) return false;
  TnyxWSServerForwardHTTP& forward = *Connection->Forward_HTTP();
  if (!DecideForwardHTTP(Connection, ARequestInfo, AResponseInfo, forward)) return false;
  if (forward.Enabled) RunForwardHTTP(Connection, ARequestInfo, AResponseInfo, forward);
  return true;
}

bool TnyxWSHTTPServer::DecideForwardHTTP(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                         TIdHTTPResponseInfo* AResponseInfo, TnyxWSServerForwardHTTP& aForward) {
  aForward.Enabled = false;
  if (!OnBeforeForwardHTTP || !Connection) return false;
  aForward.Document = ARequestInfo->Document;
  OnBeforeForwardHTTP(Connection, ARequestInfo, &aForward);
  if (!aForward.Enabled) return false;
  // Refused here, the request is answered before its body is read.
  TIdHTTPResponseInfo& response = *AResponseInfo;
  const auto refuse = [&](int32_t aStatus, const String& aReason, const Exception& aError) {
    aForward.Enabled = false;
    response.SetResponseNo(aStatus);
    response.ResponseText = aReason;
    response.SetContentType("text/plain; charset=utf-8");
    response.ContentText = aError.Message();
    if (OnAfterForwardHTTP) OnAfterForwardHTTP(Connection, ARequestInfo, AResponseInfo, &aError);
    return true;
  };
  // Any method token goes on as it came; one that cannot (CONNECT names a
  // host, not a document) is the proxy's 501.
  const String& method = ARequestInfo->Command;
  if (method.empty() || SameText(method, "CONNECT") || !IsHTTPMethodToken(method))
    return refuse(501, "Not Implemented", Exception("The method cannot be forwarded: '" + method + "'"));
  if (IsOwnEndpoint(aForward.GetForwardURL()))
    return refuse(508, "Loop Detected", EnyxForwardLoop("The forward target is this server: " + aForward.URL));
  return true;
}

void TnyxWSHTTPServer::RunForwardHTTP(TnyxWSConnectionServer* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                      TIdHTTPResponseInfo* AResponseInfo, TnyxWSServerForwardHTTP& aForward) {
  TIdHTTPRequestInfo& request = *ARequestInfo;
  TIdHTTPResponseInfo& response = *AResponseInfo;
  const auto after = [&](const Exception* aError) {
    if (OnAfterForwardHTTP) OnAfterForwardHTTP(Connection, ARequestInfo, AResponseInfo, aError);
  };
  String url = aForward.GetForwardURL();
  if (!request.QueryParams.empty()) url += "?" + request.QueryParams;
  const int64_t limit = MaxBodySize() > 0 ? MaxBodySize() : cForwardDefaultMaxBody;
  auto http = std::make_unique<TnyxIdHTTP>();
  http->SetTLSOptions(*aForward.TLSOptions());
  http->SetConnectTimeout(cForwardConnectTimeout);
  http->SetReadTimeout(cForwardReadTimeout);
  http->AllowCookies = false;
  // The target's refusals (4xx, 5xx) are its answer, passed on as they are.
  http->HTTPOptions.Include(hoNoProtocolErrorException);
  http->HTTPOptions.Include(hoWantProtocolErrorContent);
  TIdHTTPRequest& out = http->Request();
  out.RawHeaders().Assign(&request.RawHeaders());
  out.ProcessHeaders();
  out.TransferEncoding.clear();
  // A charset the client did not name is not added on its behalf.
  if (request.RawHeaders().GetParam("Content-Type", "charset").empty()) out.CharSet.clear();
  TIdHeaderList& custom = out.CustomHeaders();
  custom.Clear();
  CopyLines(request.RawHeaders(), custom, [](const String& aName) {
    return !Listed(cForwardExcluded, aName) && !Listed(cForwardHopByHop, aName) &&
           !Listed(cForwardRequestTyped, aName);
  });
  // After those of earlier proxies: the lines read as one list, ours last.
  custom.AddValue("X-Forwarded-For", Connection->IP());
  custom.AddValue("X-Forwarded-Host", request.Host);

  auto body = std::make_unique<TForwardBody>(limit);
  // The body as it came, whatever its type: a form the server already took
  // apart into parameters is sent from its text.
  TStream* source = request.PostStream && request.PostStream->Size() > 0 ? request.PostStream : nullptr;
  TStringStream form(request.FormParams);
  if (!source && !request.FormParams.empty()) source = &form;
  if (source) source->SetPosition(0);
  const String& method = request.Command;
  try {
    if (source && source->Size() > limit) throw Exception("The forwarded body is larger than the limit.");
    const bool head = SameText(method, "HEAD");
    http->PerformRequest(method, url, source, head ? nullptr : body.get(), {});
    TIdHTTPResponse& answer = http->Response();
    // A status that could not be read is no success.
    if (answer.ResponseCode() < 100)
      throw Exception("The forward target's answer has no status: '" + answer.ResponseText() + "'");
    // Whether our client's connection stays open is not the target's call.
    const String connection = response.Connection;
    response.RawHeaders().Assign(&answer.RawHeaders());
    response.ProcessHeaders();
    response.Connection = connection;
    // A charset the target did not name is not added on its behalf.
    if (answer.RawHeaders().GetParam("Content-Type", "charset").empty()) response.CharSet.clear();
    response.TransferEncoding.clear();
    response.CustomHeaders().Clear();
    CopyLines(answer.RawHeaders(), response.CustomHeaders(), [](const String& aName) {
      return !Listed(cForwardExcluded, aName) && !Listed(cForwardHopByHop, aName);
    });
    response.SetResponseNo(answer.ResponseCode());
    if (body->Size() > 0) {
      body->SetPosition(0);
      response.SetContentStream(body.release());
    }
  } catch (const Exception& e) {
    const int32_t status = body->Exceeded ? 502 : http->ResponseCode() >= 100 ? http->ResponseCode() : 500;
    response.SetResponseNo(status);
    response.SetContentStream(nullptr);
    after(&e);
    return;
  }
  // Outside the try: a failing handler is not reported to itself as the
  // forward's failure.
  after(nullptr);
}

}  // namespace nyx
