// The WebSocket client with a JWT client as its token component against the
// server with the JWT validator, on loopback.
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "auth/nyxHTTP_JWT_Client.h"
#include "auth/nyxHTTP_JWT_Server.h"
#include "platform/Threads.h"
#include "support/Eventually.h"
#include "support/LoopbackSockets.h"
#include "websocket/nyxWebSocket_ClientComponent.h"
#include "websocket/nyxWebSocket_Server.h"

namespace nyx {
namespace {

using namespace std::chrono_literals;

// Waits (serving the main-thread queue) until aDone holds, at most 10 s.
using testing::Eventually;

// A listening echo server that asks its JWT validator about each login. Validator is a member, so
// it is destroyed only after the destructor's body has stopped and freed S, which holds a pointer
// to it. Lock guards Checked and Payload, which the test reads while the server is running.
struct TServer {
  TServer() : S(new TnyxWSHTTPServer()) {
    Validator.JWTOptions()->Algorithms()->HS()->Secret = "shared secret";
    Validator.OnJWTAfterValidateToken = [this](TObject*, TnyxWSConnection*, const String&, const String&,
                                               const String& aPayload, const String&, bool& aValid) {
      std::lock_guard g(Lock);
      // Refused tokens are counted too, but Payload is taken only from an accepted one.
      ++Checked;
      if (aValid) Payload = aPayload;
    };
    S->SetNotifyEvents(neNoSync);
    TIdSocketHandle* binding = S->Bindings()->Add();
    binding->SetIP("127.0.0.1");
    // Port 0 lets the system pick a free port. The real number exists only once the server is
    // active, so it is read back after SetActive.
    binding->SetPort(0);
    S->Options()->RaiseDisconnectExceptions = false;
    S->Authentication()->Enabled = true;
    S->Authentication()->JWT()->JWT = &Validator;
    S->OnMessage = [](TnyxWSConnection* c, const String& t) { c->WriteData(t); };
    S->SetActive(true);
    Port = S->Bindings()->Items(0)->Port();
  }
  ~TServer() {
    S->SetActive(false);
    S->Free();
  }
  TnyxHTTPComponentServer_JWT Validator;
  TnyxWSHTTPServer* S;
  uint16_t Port = 0;
  std::mutex Lock;
  int Checked = 0;
  String Payload;
};

// Written by the client's event handlers and polled by the test, so each access goes through Lock.
struct TClientRun {
  std::mutex Lock;
  int Connects = 0;
  int Disconnects = 0;
  String Echo;
  String Exceptions;
};

// All rows use one server, whose count of checked tokens adds up across them. A refused client
// must not see its connect event, whether the server turned it away or its own token could not be
// made.
TEST(JWTWebSocket, AClientWithATokenIsLetInAndOneWithoutIsRefused) {
  TServer server;
  struct Case {
    const char* Name;
    TnyxHTTP_JWT_Algorithm Alg;  // jwtNone: no token login at all
    String Secret;
    bool LetIn;
    const char* Exception;  // part of what the client reports, when refused before connecting
  };
  const Case cases[] = {
      {"signed with the server's secret", jwtHS256, "shared secret", true, ""},
      {"no token", jwtNone, "", false, ""},
      {"another secret", jwtHS256, "wrong secret", false, ""},
      {"a token that cannot be made", jwtRS256, "", false, "JWT Error Unable to load private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Declared before the client is created, as is run, because the client points to both until it
    // is freed at the end of the row.
    TnyxHTTPComponentClient_JWT jwt;
    jwt.JWTOptions()->Header()->alg = c.Alg;
    jwt.JWTOptions()->Payload()->sub = "alice";
    jwt.JWTOptions()->RefreshTokenAfter = 60;
    jwt.JWTOptions()->Algorithms()->HS()->Secret = c.Secret;
    TClientRun run;
    auto* client = new TnyxWSClient();
    client->SetNotifyEvents(neNoSync);
    client->SetURL("ws://127.0.0.1:" + std::to_string(server.Port) + "/");
    // The row without a token skips this, so its client connects with no login even though jwt is
    // filled in.
    if (c.Alg != jwtNone || *c.Exception) {
      client->Authentication()->Enabled = true;
      client->Authentication()->Token()->Enabled = true;
      client->Authentication()->Token()->JWT = &jwt;
    }
    client->OnConnect = [&](TnyxWSConnection* aConnection) {
      {
        // The inner block releases the lock before the write, so no network call is made while it
        // is held.
        std::lock_guard g(run.Lock);
        ++run.Connects;
      }
      aConnection->WriteData("hello");
    };
    client->OnMessage = [&](TnyxWSConnection*, const String& t) {
      std::lock_guard g(run.Lock);
      run.Echo = t;
    };
    client->OnDisconnect = [&](TnyxWSConnection*, int32_t) {
      std::lock_guard g(run.Lock);
      ++run.Disconnects;
    };
    client->OnException = [&](TnyxWSConnection*, const Exception& e) {
      std::lock_guard g(run.Lock);
      run.Exceptions += e.Message() + "\n";
    };
    auto checked = [&] {
      std::lock_guard g(server.Lock);
      return server.Checked;
    };
    // Taken before the client starts, so that tokens checked in earlier rows are not mistaken for
    // this one's.
    const int checkedBefore = checked();
    client->SetActive(true);
    if (c.LetIn) {
      EXPECT_TRUE(Eventually([&] {
        std::lock_guard g(run.Lock);
        return run.Echo == "hello";
      }));
      std::lock_guard g(server.Lock);
      // Safe to read now: the echo can come back only after the login was accepted, and Payload
      // was stored during that check.
      EXPECT_NE(server.Payload.find(R"("sub":"alice")"), String::npos);
    } else if (*c.Exception) {
      EXPECT_TRUE(Eventually([&] {
        std::lock_guard g(run.Lock);
        return !run.Exceptions.empty();
      }));
      std::lock_guard g(run.Lock);
      EXPECT_NE(run.Exceptions.find(c.Exception), String::npos) << run.Exceptions;
      // The token could not be made, so the server must not have been given one to check. This
      // takes the server's lock while run.Lock is held; no handler here holds both.
      EXPECT_EQ(checked(), checkedBefore);
    } else {
      // The server closes the upgrade without an answer: no open event, no
      // echo, by the time the client has ended and a token sent was checked.
      EXPECT_TRUE(Eventually([&] { return !client->Active() && (c.Alg == jwtNone || checked() > checkedBefore); }));
      std::lock_guard g(run.Lock);
      EXPECT_EQ(run.Echo, "");
    }
    if (!c.LetIn) {
      std::lock_guard g(run.Lock);
      EXPECT_EQ(run.Connects, 0);
    }
    // Stopped and freed while run and jwt still exist, since the handlers and the token login
    // refer to them.
    client->SetActive(false);
    client->Free();
  }
  std::lock_guard g(server.Lock);
  // The rows add 1, 0, 1 and 0: the right and the wrong secret each bring a token to the
  // validator, the other two bring none.
  EXPECT_EQ(server.Checked, 2);
}

TEST(JWTWebSocket, PlainHTTPRequestsNeedTheirOwnToken) {
  TServer server;
  server.S->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* aResponse) {
    aResponse->ContentText = "inside";
  };
  TnyxHTTPComponentClient_JWT jwt;
  jwt.JWTOptions()->Header()->alg = jwtHS384;
  jwt.JWTOptions()->Algorithms()->HS()->Secret = "shared secret";
  // Signed without a refresh time, so the token has no exp and cannot run out during the test.
  const String token = jwt.Sign();
  struct Case {
    const char* Name;
    String Authorization;
    const char* Status;
  };
  // The HS384 signature is 48 bytes, exactly 64 characters with no spare bits, so overwriting the
  // last two characters changes real signature bits.
  const Case cases[] = {
      {"valid token", "Authorization: Bearer " + token + "\r\n", "HTTP/1.1 200"},
      {"no token", "", "HTTP/1.1 401"},
      {"tampered token", "Authorization: Bearer " + token.substr(0, token.size() - 2) + "AA\r\n", "HTTP/1.1 401"},
  };
  for (const Case& c : cases) {
    bool connected = false;
    const int fd = loopback::Connect(server.Port, connected);
    ASSERT_TRUE(connected) << c.Name;
    // Asking the server to close the connection gives ReadToEnd an end to wait for.
    ASSERT_TRUE(loopback::SendAll(fd, "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.Authorization +
                                          "Connection: close\r\n\r\n"));
    std::string answer;
    loopback::ReadToEnd(fd, answer);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with(c.Status)) << c.Name << ": " << answer.substr(0, 40);
    // A refusal must not carry a login challenge, which would make a browser prompt for a
    // password.
    EXPECT_EQ(answer.find("WWW-Authenticate"), std::string::npos) << c.Name;
    // Checks both directions at once: the handler's text comes with status 200 and must be absent
    // from a 401.
    EXPECT_EQ(answer.find("inside") != std::string::npos, std::string(c.Status) == "HTTP/1.1 200") << c.Name;
  }
}

}  // namespace
}  // namespace nyx
