#include "toolkit/nyxIdSSLOpenSSL.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "framework/nyxIdTCPClient.h"
#include "framework/nyxIdTCPServer.h"
#include "http/nyxIdHTTP.h"
#include "TLSPeerSupport.h"
#include "TlsTestCerts.h"
#include "support/Eventually.h"
#include "support/Latch.h"
#include "support/TestClock.h"

namespace nyx {
namespace {

using test::TOpenSSLServer;
using test::TPeerProcess;

bool StartsWith(const String& text, const String& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// The test certificates (made once per machine and day by the openssl
// command), under the names the tests use.
struct TPKI {
  std::string CA() const { return Path("ca.pem"); }
  std::string OtherCA() const { return Path("other-ca.pem"); }
  std::string ServerCert() const { return Path("server.pem"); }
  std::string ServerKey() const { return Path("server.key"); }
  std::string ServerKeyEncrypted() const { return Path("server-enc.key"); }
  std::string ClientCert() const { return Path("client.pem"); }
  std::string ClientKey() const { return Path("client.key"); }
  std::string Chain() const { return Path("leaf-chain.pem"); }
  std::string ChainKey() const { return Path("leaf.key"); }
  static std::string Path(const std::string& name) { return test::TlsTestCerts().Path(name); }
};

const TPKI& PKI() {
  static const TPKI pki;
  EXPECT_FALSE(test::TlsTestCerts().Dir().empty()) << "the openssl command could not make the test certificates";
  return pki;
}

// The start of a python TLS server on the test certificates (argv 1 and 2):
// ctx, the listening socket l, and "PORT <n>" printed.
const std::string kPythonTLSServer = R"PY(
import socket, ssl, sys, threading, time
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(4)
print('PORT', l.getsockname()[1], flush=True)
)PY";

// ---- settings without a connection -----------------------------------------------------

TEST(TIdSSLContext, ALPNWireListSkipsEmptyNames) {
  TStringList names;
  names.Add("h2");
  names.Add("");
  names.Add("http/1.1");
  const TIdBytes expected{2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  EXPECT_EQ(TIdSSLContext::ALPNWireList(names), expected);
  TStringList none;
  none.Add("");
  EXPECT_TRUE(TIdSSLContext::ALPNWireList(none).empty());
}

TEST(TIdSSLOptions, VersionsAndMethodFollowEachOther) {
  struct Case {
    TIdSSLVersions set;
    TIdSSLVersion method;
    TIdSSLVersions stored;
  } cases[] = {
      {{sslvTLSv1_2}, sslvTLSv1_2, {sslvTLSv1_2}},
      {{sslvTLSv1_1, sslvTLSv1_2}, sslvSSLv23, {sslvTLSv1_1, sslvTLSv1_2}},
      {{sslvSSLv23}, sslvSSLv23, AllSSLVersions},
      {{sslvSSLv23, sslvTLSv1_3}, sslvSSLv23, {sslvTLSv1_3}},
      {{}, sslvSSLv23, {}},
  };
  for (const Case& c : cases) {
    TIdSSLOptions o;
    o.SetSSLVersions(c.set);
    EXPECT_EQ(o.Method(), c.method) << c.set.Bits();
    EXPECT_EQ(o.SSLVersions(), c.stored) << c.set.Bits();
  }
  TIdSSLOptions o;
  EXPECT_EQ(o.Method(), sslvTLSv1);
  EXPECT_EQ(o.SSLVersions(), TIdSSLVersions{sslvTLSv1});
  o.SetMethod(sslvSSLv23);
  EXPECT_EQ(o.SSLVersions(), AllSSLVersions);
  o.SetMethod(sslvTLSv1_3);
  EXPECT_EQ(o.SSLVersions(), TIdSSLVersions{sslvTLSv1_3});
}

TEST(TIdSSLOptions, AssignCopiesEverySetting) {
  TIdSSLOptions a, b;
  a.RootCertFile = "r";
  a.CertFile = "c";
  a.KeyFile = "k";
  a.DHParamsFile = "d";
  a.SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
  a.Mode = sslmServer;
  a.VerifyMode = {sslvrfPeer, sslvrfFailIfNoPeerCert};
  a.VerifyDepth = 3;
  a.VerifyDirs = "v";
  a.CipherList = "HIGH";
  b.Assign(&a);
  EXPECT_EQ(b.RootCertFile + b.CertFile + b.KeyFile + b.DHParamsFile + b.VerifyDirs + b.CipherList, "rckdvHIGH");
  EXPECT_EQ(b.Method(), sslvSSLv23);
  EXPECT_EQ(b.SSLVersions(), (TIdSSLVersions{sslvTLSv1_2, sslvTLSv1_3}));
  EXPECT_EQ(b.Mode, sslmServer);
  EXPECT_EQ(b.VerifyMode.Bits(), 3u) << "the bits are OpenSSL's verify flags";
  EXPECT_EQ(b.VerifyDepth, 3);
  TStringList other;
  EXPECT_THROW(b.Assign(&other), EConvertError);
}

TEST(TIdSSLContext, AnyVersionMethodNegotiatesUpToTLS13AndUnassignedModeFollowsTheSide) {
  TOwned<TIdSSLContext> c(new TIdSSLContext);
  c->SetMethod(sslvSSLv23);
  c->SetSSLVersions(AllSSLVersions);
  c->BuildContext(sslCtxServer);
  EXPECT_EQ(c->Method(), sslvSSLv23);
  EXPECT_EQ(c->Mode(), sslmServer);
  ASSERT_NE(c->Context(), nullptr);
  EXPECT_EQ(OpenSSL::SSL_CTX_get_options(c->Context()) & 0x20000000u, 0u) << "TLS 1.3 not excluded";
}

// A file that cannot be loaded keeps the specified text and names itself
// (and why it could not be read) in the inner exception.
TEST(TIdSSLContext, AFileThatCannotBeLoadedIsNamedBehindTheSpecifiedText) {
  const std::string junk = ::testing::TempDir() + "not-a-certificate.pem";
  { FILE* f = std::fopen(junk.c_str(), "w"); ASSERT_NE(f, nullptr); std::fputs("junk\n", f); std::fclose(f); }
  struct TCase { std::string Cert, Key; const char* Text; std::string Inner; };
  const TCase cases[] = {
      {"/nonexistent/cert.pem", "", "Could not load certificate.", "/nonexistent/cert.pem: No such file or directory"},
      {junk, "", "Could not load certificate.", junk},
      {PKI().ServerCert(), "/nonexistent/key.pem", "Could not load key, check password.",
       "/nonexistent/key.pem: No such file or directory"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Cert);
    TOwned<TIdSSLContext> context(new TIdSSLContext);
    context->CertFile = c.Cert;
    context->KeyFile = c.Key;
    try {
      context->BuildContext(sslCtxServer);
      ADD_FAILURE() << "loaded";
    } catch (const Exception& e) {
      EXPECT_TRUE(StartsWith(e.Message(), c.Text)) << e.Message();
      // what() names the file and why on the same line, without OpenSSL's
      // "reason(2)" beside the system's own text.
      const String what = e.what();
      EXPECT_NE(what.find(c.Inner), String::npos) << what;
      EXPECT_EQ(what.find("reason("), String::npos) << what;
      ASSERT_TRUE(e.InnerException());
      try {
        std::rethrow_exception(e.InnerException());
      } catch (const Exception& inner) {
        EXPECT_EQ(inner.Message(), c.Inner);
      }
    }
  }
  std::remove(junk.c_str());
}

// The exclusions go through SSL_CTX_set_options (the control number of
// older generations is dead in 3.x), so a set of versions holds.
TEST(TIdSSLContext, VersionsOutsideTheSetAreExcluded) {
  constexpr uint64_t kNoTLS10 = 0x04000000, kNoTLS11 = 0x10000000, kNoTLS12 = 0x08000000, kNoTLS13 = 0x20000000;
  struct Case {
    TIdSSLVersion method;
    TIdSSLVersions versions;
    uint64_t excluded, allowed;
  } cases[] = {
      {sslvTLSv1_3, {sslvTLSv1_3}, kNoTLS10 | kNoTLS11 | kNoTLS12, kNoTLS13},
      {sslvTLSv1_2, {sslvTLSv1_2}, kNoTLS10 | kNoTLS11 | kNoTLS13, kNoTLS12},
      {sslvSSLv23, {sslvTLSv1_2, sslvTLSv1_3}, kNoTLS10 | kNoTLS11, kNoTLS12 | kNoTLS13},
  };
  for (const Case& k : cases) {
    TOwned<TIdSSLContext> c(new TIdSSLContext);
    c->SetMethod(k.method);
    c->SetSSLVersions(k.versions);
    c->BuildContext(sslCtxClient);
    const uint64_t options = OpenSSL::SSL_CTX_get_options(c->Context());
    EXPECT_EQ(options & k.excluded, k.excluded) << k.versions.Bits();
    EXPECT_EQ(options & k.allowed, 0u) << k.versions.Bits();
  }
}

// The system's roots are read once and shared by the contexts that have no
// roots of their own; a context with its own keeps a store of its own.
TEST(TIdSSLContext, ContextsWithoutOwnRootsShareTheSystemStore) {
  auto build = [](const std::string& roots) {
    TOwned<TIdSSLContext> c(new TIdSSLContext);
    c->RootCertFile = roots;
    c->BuildContext(sslCtxClient);
    return c;
  };
  auto first = build(""), second = build(""), own = build(PKI().CA());
  X509_STORE* shared = OpenSSL::SSL_CTX_get_cert_store(first->Context());
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(OpenSSL::SSL_CTX_get_cert_store(second->Context()), shared);
  EXPECT_NE(OpenSSL::SSL_CTX_get_cert_store(own->Context()), shared);
}

TEST(TIdSSLContext, BadSettingsRaiseTheirErrors) {
  const TPKI& pki = PKI();
  struct Case {
    std::function<void(TIdSSLContext&)> set;
    const char* message;
  } cases[] = {
      {[](TIdSSLContext& c) { c.CipherList = "NO-SUCH-CIPHER"; }, RSOSSLSettingCipherError},
      {[](TIdSSLContext& c) { c.CertFile = "/nonexistent/cert.pem"; }, RSOSSLLoadingCertError},
      {[&](TIdSSLContext& c) {
         c.CertFile = pki.ServerCert();
         c.KeyFile = pki.ClientKey();  // not the certificate's key
       },
       RSOSSLLoadingKeyError},
      {[](TIdSSLContext& c) { c.RootCertFile = "/nonexistent/ca.pem"; }, RSOSSLLoadingRootCertError},
  };
  for (const Case& k : cases) {
    TOwned<TIdSSLContext> c(new TIdSSLContext);
    c->SetMethod(sslvTLSv1_2);
    k.set(*c);
    try {
      c->BuildContext(sslCtxServer);
      ADD_FAILURE() << k.message;
    } catch (const EIdOpenSSLError& e) {
      EXPECT_TRUE(StartsWith(e.Message(), k.message)) << e.Message();
    }
  }
}

// ---- our client against openssl s_server --------------------------------------------------

// A TCP client with the TLS handler, verifying against the test CA.
struct TTLSClient {
  TIdTCPClient* Client = new TIdTCPClient(nullptr);
  TIdSSLIOHandlerSocketOpenSSL* IO = new TIdSSLIOHandlerSocketOpenSSL(nullptr);
  TStringList Status;
  TTLSClient(uint16_t port, TIdSSLVersion method, const String& host = "localhost") {
    IO->SSLOptions()->SetMethod(method);
    IO->SSLOptions()->VerifyMode = {sslvrfPeer};
    IO->SSLOptions()->VerifyDepth = 2;
    IO->SSLOptions()->RootCertFile = PKI().CA();
    IO->SetPassThrough(false);
    IO->OnStatusInfo = [this](const String& msg) { Status.Add(msg); };
    Client->SetIOHandler(IO);
    Client->SetHost(host);
    Client->SetPort(port);
    Client->SetReadTimeout(10000);
  }
  ~TTLSClient() {
    Client->Free();
    IO->Free();
  }
  // s_server -rev answers every line reversed.
  String Exchange(const String& line) {
    Client->IOHandler()->WriteLn(line);
    return Client->IOHandler()->ReadLn();
  }
};

struct TVersionCase {
  TIdSSLVersion method;
  const char* serverFlag;
  const char* version;
};
void PrintTo(const TVersionCase& c, std::ostream* os) { *os << c.version; }

class TClientVersions : public ::testing::TestWithParam<TVersionCase> {};

TEST_P(TClientVersions, ExchangesLinesVerifiedAgainstTheCA) {
  const TPKI& pki = PKI();
  TOpenSSLServer server({GetParam().serverFlag, "-cert", pki.ServerCert(), "-key", pki.ServerKey(), "-rev"});
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  TTLSClient c(server.Port(), GetParam().method);
  c.Client->Connect();
  EXPECT_EQ(c.Exchange("hello tls"), "slt olleh");
  EXPECT_EQ(c.Exchange(String(5000, 'x') + "y"), "y" + String(5000, 'x')) << "a line over several records";
  EXPECT_EQ(c.IO->GetSSLVersion(), GetParam().version);
  const std::vector<String> status = c.Status.ToVector();
  EXPECT_NE(std::find_if(status.begin(), status.end(), [](const String& s) { return StartsWith(s, "Cipher: name = "); }),
            status.end());
  const String id = c.IO->SSLSocket()->GetSessionIDAsString();
  EXPECT_EQ(id.size(), 64u) << "32 bytes, two lower-case digits each: " << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), String::npos) << id;
  TIdX509* peer = c.IO->SSLSocket()->PeerCert();
  ASSERT_NE(peer, nullptr);
  EXPECT_NE(peer->Subject().OneLine().find("CN=localhost"), String::npos) << peer->Subject().OneLine();
  EXPECT_NE(peer->Issuer().OneLine().find("CN=nyx test CA"), String::npos) << peer->Issuer().OneLine();
}

INSTANTIATE_TEST_SUITE_P(TLS, TClientVersions,
                         ::testing::Values(TVersionCase{sslvTLSv1_2, "-tls1_2", "TLSv1.2"},
                                           TVersionCase{sslvTLSv1_3, "-tls1_3", "TLSv1.3"}),
                         [](const auto& info) { return String(info.param.serverFlag + 1); });

TEST(TIdSSLIOHandlerSocketOpenSSL, AClientForTLS13OnlyRefusesATLS12Server) {
  const TPKI& pki = PKI();
  TOpenSSLServer server({"-tls1_2", "-cert", pki.ServerCert(), "-key", pki.ServerKey(), "-rev"});
  TTLSClient c(server.Port(), sslvTLSv1_3);
  EXPECT_THROW(c.Client->Connect(), EIdOSSLUnderlyingCryptoError);
}

TEST(TIdSSLIOHandlerSocketOpenSSL, ALPNChoosesWhatTheServerPrefers) {
  const TPKI& pki = PKI();
  for (const char* serverList : {"h2", "http/1.1", "spdy/1"}) {
    TOpenSSLServer server({"-cert", pki.ServerCert(), "-key", pki.ServerKey(), "-rev", "-alpn", serverList});
    TTLSClient c(server.Port(), sslvTLSv1_3);
    c.IO->ALPNProtocols()->Add("h2");
    c.IO->ALPNProtocols()->Add("http/1.1");
    EXPECT_EQ(c.IO->GetALPNProtocol(), "") << "nothing before the handshake";
    // s_server refuses a client that offers none of its names.
    if (String(serverList) == "spdy/1") {
      EXPECT_THROW(c.Client->Connect(), EIdOpenSSLError);
      continue;
    }
    c.Client->Connect();
    EXPECT_EQ(c.IO->GetALPNProtocol(), serverList);
    EXPECT_EQ(c.Exchange("ab"), "ba");
  }
}

TEST(TIdSSLIOHandlerSocketOpenSSL, SendsTheServerNameOfURIToCheckThenHost) {
  const TPKI& pki = PKI();
  TOpenSSLServer server({"-cert", pki.ServerCert(), "-key", pki.ServerKey(), "-rev", "-servername", "localhost",
                         "-servername_fatal", "-cert2", pki.ServerCert(), "-key2", pki.ServerKey()});
  {
    TTLSClient c(server.Port(), sslvTLSv1_3);  // Host localhost
    c.Client->Connect();
    EXPECT_EQ(c.Exchange("sni"), "ins");
  }
  {
    TTLSClient c(server.Port(), sslvTLSv1_3, "127.0.0.1");
    c.IO->SetURIToCheck("https://localhost:8443/path");
    c.Client->Connect();
    EXPECT_EQ(c.Exchange("uri"), "iru");
  }
  {
    // The server refuses a name it does not serve: it saw the one we sent.
    TTLSClient c(server.Port(), sslvTLSv1_3, "127.0.0.1");
    c.IO->SSLOptions()->VerifyMode = {};
    c.IO->SetURIToCheck("https://elsewhere.test/");
    EXPECT_THROW(c.Client->Connect(), EIdOpenSSLError);
  }
}

TEST(TIdSSLIOHandlerSocketOpenSSL, VerificationFailsForAnUnknownCAAndAWrongHost) {
  const TPKI& pki = PKI();
  TOpenSSLServer server({"-cert", pki.ServerCert(), "-key", pki.ServerKey(), "-rev"});
  struct Case {
    const char* name;
    std::string rootCert;
    String host;
    String uri;
    int32_t error;  // X509_V_ERR_...
  } cases[] = {
      {"unknown CA", pki.OtherCA(), "localhost", "", 20},
      {"wrong host", pki.CA(), "127.0.0.1", "https://www.example.com/", 62},
      {"wrong address", pki.CA(), "localhost", "https://127.0.0.2/", 64},
      // The clients above added the CA to stores of their own, not to the
      // system's that this one uses.
      {"system roots", "", "localhost", "", 20},
  };
  for (const Case& k : cases) {
    for (bool withEvent : {false, true}) {
      TTLSClient c(server.Port(), sslvTLSv1_3, k.host);
      c.IO->SSLOptions()->RootCertFile = k.rootCert;
      c.IO->SetURIToCheck(k.uri);
      std::vector<int32_t> errors;
      if (withEvent)
        c.IO->OnVerifyPeer = [&](TIdX509*, bool ok, int32_t, int32_t error) {
          if (!ok) errors.push_back(error);
          return ok;
        };
      try {
        c.Client->Connect();
        ADD_FAILURE() << k.name;
      } catch (const EIdOSSLUnderlyingCryptoError& e) {
        EXPECT_TRUE(StartsWith(e.Message(), RSOSSLConnectError)) << k.name << ": " << e.Message();
        EXPECT_NE(e.Message().find("certificate verify failed"), String::npos) << k.name << ": " << e.Message();
      }
      if (withEvent) {
        EXPECT_EQ(errors, std::vector<int32_t>{k.error}) << k.name;
      }
    }
  }
}

TEST(TIdSSLIOHandlerSocketOpenSSL, OnVerifyPeerMayAcceptWhatOpenSSLRefused) {
  const TPKI& pki = PKI();
  TOpenSSLServer server({"-cert", pki.ServerCert(), "-key", pki.ServerKey(), "-rev"});
  TTLSClient c(server.Port(), sslvTLSv1_2);
  c.IO->SSLOptions()->RootCertFile = pki.OtherCA();
  std::vector<int32_t> depths;
  c.IO->OnVerifyPeer = [&](TIdX509*, bool, int32_t depth, int32_t) {
    depths.push_back(depth);
    return true;
  };
  c.Client->Connect();
  EXPECT_EQ(c.Exchange("ok"), "ko");
  EXPECT_FALSE(depths.empty());
}

TEST(TIdSSLIOHandlerSocketOpenSSL, SendsItsCertificateWhenTheServerAsks) {
  const TPKI& pki = PKI();
  TOpenSSLServer server(
      {"-cert", pki.ServerCert(), "-key", pki.ServerKey(), "-rev", "-Verify", "2", "-CAfile", pki.CA(), "-tls1_2"});
  struct Case {
    std::string key;
    String password;
    bool ok;
  } cases[] = {{pki.ClientKey(), "", true}, {"", "", false}};
  for (const Case& k : cases) {
    TTLSClient c(server.Port(), sslvTLSv1_2);
    if (!k.key.empty()) {
      c.IO->SSLOptions()->CertFile = pki.ClientCert();
      c.IO->SSLOptions()->KeyFile = k.key;
    }
    c.IO->OnGetPassword = [&](String& password) { password = k.password; };
    if (k.ok) {
      c.Client->Connect();
      EXPECT_EQ(c.Exchange("cert"), "trec");
    } else {
      // TLS 1.2 refuses during the handshake.
      EXPECT_THROW(c.Client->Connect(), EIdOpenSSLError);
    }
  }
}

// A second connection made by Clone while the first is open (an FTP data
// channel beside its control connection) resumes the first one's session.
// The peer is python's ssl, which serves connections side by side.
TEST(TIdSSLIOHandlerSocketOpenSSL, ACloneResumesTheSession) {
  const TPKI& pki = PKI();
  const std::string script = kPythonTLSServer + R"PY(
def serve(c):
    with ctx.wrap_socket(c, server_side=True) as s:
        f = s.makefile('rwb')
        line = f.readline()
        f.write(line[::-1].strip() + b'\n'); f.flush()
        print('CONN', s.version(), 'reused=%s' % s.session_reused, flush=True)
        f.readline()
for i in range(2):
    c, _ = l.accept(); c.settimeout(10)
    threading.Thread(target=serve, args=(c,), daemon=True).start()
threading.Event().wait(10)
)PY";
  for (TIdSSLVersion version : {sslvTLSv1_2, sslvTLSv1_3}) {
    test::TPythonPeer peer(script, {pki.ServerCert(), pki.ServerKey()});
    const uint16_t port = peer.Port();
    ASSERT_NE(port, 0) << peer.Process().Output();
    TTLSClient first(port, version);
    first.Client->Connect();
    // TLS 1.3 hands its ticket out after the handshake; a read takes it in.
    EXPECT_EQ(first.Exchange("one"), "eno");
    TOwned<TIdTCPClient> second(new TIdTCPClient(nullptr));
    TOwned<TIdSSLIOHandlerSocketBase> io(first.IO->Clone());
    io->SetPassThrough(false);
    second->SetIOHandler(io.get());
    second->SetHost("localhost");
    second->SetPort(first.Client->Port());
    second->SetReadTimeout(10000);
    second->Connect();
    second->IOHandler()->WriteLn("two");
    EXPECT_EQ(second->IOHandler()->ReadLn(), "owt");
    auto* tls = static_cast<TIdSSLIOHandlerSocketOpenSSL*>(io.get());
    EXPECT_EQ(OpenSSL::SSL_session_reused(tls->SSLSocket()->Session()), 1);
    EXPECT_TRUE(peer.Process().WaitFor("CONN TLSv1\\.[23] reused=True")) << peer.Process().Output();
    second->Disconnect();
  }
}

