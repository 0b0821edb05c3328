// The echo server component with TLS on 127.0.0.1 (a port it picks) and
// the reports of components, for the TLS tests of the WebSocket and HTTP
// clients. Certificates come from toolkit/TlsTestCerts.h.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "toolkit/TlsTestCerts.h"
#include "websocket/nyxWebSocket_Server.h"

namespace nyx::tlstest {

inline std::string Cert(const std::string& aName) { return test::TlsTestCerts().Path(aName); }

// Errors and exceptions a component reported, each "class: message".
struct TReports {
  std::mutex Lock;
  std::vector<std::string> Items;
  void Add(const std::string& aText) {
    std::lock_guard g(Lock);
    Items.push_back(aText);
  }
  std::string All() {
    std::lock_guard g(Lock);
    std::string all;
    for (const auto& s : Items) all += s + "\n";
    return all;
  }
  template <class C>
  void Attach(C* aComponent) {
    aComponent->OnError = [this](TnyxWSConnection*, const String& e) { Add("error: " + e); };
    aComponent->OnException = [this](TnyxWSConnection*, const Exception& e) { Add(e.ClassName() + ": " + e.Message()); };
  }
};

// The echo server component with TLS on 127.0.0.1 (port picked).
struct TTLSServer {
  explicit TTLSServer(const std::string& aCert = "server.pem", const std::string& aKey = "server.key",
                      bool aDeflate = false, TwsIOHandler aIOHandler = iohDefault)
      : S(new TnyxWSHTTPServer()) {
    S->IOHandlerOptions()->IOHandlerType = aIOHandler;
    S->SetNotifyEvents(neNoSync);
    TIdSocketHandle* binding = S->Bindings()->Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    S->Options()->RaiseDisconnectExceptions = false;
    S->Extensions()->PerMessage_Deflate()->Enabled = aDeflate;
    S->OnMessage = [](TnyxWSConnection* c, const String& t) { c->WriteData(t); };
    S->OnBinary = [](TnyxWSConnection* c, TMemoryStream* d) { c->WriteData(d); };
    S->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
      r->ContentText = "over tls:" + q->Document;
    };
    Reports.Attach(S);
    S->SSLOptions()->CertFile = Cert(aCert);
    S->SSLOptions()->KeyFile = Cert(aKey);
    S->SetSSL(true);
  }
  uint16_t Start() {
    S->SetActive(true);
    return S->Bindings()->Items(0)->Port();
  }
  ~TTLSServer() {
    S->SetActive(false);
    S->Free();
  }
  TnyxWSHTTPServer* S;
  TReports Reports;
};

}  // namespace nyx::tlstest
