/*
 * Sends REST requests by wrapping each verb in a lambda for Perform, which builds a client,
 * applies the TLS, log and header settings, runs the lambda and frees the client. Failures also
 * meet in Perform, which rethrows them or hands them to the event.
 */
#include "auth/nyxHTTP_API.h"

#include <memory>

#include "http/nyxIdHTTP.h"

namespace nyx {

TnyxHTTPAPI_client::TnyxHTTPAPI_client(TComponent* AOwner) : TnyxHTTPComponentClient_Base(AOwner) {
  // Reading TLSOptions here already makes the object, so the version is set before the first
  // request.
  TLSOptions()->Version = tls1_2;
}

TnyxIdHTTPTLS_Options* TnyxHTTPAPI_client::TLSOptions() {
  if (!FTLSOptions) FTLSOptions = MakeOwned<TnyxIdHTTPTLS_Options>();
  return FTLSOptions.get();
}

String TnyxHTTPAPI_client::Perform(const TStrings* aHeaders, const TCall& aCall) {
  String result;
  try {
    std::unique_ptr<TnyxIdHTTP, void (*)(TnyxIdHTTP*)> http(new TnyxIdHTTP(), [](TnyxIdHTTP* h) { h->Free(); });
    http->SetTLSOptions(*TLSOptions());
    http->LogOptions()->FileName = LogFileName;
    http->SetLog(Log);
    if (aHeaders)
      for (int i = 0; i < aHeaders->Count(); ++i) http->Request().CustomHeaders().Add((*aHeaders)[i]);
    result = aCall(*http);
  } catch (EIdHTTPProtocolException& E) {
    // E is the thrown object itself, so the bare throw below carries the extended message on. This
    // handler must stay ahead of the one for Exception, which would otherwise catch it first.
    E.SetMessage(E.Message() + ". " + E.ErrorMessage());
    if (!OnHTTPAPIException) throw;
    OnHTTPAPIException(this, E);
  } catch (Exception& E) {
    if (!OnHTTPAPIException) throw;
    OnHTTPAPIException(this, E);
  }
  return result;
}

String TnyxHTTPAPI_client::DoGet(const String& aURL, const TStrings* aHeaders) {
  return Perform(aHeaders, [&](TnyxIdHTTP& aHTTP) { return aHTTP.Get(aURL); });
}

String TnyxHTTPAPI_client::DoPost(const String& aURL, const String& aBody, const TStrings* aHeaders) {
  return Perform(aHeaders, [&](TnyxIdHTTP& aHTTP) {
    // The stream lives until the request has returned, so the client can read from it throughout.
    TStringStream body(aBody);
    return aHTTP.Post(aURL, &body);
  });
}

String TnyxHTTPAPI_client::DoDelete(const String& aURL, const TStrings* aHeaders, const String& aBody) {
  return Perform(aHeaders,
                 [&](TnyxIdHTTP& aHTTP) { return aBody.empty() ? aHTTP.Delete(aURL) : aHTTP.Delete(aURL, aBody); });
}

String TnyxHTTPAPI_client::DoPatch(const String& aURL, const String& aBody, const TStrings* aHeaders) {
  return Perform(aHeaders, [&](TnyxIdHTTP& aHTTP) {
    TStringStream body(aBody);
    return aHTTP.Patch(aURL, &body);
  });
}

String TnyxHTTPAPI_client::DoPut(const String& aURL, const String& aBody, const TStrings* aHeaders) {
  return Perform(aHeaders, [&](TnyxIdHTTP& aHTTP) {
    TStringStream body(aBody);
    return aHTTP.Put(aURL, &body);
  });
}

}  // namespace nyx
