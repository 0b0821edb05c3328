// Small types the HTTP/2 engine and a server's HTTP/2 session share: the
// protocol error TnyxHTTP2Exception, the per-stream request record
// TnyxHTTP2Request and the push-promise list that names the resources to
// push for a request path.
//
// TnyxHTTP2Exception derives from the runtime's root exception: the owner of
// an engine answers it by ErrorResponse (GOAWAY with ErrorCode and close, or
// RST_STREAM on StreamIdentifier); any other exception is not a protocol
// error and is not answered on the wire.
// TnyxHTTP2PushPromiseList is locked; the request record is not.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "http/nyxHTTP2_Types.h"
#include "platform/DateTime.h"
#include "platform/StringList.h"

namespace nyx {

class TnyxHTTP2Exception : public Exception {
 public:
  TnyxHTTP2Exception(Th2ErrorCodes aErrorCode, const String& aMsg, Th2ErrorResponse aErrorResponse,
                     uint32_t aStreamIdentifier)
      : Exception(aMsg), ErrorCode(aErrorCode), ErrorResponse(aErrorResponse), StreamIdentifier(aStreamIdentifier) {}
  static constexpr const char* StaticClassName() { return "TnyxHTTP2Exception"; }
  String ClassName() const override { return "TnyxHTTP2Exception"; }

  Th2ErrorCodes ErrorCode;
  Th2ErrorResponse ErrorResponse;
  uint32_t StreamIdentifier;
};

// Raises a connection error (answered with GOAWAY).
[[noreturn]] void RaiseH2ConnectionError(Th2ErrorCodes aErrorCode, const String& aMsg);
// Raises a stream error (answered with RST_STREAM on aStreamIdentifier).
[[noreturn]] void RaiseH2StreamError(Th2ErrorCodes aErrorCode, const String& aMsg, uint32_t aStreamIdentifier);

class TnyxHTTP2Request : public TPersistent {
  NYX_CLASSNAME(TnyxHTTP2Request)
 public:
  TnyxHTTP2Request();

  String Accept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  String UserAgent = "Mozilla/5.0 (nyxWebSockets 4.6.1)";
  String AcceptCharSet, AcceptEncoding, AcceptLanguage, CacheControl, CharSet, Connection, ContentDisposition,
      ContentType, ContentVersion, ETag, From, Host, Referer, TransferEncoding, Username, Password, BearerToken, ID,
      URL;
  TDateTime Date = 0, Expires = 0, LastModified = 0;
  bool BasicAuthentication = false, BearerAuthentication = false, Redirect = false;
  Th2Methods Method = h2meHead;
  // The method as sent: any token, also those Method has no value for.
  String MethodName;

  TStringList& CustomHeaders() { return *FCustomHeaders; }
  TStringList& Cookies();

  void AddCookie(const String& aName, const String& aValue);
  void ClearCookies();
  // The cookies as name=value pairs joined by ";" (no blank); empty when none.
  String GetCookiesHeader() const;

  void Assign(const TPersistent* aSource) override;

 private:
  std::unique_ptr<TStringList> FCustomHeaders;
  std::unique_ptr<TStringList> FCookies;
};

class TnyxHTTP2PushPromiseList {
 public:
  // Registers (or replaces) the links pushed with responses for aPath.
  void AddPushPromise(const String& aPath, const TStrings& aLinks);
  void AddPushPromise(const String& aPath, const std::vector<String>& aLinks);
  // A copy of the links of aPath; nullopt when it has none.
  std::optional<std::vector<String>> GetPushPromiseLinks(const String& aPath) const;
  void RemovePushPromise(const String& aPath);
  void Clear();
  int Count() const;

 private:
  mutable std::mutex FLock;
  std::map<String, std::vector<String>> FItems;
};

}  // namespace nyx
