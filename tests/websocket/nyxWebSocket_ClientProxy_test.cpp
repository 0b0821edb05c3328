#include "websocket/nyxWebSocket_ClientProxy.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ScriptedProxy.h"
#include "websocket/nyxWebSocket_ClientComponent.h"

namespace nyx {
namespace {

using namespace proxytest;
using namespace std::chrono_literals;

// ---- proxy URLs ------------------------------------------------------------------------------

TEST(ProxyURL, ReadsSchemeCredentialsHostAndPort) {
  struct TCase {
    const char* URL;
    TwsProxy Type;
    const char* Host;
    int32_t Port;
    const char* User;
    const char* Password;
  };
  const TCase cases[] = {
      {"socks5://127.0.0.1:1081", pxySocks5, "127.0.0.1", 1081, "", ""},
      {"SOCKS5://proxy.example", pxySocks5, "proxy.example", 1080, "", ""},
      {"socks4://ident@10.0.0.1:9/", pxySocks4, "10.0.0.1", 9, "ident", ""},
      {"socks4a://h:1", pxySocks4A, "h", 1, "", ""},
      {"http://u%40x:p%3Aw%25@[::1]:3128", pxyHTTP, "::1", 3128, "u@x", "p:w%"},
      {"http://proxy", pxyHTTP, "proxy", 8080, "", ""},
      // The last '@' ends the credentials; the first ':' splits them.
      {"socks5://a@b:c:d@h:65535", pxySocks5, "h", 65535, "a@b", "c:d"},
      {"socks5://user:@h", pxySocks5, "h", 1080, "user", ""},
  };
  for (const TCase& c : cases) {
    TnyxSocketProxy_Options p;
    String error;
    ASSERT_TRUE(ProxyFromURL(c.URL, p, error)) << c.URL << ": " << error;
    EXPECT_TRUE(p.Enabled);
    EXPECT_EQ(p.ProxyType, c.Type) << c.URL;
    EXPECT_EQ(p.Host, c.Host) << c.URL;
    EXPECT_EQ(p.Port, c.Port) << c.URL;
    EXPECT_EQ(p.Username, c.User) << c.URL;
    EXPECT_EQ(p.Password, c.Password) << c.URL;
  }
}

TEST(ProxyURL, RefusesWhatIsNoProxyURLAndChangesNothing) {
  struct TCase {
    const char* URL;
    const char* Reason;
    const char* Shown = nullptr;   // the URL as the error names it, when not as given
    const char* Secret = nullptr;  // what it must not show
  };
  const TCase cases[] = {
      {"127.0.0.1:1080", "is no proxy URL"},
      {"https://proxy:443", "is no proxy URL"},
      {"socks6://h", "is no proxy URL"},
      {"socks5:/h", "is no proxy URL"},
      {"socks5://", "names no proxy host"},
      {"socks5://user:pw@", "names no proxy host", "socks5://user:***@", ":pw"},
      {"http://u:secret@h:99999", "the proxy port is not a number from 1 to 65535", "http://u:***@h:99999",
       "secret"},
      {"socks5://:1080", "names no proxy host"},
      {"http://::1:80", "names no proxy host"},
      {"http://[::1", "names no proxy host"},
      {"http://[::1]x", "names no proxy host"},
      {"http://[nyx]:1", "names no proxy host"},
      {"socks5://h h:1", "names no proxy host"},
      {"socks5://h:0", "the proxy port is not a number from 1 to 65535"},
      {"socks5://h:65536", "the proxy port is not a number from 1 to 65535"},
      {"socks5://h:+80", "the proxy port is not a number from 1 to 65535"},
      {"socks5://h:", "the proxy port is not a number from 1 to 65535"},
      {"http://h:80/path", "a proxy URL has no path, query or fragment"},
      {"http://h?x=1", "a proxy URL has no path, query or fragment"},
  };
  for (const auto& [url, reason, shown, secret] : cases) {
    TnyxSocketProxy_Options p;
    p.Host = "kept";
    String error;
    EXPECT_FALSE(ProxyFromURL(url, p, error)) << url;
    EXPECT_NE(error.find(reason), String::npos) << url << ": " << error;
    // A password never shows in the error.
    EXPECT_NE(error.find(shown ? shown : url), String::npos) << error;
    if (secret) {
      EXPECT_EQ(error.find(secret), String::npos) << error;
    }
    EXPECT_EQ(p.Host, "kept");
    EXPECT_FALSE(p.Enabled);
  }
}

TEST(ProxyURL, RepeatedURLsMakeAChainInOrderThatAssignCopies) {
  TnyxWSProxy_Options options;
  String error;
  ASSERT_TRUE(options.AddURL("socks5://a:1", error));
  ASSERT_TRUE(options.AddURL("http://u:p@b:2", error));
  EXPECT_FALSE(options.AddURL("ftp://c:3", error));
  ASSERT_TRUE(options.AddURL("socks4://c:3", error));
  TnyxWSProxy_Options copy;
  copy.AddChained()->Host = "dropped";
  copy.Assign(&options);
  EXPECT_TRUE(copy.Enabled);
  EXPECT_EQ(copy.Host, "a");
  ASSERT_EQ(copy.ChainedCount(), 2u);
  EXPECT_EQ(copy.Chained(0)->Host, "b");
  EXPECT_EQ(copy.Chained(0)->Username, "u");
  EXPECT_EQ(copy.Chained(1)->Host, "c");
  EXPECT_EQ(copy.Chained(1)->ProxyType, pxySocks4);
  // The copy is its own: changing it leaves the source alone.
  copy.Chained(0)->Host = "other";
  EXPECT_EQ(options.Chained(0)->Host, "b");
}

// ---- the client component through a scripted proxy -------------------------------------------

// What a client reported.
struct TReport {
  std::mutex Lock;
  std::string Errors;
  void Attach(TnyxWSClient* aClient) {
    aClient->OnException = [this](TnyxWSConnection*, const Exception& e) {
      std::lock_guard guard(Lock);
      Errors += e.ClassName() + ": " + e.Message() + "\n";
    };
  }
  std::string Get() {
    std::lock_guard guard(Lock);
    return Errors;
  }
};

// The scripted proxy plays the target too: port 4321 (0x10e1) in the URLs below.

// A client for aURL through the proxies of aProxies (proxy URLs, first hop
// first; "PORT" stands for the scripted proxy's port).
TnyxWSClient* ClientThrough(const std::string& aURL, const std::vector<std::string>& aProxies, uint16_t aPort,
                            TReport& aReport) {
  auto* client = new TnyxWSClient();
  client->SetNotifyEvents(neNoSync);
  client->SetURL(aURL);
  client->TLSOptions()->VerifyCertificate = false;
  for (std::string url : aProxies) {
    if (const size_t at = url.find("PORT"); at != std::string::npos) url.replace(at, 4, std::to_string(aPort));
    String error;
    EXPECT_TRUE(client->Proxy()->AddURL(url, error)) << error;
  }
  aReport.Attach(client);
  return client;
}

struct TTunnelCase {
  const char* Name;
  const char* URL;
  std::vector<std::string> Proxies;
  // The proxy's part, up to the tunnel's first bytes.
  Script Negotiation;
  std::string Expected;
  // What the tunnel's first bytes carry.
  std::string Tunnel;
};

const std::string cSocks5Ok = Hex("05 00 00 01 00000000 0000");
const std::string cUpgrade = "GET /echo HTTP/1.1\r\nHost: 127.0.0.1:4321\r\n";

class ClientThroughProxyTest : public ::testing::TestWithParam<TTunnelCase> {};

// Each hop is asked in order for the next and the last for the target; then
// the WebSocket upgrade (or TLS with the target's name) goes through the
// tunnel. One scripted connection plays every hop, since each hop's bytes
// travel through the tunnel of the one before.
TEST_P(ClientThroughProxyTest, NegotiatesEachHopThenOpensTheTunnel) {
  const TTunnelCase& c = GetParam();
  Script script = c.Negotiation;
  script.push_back(ReadUntil(c.Tunnel));
  script.push_back(Close());
  ScriptedProxy proxy({script});
  TReport report;
  TnyxWSClient* client = ClientThrough(c.URL, c.Proxies, proxy.Port(), report);
  EXPECT_FALSE(client->Connect(5000));
  const std::string got = proxy.Received(0);
  EXPECT_EQ(got.substr(0, c.Expected.size()), c.Expected) << report.Get();
  EXPECT_NE(got.find(c.Tunnel, c.Expected.size()), std::string::npos) << got;
  client->Free();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientThroughProxyTest,
    ::testing::Values(
        TTunnelCase{"Socks5",
                    "ws://127.0.0.1:4321/echo",
                    {"socks5://127.0.0.1:PORT"},
                    {Read(3), Send(Hex("05 00")), Read(10), Send(cSocks5Ok)},
                    Hex("05 01 00") + Hex("05 01 00 01 7f000001 10e1"),
                    cUpgrade},
        TTunnelCase{"Socks5WithPassword",
                    "ws://127.0.0.1:4321/echo",
                    {"socks5://nyx:secret@127.0.0.1:PORT"},
                    {Read(3), Send(Hex("05 02")), Read(12), Send(Hex("01 00")), Read(10), Send(cSocks5Ok)},
                    Hex("05 01 02") + Hex("01 03") + "nyx" + Hex("06") + "secret" + Hex("05 01 00 01 7f000001 10e1"),
                    cUpgrade},
        TTunnelCase{"Socks4WithUserId",
                    "ws://127.0.0.1:4321/echo",
                    {"socks4://ident@127.0.0.1:PORT"},
                    {Read(14), Send(Hex("00 5a 0000 00000000"))},
                    Hex("04 01 10e1 7f000001") + "ident" + std::string(1, '\0'),
                    cUpgrade},
        TTunnelCase{"Socks4AGivesTheNameToTheProxy",
                    "ws://localhost:4321/echo",
                    {"socks4a://127.0.0.1:PORT"},
                    {Read(19), Send(Hex("00 5a 0000 00000000"))},
                    Hex("04 01 10e1 00000001 00") + "localhost" + std::string(1, '\0'),
                    "GET /echo HTTP/1.1\r\nHost: localhost:4321\r\n"},
        TTunnelCase{"HttpConnectWithBasicAfter407",
                    "ws://127.0.0.1:4321/echo",
                    {"http://nyx:secret@127.0.0.1:PORT"},
                    {ReadUntil("\r\n\r\n"),
                     Send("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"),
                     ReadUntil("\r\n\r\n"), Send("HTTP/1.1 200 Connection established\r\n\r\n")},
                    "CONNECT 127.0.0.1:4321 HTTP/1.0\r\n\r\nCONNECT 127.0.0.1:4321 HTTP/1.0\r\n"
                    "Proxy-Authorization: Basic bnl4OnNlY3JldA==\r\n\r\n",
                    cUpgrade},
        // SOCKS 5 to the second proxy (port 3128 = 0x0c38), which is asked
        // with CONNECT for the target.
        TTunnelCase{"ChainSocks5ThenHttp",
                    "ws://127.0.0.1:4321/echo",
                    {"socks5://127.0.0.1:PORT", "http://127.0.0.1:3128"},
                    {Read(3), Send(Hex("05 00")), Read(10), Send(cSocks5Ok), ReadUntil("\r\n\r\n"),
                     Send("HTTP/1.0 200 OK\r\n\r\n")},
                    Hex("05 01 00") + Hex("05 01 00 01 7f000001 0c38") + "CONNECT 127.0.0.1:4321 HTTP/1.0\r\n\r\n",
                    cUpgrade},
        TTunnelCase{"ChainHttpThenSocks4",
                    "ws://127.0.0.1:4321/echo",
                    {"http://127.0.0.1:PORT", "socks4://127.0.0.1:1080"},
                    {ReadUntil("\r\n\r\n"), Send("HTTP/1.0 200 OK\r\n\r\n"), Read(9), Send(Hex("00 5a 0000 00000000"))},
                    "CONNECT 127.0.0.1:1080 HTTP/1.0\r\n\r\n" + Hex("04 01 10e1 7f000001 00"),
                    cUpgrade},
        // wss://: TLS starts inside the tunnel and names the target, not the
        // proxy, in its client hello.
        TTunnelCase{"TlsNamesTheTarget",
                    "wss://localhost:4321/echo",
                    {"socks5://127.0.0.1:PORT"},
                    {Read(3), Send(Hex("05 00")), Read(16), Send(cSocks5Ok)},
                    Hex("05 01 00") + Hex("05 01 00 03 09") + "localhost" + Hex("10e1") + Hex("16 03"),
                    "localhost"}),
    [](const auto& info) { return std::string(info.param.Name); });

// An HTTP proxy that closes after its 407 is connected to again, and TLS
// starts through the second connection's tunnel.
TEST(ClientThroughProxy, TlsStartsAfterTheProxyClosedForCredentials) {
  ScriptedProxy proxy({{ReadUntil("\r\n\r\n"),
                        Send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Connection: close\r\n"
                             "Content-Length: 0\r\n\r\n"),
                        Close()},
                       {ReadUntil("\r\n\r\n"), Send("HTTP/1.1 200 Connection established\r\n\r\n"),
                        ReadUntil("localhost"), Close()}});
  TReport report;
  TnyxWSClient* client = ClientThrough("wss://localhost:4321/echo", {"http://nyx:secret@127.0.0.1:PORT"},
                                       proxy.Port(), report);
  EXPECT_FALSE(client->Connect(5000));
  const std::string connect =
      "CONNECT localhost:4321 HTTP/1.0\r\nProxy-Authorization: Basic bnl4OnNlY3JldA==\r\n\r\n";
  const std::string got = proxy.Received(1);
  EXPECT_EQ(got.substr(0, connect.size() + 2), connect + Hex("16 03")) << report.Get();
  EXPECT_NE(got.find("localhost", connect.size()), std::string::npos);
  client->Free();
}

struct TRefusalCase {
  const char* Name;
  std::vector<std::string> Proxies;
  Script Answer;
  const char* Error;
};

class ClientProxyRefusalTest : public ::testing::TestWithParam<TRefusalCase> {};

// A proxy's refusal or bad answer is the connect's error, with its text,
// and the client is left without a connection.
TEST_P(ClientProxyRefusalTest, IsTheConnectsError) {
  const TRefusalCase& c = GetParam();
  ScriptedProxy proxy({c.Answer});
  TReport report;
  TnyxWSClient* client = ClientThrough("ws://127.0.0.1:4321/echo", c.Proxies, proxy.Port(), report);
  EXPECT_FALSE(client->Connect(5000));
  EXPECT_NE(report.Get().find(c.Error), std::string::npos) << report.Get();
  EXPECT_FALSE(client->Connection());
  EXPECT_FALSE(client->Connected());
  client->Free();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientProxyRefusalTest,
    ::testing::Values(
        TRefusalCase{"Socks5Refused",
                     {"socks5://127.0.0.1:PORT"},
                     {Read(3), Send(Hex("05 00")), Read(10), Send(Hex("05 05 00 01 00000000 0000"))},
                     "EIdSocksServerConnectionRefusedError: Connection refused."},
        TRefusalCase{"Socks5WrongPassword",
                     {"socks5://nyx:bad@127.0.0.1:PORT"},
                     {Read(3), Send(Hex("05 02")), Read(9), Send(Hex("01 01"))},
                     "Authentication error to socks server."},
        TRefusalCase{"Socks4Rejected",
                     {"socks4://127.0.0.1:PORT"},
                     {Read(9), Send(Hex("00 5b 0000 00000000"))},
                     "Request rejected or failed."},
        TRefusalCase{"Socks5SilentClose", {"socks5://127.0.0.1:PORT"}, {Read(3), Close()},
                     "Socks server did not respond."},
        TRefusalCase{"HttpForbidden",
                     {"http://127.0.0.1:PORT"},
                     {ReadUntil("\r\n\r\n"), Send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")},
                     "EIdHttpProxyError: 403 Forbidden"},
        TRefusalCase{"HttpGarbage",
                     {"http://127.0.0.1:PORT"},
                     {ReadUntil("\r\n\r\n"), Send("SSH-2.0-OpenSSH\r\n\r\n")},
                     "The HTTP proxy sent an invalid answer"},
        // The second hop refuses: the error is the second proxy's.
        TRefusalCase{"SecondHopRefuses",
                     {"http://127.0.0.1:PORT", "socks4://127.0.0.1:1080"},
                     {ReadUntil("\r\n\r\n"), Send("HTTP/1.0 200 OK\r\n\r\n"), Read(9),
                      Send(Hex("00 5c 0000 00000000"))},
                     "Request rejected because SOCKS server cannot connect."}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace nyx