TEST(TIdSSLIOHandlerSocketOpenSSL, AReadThatWaitsTooLongEndsAsAReadTimeOut) {
  const TPKI& pki = PKI();
  TOpenSSLServer server({"-cert", pki.ServerCert(), "-key", pki.ServerKey(), "-rev"});
  TTLSClient c(server.Port(), sslvTLSv1_3);
  c.Client->SetReadTimeout(200);
  c.Client->Connect();
  TIdBytes bytes;
  EXPECT_THROW(c.Client->IOHandler()->ReadBytes(bytes, 1), EIdReadTimeout);
  // Still usable afterwards.
  EXPECT_EQ(c.Exchange("again"), "niaga");
}

// A TLS server (python's ssl over memory buffers) that sends the first
// part of a record and then stops: the read inside the record must give
// up as the wait says.
TEST(TIdSSLIOHandlerSocketOpenSSL, ARecordCutShortEndsAsAReadTimeOut) {
  const TPKI& pki = PKI();
  const std::string script = kPythonTLSServer + R"PY(
c, _ = l.accept(); c.settimeout(10)
inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
s = ctx.wrap_bio(inc, out, server_side=True)
while True:
    try:
        s.do_handshake(); break
    except ssl.SSLWantReadError:
        c.sendall(out.read())
        inc.write(c.recv(65536))
c.sendall(out.read())
s.write(b'cut short\n')
record = out.read()
c.sendall(record[:-3])
print('SENT', flush=True)
sys.stdin.read()  # holds the connection until the test ends
)PY";
  test::TPythonPeer peer(script, {pki.ServerCert(), pki.ServerKey()});
  const uint16_t port = peer.Port();
  ASSERT_NE(port, 0) << peer.Process().Output();
  TTLSClient c(port, sslvTLSv1_3);
  c.Client->SetReadTimeout(300);
  c.Client->Connect();
  ASSERT_TRUE(peer.Process().WaitFor("SENT")) << peer.Process().Output();
  TIdBytes bytes;
  EXPECT_THROW(c.Client->IOHandler()->ReadBytes(bytes, 10), EIdReadTimeout);
}

