/*
 * Checks a SOCKS 4, 4A and 5 client at three levels. Request builders are compared with literal
 * byte strings, and the reply parser is fed the same bytes whole and singly. Complete connections
 * then run from a TIdIOHandlerStack to a ScriptedProxy on loopback, whose script fixes how many
 * bytes to read before each answer, so a request of the wrong length stalls the exchange. The last
 * tests cover who owns the handler's proxy object and how address text is told from host names.
 */
#include "framework/nyxIdSocks.h"

#include <gtest/gtest.h>

#include "framework/nyxIdIOHandlerStack.h"
#include "framework/nyxIdIPAddress.h"
#include "platform/Owned.h"
#include "support/ScriptedProxy.h"

using namespace nyx;
using namespace proxytest;

namespace {

// Takes a string_view, so a plain literal ends at its first zero byte. Expected bytes that contain
// zeros are therefore passed as a std::string with an explicit length.
TIdBytes B(std::string_view aText) { return TIdBytes(aText.begin(), aText.end()); }

// Feeds a whole reply, then byte by byte; both ways must agree.
struct Parsed {
  TIdProxyReplyStep step;
  // Number of bytes the parser took as its own. Anything after them belongs to the tunnel and must
  // stay unread.
  size_t used;
  // A copy of the parser after its last Feed, so a test can still read Address and Port or hand it
  // to CheckSocksReply.
  TIdSocksReplyParser parser;
};
Parsed ParseWhole(TIdSocksReplyKind aKind, const std::string& aBytes) {
  TIdSocksReplyParser parser(aKind);
  size_t used = 0;
  auto span = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(aBytes.data()), aBytes.size());
  TIdProxyReplyStep step = parser.Feed(span, used);
  return {step, used, parser};
}
// Gives the parser one-byte spans, as a slow network might, and adds up what each call took. The
// sum is comparable with the single count from ParseWhole.
Parsed ParseBytewise(TIdSocksReplyKind aKind, const std::string& aBytes) {
  TIdSocksReplyParser parser(aKind);
  size_t total = 0;
  // Empty input never enters the loop and so reports that more bytes are needed.
  TIdProxyReplyStep step = prsNeedMore;
  for (char c : aBytes) {
    size_t used = 0;
    const uint8_t byte = uint8_t(c);
    step = parser.Feed(std::span<const uint8_t>(&byte, 1), used);
    total += used;
    // Stops at the first final step, so trailing tunnel bytes are not fed to a parser that has
    // already finished.
    if (step != prsNeedMore) break;
  }
  return {step, total, parser};
}

// A stack handler that connects to the target through a SOCKS proxy at
// 127.0.0.1:aProxyPort; short time-outs so silent proxies end the test soon.
TOwned<TIdIOHandlerStack> Through(uint16_t aProxyPort, TSocksVersion aVersion,
                                  TSocksAuthentication aAuth = saNoAuthentication, const String& aUser = "",
                                  const String& aPassword = "") {
  auto handler = MakeOwned<TIdIOHandlerStack>();
  // The cast is unchecked: it relies on a fresh handler supplying a TIdSocksInfo as its proxy.
  auto* socks = static_cast<TIdSocksInfo*>(handler->TransparentProxy());
  socks->Host = "127.0.0.1";
  socks->Port = aProxyPort;
  socks->Version = aVersion;
  socks->Authentication = aAuth;
  socks->Username = aUser;
  socks->Password = aPassword;
  // This name is 14 bytes long, and the scripts count on it: a SOCKS 5 request for it takes 4 + 1
  // + 14 + 2 = 21 bytes. Changing the name means changing those Read counts.
  handler->SetHost("target.example");
  handler->SetPort(80);
  handler->ReadTimeout = 2000;
  return handler;
}

