// The HTTP header model: typed fields of a message's headers and the raw
// lines they come from and go to.
//
// Every record keeps the raw lines in RawHeaders: ProcessHeaders reads the
// typed fields out of them after a message arrived, SetHeaders rebuilds them
// from the typed fields before a message goes out, Clear restores the cleared
// values. The request and response records of the server and of the client
// derive from these classes. Also here: the "Range" header model
// (TIdEntityRanges) and the client's proxy settings (TIdProxyConnectionInfo).
//
// Dates are TDateTime values in local time, 0 meaning "none"; every date
// written goes out as GMT (RFC 7231 7.1.1.1), "Last-Modified" included, so a
// value read back with ProcessHeaders is the value written, whatever the time
// zone. Numbers read from the wire (Content-Length, Content-Range, Range,
// Expires) are plain decimal: anything else reads as -1 ("none"), never as a
// hexadecimal or partly read number.
//
// A record belongs to one thread at a time (the connection or client thread
// that fills it). Nothing here raises on malformed header values; AssignTo
// to an unrelated class raises EConvertError as the persistent base does.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/Collections.h"
#include "platform/DateTime.h"
#include "platform/Objects.h"
#include "platform/Streams.h"
#include "toolkit/nyxIdHeaderList.h"

namespace nyx {

class TIdAuthentication;

// The user agent a request record takes at every Clear. Set it before
// records are made on other threads.
extern String DefaultUserAgent;
inline constexpr const char* IdDefaultUserAgent = "Mozilla/3.0 (compatible; nyxId Library)";
inline constexpr const char* IdDefaultAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";

// ---- byte ranges ("Range: bytes=0-499,-500") -------------------------------------------

class TIdEntityRange : public TCollectionItem {
  NYX_CLASSNAME(TIdEntityRange)
 public:
  explicit TIdEntityRange(TCollection* ACollection = nullptr) : TCollectionItem(ACollection) {}

  void Assign(const TPersistent* Source) override;

  // "start-end", "start-" or "-suffix"; empty when the range holds nothing.
  String GetText() const;
  void SetText(const String& AValue);

  int64_t StartPos = -1;
  int64_t EndPos = -1;
  int64_t SuffixLength = -1;
};

class TIdEntityRanges : public TOwnedCollection {
  NYX_CLASSNAME(TIdEntityRanges)
 public:
  explicit TIdEntityRanges(TPersistent* AOwner = nullptr);

  TIdEntityRange* Add();
  TIdEntityRange* Items(int32_t Index) const;
  void Assign(const TPersistent* Source) override;

  // Units "=" the non-empty ranges joined by ","; empty without ranges.
  String GetText() const;
  void SetText(const String& AValue);
  const String& GetUnits() const { return FUnits; }
  // Blank text gives "bytes".
  void SetUnits(const String& AValue);

 private:
  String FUnits = "bytes";
};

// ---- entity headers ----------------------------------------------------------------

class TIdEntityHeaderInfo : public TPersistent {
  NYX_CLASSNAME(TIdEntityHeaderInfo)
 public:
  explicit TIdEntityHeaderInfo(TPersistent* AOwner = nullptr);
  ~TIdEntityHeaderInfo() override;

  // Raw lines -> typed fields.
  virtual void ProcessHeaders();
  // Typed fields -> raw lines (RawHeaders is rebuilt from scratch).
  virtual void SetHeaders();
  // The cleared values; also empties RawHeaders.
  virtual void Clear();

  TIdHeaderList& RawHeaders() { return *FRawHeaders; }
  const TIdHeaderList& RawHeaders() const { return *FRawHeaders; }
  // Made when first asked for: most records never carry custom lines. The
  // const view of a list not made yet is an empty list.
  TIdHeaderList& CustomHeaders();
  const TIdHeaderList& CustomHeaders() const;
  void SetCustomHeaders(const TIdHeaderList& AValue);

  // Without its charset parameter; the setter moves that parameter to
  // CharSet and picks a default charset for text types.
  const String& GetContentType() const { return FContentType; }
  void SetContentType(const String& AValue);
  int64_t GetContentLength() const { return FContentLength; }
  void SetContentLength(int64_t AValue);
  bool HasContentLength() const { return FHasContentLength; }
  bool HasContentRange() const { return ContentRangeEnd >= 0; }
  bool HasContentRangeInstance() const { return ContentRangeInstanceLength >= 0; }

  TPersistent* Owner() const { return FOwner; }
  // The first component up the owner chain, or nullptr.
  TComponent* OwnerComponent() const;

  String CacheControl;
  String CharSet;
  String Connection;
  String ContentDisposition;
  String ContentEncoding;
  String ContentLanguage;
  int64_t ContentRangeEnd = -1;
  int64_t ContentRangeStart = -1;
  int64_t ContentRangeInstanceLength = -1;
  String ContentRangeUnits;
  String ContentVersion;
  TDateTime Date = 0;
  String ETag;
  TDateTime Expires = 0;
  TDateTime LastModified = 0;
  String Pragma;
  String TransferEncoding;

