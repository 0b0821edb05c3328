// A small REST client: one request per call, over a fresh HTTP client each
// time (so calls may run in parallel), the response body as the result.
// Bodies are sent as the UTF-8 bytes of the text.
//
// An error answer raises EIdHTTPProtocolException whose message ends with
// ". " and the answer's body; with OnHTTPAPIException set, that and any
// other Exception go to the handler instead and the call returns "".
#pragma once

#include <functional>

#include "http/nyxHTTP_Classes.h"
#include "platform/Owned.h"
#include "websocket/nyxHTTP_Client.h"

namespace nyx {

using TnyxHTTPAPIExceptionEvent = std::function<void(TObject* Sender, Exception& E)>;

class TnyxHTTPAPI_client : public TnyxHTTPComponentClient_Base {
  NYX_CLASSNAME(TnyxHTTPAPI_client)
 public:
  // TLS 1.2 by default.
  explicit TnyxHTTPAPI_client(TComponent* AOwner = nullptr);

  bool Log = false;
  String LogFileName;
  // Made on first read.
  TnyxIdHTTPTLS_Options* TLSOptions();
  // Takes ownership of aValue.
  void SetTLSOptions(TnyxIdHTTPTLS_Options* aValue) { FTLSOptions.reset(aValue); }
  TnyxHTTPAPIExceptionEvent OnHTTPAPIException;

  // aHeaders: extra request lines ("Name: value"), or null.
  String Get(const String& aURL, const TStrings* aHeaders = nullptr) { return DoGet(aURL, aHeaders); }
  String Post(const String& aURL, const String& aBody, const TStrings* aHeaders = nullptr) {
    return DoPost(aURL, aBody, aHeaders);
  }
  // An empty body sends none.
  String Delete(const String& aURL, const TStrings* aHeaders = nullptr, const String& aBody = "") {
    return DoDelete(aURL, aHeaders, aBody);
  }
  String Patch(const String& aURL, const String& aBody, const TStrings* aHeaders = nullptr) {
    return DoPatch(aURL, aBody, aHeaders);
  }
  String Put(const String& aURL, const String& aBody, const TStrings* aHeaders = nullptr) {
    return DoPut(aURL, aBody, aHeaders);
  }

 protected:
  virtual String DoGet(const String& aURL, const TStrings* aHeaders);
  virtual String DoPost(const String& aURL, const String& aBody, const TStrings* aHeaders);
  virtual String DoDelete(const String& aURL, const TStrings* aHeaders, const String& aBody);
  virtual String DoPatch(const String& aURL, const String& aBody, const TStrings* aHeaders);
  virtual String DoPut(const String& aURL, const String& aBody, const TStrings* aHeaders);

 private:
  using TCall = std::function<String(TnyxIdHTTP& aHTTP)>;
  // Runs aCall on a new HTTP client set up from this component.
  String Perform(const TStrings* aHeaders, const TCall& aCall);

  TOwned<TnyxIdHTTPTLS_Options> FTLSOptions;
};

}  // namespace nyx