TEST(TIdSSLIOHandlerSocketOpenSSL, APeerThatGoesAwayDuringWritesGivesAnError) {
  const TPKI& pki = PKI();
  const std::string script = kPythonTLSServer + R"PY(
c, _ = l.accept()
s = ctx.wrap_socket(c, server_side=True)
s.recv(10)
s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b'\x01\x00\x00\x00\x00\x00\x00\x00')
s.close()
print('GONE', flush=True)
)PY";
  test::TPythonPeer peer(script, {pki.ServerCert(), pki.ServerKey()});
  const uint16_t port = peer.Port();
  ASSERT_NE(port, 0) << peer.Process().Output();
  TTLSClient c(port, sslvTLSv1_3);
  c.Client->Connect();
  c.Client->IOHandler()->Write(String("start"));
  ASSERT_TRUE(peer.Process().WaitFor("GONE")) << peer.Process().Output();
  const TIdBytes block(64 * 1024, 'z');
  // A process killed by SIGPIPE would end the whole test program here.
  EXPECT_THROW(
      {
        for (int i = 0; i < 200; ++i) c.Client->IOHandler()->Write(block);
      },
      EIdException);
}

// A TLS server whose receive buffer is small: it reads the client's records
// in timed steps (argv 3: ms between reads of at most 16 KiB; 0: it never
// reads after the handshake) and prints what it got once the client closes.
const std::string kSlowReader = R"PY(
import socket, ssl, sys, time
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
pause = int(sys.argv[3]) / 1000
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
l.bind(('127.0.0.1', 0)); l.listen(1)
print('PORT', l.getsockname()[1], flush=True)
c, _ = l.accept()
s = ctx.wrap_socket(c, server_side=True)
print('READY', flush=True)
if pause == 0:
    sys.stdin.read()  # holds the connection until the test ends
    sys.exit(0)