// Turns the outcome of a call into one comparable string, "Class: Message". Only E and its
// descendants are caught; another exception type escapes and fails the test. The class name is
// that of the object thrown, so catching a base class still shows which descendant was raised.
template <class E>
String ErrorOf(const std::function<void()>& aCall, String* aInner = nullptr) {
  try {
    aCall();
  } catch (const E& e) {
    // The nested exception can only be examined by throwing it again. Without one, aInner keeps
    // the value the caller gave it.
    if (aInner && e.InnerException()) {
      try {
        std::rethrow_exception(e.InnerException());
      } catch (const Exception& inner) {
        *aInner = inner.ClassName();
      }
    }
    return e.ClassName() + ": " + e.Message();
  }
  return "no exception";
}

}  // namespace

// ---- requests --------------------------------------------------------------------------

TEST(SocksRequest, Socks4AConnectCarriesUserAndHostName) {
  const String host = "alpha";
  EXPECT_EQ(MakeSocks4Request(1, 80, 0, "bob", &host),
            B(std::string("\x04\x01\x00\x50\x00\x00\x00\x01"
                          "bob\0alpha\0",
                          18)));
  // Without a host name the real address is sent and nothing follows the user's zero byte. Port
  // 1080 is 0x0438, high byte first.
  EXPECT_EQ(MakeSocks4Request(2, 1080, 0x7F000001, "", nullptr),
            B(std::string("\x04\x02\x04\x38\x7F\x00\x00\x01\x00", 9)));
}

TEST(SocksRequest, Socks5AddressesByKind) {
  EXPECT_EQ(MakeSocks5Request(1, "10.1", 443), B(std::string("\x05\x01\x00\x01\x0A\x00\x00\x01\x01\xBB", 10)));
  // The brackets around an IPv6 address are notation only and do not reach the wire.
  EXPECT_EQ(MakeSocks5Request(1, "[::1]", 80),
            B(Hex("05 01 00 04 00000000000000000000000000000001 0050")));
  // A name goes out as type 3 with a length byte in front: "example.org" has 11 characters, hence
  // 0B.
  EXPECT_EQ(MakeSocks5Request(3, "example.org", 53), B(Hex("05 03 00 03 0B") + "example.org" + Hex("0035")));
  // Just one method is offered, the configured one. The proxy is not given the choice of going
  // without a password.
  EXPECT_EQ(MakeSocks5Greeting(saUsernamePassword), B("\x05\x01\x02"));
  // An empty password still needs its length byte, so the message ends in a zero.
  EXPECT_EQ(MakeSocks5Auth("u", ""), B(std::string("\x01\x01u\x00", 4)));
  // Two reserved bytes and fragment number 0 come before the address type; the address and port
  // then follow as in a request.
  EXPECT_EQ(MakeSocks5DatagramHeader("1.2.3.4", 7), B(std::string("\x00\x00\x00\x01\x01\x02\x03\x04\x00\x07", 10)));
}

TEST(SocksRequest, FieldsTheProtocolCannotCarryAreRefused) {
  // SOCKS 5 stores these lengths in one byte, so 255 is the longest that fits and 256 is the first
  // that must be refused.
  const String name255(255, 'n'), name256(256, 'n');
  EXPECT_EQ(MakeSocks5Request(1, name255, 1).size(), 4u + 1 + 255 + 2);
  EXPECT_THROW(MakeSocks5Request(1, name256, 1), EIdSocksInvalidRequest);
  // The 3 is the version byte plus one length byte for each field. Both fields may be at their
  // limit together.
  EXPECT_EQ(MakeSocks5Auth(name255, name255).size(), 3u + 255 + 255);
  EXPECT_EQ(ErrorOf<EIdSocksInvalidRequest>([&] { MakeSocks5Auth(name256, ""); }),
            "EIdSocksInvalidRequest: Socks user name is longer than 255 bytes.");
  EXPECT_EQ(ErrorOf<EIdSocksInvalidRequest>([&] { MakeSocks5Auth("u", name256); }),
            "EIdSocksInvalidRequest: Socks password is longer than 255 bytes.");
  // SOCKS 4 ends its strings with a zero byte and has no length field, yet the same limit of 255
  // applies.
  EXPECT_THROW(MakeSocks4Request(1, 1, 1, name256, nullptr), EIdSocksInvalidRequest);
  // A zero inside the user name would end the field early, and the proxy would take the rest as
  // the start of the host name.
  EXPECT_THROW(MakeSocks4Request(1, 1, 1, String("a\0b", 3), nullptr), EIdSocksInvalidRequest);
  EXPECT_THROW(MakeSocks4Request(1, 1, 1, "", &name256), EIdSocksInvalidRequest);
}

