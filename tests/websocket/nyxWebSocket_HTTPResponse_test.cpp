/*
 * Checks how a comma-separated list of file names becomes a response made of built-in texts, and
 * how placeholders such as {%host%} in those texts are filled. Expected texts are read from the
 * resources themselves, so most cases test the way from name to class to instance to text, and a
 * separate test pins the phrases that must stay. The registry is reached through static functions,
 * and the classes registered here are not removed again, so their names must not clash with
 * built-in ones. The last test joins both halves on the real test page.
 */
#include "websocket/nyxWebSocket_HTTPResponse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/Owned.h"
#include "platform/Resources.h"

using namespace nyx;

namespace {

// Follows each text found, the last one included.
const String kCRLF = "\r\n";

// These are functions, so the resources are read when a test runs and not while globals are being
// initialised.
String Js() { return GetResourceString("NYX_JS_NYXWEBSOCKETS"); }
String Html() { return GetResourceString("NYX_HTML_NYXWEBSOCKETS"); }
String EventSource() { return GetResourceString("NYX_JS_NYXWEBSOCKETSEVENTSOURCE"); }

TEST(HTTPResponseRegistry, CommaListsOfBuiltInNames) {
  struct TCase {
    const char* Names;
    String Expected;
    const char* Rule;
  };
  // A name counts only as a whole, after blanks are trimmed and ASCII case is ignored. A name that
  // yields no text adds no CR LF either: "jquery.js,nyxWebSockets.js,x.html" gives one text and
  // one line end.
  const TCase cases[] = {
      {"nyxWebSockets.js", Js() + kCRLF, "one name, its text and CR LF"},
      {"NYXWEBSOCKETS.JS", Js() + kCRLF, "names compared without ASCII case"},
      {"nyxwebsockets.HTML", Html() + kCRLF, "the test page"},
      {"nyxWebSocketsEventSource.js,nyxWebSockets.js", EventSource() + kCRLF + Js() + kCRLF,
       "texts in the order of the list"},
      {"nyxWebSocketsFlash.js,nyxWebSocketsEventSource.js,nyxWebSockets.js",
       EventSource() + kCRLF + Js() + kCRLF, "the Flash script is registered but not shipped"},
      {"nyxWebSocketsFlash.js", "", "a registered file without text gives nothing"},
      {"nyxWebSockets.js,nyxWebSockets.js", Js() + kCRLF + Js() + kCRLF, "a repeated name twice"},
      {" nyxWebSockets.html , nyxWebSockets.js ", Html() + kCRLF + Js() + kCRLF, "blanks around names"},
      {"app.css", "", "no stylesheet is registered"},
      {"jquery.js,nyxWebSockets.js,x.html", Js() + kCRLF, "unknown names add nothing"},
      {"", "", "empty list"},
      {",,", "", "only commas"},
      {"/nyxWebSockets.js", "", "a path is not a file name"},
      {"nyxWebSockets", "", "no partial match"},
      {"nyxWebSockets.js.bak", "", "no prefix match"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TnyxWSHTTPResponse::GetResponseMessage(c.Names), c.Expected) << c.Rule << ": " << c.Names;
}

TEST(HTTPResponseRegistry, BuiltInClassesAndTheirTexts) {
  struct TCase {
    TnyxWSHTTPResponseClass Class;
    const char* FileName;
    const char* Resource;
  };
  const TCase cases[] = {
      {HTTPResponseClassOf<TnyxWSProtocol_JS_Base>(), "nyxWebSockets.js", "NYX_JS_NYXWEBSOCKETS"},
      {HTTPResponseClassOf<TnyxWSProtocol_HTML_Base>(), "nyxWebSockets.html", "NYX_HTML_NYXWEBSOCKETS"},
      {HTTPResponseClassOf<TnyxWSProtocol_JS_Flash>(), "nyxWebSocketsFlash.js", "NYX_JS_NYXWEBSOCKETSFLASH"},
      {HTTPResponseClassOf<TnyxWSProtocol_JS_EventSource>(), "nyxWebSocketsEventSource.js",
       "NYX_JS_NYXWEBSOCKETSEVENTSOURCE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.Class.GetFileName(), c.FileName);
    const TnyxWSHTTPResponseClass found = TnyxWSHTTPResponse::FindFileName(c.FileName);
    ASSERT_TRUE(found) << c.FileName << " is registered from the first use on";
    EXPECT_STREQ(found.Name, c.Class.Name);
    // Create makes a new object that the caller has to free, hence the owner.
    TOwned<TnyxWSHTTPResponse_Base> file(found.Create());
    // A class may be registered without its resource; GetText must then return an empty string.
    const bool shipped = FindResourceEntry(c.Resource) != nullptr;
    EXPECT_EQ(file->GetText(), shipped ? GetResourceString(c.Resource) : String()) << c.FileName;
  }
  // Makes sure that the case without a text really occurs in the table above.
  EXPECT_FALSE(FindResourceEntry("NYX_JS_NYXWEBSOCKETSFLASH"));
  EXPECT_EQ(TnyxWSHTTPResponse_Base::GetFileName(), "");
}

// The texts go out as they are stored and the loader reads 8-bit text.
TEST(HTTPResponseRegistry, BuiltInTextsAreAsciiAndKeepTheirContract) {
  for (const String& text : {Js(), Html(), EventSource()}) {
    // An empty text would pass the byte loop without a single check.
    ASSERT_FALSE(text.empty());
    // The type matters: where plain char is signed, a byte such as 0xC3 would be negative and pass
    // the test for being below 0x80.
    for (unsigned char ch : text) ASSERT_TRUE(ch < 0x80) << "non-ASCII byte";
  }
  EXPECT_NE(Js().find("WebSockets not supported by your Browser."), String::npos);
  EXPECT_NE(Js().find("\"/nyx/xhr/\""), String::npos);
  EXPECT_NE(Js().find("\"/nyx/auth/url/\""), String::npos);
  EXPECT_NE(Js().find("nyx@b64:"), String::npos);
  EXPECT_NE(Html().find("<title>nyxWebSockets</title>"), String::npos);
  // The stored page must still hold its placeholders; they are filled when it is served.
  EXPECT_NE(Html().find("http{%ssl%}://{%host%}:{%port%}/nyxWebSockets.js"), String::npos);
  EXPECT_NE(Html().find("ws{%ssl%}://{%host%}:{%port%}"), String::npos);
}

std::atomic<int> GFreed{0};

class TTestFile : public TnyxWSHTTPResponse_Base {
  NYX_CLASSNAME(TTestFile)
 public:
  // Static, so the name can be asked of the class without making an instance.
  static String GetFileName() { return "registry-test.txt"; }
  String GetText() override { return "first"; }
  // Counts instances as they are destroyed, which shows that the registry keeps none.
  void BeforeDestruction() override { ++GFreed; }
};

// Has the same name as TTestFile but for case, and a different text, so the answer tells which
// class was found.
class TTestFileAgain : public TnyxWSHTTPResponse_Base {
  NYX_CLASSNAME(TTestFileAgain)
 public:
  static String GetFileName() { return "REGISTRY-TEST.TXT"; }
  String GetText() override { return "second"; }
};

TEST(HTTPResponseRegistry, RegisteredClassIsMadeReadAndFreedPerName) {
  TnyxWSHTTPResponse::RegisterFileName<TTestFile>();
  TnyxWSHTTPResponse::RegisterFileName<TTestFileAgain>();
  TnyxWSHTTPResponse::RegisterFileName(TnyxWSHTTPResponseClass{});  // ignored
  // Starts the count just before the call under test, which makes two instances for the two listed
  // names.
  GFreed = 0;
  EXPECT_EQ(TnyxWSHTTPResponse::GetResponseMessage("Registry-Test.txt,nyxWebSockets.js,registry-test.txt"),
            "first\r\n" + Js() + kCRLF + "first\r\n")
      << "the first class registered under a name answers";
  EXPECT_EQ(GFreed.load(), 2) << "one instance per listed name, each freed";
  EXPECT_STREQ(TnyxWSHTTPResponse::FindFileName("registry-test.TXT").Name, "TTestFile");
}

TEST(HTTPResponsePlaceholders, FilledEverywhereIgnoringCase) {
  struct TCase {
    const char* Text;
    const char* Host;
    bool IPv6;
    int32_t Port;
    bool SSL;
    const char* Expected;
  };
  // An IPv6 host gets brackets unless it has them, and {%ssl%} becomes "s" or nothing, turning
  // "ws" into "wss". Inserted values are not searched again: the host "{%port%}" comes out
  // unchanged.
  const TCase cases[] = {
      {"http{%ssl%}://{%host%}:{%port%}/x.js", "127.0.0.1", false, 8080, false, "http://127.0.0.1:8080/x.js"},
      {"ws{%ssl%}://{%host%}:{%port%}", "10.0.0.2", false, 443, true, "wss://10.0.0.2:443"},
      {"ws://{%host%}:{%port%}", "::1", true, 9000, false, "ws://[::1]:9000"},
      {"ws://{%host%}", "[fe80::1]", true, 1, false, "ws://[fe80::1]"},
      {"{%HOST%}|{%Port%}|{%sSl%}", "h", false, 65535, true, "h|65535|s"},
      {"{%host%}{%host%} {%port%}{%port%}", "a", false, 0, false, "aa 00"},
      {"{%ssl%}", "a", false, 1, false, ""},
      {"{%other%} {%host {%% %}", "a", false, 1, false, "{%other%} {%host {%% %}"},
      {"{%{%port%}%}", "a", false, 7, false, "{%7%}"},
      {"{%host%}", "{%port%}", false, 5, false, "{%port%}"},
      {"", "a", false, 1, true, ""},
      {"no placeholders", "a", false, 1, true, "no placeholders"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FillBuiltInPlaceholders(c.Text, c.Host, c.IPv6, c.Port, c.SSL), c.Expected) << c.Text;
}

TEST(HTTPResponsePlaceholders, TestPageServedToIPv6HasBracketedHost) {
  const String page = FillBuiltInPlaceholders(TnyxWSHTTPResponse::GetResponseMessage("nyxWebSockets.html"),
                                              "::1", true, 8443, true);
  EXPECT_NE(page.find("src=\"https://[::1]:8443/nyxWebSockets.js\""), String::npos);
  EXPECT_NE(page.find("value=\"wss://[::1]:8443\""), String::npos);
  // No opening mark may be left, so a placeholder added to the page but unknown to the filler
  // fails here.
  EXPECT_EQ(page.find("{%"), String::npos);
}

}  // namespace