got = bytearray()
while True:
    piece = s.recv(16384)
    if not piece:
        break
    got += piece
    time.sleep(pause)
pattern = bytes((i * 7 + 3) % 256 for i in range(251))
expected = (pattern * (len(got) // 251 + 1))[:len(got)]
print('GOT', len(got), 'SAME' if bytes(got) == expected else 'DIFFERENT', flush=True)
)PY";

// Bytes i*7+3 over a period of 251, which no record or piece size divides.
TIdBytes PatternBytes(size_t aSize) {
  TIdBytes bytes(aSize);
  for (size_t i = 0; i < aSize; ++i) bytes[i] = uint8_t(((i % 251) * 7 + 3) % 256);
  return bytes;
}

// The client's socket holds little and its queue's bound is small, so a
// writer that does not wait for room overfills the queue at once.
void MakeOutboundSmall(TTLSClient& aClient) {
  TIdSocketHandle* binding = aClient.IO->Binding();
  binding->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDBUF, 16384);
  binding->Outbound()->Limit = 256 * 1024;
}

TEST(TIdSSLIOHandlerSocketOpenSSL, TheSocketsOwnerWaitsForRoomWhileThePeerReadsSlowly) {
  // Several times the queue's bound, to a reader slower than the writer:
  // every byte arrives, in order, and the queue never held much more than
  // its room.
  const TPKI& pki = PKI();
  test::TPythonPeer peer(kSlowReader, {pki.ServerCert(), pki.ServerKey(), "2"});
  const uint16_t port = peer.Port();
  ASSERT_NE(port, 0) << peer.Process().Output();
  TTLSClient c(port, sslvTLSv1_3);
  c.Client->Connect();
  MakeOutboundSmall(c);
  std::shared_ptr<TIdOutbound> queue = c.IO->Binding()->Outbound();
  const TIdBytes data = PatternBytes(3 * 1024 * 1024 + 17);
  std::atomic<bool> writing{true};
  std::atomic<size_t> most{0};
  std::thread watch([&] {
    while (writing) {
      most = std::max(most.load(), queue->Queued());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_NO_THROW(c.Client->IOHandler()->Write(data));
  writing = false;
  watch.join();
  EXPECT_LE(most.load(), queue->Limit.load()) << "room " << TIdOutbound::HighWater << " and a piece";
  c.Client->Disconnect();
  EXPECT_TRUE(peer.Process().WaitFor("GOT " + std::to_string(data.size()) + " SAME")) << peer.Process().Output();
}

TEST(TIdSSLIOHandlerSocketOpenSSL, AnOwnersWriteToAPeerThatTakesNothingEndsAfterItsTimeOut) {
  // The wait is judged by progress on the library's clock: it holds while
  // the clock stands, and a peer that took nothing for the time-out ends it
  // as a time-out, not as a failed socket.
  const TPKI& pki = PKI();
  test::TPythonPeer peer(kSlowReader, {pki.ServerCert(), pki.ServerKey(), "0"});
  const uint16_t port = peer.Port();
  ASSERT_NE(port, 0) << peer.Process().Output();
  TTLSClient c(port, sslvTLSv1_3);
  c.Client->SetReadTimeout(5000);
  nyx::testing::TnyxTestClock clock;
  std::atomic<int32_t> code{-1};
  std::atomic<pid_t> tid{0};
  std::shared_ptr<TIdOutbound> queue;
  nyx::testing::TLatch connected;
  // The thread that connects owns the socket, as a client's caller does.
  std::thread writer([&] {
    tid = nyx::testing::CurrentThreadId();
    try {
      c.Client->Connect();
      MakeOutboundSmall(c);
      queue = c.IO->Binding()->Outbound();
      connected.CountDown();
      c.Client->IOHandler()->Write(PatternBytes(4 * 1024 * 1024));
      code = 0;
    } catch (const EIdSocketError& e) {
      code = e.LastError();
    } catch (const Exception&) {
      code = -2;
    }
  });
  ASSERT_TRUE(connected.Wait()) << peer.Process().Output();
  // The writer fills the room and waits for the peer.
  EXPECT_TRUE(nyx::testing::EventuallyWaiting(tid, [&] { return code.load() != -1; }));
  EXPECT_EQ(code.load(), -1) << "the write ended before its time-out";
  EXPECT_GT(queue->Queued(), 0u);
  EXPECT_EQ(queue->FailCode(), 0);
  // Bytes the peer's kernel still took may stamp progress late: the clock
  // moves on until the wait sees the time-out.
  EXPECT_TRUE(nyx::testing::AdvanceUntil(clock, 1000, [&] { return code.load() != -1; }));
  writer.join();
  EXPECT_EQ(code.load(), WSAETIMEDOUT);
}

TEST(TIdSSLIOHandlerSocketOpenSSL, AnHTTPClientsMaxTimeEndsAnUploadThatWaitsForRoom) {
  // The server takes nothing of the body; once the upload waits, the clock
  // jumps past MaxTime but far from the write's own time-out.
  static std::atomic<uint64_t> offset{0};
  offset = 0;
  TnyxScopedTicksSource clock([]() -> uint64_t {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count()) +
           offset.load();
  });
  const TPKI& pki = PKI();
  test::TPythonPeer peer(kSlowReader, {pki.ServerCert(), pki.ServerKey(), "0"});
  const uint16_t port = peer.Port();
  ASSERT_NE(port, 0) << peer.Process().Output();
  TOwned<TIdHTTP> http(new TIdHTTP);
  auto* io = new TIdSSLIOHandlerSocketOpenSSL(http.get());
  io->SSLOptions()->SetMethod(sslvTLSv1_3);
  io->SSLOptions()->VerifyMode = {sslvrfPeer};
  io->SSLOptions()->RootCertFile = pki.CA();
  http->SetIOHandler(io);
  http->SetReadTimeout(600000);
  http->MaxTime = 10000;
  TMemoryStream body;
  const TIdBytes data = PatternBytes(8 * 1024 * 1024);
  body.WriteBuffer(data.data(), int64_t(data.size()));
  body.SetPosition(0);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> finished{false};
  std::string outcome;  // the caller's, read once it ended
  nyx::testing::TLatch ended;
  // The thread that calls connects, so it owns the socket.
  std::thread caller([&] {
    tid = nyx::testing::CurrentThreadId();
    try {
      http->Post("https://localhost:" + std::to_string(port) + "/up", &body);
      outcome = "answered";
    } catch (const Exception& e) {
      outcome = e.ClassName() + ": " + e.Message();
    }
    finished = true;
    ended.CountDown();
  });
  EXPECT_TRUE(peer.Process().WaitFor("READY")) << peer.Process().Output();
  EXPECT_TRUE(nyx::testing::EventuallyWaiting(tid, [&] { return finished.load(); }));
  offset = 20000;
  if (!ended.Wait()) {
    ADD_FAILURE() << "MaxTime did not end the wait";
    offset = 3600000;  // past the write's time-out: the call ends
    ended.Wait();
  }
  caller.join();
  EXPECT_EQ(outcome, std::string("EIdReadTimeout: ") + RSHTTPRequestTimedOut);
}

// A peer that accepts and then closes, or says nothing, during our handshake.
TEST(TIdSSLIOHandlerSocketOpenSSL, AHandshakeWithAPeerThatClosesOrStaysSilent) {
  const std::string script = kPythonTLSServer + R"PY(
c, _ = l.accept()
if sys.argv[3] == 'close':
    c.recv(65536)  # the hello read: a close with unread bytes would be a reset
    c.close()
sys.stdin.read()  # holds the connection until the test ends
)PY";
  for (const char* how : {"close", "silent"}) {
    test::TPythonPeer peer(script, {PKI().ServerCert(), PKI().ServerKey(), how});
    const uint16_t port = peer.Port();
    ASSERT_NE(port, 0) << peer.Process().Output();
    TTLSClient c(port, sslvTLSv1_3);
    c.Client->SetReadTimeout(300);
    try {
      c.Client->Connect();
      ADD_FAILURE() << how;
    } catch (const EIdOSSLConnectError& e) {
      EXPECT_EQ(String(how), "close");
      EXPECT_EQ(e.Message(), String(RSOSSLConnectError) + "\r\n" + RSOSSLEOFViolation);
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(String(how), "silent");
      EXPECT_EQ(e.LastError(), WSAETIMEDOUT);
    }
  }
}

// ---- memory-buffer sessions --------------------------------------------------------------

// A TLS 1.3 server context on the test certificate.
TOwned<TIdSSLContext> ServerContext() {
  TOwned<TIdSSLContext> context(new TIdSSLContext);
  context->SetMethod(sslvTLSv1_3);
  context->SetSSLVersions({sslvTLSv1_3});
  context->CertFile = PKI().ServerCert();
  context->KeyFile = PKI().ServerKey();
  context->BuildContext(sslCtxServer);
  return context;
}

// An IO-mode server session over it, waiting for the client's first bytes.
TOwned<TIdSSLSocket> MemoryServerSession(TIdSSLContext* context) {
  TOwned<TIdSSLSocket> session(new TIdSSLSocket(nullptr));
  session->SetIO(true);
  session->SetSSLContext(context);
  session->Accept(INVALID_SOCKET);
  return session;
}

// An IO-mode server session: the bytes travel over a plain TCP connection
// that the test moves by hand, to our TLS client.
TEST(TIdSSLSocket, MemoryBufferServerAnswersOurClient) {
  TOwned<TIdTCPServer> server(new TIdTCPServer(nullptr));
  TIdSocketHandle* b = server->Bindings()->Add();
  b->SetIP("127.0.0.1");
  b->SetPort(0);
  std::atomic<bool> handshakeSeen{false};
  server->OnExecute = [&](TIdContext* ctx) {
    TIdIOHandler* io = ctx->Connection()->IOHandler();
    TOwned<TIdSSLContext> context = ServerContext();
    TOwned<TIdSSLSocket> session = MemoryServerSession(context.get());
    auto send = [io](TObject*, const TIdBytes& bytes) { io->Write(bytes); };
    session->OnSSLIO_HandShake = send;
    session->OnSSLIO_Write = send;
    String text;
    session->OnSSLIO_Read = [&](TObject*, const TIdBytes& bytes) { text.append(bytes.begin(), bytes.end()); };
    while (!session->IOSSL_HandShake()) {
      TIdBytes in;
      io->ReadBytes(in, -1);
      session->DoIOSSL_HandShake(in);
    }
    handshakeSeen = true;
    while (text.find('\n') == String::npos) {
      TIdBytes bytes;
      io->ReadBytes(bytes, -1);
      ASSERT_GE(session->Recv(bytes), 0);
      text.append(bytes.begin(), bytes.end());
    }
    const String reply = "IO:" + text;
    EXPECT_EQ(session->Send(TIdBytes(reply.begin(), reply.end()), 0, int32_t(reply.size())), int32_t(reply.size()));
    for (TIdBytes rest;;) io->ReadBytes(rest, -1);  // until the client goes
  };
  server->SetActive(true);
  {
    TTLSClient c(b->Port(), sslvTLSv1_3);
    c.Client->Connect();
    EXPECT_EQ(c.Exchange("memory"), "IO:memory");
  }
  server->SetActive(false);
  EXPECT_TRUE(handshakeSeen.load());
}

TEST(TIdSSLSocket, MemoryBufferServerRefusesACorruptFirstRecord) {
  TOwned<TIdSSLContext> context = ServerContext();
  TOwned<TIdSSLSocket> session = MemoryServerSession(context.get());
  const String request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  try {
    session->DoIOSSL_HandShake(TIdBytes(request.begin(), request.end()));
    ADD_FAILURE();
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), RSOSSLInternal);
  }
  EXPECT_FALSE(session->IOSSL_HandShake());
}

