// The records the HTTP server hands to the application for every request:
// TIdHTTPRequestInfo (what arrived) and TIdHTTPResponseInfo (what will be
// sent, and the operations that send it), with the status texts.
//
// Both belong to the connection thread that serves the request and live for
// that one request. The response writes through the I/O handler of the TCP
// connection it was made for; WriteHeader sends the whole head in one
// buffered write. A record made for an HTTP/2 stream overrides WriteHeader
// and WriteContent (and ServeFile) to answer on its stream instead. A
// response's Date, Expires and Last-Modified go out as GMT (one line each),
// converted from local time.
//
// Raises EIdHTTPHeaderAlreadyWritten "Header has already been written." for
// a second WriteHeader; socket errors of a write pass through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "framework/nyxIdException.h"
#include "http/nyxIdHTTPHeaderInfo.h"
#include "http/nyxIdHTTPSession.h"
#include "platform/EnumNames.h"
#include "platform/Streams.h"
#include "platform/StringList.h"

namespace nyx {

class TIdContext;
class TIdCookies;
class TIdCustomHTTPServer;
class TIdTCPConnection;

// The request method; a method is mapped with a case-insensitive compare
// with "UNKNOWN", "HEAD", "GET", "POST", "DELETE", "PUT", "TRACE",
// "OPTIONS", anything else being hcUnknown.
NYX_ENUM(THTTPCommandType, uint8_t, hcUnknown, hcHEAD, hcGET, hcPOST, hcDELETE, hcPUT, hcTRACE, hcOPTION);
THTTPCommandType HTTPCommandTypeOf(const String& ACommand);

// The errors of the HTTP server.
NYX_DECLARE_EXCEPTION(EIdHTTPServerError, EIdException);
NYX_DECLARE_EXCEPTION(EIdHTTPHeaderAlreadyWritten, EIdHTTPServerError);
NYX_DECLARE_EXCEPTION(EIdHTTPErrorParsingCommand, EIdHTTPServerError);
NYX_DECLARE_EXCEPTION(EIdHTTPUnsupportedAuthorisationScheme, EIdHTTPServerError);
NYX_DECLARE_EXCEPTION(EIdHTTPCannotSwitchSessionStateWhenActive, EIdHTTPServerError);
NYX_DECLARE_EXCEPTION(EIdHTTPCannotSwitchSessionIDCookieNameWhenActive, EIdHTTPServerError);

inline constexpr const char* RSHTTPHeaderAlreadyWritten = "Header has already been written.";
inline constexpr const char* RSHTTPUnknownResponseCode = "Unknown Response Code";
inline constexpr const char* IdDefaultServerSoftware = "nyxId/1.0.0.0";
inline constexpr const char* IdDefaultSessionIDCookieName = "IDHTTPSESSIONID";

// The reason phrase the response gives a status code; "Unknown Response
// Code" for a code outside its table.
String HTTPResponseText(int32_t AResponseNo);

class TIdHTTPRequestInfo : public TIdRequestHeaderInfo {
  NYX_CLASSNAME(TIdHTTPRequestInfo)
 public:
  explicit TIdHTTPRequestInfo(TPersistent* AOwner = nullptr);
  ~TIdHTTPRequestInfo() override;

  // Back to what a new record holds, for the next request of a kept
  // connection: the post stream is freed, cookies, parameters and header
  // lists are emptied but keep their room. The header fields read from
  // RawHeaders are left empty: ProcessHeaders sets every one of them.
  void Recycle();
  // VersionMajor > AMajor, or equal and VersionMinor >= AMinor.
  bool IsVersionAtLeast(int32_t AMajor, int32_t AMinor) const;
  // Params := the "&"-separated pieces of AValue, "+" as blank, URL-decoded
  // in CharSet (utf-8 when empty), one line each.
  virtual void ParseQueryParams(const String& AValue);

  // The client's cookies; owned, made when first asked for.
  TIdCookies& Cookies();
  TStrings& Params();
  const TStrings& Params() const;

  // Session found or made for the request (owned by its list), or nullptr.
  TIdHTTPSession* Session = nullptr;
  bool AuthExists = false;
  String AuthType;
  String AuthUsername;
  String AuthPassword;
  // Upper-cased, after any method override.
  String Command;
  THTTPCommandType CommandType = hcUnknown;
  // URL-decoded path.
  String Document;
  // Request target up to "?".
  String URI;
  // Request body, or nullptr; owned (freed with the record). Whoever takes
  // it over sets this to nullptr.
  TStream* PostStream = nullptr;
  String RawHTTPCommand;
  String RemoteIP;
  String UnparsedParams;
  String FormParams;
  String QueryParams;
  String Version;
  int32_t VersionMajor = -1;
  int32_t VersionMinor = -1;

