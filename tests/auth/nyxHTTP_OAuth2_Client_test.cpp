// The OAuth2 client against a scripted token endpoint (a TLS server on
// 127.0.0.1 that records each POST and answers from a script), with the
// test playing the browser through the browser hook.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <regex>
#include <thread>

#include "auth/nyxHTTP_OAuth2_Client.h"
#include "support/Eventually.h"
#include "support/Latch.h"
#include "support/TestClock.h"
#include "tests/websocket/ws_tls_server.h"
#include "websocket/nyxHTTP_Client.h"

namespace nyx {
namespace {

// One scripted reply of the token endpoint. The body is sent as it stands, with an
// application/json content type, so a case can hold malformed or incomplete answers too.
struct TAnswer {
  int32_t Status;
  String Body;
};

// The token endpoint: records each request's form body and Basic
// credentials; answers from the script (then 500).
struct TTokenEndpoint {
  tlstest::TTLSServer Server;
  // The handler runs on the server's threads while the test scripts and reads from its own, so
  // Script, Bodies and Credentials are touched under this lock. Port needs none: it is written
  // once, in the constructor.
  std::mutex Lock;
  std::deque<TAnswer> Script;
  std::vector<String> Bodies;
  std::vector<String> Credentials;
  uint16_t Port = 0;

  TTokenEndpoint() {
    // The handler is set before Server.Start(), so no request can arrive while there is nothing to
    // record it.
    Server.S->OnCommandGet = [this](TIdContext*, TIdHTTPRequestInfo* q, TIdHTTPResponseInfo* r) {
      std::lock_guard g(Lock);
      Bodies.push_back(q->FormParams);
      // A request without credentials still adds an empty entry, which keeps Credentials[i] and
      // Bodies[i] about the same request.
      Credentials.push_back(q->AuthExists ? q->AuthUsername + ":" + q->AuthPassword : "");
      // This is the answer once the script has run out, so a request the test did not plan shows
      // up as an error event instead of hanging.
      TAnswer a{500, "{}"};
      if (!Script.empty()) {
        a = Script.front();
        Script.pop_front();
      }
      r->SetResponseNo(a.Status);
      r->SetContentType("application/json");
      r->ContentText = a.Body;
    };
    Port = Server.Start();
  }
  // Answers are used in the order they were added, one per request. Add them before the call that
  // makes the client ask, or that request gets the 500.
  void Add(TAnswer aAnswer) {
    std::lock_guard g(Lock);
    Script.push_back(std::move(aAnswer));
  }
  // Returns a copy taken under the lock, so a test can go through it while the server is still
  // recording.
  std::vector<String> Seen() {
    std::lock_guard g(Lock);
    return Bodies;
  }
  String URL() const { return "https://127.0.0.1:" + IntToStr(Port) + "/token"; }
};

// What the component reported, one line per event.
struct TEvents {
  std::mutex Lock;
  std::vector<String> Lines;
  // The lock is released before the notify, so a waiter that wakes and calls All() does not find
  // it still held by this thread.
  void Add(const String& aLine) {
    {
      std::lock_guard g(Lock);
      Lines.push_back(aLine);
    }
    Added.Notify();
  }
  std::vector<String> All() {
    std::lock_guard g(Lock);
    return Lines;
  }
  // Waits for a line equal to aLine as a whole. The predicate looks through the full list anew, so
  // an event that came before the call counts as well. The result is false if the wait ends
  // without the line.
  bool WaitFor(const String& aLine) {
    return Added.WaitUntil([&] {
      for (const String& l : All())
        if (l == aLine) return true;
      return false;
    });
  }
  nyx::testing::TSignal Added;
};

// A client wired to the scripted endpoint, with its token and error events turned into lines.
// Tests change options after construction and before Start() or Refresh().
struct TOAuth2Fixture {
  TTokenEndpoint Endpoint;
  TEvents Events;
  // The refresh token the component gave when each token was announced: a
  // waiter woken by the token reads it next.
  TEvents RefreshAtToken;
  // Declared last and so destroyed first: its handlers write to Events and RefreshAtToken, and its
  // requests go to Endpoint, which must all outlive it.
  TnyxHTTPComponentClient_OAuth2 Client;

