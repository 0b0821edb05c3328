#include "websocket/nyxWebSocket_Client.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "framework/nyxIdException.h"
#include "framework/nyxIdTCPClient.h"
#include "websocket/nyxWebSocket_TCPClient.h"
#include "platform/RandomSource.h"
#include "support/TestClock.h"
#include "tests/websocket/ws_test_util.h"
#include "toolkit/nyxIdCoderMIME.h"

using namespace nyx;
using namespace nyx::wstest;

namespace {

// ---- options ----------------------------------------------------------------------------

TEST(ClientOptions, ParametersGetALeadingSlashWhenRead) {
  TnyxWSOptionsClient o;
  EXPECT_EQ(o.Parameters(), "/");
  o.SetParameters("chat?x=1");
  EXPECT_EQ(o.Parameters(), "/chat?x=1");
  o.SetParameters("/a");
  EXPECT_EQ(o.Parameters(), "/a");
}

TEST(ClientOptions, AssignCopiesEverySetting) {
  TnyxWSOptionsClient a, b;
  a.CleanDisconnect = true;
  a.FragmentedMessages = frgAll;
  a.Origin = "http://o";
  a.SetParameters("/p");
  a.RaiseDisconnectExceptions = false;
  a.ValidateUTF8 = true;
  b.Assign(&a);
  EXPECT_TRUE(b.CleanDisconnect);
  EXPECT_EQ(b.FragmentedMessages, frgAll);
  EXPECT_EQ(b.Origin, "http://o");
  EXPECT_EQ(b.Parameters(), "/p");
  EXPECT_FALSE(b.RaiseDisconnectExceptions);
  EXPECT_TRUE(b.ValidateUTF8);

  TnyxWSAuthenticationClient_Options x, y;
  x.Enabled = true;
  x.User = "u";
  x.Password = "p";
  x.URL()->Enabled = true;
  x.Session()->Enabled = true;
  x.Basic()->Enabled = true;
  x.Token()->Enabled = true;
  x.Token()->AuthToken = "t";
  y.Assign(&x);
  EXPECT_TRUE(y.Enabled && y.URL()->Enabled && y.Session()->Enabled && y.Basic()->Enabled && y.Token()->Enabled);
  EXPECT_EQ(y.User + y.Password + y.Token()->AuthName + y.Token()->AuthToken, "upBearert");

  TnyxWSLoadBalancerClient_Options l, m;
  l.Servers()->Add("ws:h:1");
  m.Assign(&l);
  l.Servers()->Clear();
  ASSERT_EQ(m.Servers()->Count(), 1);
  EXPECT_EQ((*m.Servers())[0], "ws:h:1");
}

// ---- key ----------------------------------------------------------------------------------

// Hands out the bytes of a script, one call after the other.
std::string gScript;
size_t gScriptPos = 0;
void ScriptedBytes(void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  for (size_t i = 0; i < len; ++i) p[i] = uint8_t(gScript[gScriptPos++ % gScript.size()]);
}

TEST(ClientKey, SixteenSecureBytesBelow255InBase64) {
  // A 255 is drawn again: the bytes that count are "the sample nonce".
  gScript = std::string("\xffhe sample nonc\xff") + "t\xff" + "e";
  gScriptPos = 0;
  TScopedRandomSource source(&ScriptedBytes);
  TnyxWSConnectionClient* c = new TnyxWSConnectionClient;
  EXPECT_EQ(c->GetWebSocketKey(), "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(c->Key(), "dGhlIHNhbXBsZSBub25jZQ==");
  TObject::Free(c);
}

// ---- over a loopback socket -------------------------------------------------------------------

class ClientHandshakeTest : public LoopbackConnectionTest<TnyxWSConnectionClient> {
 protected:
  void SetUp() override {
    gScript = "the sample nonce";
    gScriptPos = 0;
    Peer = ConnectLoopback(Client);
    ASSERT_GE(Peer, 0);
    Conn = new TnyxWSConnectionClient;
    Conn->Host = "server.example.com";
    Conn->Port = 8080;
    Conn->HandshakeTimeOut = 2000;
  }

  void PeerSend(std::string_view s) { ASSERT_TRUE(SendAll(Peer, s)); }
  // Everything the connection has sent so far.
  std::string PeerRead() { return PeerReadSent(); }
  // Writes the request; what the peer received.
  std::string Start() {
    TScopedRandomSource source(&ScriptedBytes);
    Conn->DoInitialize(Client);
    return PeerRead();
  }
  // Reads the answer; the exception text, or "" when it passed.
  std::string Answer() { return ExceptionText([&] { Conn->ReadData(false); }); }
};

const std::string cKeyLine = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";
const std::string cAcceptLine = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

struct TRequestCase {
  const char* Rule;
  std::function<void(TnyxWSConnectionClient*)> Setup;
  std::vector<std::string> Lines;
};

TEST_F(ClientHandshakeTest, RequestTable) {
  const std::string up = "Upgrade: websocket", conn = "Connection: Upgrade", ver = "Sec-WebSocket-Version: 13";
  const std::vector<TRequestCase> cases = {
      {"defaults, port 8080 after the host",
       [](TnyxWSConnectionClient*) {},
       {"GET / HTTP/1.1", "Host: server.example.com:8080", up, conn, cKeyLine, "Origin: server.example.com", ver}},
      {"port 443 gives the host alone, chat gets its slash",
       [](TnyxWSConnectionClient* c) {
         c->Port = 443;
         c->Options()->SetParameters("chat");
         c->Options()->Origin = "https://app.example.com";
       },
       {"GET /chat HTTP/1.1", "Host: server.example.com", up, conn, cKeyLine, "Origin: https://app.example.com",
        ver}},
      {"an IPv6 literal is bracketed before its port",
       [](TnyxWSConnectionClient* c) { c->Host = "::1"; },
       {"GET / HTTP/1.1", "Host: [::1]:8080", up, conn, cKeyLine, "Origin: ::1", ver}},
      {"sub-protocols, Basic (UTF-8) and token, extension offers",
       [](TnyxWSConnectionClient* c) {
         c->Protocol = "chat, superchat";
         c->Authentication()->Enabled = true;
         c->Authentication()->Basic()->Enabled = true;
         c->Authentication()->User = "jos\xc3\xa9";
         c->Authentication()->Password = "p:w";
         c->Authentication()->Token()->Enabled = true;
         c->Authentication()->Token()->AuthToken = "abc";
         c->Extensions()->PerMessage_Deflate()->Enabled = true;
         c->Extensions()->DeflateFrame()->Enabled = true;
       },
       {"GET / HTTP/1.1", "Host: server.example.com:8080", up, conn, cKeyLine, "Origin: server.example.com",
        "Sec-WebSocket-Protocol: chat, superchat", "Authorization: Basic am9zw6k6cDp3",
        "Authorization: Bearer abc", "permessage-deflate; client_max_window_bits", "x-webkit-deflate-frame", ver}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rule);
    c.Setup(Conn);
    std::string expected = HeadText(c.Lines);
    // The extension offers are whole header lines.
    for (const char* offer : {"permessage-deflate; client", "x-webkit-deflate-frame"}) {
      const size_t at = expected.find(offer);
      if (at != std::string::npos) expected.insert(at, "Sec-WebSocket-Extensions: ");
    }
    EXPECT_EQ(Start(), expected);
    EXPECT_EQ(Conn->Transport(), trpRFC6455);
    EXPECT_FALSE(Conn->Enabled());
    Restart();
  }
}

TEST_F(ClientHandshakeTest, OnHandshakeChangesTheRequestButNoLineBreakGetsThrough) {
  Conn->OnHandshake = [](TnyxWSConnection*, TStringList*& lines) { lines->Add("X-Extra: 1"); };
  EXPECT_NE(Start().find("Sec-WebSocket-Version: 13\r\nX-Extra: 1\r\n\r\n"), std::string::npos);
  Restart();
  Conn->Options()->Origin = "http://a\r\nX-Injected: 1";
  TScopedRandomSource source(&ScriptedBytes);
  EXPECT_THROW(Conn->DoInitialize(Client), TnyxWSException);
  EXPECT_EQ(PeerRead(), "");
}

TEST_F(ClientHandshakeTest, RawTCPIsEnabledAtOnceAndRFC8441FallsBackWithoutH2) {
  int enabled = 0;
  Conn->OnEnabled = [&](TObject*) { ++enabled; };
  Conn->SetTransport(trpTCP);
  EXPECT_EQ(Start(), "");
  EXPECT_TRUE(Conn->Enabled());
  EXPECT_EQ(enabled, 1);
  Restart();
  Conn->SetTransport(trpRFC8441);
  EXPECT_EQ(Start().substr(0, 16), "GET / HTTP/1.1\r\n");
  EXPECT_EQ(Conn->Transport(), trpRFC6455);
}

struct TAnswerCase {
  const char* Rule;
  String Offered;  // sub-protocols
  bool Deflate;    // permessage-deflate offered
  std::vector<std::string> Lines;
  std::string Raised;
  String Protocol;  // chosen, when it passed
};

TEST_F(ClientHandshakeTest, AnAnswerThatIsNoUpgradeNamesItsStatus) {
  Start();
  PeerSend(HeadText({"HTTP/1.1 200 OK", "Content-Length: 0"}));
  try {
    Conn->ReadData(false);
    FAIL() << "accepted a 200";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Error Decoding Header: Switching Protocols [HTTP/1.1 200 OK]");
    EXPECT_STREQ(e.what(),
                 "Error Decoding Header: Switching Protocols [HTTP/1.1 200 OK] (the server answered 200 OK, not 101 "
                 "Switching Protocols)");
  }
}

TEST_F(ClientHandshakeTest, AnswerTable) {
  const std::string s101 = "HTTP/1.1 101 Switching Protocols", up = "Upgrade: websocket", conn = "Connection: Upgrade";
  const std::vector<TAnswerCase> cases = {
      {"RFC 6455 answer", "", false, {s101, up, conn, cAcceptLine}, "", ""},
      {"names and tokens ignore case", "", false,
       {"HTTP/1.1 101 Web Socket Protocol Handshake", "upgrade: WebSocket", "connection: keep-alive, upgrade",
        "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
       "", ""},
      {"404", "", false, {"HTTP/1.1 404 Not Found", "Content-Length: 0"},
       "Error Decoding Header: Switching Protocols [HTTP/1.1 404 Not Found]", ""},
      {"101 only in the reason", "", false, {"HTTP/1.1 200 OK 101", up, conn, cAcceptLine},
       "Error Decoding Header: Switching Protocols [HTTP/1.1 200 OK 101]", ""},
      {"1010 is not 101", "", false, {"HTTP/1.1 1010 X", up, conn, cAcceptLine},
       "Error Decoding Header: Switching Protocols [HTTP/1.1 1010 X]", ""},
      {"no status line and no accept", "", false, {up, conn}, "Handshake Error: Invalid Accept Key", ""},
      {"no status line", "", false, {up, conn, cAcceptLine},
       "Error Decoding Header: Switching Protocols [Upgrade: websocket]", ""},
      {"wrong accept key", "", false, {s101, up, conn, "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ=="},
       "Handshake Error: Invalid Accept Key", ""},
      {"accept key is compared exactly", "", false, {s101, up, conn, "Sec-WebSocket-Accept: S3PPLMBITXAQ9KYGZZHZRBK+XOO="},
       "Handshake Error: Invalid Accept Key", ""},
      {"upgrade to something else", "", false, {s101, "Upgrade: h2c", conn, cAcceptLine},
       "Error Decoding Header: Upgrade", ""},
      {"no upgrade line", "", false, {s101, conn, cAcceptLine}, "Error Decoding Header: Upgrade", ""},
      {"connection without upgrade", "", false, {s101, up, "Connection: keep-alive", cAcceptLine},
       "Error Decoding Header: Upgrade", ""},
      {"no connection line", "", false, {s101, up, cAcceptLine}, "Error Decoding Header: Upgrade", ""},
      {"302 without a redirect handler", "", false, {"HTTP/1.1 302 Found", "Location: ws://other.example.com/x"},
       "Redirect to: ws://other.example.com/x", ""},
      {"offered chat, none chosen", "chat", false, {s101, up, conn, cAcceptLine}, "Protocol not supported .", ""},
      {"a sub-protocol not offered", "", false, {s101, up, conn, cAcceptLine, "Sec-WebSocket-Protocol: chat"},
       "Protocol not supported chat.", ""},
      {"two sub-protocols chosen", "chat, superchat", false,
       {s101, up, conn, cAcceptLine, "Sec-WebSocket-Protocol: chat", "Sec-WebSocket-Protocol: superchat"},
       "Protocol not supported chat, superchat.", ""},
      {"an offered one", "chat, SuperChat", false,
       {s101, up, conn, cAcceptLine, "Sec-WebSocket-Protocol: superchat"}, "", "superchat"},
      {"an extension not offered", "", false,
       {s101, up, conn, cAcceptLine, "Sec-WebSocket-Extensions: permessage-deflate"},
       "Extension answer not supported: permessage-deflate", ""},
      {"an unknown extension", "", true, {s101, up, conn, cAcceptLine, "Sec-WebSocket-Extensions: x-foo"},
       "Extension answer not supported: x-foo", ""},
      {"the same extension twice", "", true,
       {s101, up, conn, cAcceptLine, "Sec-WebSocket-Extensions: permessage-deflate",
        "Sec-WebSocket-Extensions: permessage-deflate"},
       "Extension answer not supported: permessage-deflate, permessage-deflate", ""},
      {"a parameter we cannot keep", "", true,
       {s101, up, conn, cAcceptLine, "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=8"},
       "Extension answer not supported: permessage-deflate; client_max_window_bits=8", ""},
      {"the offered extension", "", true,
       {s101, up, conn, cAcceptLine, "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover"},
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rule);
    int enabled = 0;
    Conn->OnEnabled = [&](TObject*) { ++enabled; };
    Conn->Protocol = c.Offered;
    Conn->Extensions()->PerMessage_Deflate()->Enabled = c.Deflate;
    Start();
    PeerSend(HeadText(c.Lines));
    EXPECT_EQ(Answer(), c.Raised);
    EXPECT_EQ(Conn->Enabled(), c.Raised.empty());
    EXPECT_EQ(enabled, c.Raised.empty() ? 1 : 0);
    if (c.Raised.empty()) {
      EXPECT_EQ(Conn->Protocol, c.Protocol);
      EXPECT_EQ(Conn->Extensions()->Compression(), c.Deflate);
    } else {
      // A refused answer gets nothing back.
      EXPECT_EQ(PeerRead(), "");
    }
    Restart();
  }
}

TEST_F(ClientHandshakeTest, RedirectGoesToItsHandler) {
  String location;
  Conn->OnRedirect = [&](TObject* sender, const String& l) {
    EXPECT_EQ(sender, Conn);
    location = l;
  };
  Start();
  PeerSend(HeadText({"HTTP/1.1 301 Moved Permanently", "Location: ws://b.example.com/"}));
  EXPECT_EQ(Answer(), "");
  EXPECT_EQ(location, "ws://b.example.com/");
  EXPECT_FALSE(Conn->Enabled());
}

TEST_F(ClientHandshakeTest, FramesRightAfterTheHeadStayForTheReadLoop) {
  String got;
  Conn->OnMessage = [&](TnyxWSConnection*, const String& t) { got = t; };
  Start();
  PeerSend(HeadText({"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade", cAcceptLine}) +
           std::string("\x81\x05Hello", 7));
  ASSERT_EQ(Answer(), "");
  Conn->ReadData(false);
  EXPECT_EQ(got, "Hello");
  // Our frames are masked.
  Conn->WriteData("Hi");
  const std::string frame = PeerRead();
  ASSERT_EQ(frame.size(), 2u + 4u + 2u);
  EXPECT_EQ(uint8_t(frame[1]), 0x80 | 2);
}

TEST_F(ClientHandshakeTest, TheHeadIsBoundedInSizeAndTime) {
  Conn->MaxHeadSize = 1024;
  Start();
  PeerSend("HTTP/1.1 101 Switching Protocols\r\nX-Pad: " + std::string(2000, 'a') + "\r\n\r\n");
  EXPECT_EQ(Answer(), "Error Decoding Header: Response Too Large");
  Restart();
  Conn->HandshakeTimeOut = 300;
  Start();
  PeerSend("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n");
  {
    // Only the clock ends the wait for the rest of the head.
    nyx::testing::TnyxTestClock clock;
    nyx::testing::TnyxClockMover mover(clock, 100);
    EXPECT_EQ(Answer(), "Error Decoding Header: Response Timed Out");
  }
  Restart();
  Start();
  PeerSend("HTTP/1.1 101 Switching\x01 Protocols\r\n\r\n");
  EXPECT_EQ(Answer(), "Error Decoding Header: Malformed Response");
}

// ws:// to a TLS port: the server's TLS alert is named as such.
TEST_F(ClientHandshakeTest, ATLSRecordForAnAnswerIsNotPlainText) {
  Start();
  PeerSend(std::string("\x15\x03\x03\x00\x02\x02\x46", 7));
  EXPECT_EQ(Answer(), "The server did not answer in plain text (a TLS port? use wss://).");
}

TEST_F(ClientHandshakeTest, ServerClosingDuringTheHandshake) {
  Start();
  PeerSend("HTTP/1.1 101 Switching Protocols\r\n");
  ::shutdown(Peer, SHUT_WR);
  EXPECT_THROW(Conn->ReadData(false), EIdConnClosedGracefully);
  EXPECT_FALSE(Conn->Enabled());
}

TEST_F(ClientHandshakeTest, AFailedHandshakeEndsWithoutACloseFrame) {
  Conn->CleanDisconnect = true;
  Conn->RaiseDisconnectExceptions = false;
  Start();
  PeerSend(HeadText({"HTTP/1.1 403 Forbidden"}));
  EXPECT_NE(Answer(), "");
  Conn->Disconnect(1000);
  EXPECT_EQ(PeerRead(), "");
  // Once enabled, the same disconnect sends one.
  Restart();
  Conn->CleanDisconnect = true;
  Conn->RaiseDisconnectExceptions = false;
  Start();
  PeerSend(HeadText({"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade", cAcceptLine}));
  ASSERT_EQ(Answer(), "");
  Conn->Disconnect(1000);
  const std::string frame = PeerRead();
  ASSERT_EQ(frame.size(), 2u + 4u + 2u);
  EXPECT_EQ(uint8_t(frame[0]), 0x88);
}

TEST_F(ClientHandshakeTest, BeforeDisconnectIsRaisedOnce) {
  int count = 0;
  Conn->RaiseDisconnectExceptions = false;
  Conn->OnBeforeDisconnect = [&](TObject*) { ++count; };
  Start();
  Conn->DoDisconnectConnection("", 1000);
  Conn->DoDisconnectConnection("", 1000);
  EXPECT_EQ(count, 1);
}

// A disconnect from another thread waits for the read thread to end, which
// may be inside a handler that needs the connection's lock (a write, a
// dispatch): the wait must not hold that lock.
TEST(ClientConnection, ADisconnectLetsTheReadThreadTakeTheLockWhileItWaits) {
  using namespace std::chrono_literals;
  struct TCase {
    const char* Name;
    std::function<void(TnyxWSConnectionClient*)> Disconnect;
  };
  const TCase cases[] = {
      {"Disconnect", [](TnyxWSConnectionClient* c) { c->Disconnect(1000); }},
      {"a dropped connection", [](TnyxWSConnectionClient* c) { c->DoDisconnect(); }},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    uint16_t port = 0;
    const int listener = loopback::Listen(port);
    ASSERT_GE(listener, 0);
    auto* tcp = new TnyxIdTCPClient(nullptr);
    tcp->SetHost("127.0.0.1");
    tcp->SetPort(port);
    tcp->DeferReading = true;
    tcp->Connect();
    const int peer = ::accept(listener, nullptr, nullptr);
    auto* conn = new TnyxWSConnectionClient;
    conn->RaiseDisconnectExceptions = false;
    conn->SetTCPConnection(tcp);
    std::atomic<int> stage{0};  // 1: the handler runs; 2: the disconnect was called
    const std::atomic<pid_t> disconnecter{nyx::testing::CurrentThreadId()};
    std::atomic<bool> locked{false};
    bool lockedInTime = false;
    std::thread taker;
    tcp->OnRead = [&](TObject*) {
      {
        std::lock_guard g(*tcp);
        tcp->IOHandler()->InputBuffer()->Clear();
      }
      if (stage.exchange(1) != 0) return;
      ASSERT_TRUE(WaitFor([&] { return stage.load() == 2; }, 60s));
      // The disconnect waits now (for this thread, or wrongly for the lock).
      nyx::testing::EventuallyBlocked(disconnecter);
      // Taken on a helper thread: a lock held by the disconnect is seen
      // here, not waited for.
      taker = std::thread([&] {
        std::lock_guard g(*conn);
        locked = true;
      });
      lockedInTime = WaitFor([&] { return locked.load(); }, 60s);
    };
    tcp->StartReading();
    ASSERT_EQ(::send(peer, "x", 1, MSG_NOSIGNAL), 1);
    ASSERT_TRUE(WaitFor([&] { return stage.load() == 1; }, 60s));
    stage = 2;
    k.Disconnect(conn);
    EXPECT_TRUE(lockedInTime) << "the read thread waited for the lock the disconnect held";
    if (taker.joinable()) taker.join();
    conn->DetachTCPConnection();
    TObject::Free(conn);
    tcp->Free();
    ::close(peer);
    ::close(listener);
  }
}

TEST(ClientHandshakeHTTP2, ExtendedConnectHeaderList) {
  TnyxWSConnectionClient* c = new TnyxWSConnectionClient;
  c->Host = "h";
  c->Port = 8443;
  c->Protocol = "chat";
  c->Options()->SetParameters("ws");
  c->Extensions()->PerMessage_Deflate()->Enabled = true;
  c->DoWriteHandShakeHTTP2();
  EXPECT_EQ(c->HeadersResponse()->Text(),
            ":method = CONNECT\r\n:protocol = websocket\r\n:scheme = https\r\n:path = /ws\r\n:authority = h:8443\r\n"
            "origin = h\r\nsec-websocket-protocol = chat\r\n"
            "sec-websocket-extensions = permessage-deflate; client_max_window_bits\r\n"
            "sec-webSocket-version = 13\r\n");
  TObject::Free(c);
}

}  // namespace