 private:
  // Made when first asked for: most requests have neither cookies nor
  // parameters, and a server makes a record for every request.
  TIdCookies* FCookies = nullptr;
  std::unique_ptr<TStringList> FParams;
};

class TIdHTTPResponseInfo : public TIdResponseHeaderInfo {
  NYX_CLASSNAME(TIdHTTPResponseInfo)
 public:
  // The request and connection are not owned and must outlive the record.
  TIdHTTPResponseInfo(TIdCustomHTTPServer* AServer, TIdHTTPRequestInfo* ARequestInfo,
                      TIdTCPConnection* AConnection);
  ~TIdHTTPResponseInfo() override;
  // Back to what a new record for the same request record and connection
  // holds: the content stream is released, the session let go, cookies and
  // header lists emptied but keep their room.
  void Recycle();

  // Sends the status line, the headers and the "Set-Cookie" lines. Fills in
  // what the answer lacks first: the 401 challenge for AuthRealm, a content
  // type, the content length (or the status page as content), the date.
  // Virtual, as WriteContent: a record made for another protocol (an
  // HTTP/2 stream) sends the same answer in that protocol's frames, so a
  // handler that writes its own answer works over either.
  virtual void WriteHeader();
  // WriteHeader when still needed, then the body (none for HEAD, 1xx, 204
  // and 304); ContentText is cleared and the content stream released after.
  // A head not yet written and a text body that goes out as it is leave in
  // one write.
  virtual void WriteContent();
  // 302 to AURL.
  void Redirect(const String& AURL);
  // Expires the session cookie in the client, ends the record's session and
  // lets go of it.
  void CloseSession();
  // Answers with the file as an attachment; the number of octets written.
  virtual int64_t ServeFile(TIdContext* AContext, const String& AFile);
  // 404 for a missing file, 304 when "If-Modified-Since" is within two
  // seconds of the file's date, else ServeFile.
  int64_t SmartServeFile(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, const String& AFile);

  // After the response headers: Server, Location, Last-Modified and the
  // authenticate lines.
  void SetHeaders() override;

  int32_t GetResponseNo() const { return FResponseNo; }
  // Also sets ResponseText from the table; 404 also sets CloseConnection.
  void SetResponseNo(int32_t AValue);
  bool GetCloseConnection() const { return FCloseConnection; }
  // Also sets the Connection header text to "close" or "keep-alive".
  void SetCloseConnection(bool AValue);
  TStream* GetContentStream() const { return FContentStream; }
  // Releases the previous stream (freed when FreeContentStream).
  void SetContentStream(TStream* AValue);
  // Made when first asked for.
  TIdCookies& Cookies();
  // Some cookie to send, without making the list.
  bool HasCookies() const;
  // Copies the cookies of AValue.
  void SetCookies(const TIdCookies& AValue);
  bool HeaderHasBeenWritten() const { return FHeaderHasBeenWritten; }
  // The answer went out another way (written on the connection by a
  // handler): the server writes nothing more for this request.
  void AnsweredElsewhere() { FHeaderHasBeenWritten = true; }
  TIdCustomHTTPServer* HTTPServer() const { return FHTTPServer; }
  TIdHTTPRequestInfo* RequestInfo() const { return FRequestInfo; }
  TIdTCPConnection* TCPConnection() const { return FConnection; }
  TIdHTTPSession* Session() const { return FSession; }
  // Set by the server when it finds or makes the request's session. The
  // record holds a reference to it while it is set (TIdHTTPSession::AddRef),
  // so the session stays valid for the request even when it is ended.
  void SetSession(TIdHTTPSession* AValue);

  // When set, the answer becomes a 401 Basic challenge for this realm.
  String AuthRealm;
  // Body from text, encoded with CharSet.
  String ContentText;
  bool FreeContentStream = true;
  String ResponseText = "OK";
  String ServerSoftware = IdDefaultServerSoftware;
  // The session cookie's name (CloseSession); the server sets its own.
  String SessionIDCookieName = IdDefaultSessionIDCookieName;
  // The MIME type ServeFile gives a file; the server points it at its own
  // table. By default the built-in table.
  std::function<String(const String& AFileName)> FileMIMEType;

 protected:
  // "<HTML><BODY><B>" code " " text "</B></BODY></HTML>".
  String StatusPage() const;
  void ReleaseContentStream();

 private:
  bool IsBodyless() const;

  TIdCustomHTTPServer* FHTTPServer;
  TIdHTTPRequestInfo* FRequestInfo;
  TIdTCPConnection* FConnection;
  TIdHTTPSession* FSession = nullptr;
  TIdCookies* FCookies = nullptr;
  TStream* FContentStream = nullptr;
  int32_t FResponseNo = 200;
  bool FCloseConnection = false;
  bool FHeaderHasBeenWritten = false;
  // The head being sent; its room serves the next answer of a kept record.
  String FHead;

 private:
  friend class TIdCustomHTTPServer;
  // The head WriteHeader sends (marks it written), built in FHead.
  const String& MakeHead();
  // Recycle less ServerSoftware, SessionIDCookieName and FileMIMEType,
  // which the server sets again for every request.
  void RecycleAnswer();
};

}  // namespace nyx
