#include "websocket/nyxHTTP_Client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/LoopbackSockets.h"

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

TEST(LibraryHTTPClient, SendsItsUserAgentAndVerifiesTLSByDefault) {
  TnyxIdHTTP http;
  EXPECT_TRUE(http.TLSOptions()->VerifyCertificate);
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

}  // namespace