// ---- the reply parser ------------------------------------------------------------------

TEST(SocksReplyParser, TakesExactlyTheReplyWholeOrByteByByte) {
  struct Case {
    const char* rule;
    TIdSocksReplyKind kind;
    std::string bytes;  // the reply followed by tunnel bytes
    TIdProxyReplyStep step;
    // Expected count for bad and incomplete replies too: it shows how far the parser read before
    // it gave up or ran out.
    size_t used;
    // Stays empty, with port 0, unless the reply was complete and granted.
    std::string address;
    uint16_t port;
  };
  // Extra bytes such as XY or Z stand for tunnel data that must be left alone. The nine-byte name
  // takes 4 + 1 + 9 + 2 = 16 bytes, so the Z behind it is not counted. A refusal is finished at
  // its status byte, without waiting for an address that the proxy may never send. The shortened
  // datagram announces 0x20 = 32 name bytes but brings 5, so all 10 bytes are taken and more are
  // wanted.
  const Case cases[] = {
      {"SOCKS 4 granted", srkSocks4, std::string("\x00\x5A\x1F\x90\x0A\x00\x00\x02XY", 10), prsDone, 8, "10.0.0.2",
       8080},
      {"SOCKS 4 VN 4 accepted", srkSocks4, std::string("\x04\x5A\x00\x50\x01\x02\x03\x04", 8), prsDone, 8, "1.2.3.4",
       80},
      {"SOCKS 4 refusal ends after CD", srkSocks4, std::string("\x00\x5B", 2), prsDone, 2, "", 0},
      {"SOCKS 4 bad VN", srkSocks4, std::string("\x05\x5A", 2), prsBad, 2, "", 0},
      {"method", srkSocks5Method, std::string("\x05\x02Z", 3), prsDone, 2, "", 0},
      {"method bad version", srkSocks5Method, std::string("\x04\x00", 2), prsBad, 2, "", 0},
      {"auth", srkSocks5Auth, std::string("\x01\x00Z", 3), prsDone, 2, "", 0},
      {"auth bad version", srkSocks5Auth, std::string("\x05\x00", 2), prsBad, 2, "", 0},
      {"IPv4", srkSocks5, std::string("\x05\x00\x00\x01\x7F\x00\x00\x01\x04\x38Z", 11), prsDone, 10, "127.0.0.1",
       1080},
      {"name of 9 bytes: 5 then 11 more", srkSocks5, Hex("05 00 00 03 09") + "proxy.lan" + Hex("0050") + "Z",
       prsDone, 16, "proxy.lan", 80},
      {"IPv6", srkSocks5, Hex("05 00 00 04 00000000000000000000000000000001 0016"), prsDone, 22,
       "0000:0000:0000:0000:0000:0000:0000:0001", 22},
      {"refusal ends after REP", srkSocks5, std::string("\x05\x05", 2), prsDone, 2, "", 0},
      {"bad version", srkSocks5, std::string("\x04\x00", 2), prsBad, 2, "", 0},
      {"unknown ATYP", srkSocks5, std::string("\x05\x00\x00\x07", 4), prsBad, 4, "", 0},
      {"truncated IPv4", srkSocks5, std::string("\x05\x00\x00\x01\x7F\x00", 6), prsNeedMore, 6, "", 0},
      {"datagram", srkSocks5Datagram, Hex("00 00 00 01 01020304 0007") + "data", prsDone, 10,
       "1.2.3.4", 7},
      {"datagram fragment dropped", srkSocks5Datagram, std::string("\x00\x00\x01\x01", 4), prsBad, 4, "", 0},
      {"datagram name cut short", srkSocks5Datagram, Hex("00 00 00 03 20") + "short", prsNeedMore, 10,
       "", 0},
  };
  for (const Case& c : cases) {
    // Both ways of feeding are held to the same expected step, count, address and port.
    for (const Parsed& p : {ParseWhole(c.kind, c.bytes), ParseBytewise(c.kind, c.bytes)}) {
      SCOPED_TRACE(c.rule);
      EXPECT_EQ(p.step, c.step);
      EXPECT_EQ(p.used, c.used);
      EXPECT_EQ(p.parser.Address, c.address);
      EXPECT_EQ(p.parser.Port, c.port);
    }
  }
}

