/*
 * Turns HTTP/2 protocol failures into exceptions, copies and fills the request record, and keeps
 * the push links by path. The two raise functions differ in the answer they ask for, which the
 * catcher reads from the exception. A request makes its cookie list on first use, so code that
 * only reads or clears tests the pointer first. Each push-list method that touches the map holds
 * the lock for its whole body and hands out copies, never references into the map.
 */
#include "http/nyxHTTP2_Classes.h"

#include <optional>

namespace nyx {

// Stream 0 stands for the connection as a whole, so no stream id is taken.
void RaiseH2ConnectionError(Th2ErrorCodes aErrorCode, const String& aMsg) {
  throw TnyxHTTP2Exception(aErrorCode, aMsg, h2errGO_AWAY, 0);
}

void RaiseH2StreamError(Th2ErrorCodes aErrorCode, const String& aMsg, uint32_t aStreamIdentifier) {
  throw TnyxHTTP2Exception(aErrorCode, aMsg, h2errRST_STREAM, aStreamIdentifier);
}

TnyxHTTP2Request::TnyxHTTP2Request() : FCustomHeaders(std::make_unique<TStringList>()) {}

TStringList& TnyxHTTP2Request::Cookies() {
  if (!FCookies) FCookies = std::make_unique<TStringList>();
  return *FCookies;
}

void TnyxHTTP2Request::AddCookie(const String& aName, const String& aValue) { Cookies().Add(aName + "=" + aValue); }

void TnyxHTTP2Request::ClearCookies() {
  if (FCookies) FCookies->Clear();
}

// Reads the pointer directly, since Cookies() is not const and would create the list. Pairs a=1
// and b=2 give "a=1;b=2".
String TnyxHTTP2Request::GetCookiesHeader() const {
  String result;
  if (!FCookies) return result;
  for (int i = 0; i < FCookies->Count(); ++i) {
    if (i > 0) result += ';';
    result += (*FCookies)[i];
  }
  return result;
}

// A source of another type, or null, fails the cast and is left to the base class.
void TnyxHTTP2Request::Assign(const TPersistent* aSource) {
  auto* src = dynamic_cast<const TnyxHTTP2Request*>(aSource);
  if (!src) {
    TPersistent::Assign(aSource);
    return;
  }
  if (src == this) return;
  Accept = src->Accept;
  UserAgent = src->UserAgent;
  AcceptCharSet = src->AcceptCharSet;
  AcceptEncoding = src->AcceptEncoding;
  AcceptLanguage = src->AcceptLanguage;
  CacheControl = src->CacheControl;
  CharSet = src->CharSet;
  Connection = src->Connection;
  ContentDisposition = src->ContentDisposition;
  ContentType = src->ContentType;
  ContentVersion = src->ContentVersion;
  ETag = src->ETag;
  From = src->From;
  Host = src->Host;
  Referer = src->Referer;
  TransferEncoding = src->TransferEncoding;
  Username = src->Username;
  Password = src->Password;
  BearerToken = src->BearerToken;
  ID = src->ID;
  URL = src->URL;
  Date = src->Date;
  Expires = src->Expires;
  LastModified = src->LastModified;
  BasicAuthentication = src->BasicAuthentication;
  BearerAuthentication = src->BearerAuthentication;
  Redirect = src->Redirect;
  Method = src->Method;
  MethodName = src->MethodName;
  FCustomHeaders->SetText(src->FCustomHeaders->Text());
  // A source without cookies must empty ours, or those from before the copy would stay.
  if (src->FCookies)
    Cookies().SetText(src->FCookies->Text());
  else
    ClearCookies();
}

// Copies the links before the other overload takes the lock; locking here too would lock the
// non-recursive mutex twice.
void TnyxHTTP2PushPromiseList::AddPushPromise(const String& aPath, const TStrings& aLinks) {
  std::vector<String> links;
  for (int i = 0; i < aLinks.Count(); ++i) links.push_back(aLinks[i]);
  AddPushPromise(aPath, links);
}

void TnyxHTTP2PushPromiseList::AddPushPromise(const String& aPath, const std::vector<String>& aLinks) {
  std::lock_guard guard(FLock);
  FItems[aPath] = aLinks;
}

std::optional<std::vector<String>> TnyxHTTP2PushPromiseList::GetPushPromiseLinks(const String& aPath) const {
  std::lock_guard guard(FLock);
  auto it = FItems.find(aPath);
  // A path registered with no links reads as absent here, yet Count() includes it.
  if (it == FItems.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

void TnyxHTTP2PushPromiseList::RemovePushPromise(const String& aPath) {
  std::lock_guard guard(FLock);
  FItems.erase(aPath);
}

void TnyxHTTP2PushPromiseList::Clear() {
  std::lock_guard guard(FLock);
  FItems.clear();
}

int TnyxHTTP2PushPromiseList::Count() const {
  std::lock_guard guard(FLock);
  return static_cast<int>(FItems.size());
}

}  // namespace nyx
