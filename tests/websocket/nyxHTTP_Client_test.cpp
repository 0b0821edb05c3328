#include "websocket/nyxHTTP_Client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "support/LoopbackSockets.h"
#include "tests/websocket/ws_tls_server.h"
#include "toolkit/nyxIdSSL.h"

namespace {

using namespace nyx;

// Reads exactly aCount bytes; "" when the peer went first.
std::string ReadExactly(int aFd, size_t aCount) {
  std::string in(aCount, '\0');
  for (size_t got = 0; got < aCount;) {
    const ssize_t n = ::recv(aFd, in.data() + got, aCount - got, 0);
    if (n <= 0) return {};
    got += size_t(n);
  }
  return in;
}

// Answers one request on 127.0.0.1 with "ok" and keeps its head. A proxy's
// part of the talk (aPreamble) may come first on the same connection.
class OneShotPeer {
 public:
  explicit OneShotPeer(std::function<void(int)> aPreamble = {}) {
    FListener = loopback::Listen(FPort);
    FThread = std::thread([this, aPreamble] {
      const int fd = ::accept(FListener, nullptr, nullptr);
      if (fd < 0) return;
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (aPreamble) aPreamble(fd);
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
  uint16_t Port() const { return FPort; }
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
  int32_t Lifetime = 0;
  int32_t TokenLifetime() const override { return Lifetime; }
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

// A JWT token is asked for again once its lifetime (0: every request) is
// over; with an OAuth component as well only that one is started, and its
// token is kept.
TEST(LibraryHTTPClient, TokensAreRenewedAfterTheirLifetime) {
  struct Case {
    int32_t Lifetime;
    bool WithOAuth;
    int JWTStarts, OAuthStarts;
  };
  const Case cases[] = {{0, false, 2, 0}, {3600, false, 1, 0}, {0, true, 0, 1}};
  for (const Case& c : cases) {
    FixedToken jwt, oauth;
    jwt.Lifetime = c.Lifetime;
    oauth.Token = "from-oauth";
    TnyxIdHTTP http;
    http.Authentication()->Token()->JWT = &jwt;
    if (c.WithOAuth) http.Authentication()->Token()->OAuth = &oauth;
    for (int i = 0; i < 2; ++i) {
      OneShotPeer peer;
      http.Get(peer.URL());
      peer.Join();
      EXPECT_NE(peer.Head.find(c.WithOAuth ? "Authorization: Bearer from-oauth\r\n" : "Authorization: Bearer tok123\r\n"),
                std::string::npos)
          << peer.Head;
      EXPECT_EQ(http.Request().CustomHeaders().Count(), 1) << "one Authorization line, not one per request";
    }
    EXPECT_EQ(jwt.Starts, c.JWTStarts) << c.Lifetime << " " << c.WithOAuth;
    EXPECT_EQ(oauth.Starts, c.OAuthStarts) << c.Lifetime << " " << c.WithOAuth;
  }
}

// With Log on the traffic goes to LogOptions.FileName; switching it off
// stops the log at once.
TEST(LibraryHTTPClient, LogsTheTrafficWhileLogIsOn) {
  const std::string file = ::testing::TempDir() + "nyx-http-client-" + std::to_string(::getpid()) + ".log";
  std::remove(file.c_str());
  auto contents = [&file] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  {
    TnyxIdHTTP http;
    http.LogOptions()->FileName = file;
    http.SetLog(true);
    OneShotPeer logged;
    EXPECT_EQ(http.Get(logged.URL()), "ok");
    logged.Join();
    const std::string log = contents();
    EXPECT_NE(log.find("GET /p HTTP/1.1"), std::string::npos) << log;
    EXPECT_NE(log.find("HTTP/1.1 200 OK"), std::string::npos) << log;
    http.SetLog(false);
    EXPECT_EQ(http.GetIntercept(), nullptr);
    OneShotPeer unlogged;
    EXPECT_EQ(http.Get(unlogged.URL() + "?quiet"), "ok");
    unlogged.Join();
  }
  EXPECT_EQ(contents().find("quiet"), std::string::npos) << contents();
  std::remove(file.c_str());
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

// The proxy options reach the connection: SOCKS 5 without a user name
// offers "no authentication" alone and asks for the target; HTTP asks with
// CONNECT. The scripted proxy then answers the request itself.
TEST(LibraryHTTPClient, GoesThroughTheConfiguredProxy) {
  // SOCKS tunnels; an HTTP proxy gets a plain request in absolute form
  // (many allow CONNECT to port 443 only).
  struct Case {
    TwsProxy Type;
    const char* Expected;  // what the proxy was told first, as the test writes it down
    const char* RequestLine;
  };
  const Case cases[] = {{pxySocks5, "methods 1:0; connect 127.0.0.1:8081", "GET /via HTTP/1.1\r\n"},
                        {pxyHTTP, "", "GET http://127.0.0.1:8081/via HTTP/1.1\r\n"}};
  for (const Case& c : cases) {
    std::string told;
    OneShotPeer proxy([&told, type = c.Type](int fd) {
      if (type == pxyHTTP) return;
      const std::string greeting = ReadExactly(fd, 2);
      if (greeting.size() != 2) return;
      const std::string methods = ReadExactly(fd, uint8_t(greeting[1]));
      told = "methods " + std::to_string(methods.size()) + ":";
      for (char m : methods) told += std::to_string(uint8_t(m));
      (void)!::send(fd, "\x05\x00", 2, MSG_NOSIGNAL);
      const std::string request = ReadExactly(fd, 4);
      if (request.size() != 4) return;
      std::string host;
      if (request[3] == 1) {
        const std::string a = ReadExactly(fd, 4);
        for (size_t i = 0; i < a.size(); ++i) host += (i ? "." : "") + std::to_string(uint8_t(a[i]));
      } else if (request[3] == 3) {
        host = ReadExactly(fd, uint8_t(ReadExactly(fd, 1)[0]));
      }
      const std::string port = ReadExactly(fd, 2);
      told += "; connect " + host + ":" + std::to_string(uint8_t(port[0]) * 256 + uint8_t(port[1]));
      (void)!::send(fd, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10, MSG_NOSIGNAL);
    });
    TnyxIdHTTP http;
    http.Proxy()->Enabled = true;
    http.Proxy()->ProxyType = c.Type;
    http.Proxy()->Host = "127.0.0.1";
    http.Proxy()->Port = proxy.Port();
    EXPECT_EQ(http.Get("http://127.0.0.1:8081/via"), "ok");
    proxy.Join();
    EXPECT_EQ(told, c.Expected);
    EXPECT_EQ(proxy.Head.rfind(c.RequestLine, 0), 0u) << proxy.Head;
    // Without the proxy the next request goes straight to its host.
    OneShotPeer direct;
    http.Proxy()->Enabled = false;
    EXPECT_EQ(http.Get(direct.URL()), "ok");
    direct.Join();
    EXPECT_EQ(direct.Head.rfind("GET /p HTTP/1.1\r\n", 0), 0u) << direct.Head;
  }
}

}  // namespace