// For the parser a refusal is a complete reply, so it reports prsDone. CheckSocksReply is what
// turns the status code into an exception, with a separate class for each known code.
TEST(SocksReplyParser, EachRefusalCodeHasItsOwnError) {
  struct Case {
    TIdSocksReplyKind kind;
    uint8_t code;
    const char* expected;
  };
  // Code 0 for SOCKS 4 and code 9 for SOCKS 5 are outside the known sets and must fall to the
  // unknown error instead of passing as success.
  const Case cases[] = {
      {srkSocks4, 91, "EIdSocksRequestFailed: Request rejected or failed."},
      {srkSocks4, 92, "EIdSocksRequestServerFailed: Request rejected because SOCKS server cannot connect."},
      {srkSocks4, 93,
       "EIdSocksRequestIdentFailed: Request rejected because the client program and identd report different "
       "user-ids."},
      {srkSocks4, 0, "EIdSocksUnknownError: Unknown socks error."},
      {srkSocks5, 1, "EIdSocksServerGeneralError: General SOCKS server failure."},
      {srkSocks5, 2, "EIdSocksServerPermissionError: Connection not allowed by ruleset."},
      {srkSocks5, 3, "EIdSocksServerNetUnreachableError: Network unreachable."},
      {srkSocks5, 4, "EIdSocksServerHostUnreachableError: Host unreachable."},
      {srkSocks5, 5, "EIdSocksServerConnectionRefusedError: Connection refused."},
      {srkSocks5, 6, "EIdSocksServerTTLExpiredError: TTL expired."},
      {srkSocks5, 7, "EIdSocksServerCommandError: Command not supported."},
      {srkSocks5, 8, "EIdSocksServerAddressError: Address type not supported."},
      {srkSocks5, 9, "EIdSocksUnknownError: Unknown socks error."},
      {srkSocks5Auth, 1, "EIdSocksAuthError: Authentication error to socks server."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.code));
    // The leading byte differs by reply: 5 for a SOCKS 5 reply, 1 for the password exchange and 0
    // for SOCKS 4. A wrong one would end in prsBad before the code was looked at.
    const uint8_t version = c.kind == srkSocks5 ? 5 : c.kind == srkSocks5Auth ? 1 : 0;
    const Parsed p = ParseWhole(c.kind, std::string{char(version), char(c.code)});
    ASSERT_EQ(p.step, prsDone);
    EXPECT_EQ(ErrorOf<EIdSocksError>([&] { CheckSocksReply(p.parser); }), c.expected);
  }
  // A reply with the wrong version raises a different error, which names the version byte
  // received.
  const Parsed bad = ParseWhole(srkSocks5, std::string("\x06\x00", 2));
  EXPECT_EQ(ErrorOf<EIdSocksError>([&] { CheckSocksReply(bad.parser); }),
            "EIdSocksReplyError: Invalid reply from socks server (version 6).");
}

// ---- over a connection -----------------------------------------------------------------

TEST(SocksConnect, Socks5WithPasswordLeavesTheTunnelsFirstBytes) {
  // The reads follow the exchange: greeting 3 bytes, credentials 12, request 21. "hello" leaves in
  // the same Send as the final reply, so a handshake that reads ahead would swallow the start of
  // the tunnel.
  ScriptedProxy proxy({{Read(3), Send(Hex("05 02")), Read(1 + 1 + 3 + 1 + 6), Send(Bytes({1, 0})),
                        Read(4 + 1 + 14 + 2), Send(Hex("05 00 00 03 01") + "x" + Hex("0050") + "hello"), Hold()}});
  auto handler = Through(proxy.Port(), svSocks5, saUsernamePassword, "bob", "secret");
  handler->Open();
  EXPECT_EQ(handler->ReadString(5), "hello");
  handler->Close();
  // The whole conversation in order: greeting, credentials, request, 36 bytes. "bob" has a literal
  // of its own so that its b does not extend the hex escape before it.
  EXPECT_EQ(proxy.Received(0), std::string("\x05\x01\x02"
                                           "\x01\x03"
                                           "bob\x06secret"
                                           "\x05\x01\x00\x03\x0Etarget.example\x00\x50",
                                           3 + 2 + 3 + 1 + 6 + 5 + 14 + 2));
}