  explicit TOAuth2Fixture(TnyxOAuth2GrantTypes aGrant) {
    Client.AuthorizationServerOptions()->AuthURL = "https://127.0.0.1:1/auth";
    Client.AuthorizationServerOptions()->TokenURL = Endpoint.URL();
    Client.AuthorizationServerOptions()->Scope()->Add("read");
    // The blanks around "write" are deliberate: the request test expects scope=read%20write, so
    // they must be trimmed before the scopes are joined.
    Client.AuthorizationServerOptions()->Scope()->Add(" write ");
    // Port 0 lets the system pick a free port, so tests do not collide on a fixed one. The actual
    // address has to be read from GetRedirectURL().
    Client.LocalServerOptions()->Port = 0;
    Client.OAuth2Options()->ClientId = "C";
    Client.OAuth2Options()->ClientSecret = "S";
    Client.OAuth2Options()->GrantType = aGrant;
    Client.HTTPClientOptions()->TLSOptions()->VerifyCertificate = false;
    Client.SetOnAuthToken([this](TObject*, const String& t, const String& k, const String&) {
      // Recorded before the event line. WaitFor() wakes on the event, so with the order reversed a
      // woken test could read RefreshAtToken before its entry was there.
      RefreshAtToken.Add(Client.RefreshToken());
      Events.Add("token " + t + " " + k);
    });
    Client.SetOnAuthTokenError([this](TObject*, const String& e, const String& d, const String&) {
      Events.Add("error " + e + " " + d);
    });
  }
  // Stops the client while the rest of the fixture is still whole, so a refresh timer cannot fire
  // into members that are going away.
  ~TOAuth2Fixture() { Client.Stop(); }
};

// Restores xdg-open when a test ends.
struct TBrowser {
  std::mutex Lock;
  String URL;
  TBrowser() {
    // The hook is global and captures this object, so the destructor must clear it. Returning true
    // tells the component that the browser opened; false makes Start() fail with
    // RSOAuth2WebBrowser.
    SetOpenWebBrowserHook([this](const String& aURL) {
      std::lock_guard g(Lock);
      // The latest URL replaces the one before, so after a second Start() Param() reads the new
      // grant's values.
      URL = aURL;
      return true;
    });
  }
  ~TBrowser() { SetOpenWebBrowserHook(nullptr); }
  // Gives a query parameter as it stands in the URL, still percent-encoded, or an empty string if
  // it is missing. The leading [?&] keeps a name from matching the tail of a longer one.
  String Param(const char* aName) {
    std::lock_guard g(Lock);
    std::smatch m;
    // The match holds iterators into the searched string, so it needs a named copy that lives
    // until m[1] has been turned into the result.
    const std::string url = URL;
    if (!std::regex_search(url, m, std::regex(String("[?&]") + aName + "=([^&]*)"))) return {};
    return m[1];
  }
};

// The regex has to match the whole URL, which fixes the order of the parameters as well. No port
// is set here, so the redirect carries the default 8080, and redirect_uri appears unencoded.
TEST(OAuth2Client, AuthorizationURLCarriesTheClientRedirectScopeAndARandomState) {
  TnyxHTTPComponentClient_OAuth2 client;
  client.AuthorizationServerOptions()->AuthURL = "https://127.0.0.1:9/nyx/oauth2/auth";
  client.AuthorizationServerOptions()->Scope()->Add("read");
  client.AuthorizationServerOptions()->Scope()->Add("write");
  client.OAuth2Options()->ClientId = "C";
  const String url = client.GetAuthorizationURL();
  EXPECT_TRUE(std::regex_match(url, std::regex("https://127\\.0\\.0\\.1:9/nyx/oauth2/auth\\?response_type=code&client_"
                                               "id=C&redirect_uri=http://127\\.0\\.0\\.1:8080&scope=read%20write&"
                                               "state=[0-9A-F]{32}")))
      << url;
  const String first = client.OAuth2Options()->State();
  // Emptying the state must not bring the earlier value back: the next read has to differ from the
  // first.
  client.OAuth2Options()->SetState("");
  EXPECT_NE(first, client.OAuth2Options()->State());
}

// Client-credentials grant: each token answer and what it leads to.
TEST(OAuth2Client, TokenAnswersGiveTokensErrorsAndTheRefreshTimer) {
  struct TCase {
    const char* Name;
    TAnswer Answer;
    std::vector<String> Events;
    // The interval expected once Start() has returned; 0 means that no refresh is planned.
    int32_t TimerMs;
  };
  const String token3600 = R"({"access_token":"A","token_type":"Bearer","expires_in":3600,"refresh_token":"R"})";
  // A first token is refreshed after half its lifetime: 3600 s gives 1800000 ms, and 121 s gives
  // 60.5, rounded to the even 60, so 60000 ms. A lifetime of 60 s sets no timer even with a
  // refresh token. In the 201 case the whole body becomes the error description, yet the token in
  // it is still taken and its timer set.
  const TCase cases[] = {
      {"lifetime 3600: refresh after half", {200, token3600}, {"token Bearer A"}, 1800000},
      {"half of 121 rounds to even",
       {200, R"({"access_token":"A","token_type":"Bearer","expires_in":121,"refresh_token":"R"})"},
       {"token Bearer A"},
       60000},
      {"lifetime 60: no timer",
       {200, R"({"access_token":"A","token_type":"Bearer","expires_in":60,"refresh_token":"R"})"},
       {"token Bearer A"},
       0},
      {"no refresh token: no timer",
       {200, R"({"access_token":"A\/b","token_type":"Bearer","expires_in":3600})"},
       {"token Bearer A/b"},
       0},
      {"400 with error JSON",
       {400, R"({"error":"invalid_grant","error_description":"x"})"},
       {"error invalid_grant x"},
       0},
      {"201: error, then the token", {201, token3600}, {"error invalid_request " + token3600, "token Bearer A"}, 1800000},
      {"200 carrying an error is no token",
       {200, R"({"error":"invalid_client","error_description":"bad"})"},
       {"error invalid_client bad"},
       0},
      {"200 without access_token", {200, R"({"token_type":"Bearer"})"}, {String("error invalid_request ") + RSOAuth2NoAccessToken}, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TOAuth2Fixture f(auth2ClientCredentials);
    f.Endpoint.Add(c.Answer);
    f.Client.Start();
    // Compared without waiting: with this grant the request, the events and the timer are done by
    // the time Start() returns.
    EXPECT_EQ(f.Events.All(), c.Events);
    EXPECT_EQ(f.Client.RefreshTimerInterval(), c.TimerMs);
    // The last expected event decides, so the 201 case, an error followed by a token, counts as
    // announced.
    const bool announced = !c.Events.empty() && c.Events.back().starts_with("token ");
    const bool withRefresh = String(c.Answer.Body).find("refresh_token") != String::npos;
    // An announced token without a refresh token still leaves one entry, an empty one. If no token
    // was announced, the list itself is empty.
    EXPECT_EQ(f.RefreshAtToken.All(), announced ? std::vector<String>{withRefresh ? "R" : ""} : std::vector<String>{});
  }
}

TEST(OAuth2Client, TokenRequestIsFormEncodedWithBasicCredentials) {
  TOAuth2Fixture f(auth2ClientCredentials);
  // These characters would break a form body if sent raw: & becomes %26, = %3D, + %2B, % %25 and
  // the blank %20. A blank sent as "+" would fail here.
  f.Client.OAuth2Options()->ClientSecret = "s&=+%x y";
  // Username and Password travel in the Basic header, apart from the client id and secret, which
  // go into the form body.
  f.Client.OAuth2Options()->Username = "u";
  f.Client.OAuth2Options()->Password = "p";
  f.Endpoint.Add({200, R"({"access_token":"A","token_type":"Bearer"})"});
  f.Client.Start();
  ASSERT_EQ(f.Endpoint.Seen().size(), 1u);
  EXPECT_EQ(f.Endpoint.Seen()[0], "grant_type=client_credentials&scope=read%20write&redirect_uri=" +
                                      EncodeOAuth2FormValue(f.Client.GetRedirectURL()) +
                                      "&client_id=C&client_secret=s%26%3D%2B%25x%20y");
  // Credentials has no locking accessor, so the lock is taken here. Do not call Seen() below this
  // line: it takes the same mutex, which is not recursive.
  std::lock_guard g(f.Endpoint.Lock);
  EXPECT_EQ(f.Endpoint.Credentials[0], "u:p");
}

TEST(OAuth2Client, PlainTokenURLIsNotContactedButReported) {
  TOAuth2Fixture f(auth2ClientCredentials);
  f.Client.AuthorizationServerOptions()->TokenURL = "http://127.0.0.1:" + IntToStr(f.Endpoint.Port) + "/token";
  // Start() does not throw for a plain http token URL; the refusal arrives as an error event,
  // unlike the missing settings tested further down.
  f.Client.Start();
  EXPECT_TRUE(f.Endpoint.Seen().empty());
  EXPECT_EQ(f.Events.All(), std::vector<String>{String("error invalid_request ") + RSOAuth2TokenURLNotHTTPS});
}

TEST(OAuth2Client, HandledBeforeAccessTokenSendsNothingAndReportsNothing) {
  TOAuth2Fixture f(auth2ClientCredentials);
  String parameters;
  // The handler sees the finished form body before it is sent, and setting aHandled takes the
  // request away from the client.
  f.Client.OnBeforeAccessToken = [&](TObject*, String&, String& aParameters, bool& aHandled) {
    parameters = aParameters;
    aHandled = true;
  };
  // Scripted although no request is expected: if one went out, it would produce a token event and
  // fail the last check.
  f.Endpoint.Add({200, R"({"access_token":"A","token_type":"Bearer"})"});
  f.Client.Start();
  EXPECT_EQ(parameters.substr(0, 30), "grant_type=client_credentials&");
  EXPECT_TRUE(f.Endpoint.Seen().empty());
  EXPECT_TRUE(f.Events.All().empty());
}

TEST(OAuth2Client, MissingSettingsAndRefusedBrowserFailStart) {
  // Refuses the browser in all four cases. The first three must fail on their missing setting with
  // its own message, and the last, with its settings complete, gets as far as the browser.
  SetOpenWebBrowserHook([](const String&) { return false; });
  struct TCase {
    const char* AuthURL;
    const char* TokenURL;
    const char* ClientId;
    const char* Message;
  };
  const TCase cases[] = {{"", "https://t", "C", RSOAuth2AuthURLEmpty},
                         {"https://a", "", "C", RSOAuth2TokenURLEmpty},
                         {"https://a", "https://t", "", RSOAuth2ClientIdEmpty},
                         {"https://a", "https://t", "C", RSOAuth2WebBrowser}};
  for (const TCase& c : cases) {
    TnyxHTTPComponentClient_OAuth2 client;
    client.LocalServerOptions()->Port = 0;
    client.AuthorizationServerOptions()->AuthURL = c.AuthURL;
    client.AuthorizationServerOptions()->TokenURL = c.TokenURL;
    client.OAuth2Options()->ClientId = c.ClientId;
    try {
      client.Start();
      ADD_FAILURE() << "no exception for " << c.Message;
    } catch (const Exception& E) {
      EXPECT_EQ(E.Message(), c.Message);
    }
    // A failed Start() must leave no listener behind, also when the failure is the refused
    // browser.
    EXPECT_FALSE(client.LocalServerActive()) << c.Message;
  }
  // No TBrowser is used here to restore the hook, so it is cleared by hand for the tests that
  // follow.
  SetOpenWebBrowserHook(nullptr);
}

// The browser's redirect to the local listener, with the state it carried
// or another one.
TEST(OAuth2Client, RedirectIsCheckedAndExchangedForAToken) {
  // Status is what the browser's redirect gets back. An error sent by the server is still answered
  // with 200, but like a wrong state it ends the listener.
  struct TCase {
    const char* Name;
    bool SameState;
    const char* Extra;
    int32_t Status;
    bool ListenerStays;
  };
  const TCase cases[] = {{"right state", true, "&code=abc", 200, true},
                         {"wrong state", false, "&code=abc", 500, false},
                         {"error from the server", true, "&error=access_denied&error_description=no", 200, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Made before the fixture, so it is destroyed after the client that calls its hook.
    TBrowser browser;
    TOAuth2Fixture f(auth2Code);
    f.Client.OnErrorAuthorizeCode = [&](TObject*, const String& e, const String& d, const String&, const String&,
                                        const String&) { f.Events.Add("authorize " + e + "|" + d); };
    // Scripted in the refused cases too: there the endpoint must stay unasked although a token is
    // ready.
    f.Endpoint.Add({200, R"({"access_token":"A","token_type":"Bearer","expires_in":3600,"refresh_token":"R"})"});
    f.Client.Start();
    const String state = browser.Param("state");
    ASSERT_EQ(state.size(), 32u);
    // The wrong state has the same length and alphabet as a real one, so it can be refused only by
    // comparing values.
    const String sent = c.SameState ? state : String("0123456789ABCDEF0123456789ABCDEF");
    const String redirect = f.Client.GetRedirectURL() + "/?state=" + sent + c.Extra;
    EXPECT_EQ(browser.Param("redirect_uri"), f.Client.GetRedirectURL());

    TnyxIdHTTP http;
    // With these options a 500 comes back as a response code with its page; otherwise Get() would
    // throw.
    http.HTTPOptions = TIdHTTPOptions{hoNoProtocolErrorException, hoWantProtocolErrorContent};
    const String page = http.Get(redirect);
    EXPECT_EQ(http.ResponseCode(), c.Status);
    if (c.Status == 200 && c.ListenerStays) {
      EXPECT_EQ(page, RSOAuth2Success);
      // Checked without waiting: the code is exchanged and the token announced before the browser
      // gets its page.
      EXPECT_EQ(f.Events.All(), std::vector<String>{"token Bearer A"});
      ASSERT_EQ(f.Endpoint.Seen().size(), 1u);
      EXPECT_EQ(f.Endpoint.Seen()[0].substr(0, 42), "grant_type=authorization_code&code=abc&red");
    } else {
      EXPECT_TRUE(f.Endpoint.Seen().empty());
    }
    // The refusal is reported after the page was answered.
    if (!c.SameState) {
      EXPECT_TRUE(f.Events.WaitFor("authorize |State Value 0123456789ABCDEF0123456789ABCDEF is different from request " +
                                   state));
    } else if (!c.ListenerStays) {
      EXPECT_TRUE(f.Events.WaitFor("authorize access_denied|no"));
    }
    EXPECT_EQ(f.Client.LocalServerActive(), c.ListenerStays);
    if (!c.ListenerStays) continue;
    // The same redirect again: its state is spent, so nothing is exchanged.
    http.Get(redirect);
    // Unlike the wrong state on a fresh grant, the repeated redirect leaves the listener running
    // and reports nothing.
    EXPECT_EQ(http.ResponseCode(), 500);
    EXPECT_EQ(f.Endpoint.Seen().size(), 1u);
    EXPECT_EQ(f.Events.All(), std::vector<String>{"token Bearer A"});
    EXPECT_TRUE(f.Client.LocalServerActive());
    // A new grant draws a new state that is good once more.
    f.Endpoint.Add({200, R"({"access_token":"B","token_type":"Bearer"})"});
    // Started again without a Stop(): the running client opens the browser anew, and the hook
    // records the new URL.
    f.Client.Start();
    const String next = browser.Param("state");
    EXPECT_NE(next, state);
    http.Get(f.Client.GetRedirectURL() + "/?state=" + next + "&code=def");
    EXPECT_EQ(http.ResponseCode(), 200);
    EXPECT_EQ(f.Endpoint.Seen().size(), 2u);
  }
}

// The refresh comes when the library clock reaches half of a first token's
// lifetime and all of a refreshed one's; the test moves that clock.
TEST(OAuth2Client, RefreshRunsOnTheTimerUntilStop) {
  // Made before the fixture, so the clock outlives the client whose timer depends on it.
  testing::TnyxTestClock clock;
  TOAuth2Fixture f(auth2ClientCredentials);
  f.Endpoint.Add({200, R"({"access_token":"B","token_type":"Bearer","expires_in":3600,"refresh_token":"R2"})"});
  f.Endpoint.Add({200, R"({"access_token":"C","token_type":"Bearer","expires_in":7200})"});
  f.Client.Refresh("R1");
  // A token got by Refresh() counts as a refreshed one and runs its full lifetime: 3600 s gives
  // 3600000 ms, not half of it.
  EXPECT_EQ(f.Client.RefreshTimerInterval(), 3600000);
  clock.AdvanceSeconds(3600);
  ASSERT_TRUE(f.Events.WaitFor("token Bearer C"));
  // An answer without a refresh token keeps the last one.
  EXPECT_EQ(f.RefreshAtToken.All(), (std::vector<String>{"R2", "R2"}));
  const std::vector<String> seen = f.Endpoint.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].substr(0, 43), "grant_type=refresh_token&refresh_token=R1&s");
  // The second request must carry R2 from the first answer, not the R1 the test passed in.
  EXPECT_EQ(seen[1].substr(0, 43), "grant_type=refresh_token&refresh_token=R2&s");
  // The next timer is set after the token was announced.
  EXPECT_TRUE(nyx::testing::Eventually([&] { return f.Client.RefreshTimerInterval() == 7200000; }));
  f.Client.Stop();
  // Stop() clears the planned refresh, which shows as an interval of 0, and no third request has
  // gone out.
  EXPECT_EQ(f.Client.RefreshTimerInterval(), 0);
  EXPECT_EQ(f.Endpoint.Seen().size(), 2u);
}

// The same on the real clock, with the shortest lifetime: the timer fires.
TEST(OAuth2Client_Timing, RefreshFiresOnTheRealClock) {
  TOAuth2Fixture f(auth2ClientCredentials);
  // A refreshed token gets a timer even at one second, though a first token of 60 s gets none. The
  // answer after it lasts an hour, so no further refresh falls into the test.
  f.Endpoint.Add({200, R"({"access_token":"B","token_type":"Bearer","expires_in":1,"refresh_token":"R2"})"});
  f.Endpoint.Add({200, R"({"access_token":"C","token_type":"Bearer","expires_in":3600})"});
  f.Client.Refresh("R1");
  EXPECT_TRUE(f.Events.WaitFor("token Bearer C"));
  f.Client.Stop();
}

}  // namespace
}  // namespace nyx
