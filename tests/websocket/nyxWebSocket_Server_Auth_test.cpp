#include "websocket/nyxWebSocket_Server_Auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestClock.h"
#include "toolkit/nyxBase_Helpers.h"

using namespace nyx;

namespace {

// A server connection without a transport that writes down its HTTP answers.
class TRecordingConnection : public TnyxWSConnectionServer {
 public:
  using TnyxWSConnectionServer::WriteHTTPResponse;
  void WriteHTTPResponse(TStream* aStream, const String& aContentType, int32_t, const TStrings*) override {
    TOwned<TStream> owned(aStream);
    String body(size_t(aStream->Size()), '\0');
    aStream->SetPosition(0);
    aStream->ReadBuffer(body.data(), int64_t(body.size()));
    Answers.push_back("200 " + aContentType + " " + body);
  }
  void WriteHTTPStatus(int32_t aCode, const String& aText, const TStrings*) override {
    Answers.push_back(std::to_string(aCode) + " " + aText);
  }
  std::vector<std::string> Answers;
};

struct TConn {
  TRecordingConnection* P = new TRecordingConnection;
  ~TConn() { TObject::Free(P); }
  TRecordingConnection* operator->() const { return P; }
};

class ServerAuthTest : public ::testing::Test {
 protected:
  ServerAuthTest() : Auth(&Options) {
    Options.Enabled = true;
    Options.AuthUsers()->Add("alice=Secret");
    Auth.OnAuthentication = [this](TnyxWSConnection*, const String& u, const String& p, bool& a) {
      Calls.push_back(u + "/" + p + (a ? " yes" : " no"));
    };
  }
  // A connection with the request lines, wired as the server does.
  void Request(TConn& c, std::vector<std::string> lines) {
    for (const auto& l : lines) c->HeadersRequest()->Add(l);
    Auth.AttachConnection(c.P);
  }
  std::string Upgrade(TConn& c) {
    try {
      Auth.AuthenticateUpgrade(c.P);
    } catch (const TnyxWSException& e) {
      return e.Message();
    }
    return c->Authentication()->Authenticated ? "yes" : "no";
  }

  TnyxWSAuthenticationServer_Options Options;
  TnyxWSServerAuthentication Auth;
  std::vector<std::string> Calls;
};

TEST(SecretsEqual, ComparesWholeSecrets) {
  EXPECT_TRUE(SecretsEqual("", ""));
  EXPECT_TRUE(SecretsEqual("Secret", "Secret"));
  EXPECT_FALSE(SecretsEqual("Secret", "secret"));
  EXPECT_FALSE(SecretsEqual("Secret", "Secret1"));
  EXPECT_FALSE(SecretsEqual("Secret", ""));
  EXPECT_FALSE(SecretsEqual(std::string("a\0b", 3), "a"));
}

TEST_F(ServerAuthTest, UserListTakesExactNameAndPassword) {
  struct TCase {
    const char* User;
    const char* Password;
    bool Accepted;
  };
  for (const TCase& c : {TCase{"alice", "Secret", true}, TCase{"alice", "secret", false},
                         TCase{"Alice", "Secret", false}, TCase{"alice", "Secret ", false},
                         TCase{"bob", "Secret", false}, TCase{"", "", false}}) {
    SCOPED_TRACE(std::string(c.User) + "/" + c.Password);
    TConn conn;
    bool ok = false;
    Auth.OnServerAuthenticationEvent(conn.P, c.User, c.Password, ok);
    EXPECT_EQ(ok, c.Accepted);
  }
}

TEST_F(ServerAuthTest, UpgradeDecisionOrder) {
  struct TValidator : TnyxWSServerTokenValidator {
    bool Answer = false;
    int Asked = 0;
    bool IsRequestTokenValid(TnyxWSConnection*, const TStrings&) override {
      ++Asked;
      return Answer;
    }
  };
  TValidator jwt;
  struct TCase {
    const char* Rule;
    std::vector<std::string> Lines;
    bool Basic;
    bool JWTAnswer;
    std::string Result;
    TwsAuthentication Type;
  };
  const std::string get = "GET / HTTP/1.1", up = "Upgrade: websocket";
  const std::vector<TCase> cases = {
      {"valid token first, even with bad Basic credentials", {get, up, "Authorization: Basic eDp5"}, true, true,
       "yes", authJWT},
      {"Basic credentials from the user list", {get, up, "Authorization: Basic YWxpY2U6U2VjcmV0"}, true, false,
       "yes", authBasic},
      {"Basic with two colons is refused without asking", {get, up, "Authorization: Basic YWxpY2U6U2VjcmV0Ong="},
       true, false, RSWSAuthenticationDenied, authNone},
      {"Basic switched off goes to the unknown scheme", {get, up, "Authorization: Basic YWxpY2U6U2VjcmV0"}, false,
       false, RSWSAuthenticationDenied, authNone},
      {"URL credentials", {"GET /nyx/auth/url/alice/Secret HTTP/1.1", up}, false, false, "yes", authURL},
      {"URL without a password item", {"GET /nyx/auth/url/alice HTTP/1.1", up}, false, false,
       RSWSAuthenticationDenied, authNone},
      {"no credentials: the application decides", {get, up}, false, false, RSWSAuthenticationDenied, authNone},
  };
  Options.JWT()->JWT = &jwt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rule);
    Calls.clear();
    Options.Basic()->Enabled = c.Basic;
    jwt.Answer = c.JWTAnswer;
    TConn conn;
    Request(conn, c.Lines);
    EXPECT_EQ(Upgrade(conn), c.Result);
    EXPECT_EQ(conn->Authentication()->AuthType, c.Type);
    if (c.Result == RSWSAuthenticationDenied) {
      EXPECT_EQ(conn->HeadersRequest()->Count(), 0);
    }
  }
  EXPECT_EQ(jwt.Asked, int(cases.size()));
}