// ---- our server against openssl s_client and python --------------------------------------

// A TCP server whose connections switch to TLS in OnConnect and answer
// every line with "ECHO:" and the line.
struct TTLSServer {
  TIdTCPServer* Server = new TIdTCPServer(nullptr);
  TIdServerIOHandlerSSLOpenSSL* IO = new TIdServerIOHandlerSSLOpenSSL(nullptr);
  std::atomic<int> Handshakes{0};
  TTLSServer(TIdSSLVersion method, bool startTLS = true) {
    const TPKI& pki = PKI();
    IO->SSLOptions()->SetMethod(method);
    IO->SSLOptions()->CertFile = pki.ServerCert();
    IO->SSLOptions()->KeyFile = pki.ServerKey();
    Server->SetIOHandler(IO);
    TIdSocketHandle* b = Server->Bindings()->Add();
    b->SetIP("127.0.0.1");
    b->SetPort(0);
    Server->OnConnect = [this, startTLS](TIdContext* c) {
      if (!startTLS) return;
      static_cast<TIdSSLIOHandlerSocketBase*>(c->Connection()->IOHandler())->SetPassThrough(false);
      ++Handshakes;
    };
    Server->OnExecute = [startTLS](TIdContext* c) {
      TIdIOHandler* io = c->Connection()->IOHandler();
      String line = io->ReadLn();
      if (line.starts_with("FILE ")) {
        io->WriteFile(line.substr(5), /*enableTransferFile=*/true);
        return;
      }
      if (line == "PLAIN") {
        io->WriteLn("OK");
        static_cast<TIdSSLIOHandlerSocketBase*>(io)->SetPassThrough(true);
        return;
      }
      if (!startTLS && line == "STARTTLS") {
        io->WriteLn("GO");
        static_cast<TIdSSLIOHandlerSocketBase*>(io)->SetPassThrough(false);
        return;
      }
      io->WriteLn("ECHO:" + line);
    };
  }
  void Start() { Server->SetActive(true); }
  ~TTLSServer() {
    Server->Free();
    IO->Free();
  }
  uint16_t Port() const { return Server->Bindings()->Items(0)->Port(); }
};