TEST(SocksConnect, Socks4AAndAChainedSocks5HopShareOneConnection) {
  // The first proxy (4A) is asked for the second (5), which then reaches the target.
  ScriptedProxy proxy({{ReadUntil(std::string("hop.example\0", 12)), Send(Bytes({0, 90, 0, 0, 0, 0, 0, 0})),
                        Read(3), Send(Hex("05 00")), Read(4 + 1 + 14 + 2),
                        Send(Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})), Send("ok"), Hold()}});
  auto handler = MakeOwned<TIdIOHandlerStack>();
  auto* socks4a = static_cast<TIdSocksInfo*>(handler->TransparentProxy());
  socks4a->Host = "127.0.0.1";
  socks4a->Port = proxy.Port();
  socks4a->Version = svSocks4A;
  socks4a->Username = "me";
  // Created with the handler as owner, so the test does not free it.
  auto* socks5 = new TIdSocksInfo(handler.get());
  socks5->Host = "hop.example";
  socks5->Port = 1081;
  socks5->Version = svSocks5;
  // The link points away from the client: the 4A proxy is dialled first and the SOCKS 5 one is
  // reached through it.
  socks4a->SetChainedProxy(socks5);
  // Linking back would make an endless chain. The refusal must leave the existing link in place,
  // since Open below still goes through both hops.
  EXPECT_THROW(socks5->SetChainedProxy(socks4a), EIdTransparentProxyCircularLink);
  handler->SetHost("target.example");
  handler->SetPort(80);
  handler->ReadTimeout = 2000;
  handler->Open();
  EXPECT_EQ(handler->ReadString(2), "ok");
  handler->Close();
  // The first request carries port 0x0439 = 1081, which belongs to the second hop and not to the
  // target. The 11 bytes are 8 fixed ones, "me" and its zero; the hop's name comes after them.
  EXPECT_EQ(proxy.Received(0).substr(0, 11), std::string("\x04\x01\x04\x39\x00\x00\x00\x01me\x00", 11));
}