TEST_F(ServerAuthTest, RefusalGivesWayToAllowNonAuthAndCloseCodes) {
  TConn a;
  Request(a, {"GET / HTTP/1.1"});
  Options.AllowNonAuth = true;
  EXPECT_EQ(Upgrade(a), "no");
  Options.AllowNonAuth = false;
  TConn b;
  Request(b, {"GET / HTTP/1.1"});
  b->SetAuthenticationCloseCode(4000);
  EXPECT_EQ(Upgrade(b), "no");
  TConn internal;
  Request(internal, {"GET / HTTP/1.1"});
  internal->SetIsInternal(true);
  EXPECT_EQ(Upgrade(internal), "no");
  // The internal connection is not asked about.
  EXPECT_EQ(Calls, (std::vector<std::string>{"/ no", "/ no"}));
}

TEST_F(ServerAuthTest, UnknownSchemeSplitsAtTheFirstBlank) {
  std::vector<std::string> seen;
  Auth.OnUnknownAuthentication = [&](TnyxWSConnection*, const String& type, const String& data, String& user,
                                     String& password, bool& ok) {
    seen.push_back(type + "|" + data);
    user = "u";
    password = "p";
    ok = type == "Token";
  };
  TConn a;
  Request(a, {"GET / HTTP/1.1", "authorization: Token abc def"});
  EXPECT_EQ(Upgrade(a), "yes");
  EXPECT_EQ(a->Authentication()->User, "u");
  TConn b;
  Request(b, {"GET / HTTP/1.1", "Authorization: NoBlank"});
  EXPECT_EQ(Upgrade(b), RSWSAuthenticationDenied);
  EXPECT_EQ(b->Authentication()->User, "");
  EXPECT_EQ(seen, (std::vector<std::string>{"Token|abc def", "NoBlank|"}));
}

TEST_F(ServerAuthTest, SessionLoginServesOneConnect) {
  TConn login;
  Request(login, {"GET /nyx/req/auth/session/alice/Secret HTTP/1.1"});
  login->Protocol = "chat";
  login->DoSessionResponse("/nyx/req/auth/session/alice/Secret");
  const String id = login->Authentication()->SessionID();
  ASSERT_EQ(id.size(), 32u);
  ASSERT_EQ(login->Answers.size(), 1u);
  EXPECT_EQ(login->Answers[0], "200 text/plain " + id + "\r\n\r\nchat\r\n");
  EXPECT_TRUE(Auth.FindSessionID(id));

  for (const char* expected : {"yes", RSWSAuthenticationDenied}) {
    TConn conn;
    Request(conn, {"GET /nyx/auth/session/" + id + " HTTP/1.1"});
    EXPECT_EQ(Upgrade(conn), expected);
    if (std::string(expected) == "yes") {
      EXPECT_EQ(conn->Authentication()->User, "alice");
      EXPECT_EQ(conn->Authentication()->Password, "Secret");
    }
  }
  EXPECT_FALSE(Auth.FindSessionID(id));

  TConn bad;
  Request(bad, {"GET /nyx/req/auth/session/alice/secret HTTP/1.1"});
  bad->DoSessionResponse("/nyx/req/auth/session/alice/secret");
  EXPECT_EQ(bad->Answers, (std::vector<std::string>{"404 Not Found"}));
}

// Users and passwords with ":" come back as they were stored; the list keeps
// MaxSessionIDs and drops a session at the end of its lifetime.
TEST_F(ServerAuthTest, SessionListKeepsCredentialsAndIsBounded) {
  nyx::testing::TnyxTestClock clock;
  Auth.AddSessionID("A", "us:er", "pa:ss");
  String user, password;
  ASSERT_TRUE(Auth.GetSessionCredentials("A", user, password));
  EXPECT_EQ(user, "us:er");
  EXPECT_EQ(password, "pa:ss");
  Auth.AddSessionID("A", "other", "x");
  ASSERT_TRUE(Auth.GetSessionCredentials("A", user, password));
  EXPECT_EQ(user, "us:er");
  Auth.MaxSessionIDs = 3;
  for (const char* id : {"B", "C", "D"}) Auth.AddSessionID(id, "u", "p");
  EXPECT_FALSE(Auth.FindSessionID("A"));
  EXPECT_TRUE(Auth.FindSessionID("D"));
  // A session lives SessionIDLifeTime seconds of the library clock.
  Auth.SessionIDLifeTime = 60;
  Auth.AddSessionID("E", "u", "p");
  clock.AdvanceSeconds(60);
  EXPECT_TRUE(Auth.FindSessionID("E"));
  clock.Advance(1);
  EXPECT_FALSE(Auth.FindSessionID("E"));
  Auth.DeleteSessionID("B");
  EXPECT_FALSE(Auth.FindSessionID("B"));
}

TEST_F(ServerAuthTest, ConnectionCredentialForms) {
  TConn c;
  Auth.AttachConnection(c.P);
  EXPECT_FALSE(c->DoBasicCredentials("alice:Sec:ret"));
  EXPECT_TRUE(Calls.empty());
  EXPECT_TRUE(c->DoBasicCredentials("alice:Secret"));
  EXPECT_EQ(Calls, (std::vector<std::string>{"alice/Secret yes"}));
  TConn d;
  Auth.AttachConnection(d.P);
  EXPECT_FALSE(d->DoURLCredentials("/nyx/auth/url/alice"));
  EXPECT_EQ(d->Authentication()->AuthType, authNone);
  EXPECT_TRUE(d->DoURLCredentials("/nyx/auth/url/alice/Secret"));
  EXPECT_EQ(d->Authentication()->AuthType, authURL);
}

}  // namespace