std::vector<std::string> SClient(uint16_t port, std::vector<std::string> more) {
  std::vector<std::string> cmd{"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                               "-servername", "localhost", "-CAfile", PKI().CA(), "-verify_return_error"};
  cmd.insert(cmd.end(), more.begin(), more.end());
  return cmd;
}

TEST_P(TClientVersions, ServerAnswersOpenSSLClient) {
  TTLSServer s(GetParam().method);
  s.Start();
  TPeerProcess client(SClient(s.Port(), {GetParam().serverFlag}));
  client.Send("hello s_client\n");
  EXPECT_TRUE(client.WaitFor("ECHO:hello s_client")) << client.Output();
  EXPECT_TRUE(client.WaitFor(String("New, ") + GetParam().version)) << client.Output();
  EXPECT_TRUE(client.WaitFor("Verify return code: 0 \\(ok\\)")) << client.Output();
  client.CloseInput();
  EXPECT_EQ(client.Wait(), 0) << client.Output();
}

// A second s_client offers the session the first one saved (for TLS 1.3
// the ticket, which comes after the handshake: the first client reads an
// answer before it goes).
TEST_P(TClientVersions, ServerResumesSessions) {
  TTLSServer s(GetParam().method);
  s.Start();
  test::TTempFolder dir;
  const std::string saved = dir.File("session.pem");
  for (const char* step : {"first", "second"}) {
    const bool first = String(step) == "first";
    TPeerProcess client(SClient(s.Port(), {GetParam().serverFlag, first ? "-sess_out" : "-sess_in", saved}));
    client.Send(std::string(step) + "\n");
    EXPECT_TRUE(client.WaitFor(std::string("ECHO:") + step)) << client.Output();
    client.CloseInput();
    EXPECT_EQ(client.Wait(), 0) << client.Output();
    EXPECT_EQ(client.Output().find("Reused, ") != std::string::npos, !first) << step << client.Output();
  }
}

// A connection's thread may free its handler after the server has stopped
// and freed its context: the handler borrowed that context and must not
// look at it then.
TEST(TIdServerIOHandlerSSLOpenSSL, AnAcceptedHandlerMayOutliveTheServersContext) {
  const TPKI& pki = PKI();
  TOwned<TIdServerIOHandlerSSLOpenSSL> server(new TIdServerIOHandlerSSLOpenSSL(nullptr));
  server->SSLOptions()->CertFile = pki.ServerCert();
  server->SSLOptions()->KeyFile = pki.ServerKey();
  server->Init();
  TIdIOHandlerSocket* accepted = server->IOHandlerSocketClass(nullptr);
  ASSERT_NE(accepted, nullptr);
  server->Shutdown();
  TObject::Free(accepted);
}

TEST(TIdServerIOHandlerSSLOpenSSL, OnALPNSelectChoosesOrStaysSilent) {
  for (const char* choice : {"h2", "http/1.1", ""}) {
    TTLSServer s(sslvTLSv1_3);
    std::mutex lock;  // the choice runs on the connection's thread
    std::vector<String> offered;
    s.IO->OnALPNSelect = [&](TObject*, TStrings* names, String& chosen) {
      std::lock_guard<std::mutex> guard(lock);
      offered = names->ToVector();
      chosen = choice;
    };
    s.Start();
    TPeerProcess client(SClient(s.Port(), {"-alpn", "h2,http/1.1"}));
    client.Send("alpn\n");
    EXPECT_TRUE(client.WaitFor("ECHO:alpn")) << client.Output();
    if (*choice)
      EXPECT_TRUE(client.WaitFor(String("ALPN protocol: ") + choice)) << client.Output();
    else
      EXPECT_TRUE(client.WaitFor("No ALPN negotiated")) << client.Output();
    client.CloseInput();
    client.Wait();
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(offered, (std::vector<String>{"h2", "http/1.1"}));
  }
}

TEST(TIdServerIOHandlerSSLOpenSSL, RequiresAClientCertificateWhenAsked) {
  const TPKI& pki = PKI();
  for (bool withCert : {true, false}) {
    std::atomic<int> checked{0};
    TTLSServer s(sslvTLSv1_2);
    s.IO->SSLOptions()->VerifyMode = {sslvrfPeer, sslvrfFailIfNoPeerCert};
    s.IO->SSLOptions()->RootCertFile = pki.CA();
    s.IO->SSLOptions()->VerifyDepth = 2;
    s.IO->OnVerifyPeer = [&](TIdX509*, bool ok, int32_t, int32_t) {
      ++checked;
      return ok;
    };
    s.Start();
    std::vector<std::string> more{"-tls1_2"};
    if (withCert) more.insert(more.end(), {"-cert", pki.ClientCert(), "-key", pki.ClientKey()});
    TPeerProcess client(SClient(s.Port(), more));
    client.Send("client cert\n");
    if (withCert) {
      EXPECT_TRUE(client.WaitFor("ECHO:client cert")) << client.Output();
      EXPECT_GT(checked.load(), 0);
    } else {
      EXPECT_TRUE(client.WaitFor("alert")) << client.Output();
    }
    client.CloseInput();
    client.Wait();
    EXPECT_EQ(client.Output().find("ECHO:") != std::string::npos, withCert);
  }
}

// Keys under a password, PEM and PKCS#12 (whose extension picks the reader).
TEST(TIdServerIOHandlerSSLOpenSSL, AKeyUnderAPasswordAsksForIt) {
  const TPKI& pki = PKI();
  struct Case {
    std::string cert, key;
    const char* password;
    bool ok;
  } cases[] = {
      {pki.ServerCert(), pki.ServerKeyEncrypted(), "secret", true},
      {pki.ServerCert(), pki.ServerKeyEncrypted(), "wrong", false},
      {TPKI::Path("server.p12"), TPKI::Path("server.p12"), "secret", true},
      {TPKI::Path("server.p12"), TPKI::Path("server.p12"), "wrong", false},
  };
  for (const Case& k : cases) {
    TTLSServer s(sslvTLSv1_3);
    s.IO->SSLOptions()->CertFile = k.cert;
    s.IO->SSLOptions()->KeyFile = k.key;
    std::vector<bool> asked;
    s.IO->OnGetPasswordEx = [&](TObject*, String& p, bool isWrite) {
      asked.push_back(isWrite);
      p = k.password;
    };
    if (!k.ok) {
      EXPECT_THROW(s.Start(), EIdOpenSSLAPICryptoError) << k.key;
      continue;
    }
    s.Start();
    EXPECT_FALSE(asked.empty());
    EXPECT_EQ(std::count(asked.begin(), asked.end(), true), 0) << "asked for reading only";
    TPeerProcess client(SClient(s.Port(), {}));
    client.Send("password\n");
    EXPECT_TRUE(client.WaitFor("ECHO:password")) << k.key << client.Output();
  }
}

// The chain leaf <- inter2 <- inter1 <- CA puts the CA at depth 3.
TEST(TIdServerIOHandlerSSLOpenSSL, SendsItsChainAndClientsLimitItsDepth) {
  const TPKI& pki = PKI();
  for (int32_t depth : {3, 2}) {
    TTLSServer s(sslvTLSv1_3);
    s.IO->SSLOptions()->CertFile = pki.Chain();
    s.IO->SSLOptions()->KeyFile = pki.ChainKey();
    s.Start();
    TTLSClient c(s.Port(), sslvTLSv1_3);
    c.IO->SSLOptions()->VerifyDepth = depth;
    std::vector<String> seen;
    c.IO->OnVerifyPeer = [&](TIdX509* certificate, bool ok, int32_t d, int32_t) {
      const String subject = certificate->Subject().OneLine();
      seen.push_back(IntToStr(d) + " " + subject.substr(0, subject.find('/', 1)));
      return ok;
    };
    if (depth == 3) {
      c.Client->Connect();
      EXPECT_EQ(c.Exchange("deep"), "ECHO:deep");
      EXPECT_EQ(seen, (std::vector<String>{"3 /CN=nyx test CA", "2 /CN=nyx intermediate 1",
                                           "1 /CN=nyx intermediate 2", "0 /CN=localhost"}));
    } else {
      EXPECT_THROW(c.Client->Connect(), EIdOSSLUnderlyingCryptoError);
    }
  }
}

TEST(TIdServerIOHandlerSSLOpenSSL, AnswersPythonSSLClientsInParallel) {
  TTLSServer s(sslvTLSv1_3);
  s.Start();
  const std::string script = R"PY(
import socket, ssl, sys, threading
ctx = ssl.create_default_context(cafile=sys.argv[2])
ctx.set_alpn_protocols(['http/1.1'])
results = []
def run(i):
    with socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10) as raw:
        with ctx.wrap_socket(raw, server_hostname='localhost') as s:
            f = s.makefile('rwb')
            for j in range(20):
                f.write(b'py %d %d\n' % (i, j)); f.flush()
                if f.readline() != b'ECHO:py %d %d\r\n' % (i, j): return
            results.append(s.version())
ts = [threading.Thread(target=run, args=(i,)) for i in range(8)]
for t in ts: t.start()
for t in ts: t.join()
print('DONE', len(results), results[0] if results else '', flush=True)
)PY";
  test::TPythonPeer peer(script, {std::to_string(s.Port()), PKI().CA()});
  EXPECT_TRUE(peer.Process().WaitFor("DONE 8 TLSv1.3")) << peer.Process().Output();
  EXPECT_EQ(peer.Process().Wait(), 0);
}