TEST(SocksConnect, BadRepliesGiveClearErrorsAndLeaveNoSocket) {
  struct Case {
    const char* rule;
    TSocksVersion version;
    Script script;
    const char* expected;
    // Class of the nested exception: it tells a closed connection from a time-out where the outer
    // error is the same. Empty when the proxy's own answer was the reason.
    const char* inner;
  };
  // Answers that can be understood keep their specific error; silence and cut-off replies become
  // EIdSocksServerRespondError. For SOCKS 4A the script reads 9 + 15 bytes: 8 fixed ones and the
  // zero of an empty user, then the 14-byte host name and its zero.
  const Case cases[] = {
      {"method 255", svSocks5, {Read(3), Send(Hex("05 FF")), Hold()},
       "EIdSocksAuthMethodError: Invalid socks authentication method.", ""},
      {"greeting answered by SOCKS 4", svSocks5, {Read(3), Send(Bytes({0, 90})), Hold()},
       "EIdSocksReplyError: Invalid reply from socks server (version 0).", ""},
      {"truncated reply then close", svSocks5, {Read(3), Send(Hex("05 00")), Read(21), Send(Hex("05 00 00 01 7F")), Close()},
       "EIdSocksServerRespondError: Socks server did not respond.", "EIdConnClosedGracefully"},
      {"silence", svSocks5, {Read(3), Hold()}, "EIdSocksServerRespondError: Socks server did not respond.",
       "EIdReadTimeout"},
      {"refused", svSocks5, {Read(3), Send(Hex("05 00")), Read(21), Send(Hex("05 02")), Hold()},
       "EIdSocksServerPermissionError: Connection not allowed by ruleset.", ""},
      {"SOCKS 4 identd", svSocks4A, {Read(9 + 15), Send(Bytes({0, 93})), Hold()},
       "EIdSocksRequestIdentFailed: Request rejected because the client program and identd report different "
       "user-ids.",
       ""},
      {"SOCKS 4 truncated", svSocks4A, {Read(9 + 15), Send(Bytes({0, 90, 0})), Close()},
       "EIdSocksServerRespondError: Socks server did not respond.", "EIdConnClosedGracefully"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    ScriptedProxy proxy({c.script});
    auto handler = Through(proxy.Port(), c.version);
    // Shorter than the value set by Through, because the silent case has to wait it out in full.
    handler->ReadTimeout = 300;
    String inner;
    EXPECT_EQ(ErrorOf<EIdSocksError>([&] { handler->Open(); }, &inner), c.expected);
    EXPECT_EQ(inner, c.inner);
    // Whatever step failed, Open must release the socket it had opened.
    EXPECT_FALSE(handler->BindingAllocated());
  }
}

TEST(SocksConnect, OverlongCredentialsSendNothing) {
  ScriptedProxy proxy({{Hold()}});
  auto handler = Through(proxy.Port(), svSocks5, saUsernamePassword, String(300, 'u'), "p");
  // 300 characters cannot fit the one-byte length. The check has to come before the greeting, or
  // the proxy would already have received bytes.
  EXPECT_THROW(handler->Open(), EIdSocksInvalidRequest);
  EXPECT_FALSE(handler->BindingAllocated());
  EXPECT_EQ(proxy.Received(0), "");
}

TEST(SocksConnect, NoSocksVersionConnectsStraight) {
  ScriptedProxy target({{Send("direct"), Hold()}});
  auto handler = MakeOwned<TIdIOHandlerStack>();
  handler->TransparentProxy()->Host = "192.0.2.1";  // never used: disabled
  // A host alone does not enable the proxy; a SOCKS version has to be chosen as well.
  EXPECT_FALSE(handler->TransparentProxy()->Enabled());
  handler->SetHost("127.0.0.1");
  handler->SetPort(target.Port());
  handler->Open();
  EXPECT_EQ(handler->ReadString(6), "direct");
  handler->Close();
}

TEST(SocksConnect, BindThenListenReportTheProxysAddresses) {
  // One bind request gets two replies. The first gives the address where the proxy listens, port
  // 0x1F90 = 8080; the second names the peer that connected, port 0x3039 = 12345.
  ScriptedProxy proxy({{Read(3), Send(Hex("05 00")), Read(4 + 4 + 2), Send(Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0x1F, 0x90})),
                        Send(Bytes({5, 0, 0, 1, 198, 51, 100, 7, 0x30, 0x39})), Hold()}});
  auto handler = MakeOwned<TIdIOHandlerStack>();
  auto socks = MakeOwned<TIdSocksInfo>();
  socks->Host = "127.0.0.1";
  socks->Port = proxy.Port();
  socks->Version = svSocks5;
  handler->SetTransparentProxy(socks.get());  // copied: the handler keeps its own
  handler->ReadTimeout = 2000;
  // Called on the handler's copy, because the object configured above is no longer the one in use.
  handler->TransparentProxy()->Bind(handler.get(), "198.51.100.7", 0, Id_IPv4);
  // 0.0.0.0 names the proxy itself.
  EXPECT_EQ(handler->Binding()->IP(), "127.0.0.1");
  EXPECT_EQ(handler->Binding()->Port(), 8080);
  // Waits for the second reply on the same connection, so it only works after Bind has consumed
  // the first.
  EXPECT_TRUE(handler->TransparentProxy()->Listen(handler.get(), 2000));
  EXPECT_EQ(handler->Binding()->PeerIP(), "198.51.100.7");
  EXPECT_EQ(handler->Binding()->PeerPort(), 12345);
  handler->Close();
}