 protected:
  void AssignTo(TPersistent* Dest) const override;
  // The entity part of Clear, which constructors run without dispatch.
  void ClearEntity();

  String FContentType;
  int64_t FContentLength = -1;
  bool FHasContentLength = false;

 private:
  TPersistent* FOwner;
  std::unique_ptr<TIdHeaderList> FRawHeaders;
  std::unique_ptr<TIdHeaderList> FCustomHeaders;
};

// ---- request headers ---------------------------------------------------------------

class TIdRequestHeaderInfo : public TIdEntityHeaderInfo {
  NYX_CLASSNAME(TIdRequestHeaderInfo)
 public:
  explicit TIdRequestHeaderInfo(TPersistent* AOwner = nullptr);
  ~TIdRequestHeaderInfo() override;

  void ProcessHeaders() override;
  void SetHeaders() override;
  void Clear() override;

  // Made when first asked for, like CustomHeaders.
  TIdEntityRanges& Ranges();
  const TIdEntityRanges& Ranges() const;
  void SetRanges(const TIdEntityRanges& AValue) { Ranges().Assign(&AValue); }
  // The text view of Ranges.
  String GetRange() const { return FRanges ? FRanges->GetText() : String(); }
  void SetRange(const String& AValue) { Ranges().SetText(AValue); }

  // The scheme object whose text is sent as "Authorization"; owned. Setting
  // frees the previous one.
  TIdAuthentication* Authentication() const { return FAuthentication; }
  void SetAuthentication(TIdAuthentication* AValue);

  String Accept;
  String AcceptCharSet;
  String AcceptEncoding;
  String AcceptLanguage;
  // Send Basic credentials without waiting for a challenge.
  bool BasicAuthentication = false;
  String From;
  String Host;
  String MethodOverride;
  String Password;
  String ProxyConnection;
  String Referer;
  String UserAgent;
  String Username;

 protected:
  void AssignTo(TPersistent* Dest) const override;

 private:
  void ClearRequest();

  std::unique_ptr<TIdEntityRanges> FRanges;
  TIdAuthentication* FAuthentication = nullptr;
};

// ---- response headers --------------------------------------------------------------

class TIdResponseHeaderInfo : public TIdEntityHeaderInfo {
  NYX_CLASSNAME(TIdResponseHeaderInfo)
 public:
  explicit TIdResponseHeaderInfo(TPersistent* AOwner = nullptr);
  ~TIdResponseHeaderInfo() override;

  void ProcessHeaders() override;
  void SetHeaders() override;
  void Clear() override;

  // Made when first asked for, like CustomHeaders.
  TIdHeaderList& WWWAuthenticate();
  const TIdHeaderList& WWWAuthenticate() const;
  void SetWWWAuthenticate(const TIdHeaderList& AValue) { WWWAuthenticate().Assign(&AValue); }
  TIdHeaderList& ProxyAuthenticate();
  const TIdHeaderList& ProxyAuthenticate() const;
  void SetProxyAuthenticate(const TIdHeaderList& AValue) { ProxyAuthenticate().Assign(&AValue); }

  String AcceptPatch;
  String AcceptRanges;
  String Location;
  String ProxyConnection;
  String Server;

 private:
  void ClearResponse();

  std::unique_ptr<TIdHeaderList> FWWWAuthenticate;
  std::unique_ptr<TIdHeaderList> FProxyAuthenticate;
};

// The headers declared in the meta tags of an HTML document.
class TIdMetaHTTPEquiv : public TIdEntityHeaderInfo {
  NYX_CLASSNAME(TIdMetaHTTPEquiv)
 public:
  using TIdEntityHeaderInfo::TIdEntityHeaderInfo;
  // Scans the head of the document in AStream (read from its start).
  void ProcessMetaHTTPEquiv(TStream* AStream);
};

// ---- proxy settings of the client --------------------------------------------------

class TIdProxyConnectionInfo : public TPersistent {
  NYX_CLASSNAME(TIdProxyConnectionInfo)
 public:
  TIdProxyConnectionInfo();
  ~TIdProxyConnectionInfo() override;

  void Clear();
  // Sets "Proxy-Authorization" in AHeaders when there are credentials.
  void SetHeaders(TIdHeaderList& AHeaders);

  const String& GetProxyServer() const { return FProxyServer; }
  // Another server (case ignored) frees the cached scheme object.
  void SetProxyServer(const String& AValue);
  int32_t GetProxyPort() const { return FProxyPort; }
  void SetProxyPort(int32_t AValue);
  // The scheme object of the proxy exchange; owned.
  TIdAuthentication* Authentication() const { return FAuthentication; }
  void SetAuthentication(TIdAuthentication* AValue);

  String ProxyUsername;
  String ProxyPassword;
  bool BasicAuthentication = false;

 protected:
  void AssignTo(TPersistent* Dest) const override;

 private:
  String FProxyServer;
  int32_t FProxyPort = 0;
  TIdAuthentication* FAuthentication = nullptr;
};

}  // namespace nyx
