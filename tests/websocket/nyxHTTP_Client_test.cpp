#include "websocket/nyxHTTP_Client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/LoopbackSockets.h"
#include "tests/websocket/ws_tls_server.h"
#include "toolkit/nyxIdSSL.h"

namespace {

using namespace nyx;

// Answers one request on 127.0.0.1 with "ok" and keeps its head.
class OneShotPeer {
 public:
  OneShotPeer() {
    FListener = loopback::Listen(FPort);
    FThread = std::thread([this] {
      const int fd = ::accept(FListener, nullptr, nullptr);
      if (fd < 0) return;
      char buf[4096];
      while (Head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        Head.append(buf, size_t(n));
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
  }
  ~OneShotPeer() {
    ::shutdown(FListener, SHUT_RDWR);
    if (FThread.joinable()) FThread.join();
    ::close(FListener);
  }
  String URL() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/p"; }
  // Valid once the request was answered.
  std::string Head;
  void Join() { FThread.join(); }

 private:
  uint16_t FPort = 0;
  int FListener = -1;
  std::thread FThread;
};

// A producer that reports a fixed token (or an error) from inside Start.
class FixedToken : public TnyxHTTPComponentClientAuthToken_Base {
 public:
  String Token = "tok123";
  String Error;
  int Starts = 0;
  void Start() override {
    ++Starts;
    if (!Error.empty())
      DoAuthTokenError(Error, "bad key", "");
    else if (!Token.empty())
      DoAuthToken("Bearer", Token, "");
  }
};

TEST(LibraryHTTPClient, SendsItsUserAgent) {
  TnyxIdHTTP http;
  OneShotPeer peer;
  EXPECT_EQ(http.Get(peer.URL()), "ok");
  peer.Join();
  EXPECT_NE(peer.Head.find("User-Agent: Mozilla/5.0 (nyxWebSockets 4.6.1)\r\n"), std::string::npos) << peer.Head;
}

TEST(LibraryHTTPClient, ATokenReplacesEveryAuthorizationLineAndNoTokenKeepsThem) {
  struct Case {
    const char* Token;
    const char* Expected;
  };
  const Case cases[] = {{"tok123", "Authorization: Bearer tok123\r\n"}, {"", "Authorization: Basic dTpw\r\n"}};
  for (const Case& c : cases) {
    FixedToken jwt;
    jwt.Token = c.Token;
    TnyxIdHTTP http;
    http.Authentication()->Token()->JWT = &jwt;
    http.Authentication()->Token()->ReadTimeout = 0;
    http.Request().CustomHeaders().Add("Authorization: Basic dTpw");
    http.Request().CustomHeaders().Add("AUTHORIZATION: Basic eDp5");
    OneShotPeer peer;
    http.Get(peer.URL());
    peer.Join();
    EXPECT_EQ(jwt.Starts, 1);
    EXPECT_NE(peer.Head.find(c.Expected), std::string::npos) << peer.Head;
    if (*c.Token) {
      EXPECT_EQ(peer.Head.find("Basic"), std::string::npos) << peer.Head;
    }
  }
}

TEST(LibraryHTTPClient, ATokenErrorFailsTheRequestWithItsText) {
  FixedToken jwt;
  jwt.Error = "invalid_key";
  TnyxIdHTTP http;
  http.Authentication()->Token()->JWT = &jwt;
  try {
    http.Get("http://127.0.0.1:1/");
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Error invalid_key. bad key");
  }
}

// Our TLS server with each test certificate: by default the client checks
// the chain and the name; with verification off it takes any certificate.
TEST(LibraryHTTPClient, HttpsIsVerifiedByDefault) {
  struct Case {
    const char* Name;
    const char* Cert;
    const char* Key;
    bool Verify;
    bool Accepted;
  };
  const Case cases[] = {
      {"trusted, right name", "server.pem", "server.key", true, true},
      {"trusted, wrong name", "far.pem", "far.key", true, false},
      {"unknown CA", "other-server.pem", "other-server.key", true, false},
      {"wrong name, not verified", "far.pem", "far.key", false, true},
      {"unknown CA, not verified", "other-server.pem", "other-server.key", false, true},
  };
  for (const Case& c : cases) {
    tlstest::TTLSServer server(c.Cert, c.Key);
    const String url = "HTTPS://127.0.0.1:" + std::to_string(server.Start()) + "/doc";
    TnyxIdHTTP http;
    EXPECT_TRUE(http.TLSOptions()->VerifyCertificate) << "verification is the default";
    http.TLSOptions()->VerifyCertificate = c.Verify;
    http.TLSOptions()->RootCertFile = tlstest::Cert("ca.pem");
    String body;
    String error;
    try {
      body = http.Get(url);
    } catch (const Exception& e) {
      error = e.Message();
    }
    EXPECT_EQ(error.empty(), c.Accepted) << c.Name << ": " << error;
    if (c.Accepted) {
      EXPECT_EQ(body, "over tls:/doc") << c.Name;
    }
  }
}

// A plain request between two secure ones drops the TLS handler; the next
// secure request makes a new one.
TEST(LibraryHTTPClient, SwitchesBetweenHttpsAndHttpOnOneObject) {
  tlstest::TTLSServer server;
  const String secure = "https://localhost:" + std::to_string(server.Start()) + "/again";
  TnyxIdHTTP http;
  http.TLSOptions()->RootCertFile = tlstest::Cert("ca.pem");
  EXPECT_EQ(http.Get(secure), "over tls:/again");
  OneShotPeer peer;
  EXPECT_EQ(http.Get(peer.URL()), "ok");
  EXPECT_EQ(dynamic_cast<TIdSSLIOHandlerSocketBase*>(http.IOHandler()), nullptr);
  EXPECT_EQ(http.Get(secure), "over tls:/again");
}

}  // namespace