TEST(TIdSSLIOHandlerSocketOpenSSL, SwitchesBetweenPlainAndTLSOnOneConnection) {
  TTLSServer s(sslvTLSv1_3, /*startTLS=*/false);
  s.Start();
  TTLSClient c(s.Port(), sslvTLSv1_3);
  c.IO->SetPassThrough(true);
  c.Client->Connect();
  c.Client->IOHandler()->WriteLn("STARTTLS");
  EXPECT_EQ(c.Client->IOHandler()->ReadLn(), "GO");
  c.IO->SetPassThrough(false);
  EXPECT_EQ(c.IO->GetSSLVersion(), "TLSv1.3");
  EXPECT_EQ(c.Exchange("secret"), "ECHO:secret");
  // Back to plain text: both close notifications go, the socket stays.
  EXPECT_EQ(c.Exchange("PLAIN"), "OK");
  c.IO->SetPassThrough(true);
  EXPECT_EQ(c.Exchange("in the clear"), "ECHO:in the clear");
}

// Reads smaller than a record leave the rest inside the session, where the
// socket's readiness cannot see it: Readable asks the session first.
TEST(TIdSSLIOHandlerSocketOpenSSL, ReadsSmallerThanARecordTakeTheRestWithoutWaiting) {
  TTLSServer s(sslvTLSv1_3);
  s.Start();
  TTLSClient c(s.Port(), sslvTLSv1_3);
  c.IO->RecvBufferSize = 100;
  c.Client->SetReadTimeout(5000);
  c.Client->Connect();
  const String line(10000, 'r');
  EXPECT_EQ(c.Exchange(line), "ECHO:" + line);
  EXPECT_FALSE(c.IO->ReadLnTimedout());
}