TEST(SocksUDP, RefusedByVersion4AndByOtherProxies) {
  auto owned = MakeOwned<TIdSocksInfo>();
  TIdSocksInfo& socks = *owned;
  // The version check must come before any use of the handle, which is never opened here.
  socks.Version = svSocks4;
  TIdSocketHandle handle;
  EXPECT_EQ(ErrorOf<EIdSocksError>([&] { socks.OpenUDP(&handle); }),
            "EIdSocksUDPNotSupportedBySOCKSVersion: UDP is not support in this SOCKS version.");
  EXPECT_THROW(socks.SendToUDP(&handle, "h", 1, Id_IPv4, {}), EIdSocksUDPNotSupportedBySOCKSVersion);
  // The qualified name bypasses the overrides in TIdSocksInfo and reaches the base class, whose
  // answer is that the feature is not supported.
  EXPECT_THROW(socks.TIdCustomTransparentProxy::Listen(nullptr, 0), EIdTransparentProxyCantBind);
  EXPECT_THROW(socks.TIdCustomTransparentProxy::OpenUDP(&handle), EIdTransparentProxyUDPNotSupported);
}

// ---- the handler's proxy property ------------------------------------------------------

TEST(TransparentProxyProperty, AnOwnerlessProxyIsCopiedAndNilFreesTheCopy) {
  auto handler = MakeOwned<TIdIOHandlerStack>();
  auto mine = MakeOwned<TIdSocksInfo>();
  mine->Host = "proxy.example";
  mine->Version = svSocks5;
  handler->SetTransparentProxy(mine.get());
  TIdCustomTransparentProxy* copy = handler->TransparentProxy();
  EXPECT_NE(copy, mine.get());
  EXPECT_EQ(copy->Owner(), handler.get());
  EXPECT_EQ(copy->Host, "proxy.example");
  // The copy has to include the fields that the descendant adds, not just those of the base class.
  EXPECT_EQ(static_cast<TIdSocksInfo*>(copy)->Version, svSocks5);
  handler->SetTransparentProxy(nullptr);
  // Read through ActiveTransparentProxy because it can report that there is none, while
  // TransparentProxy() supplies an object even on a fresh handler.
  EXPECT_EQ(handler->ActiveTransparentProxy(), nullptr);
  // A proxy with an owner is only referenced, and forgotten when freed.
  auto* owned = new TIdSocksInfo(handler.get());
  owned->Version = svSocks4;
  handler->SetTransparentProxy(owned);
  EXPECT_EQ(handler->ActiveTransparentProxy(), owned);
  // Freed while the handler still refers to it; the handler has to drop its pointer or it would be
  // left dangling.
  owned->Free();
  EXPECT_EQ(handler->ActiveTransparentProxy(), nullptr);
}

// ---- TIdIPAddress ----------------------------------------------------------------------

TEST(IPAddress, TellsAddressesFromNames) {
  auto v6 = TIdIPAddress::MakeAddressObject("::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->AddrType, Id_IPv6);
  EXPECT_EQ(v6->IPv6AsString(), "0000:0000:0000:0000:0000:0000:0000:0001");
  // In a shortened address the last part fills the remaining bytes, so "10.1" means 10.0.0.1.
  auto v4 = TIdIPAddress::MakeAddressObject("10.1");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->IPv4AsString(), "10.0.0.1");
  EXPECT_EQ(v4->HToNBytes(), (TIdBytes{10, 0, 0, 1}));
  // Null is the answer for a name, and also for a valid address of a version other than the one
  // asked for.
  EXPECT_EQ(TIdIPAddress::MakeAddressObject("alpha"), nullptr);
  EXPECT_EQ(TIdIPAddress::MakeAddressObject("::1", Id_IPv4), nullptr);
  // Starts as true so that the check below proves a successful comparison clears it.
  bool err = true;
  EXPECT_EQ(v4->CompareAddress("10.0.0.0", err), 1);
  EXPECT_FALSE(err);
  EXPECT_EQ(v4->CompareAddress("10.0.0.2", err), -1);
  // Addresses of different versions have no order. The result 0 would look like equality, so err
  // must be checked first.
  EXPECT_EQ(v4->CompareAddress("::1", err), 0);
  EXPECT_TRUE(err);
}