// One thread writes while another reads the same connection, as the
// framework allows: the session is never used by both at once.
TEST(TIdSSLIOHandlerSocketOpenSSL, AWriterThreadBesideTheReader) {
  TTLSServer s(sslvTLSv1_3);
  s.Start();
  TTLSClient c(s.Port(), sslvTLSv1_3);
  c.Client->Connect();
  constexpr int kLines = 300;
  auto line = [](int i) { return "line " + std::to_string(i) + " " + String(size_t(500 + i), char('a' + i % 26)); };
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) c.Client->IOHandler()->WriteLn(line(i));
  });
  int good = 0;
  for (int i = 0; i < kLines; ++i) good += c.Client->IOHandler()->ReadLn() == "ECHO:" + line(i);
  writer.join();
  EXPECT_EQ(good, kLines);
}

// A read that ran out of time stays a time-out for its thread when another
// thread writes before the reader looks at the outcome; what a writer's call
// leaves in the shared session is no error of the reader's.
TEST(TIdSSLIOHandlerSocketOpenSSL, AReadTimeOutStaysATimeOutWhileAnotherThreadWrites) {
  const TPKI& pki = PKI();
  TOpenSSLServer server({"-cert", pki.ServerCert(), "-key", pki.ServerKey()});  // reads, never answers
  TTLSClient c(server.Port(), sslvTLSv1_3);
  c.Client->Connect();
  TIdSSLSocket* session = c.IO->SSLSocket();
  ASSERT_NE(session, nullptr);
  uint8_t byte;
  session->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  ASSERT_EQ(session->Recv(std::span<uint8_t>(&byte, 1)), -1);
  ASSERT_TRUE(session->TimedOut());
  std::thread([&] {
    const std::string line = "from the writer\n";
    EXPECT_EQ(session->Send(TIdByteSpan(reinterpret_cast<const uint8_t*>(line.data()), line.size())),
              int32_t(line.size()));
    EXPECT_FALSE(session->TimedOut());
  }).join();
  EXPECT_TRUE(session->TimedOut());
  EXPECT_TRUE(server.Process().WaitFor("from the writer")) << server.Process().Output();
  // Both go on: the reader times out again, the writer's lines arrive.
  session->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  EXPECT_EQ(session->Recv(std::span<uint8_t>(&byte, 1)), -1);
  EXPECT_TRUE(session->TimedOut());
  session->SetReadDeadline(std::nullopt);
}

// A file the server sends goes through the session, not raw to the socket.
TEST(TIdServerIOHandlerSSLOpenSSL, SendsAFileThroughTheSession) {
  test::TTempFolder dir;
  String content;
  for (int i = 0; i < 20000; ++i) content += char('A' + i % 26);
  const std::string path = dir.Write("file.txt", content);
  TTLSServer s(sslvTLSv1_3);
  s.Start();
  TTLSClient c(s.Port(), sslvTLSv1_3);
  c.Client->Connect();
  c.Client->IOHandler()->WriteLn("FILE " + path);
  TIdBytes got;
  c.Client->IOHandler()->ReadBytes(got, int32_t(content.size()));
  EXPECT_EQ(String(got.begin(), got.end()), content);
  EXPECT_EQ(c.Exchange("after"), "ECHO:after");
}

// Our client and server together, from several threads at once.
TEST(TIdServerIOHandlerSSLOpenSSL, ManyClientsAtOnce) {
  TTLSServer s(sslvTLSv1_3);
  s.IO->OnStatusInfoEx = [](TObject*, const SSL*, int32_t, int32_t, const String&, const String&) {};
  s.Start();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      try {
        TTLSClient c(s.Port(), sslvTLSv1_3);
        c.Client->Connect();
        for (int i = 0; i < 20; ++i)
          if (c.Exchange("m" + std::to_string(t) + "." + std::to_string(i)) !=
              "ECHO:m" + std::to_string(t) + "." + std::to_string(i))
            return;
        ++good;
      } catch (...) {
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 6);
  EXPECT_EQ(s.Handshakes.load(), 6);
}

TEST(TIdSSLIOHandlerSocketOpenSSL, StatusEventsNameTheHandshakeSteps) {
  TTLSServer s(sslvTLSv1_3);
  s.Start();
  std::vector<String> types;  // outlives the client, whose close reports too
  TTLSClient c(s.Port(), sslvTLSv1_3);
  c.IO->OnStatusInfoEx = [&](TObject* sender, const SSL*, int32_t, int32_t, const String& type, const String&) {
    EXPECT_EQ(sender, c.IO);
    if (!type.empty()) types.push_back(type);
  };
  c.Client->Connect();
  EXPECT_EQ(c.Exchange("x"), "ECHO:x");
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "Handshake Start");
  EXPECT_NE(std::find(types.begin(), types.end(), "Connect Loop"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "Handshake Done"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "Connect Exit"), types.end());
}

// A refused certificate: the client writes the alert, the server reads it,
// each event naming OpenSSL's alert type and description.
TEST(TIdSSLIOHandlerSocketOpenSSL, AlertsReportTheirTypeAndDescription) {
  TTLSServer s(sslvTLSv1_3);
  std::mutex lock;  // the server's events run on the connection's thread
  std::vector<String> serverAlerts;
  nyx::testing::TLatch serverHeard;
  s.IO->OnStatusInfoEx = [&](TObject*, const SSL*, int32_t, int32_t, const String& type, const String& msg) {
    if (!type.ends_with("Alert")) return;
    {
      std::lock_guard<std::mutex> guard(lock);
      serverAlerts.push_back(type + ": " + msg);
    }
    serverHeard.CountDown();
  };
  s.Start();
  std::vector<String> clientAlerts;
  TTLSClient c(s.Port(), sslvTLSv1_3);
  c.IO->SSLOptions()->RootCertFile = PKI().OtherCA();
  c.IO->OnStatusInfoEx = [&](TObject*, const SSL*, int32_t, int32_t, const String& type, const String& msg) {
    if (type.ends_with("Alert")) clientAlerts.push_back(type + ": " + msg);
  };
  EXPECT_THROW(c.Client->Connect(), EIdOSSLUnderlyingCryptoError);
  EXPECT_EQ(clientAlerts, std::vector<String>{"fatal Write Alert: unknown CA"});
  // The server's thread reads the alert in its own time.
  EXPECT_TRUE(serverHeard.Wait());
  s.Server->SetActive(false);
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(serverAlerts, std::vector<String>{"fatal Read Alert: unknown CA"});
}

}  // namespace
}  // namespace nyx
