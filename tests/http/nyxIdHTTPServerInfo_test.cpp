/*
 * Checks a server's HTTP answer as the octets it puts on the wire, and the parsing of the request
 * data beside it. The fixture joins a request, a response and a connection whose handler stores
 * what is sent in memory; a test sets up the response, writes it, and reads the stored text back
 * as head and body. A response writes its head only once, so tests with several cases make a new
 * response for each and clear the shared store first. The file-serving tests are repeated in
 * several time zones, because dates are held as local time and sent as GMT.
 */
#include "http/nyxIdHTTPServerInfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "HTTPTestSupport.h"
#include "framework/nyxIdTCPConnection.h"
#include "http/nyxIdCookie.h"
#include "platform/OSUtils.h"
#include "platform/Owned.h"

using namespace nyx;
using httptest::MemoryIOHandler;
using httptest::ScopedTZ;

namespace {

// A response over a connection whose handler keeps what was sent.
class ResponseTest : public ::testing::Test {
 protected:
  // The response is made last because it is handed the request and the connection, which must
  // exist by then. The handler is set before that, so whatever a test writes lands in FIO->Sent.
  ResponseTest() {
    FIO = new MemoryIOHandler();
    FConnection = new TIdTCPConnection();
    FConnection->SetIOHandler(FIO);
    FRequest = new TIdHTTPRequestInfo();
    FResponse = new TIdHTTPResponseInfo(nullptr, FRequest, FConnection);
  }
  // Goes in the reverse order of creation, so nothing is freed while an object that was given it
  // is still there.
  ~ResponseTest() override {
    TObject::Free(FResponse);
    TObject::Free(FRequest);
    FConnection->Free();
    FIO->Free();
  }
  // The head (without the empty line) and the body of what was sent.
  std::string Head() const { return FIO->Sent.substr(0, FIO->Sent.find("\r\n\r\n")); }
  // Skips the four octets of the empty line. Without an empty line the result is an empty string,
  // which a test cannot tell from an answer with an empty body.
  std::string Body() const {
    size_t p = FIO->Sent.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : FIO->Sent.substr(p + 4);
  }
  // The value of the only header line AName; fails when there are more.
  std::string HeaderValue(const std::string& AName) const {
    // Head() stops before the line break of its last header. Adding one back gives every line an
    // end, so the search in the loop does not run past the last line.
    std::string head = Head() + "\r\n", found;
    int count = 0;
    // Starts behind the first line break, which leaves out the status line.
    for (size_t p = head.find("\r\n") + 2; p < head.size();) {
      size_t e = head.find("\r\n", p);
      std::string line = head.substr(p, e - p);
      // The colon and space are part of the comparison, so "X-A" does not match a line "X-AB: 1".
      // Case does not matter.
      if (line.size() > AName.size() && SameText(line.substr(0, AName.size() + 2), AName + ": ")) {
        ++count;
        found = line.substr(AName.size() + 2);
      }
      p = e + 2;
    }
    // A missing header passes this check and yields an empty string; only a repeated one fails.
    EXPECT_LE(count, 1) << AName;
    return found;
  }

  MemoryIOHandler* FIO;
  TIdTCPConnection* FConnection;
  TIdHTTPRequestInfo* FRequest;
  TIdHTTPResponseInfo* FResponse;
};

}  // namespace

TEST(HTTPServerInfo, StatusTexts) {
  struct Case {
    int32_t code;
    const char* text;
  } cases[] = {{200, "OK"},
               {203, "Non-authoritative Information"},
               {302, "Moved Temporarily"},
               {404, "Not Found"},
               {405, "Method not allowed"},
               {413, "Request Entity Too Long"},
               {414, "Request-URI Too Long. 256 Chars max"},
               {416, "Unknown Response Code"},
               {299, "Unknown Response Code"},
               {431, "Request Header Fields Too Large"},
               {504, "Gateway timeout"},
               {511, "Network Authentication Required"}};
  for (const Case& c : cases) {
    // Made anew for each code, so the 200 and "OK" checked next are the starting values and not
    // left over from the case before. None of these checks needs a request or a connection.
    TIdHTTPResponseInfo r(nullptr, nullptr, nullptr);
    EXPECT_EQ(r.GetResponseNo(), 200);
    EXPECT_EQ(r.ResponseText, "OK");
    r.SetResponseNo(c.code);
    EXPECT_EQ(r.ResponseText, c.text) << c.code;
    // Of the codes in the table, only 404 turns on closing the connection.
    EXPECT_EQ(r.GetCloseConnection(), c.code == 404) << c.code;
  }
  TIdHTTPResponseInfo r(nullptr, nullptr, nullptr);
  r.SetCloseConnection(false);
  EXPECT_EQ(r.Connection, "keep-alive");
  r.Redirect("/elsewhere");
  EXPECT_EQ(r.GetResponseNo(), 302);
  EXPECT_EQ(r.Location, "/elsewhere");
}

// Case is ignored, and a method outside the known set gives hcUnknown, as "PATCH" does here,
// instead of an error.
TEST(HTTPServerInfo, CommandTypes) {
  EXPECT_EQ(HTTPCommandTypeOf("get"), hcGET);
  EXPECT_EQ(HTTPCommandTypeOf("HEAD"), hcHEAD);
  EXPECT_EQ(HTTPCommandTypeOf("Options"), hcOPTION);
  EXPECT_EQ(HTTPCommandTypeOf("PATCH"), hcUnknown);
  EXPECT_EQ(HTTPCommandTypeOf("UNKNOWN"), hcUnknown);
}

TEST(HTTPServerInfo, RequestVersionAndParams) {
  TIdHTTPRequestInfo r;
  EXPECT_EQ(r.CommandType, hcUnknown);
  EXPECT_EQ(r.GetContentLength(), -1);
  r.VersionMajor = 1;
  r.VersionMinor = 1;
  EXPECT_TRUE(r.IsVersionAtLeast(1, 0));
  EXPECT_TRUE(r.IsVersionAtLeast(1, 1));
  EXPECT_FALSE(r.IsVersionAtLeast(1, 2));
  EXPECT_FALSE(r.IsVersionAtLeast(2, 0));

  // An empty piece between two ampersands counts as a parameter, but nothing is added for the
  // ampersand at the end, so this makes four entries. Plus signs become spaces before the escapes
  // are decoded: "x+y" gives "x y", while "%2B" stays a plus.
  r.ParseQueryParams("a=1&b=x+y&&c=%C3%BC%2B&");
  ASSERT_EQ(r.Params().Count(), 4);
  EXPECT_EQ(r.Params().Strings(0), "a=1");
  EXPECT_EQ(r.Params().Strings(1), "b=x y");
  EXPECT_EQ(r.Params().Strings(2), "");
  EXPECT_EQ(r.Params().Strings(3), "c=\xC3\xBC+");
  // Parsing replaces the earlier parameters; an empty query leaves none.
  r.ParseQueryParams("");
  EXPECT_EQ(r.Params().Count(), 0);
}

TEST_F(ResponseTest, DefaultAnswerIsTheStatusPage) {
  FResponse->WriteContent();
  const std::string page = "<HTML><BODY><B>200 OK</B></BODY></HTML>";
  // The 17 octets are the whole status line with its line break.
  EXPECT_EQ(Head().substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(HeaderValue("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(HeaderValue("Content-Length"), std::to_string(page.size()));
  EXPECT_EQ(HeaderValue("Server"), "nyxId/1.0.0.0");
  EXPECT_FALSE(HeaderValue("Date").empty());
  EXPECT_EQ(Body(), page);
  EXPECT_TRUE(FResponse->HeaderHasBeenWritten());
  // The generated page goes out without being left behind in ContentText.
  EXPECT_EQ(FResponse->ContentText, "");
  try {
    FResponse->WriteHeader();
    FAIL();
  } catch (const EIdHTTPHeaderAlreadyWritten& e) {
    EXPECT_STREQ(e.what(), "Header has already been written.");
  }
}

// The nine octets of text set below must neither be sent nor counted: a HEAD request and the codes
// 204, 304 and 100 leave no room for a body.
TEST_F(ResponseTest, BodylessAnswersAnnounceZero) {
  struct Case {
    THTTPCommandType command;
    int32_t code;
  } cases[] = {{hcHEAD, 200}, {hcGET, 204}, {hcGET, 304}, {hcGET, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    FIO->Sent.clear();
    TIdHTTPRequestInfo request;
    request.CommandType = c.command;
    TIdHTTPResponseInfo r(nullptr, &request, FConnection);
    r.SetResponseNo(c.code);
    r.ContentText = "some text";
    r.WriteContent();
    EXPECT_EQ(HeaderValue("Content-Length"), "0");
    EXPECT_EQ(Body(), "");
  }
}

TEST_F(ResponseTest, ContentLengthCountsOctets) {
  struct Case {
    const char* charset;
    const char* type;
    std::string body;  // what goes out
  } cases[] = {
      {"utf-8", "text/plain", "\xC3\xBC"},
      {"ISO-8859-1", "text/plain", "\xFC"},
      // Without a charset the text goes out as the UTF-8 it is, nothing lost.
      {"", "application/json", "{\"k\":\"\xE2\x82\xAC\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charset);
    FIO->Sent.clear();
    TIdHTTPResponseInfo r(nullptr, FRequest, FConnection);
    r.SetContentType(c.type);
    // Set after the content type, so that the charset of the case is the one that stands, the
    // empty one included.
    r.CharSet = c.charset;
    r.ContentText = c.charset[0] ? "\xC3\xBC" : "{\"k\":\"\xE2\x82\xAC\"}";
    r.WriteContent();
    // The length is that of the converted text. The same letter counts as two octets in UTF-8 and
    // as one in ISO-8859-1.
    EXPECT_EQ(HeaderValue("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(Body(), c.body);
  }
}

// A small answer leaves in one write: head and a text body that goes out
// as it is. Text that must be converted, and a head already sent, keep
// their own writes, with the same bytes.
TEST_F(ResponseTest, HeadAndTextBodyLeaveInOneWrite) {
  struct Case {
    const char* charset;
    std::string text;
    bool headFirst;
    int writes;
  } cases[] = {
      {"", "hello", false, 1},
      {"utf-8", "hello", false, 1},
      {"ISO-8859-1", "hello", false, 1},
      {"windows-1252", "hello", false, 2},
      {"utf-8", "\xC3\xBC", false, 2},
      {"", "hello", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charset + std::string(" ") + c.text);
    FIO->Sent.clear();
    // The handler is shared by all cases, so its count of writes starts again along with its text.
    FIO->Writes = 0;
    TIdHTTPResponseInfo r(nullptr, FRequest, FConnection);
    r.SetContentType("text/plain");
    r.CharSet = c.charset;
    r.ContentText = c.text;
    if (c.headFirst) r.WriteHeader();
    r.WriteContent();
    EXPECT_EQ(FIO->Writes, c.writes);
    // The size of the source text can be used here because every case sends its text unchanged:
    // "hello" is the same in each of these charsets, and the other text is UTF-8 sent as UTF-8.
    EXPECT_EQ(HeaderValue("Content-Length"), std::to_string(c.text.size()));
    EXPECT_EQ(Body(), c.text);
  }
}

TEST_F(ResponseTest, ContentStreams) {
  // Allocated and not freed here: the response disposes of the stream after writing it, which is
  // why it reads back as null below.
  auto* stream = new TStringStream("0123456789");
  FResponse->SetContentStream(stream);
  FResponse->SetContentType("application/octet-stream");
  FResponse->WriteContent();
  EXPECT_EQ(HeaderValue("Content-Length"), "10");
  EXPECT_EQ(Body(), "0123456789");
  EXPECT_EQ(FResponse->GetContentStream(), nullptr);

  // A known length sends that many octets from the start.
  FIO->Sent.clear();
  TIdHTTPResponseInfo r(nullptr, FRequest, FConnection);
  TStringStream kept("abcdef");
  kept.SetPosition(3);
  // The stream lives on the stack, so the response must not free it.
  r.FreeContentStream = false;
  r.SetContentStream(&kept);
  r.SetContentLength(4);
  r.WriteContent();
  EXPECT_EQ(HeaderValue("Content-Type"), "text/html; charset=utf-8");
  // Four octets from the start, although the position was 3 and six were there.
  EXPECT_EQ(Body(), "abcd");
}

TEST_F(ResponseTest, AuthRealmTurnsTheAnswerIntoAChallenge) {
  // Setting the realm is enough: writing turns the code into 401 and adds the Basic header, and
  // the status page follows the new code.
  FResponse->AuthRealm = "R";
  FResponse->WriteContent();
  EXPECT_EQ(Head().substr(0, 26), "HTTP/1.1 401 Unauthorized\r");
  EXPECT_EQ(HeaderValue("WWW-Authenticate"), "Basic realm=\"R\"");
  EXPECT_EQ(Body(), "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>");

  FIO->Sent.clear();
  TIdHTTPResponseInfo r(nullptr, FRequest, FConnection);
  r.AuthRealm = "R";
  r.WWWAuthenticate().Add("Digest realm=\"D\"");
  r.ContentText = "go away";
  r.WriteContent();
  // A challenge the application added itself takes the place of the Basic one; HeaderValue would
  // also fail if both were sent.
  EXPECT_EQ(HeaderValue("WWW-Authenticate"), "Digest realm=\"D\"");
  EXPECT_EQ(Body(), "go away");
}

// Text the application sets must not end the status line or a header.
TEST_F(ResponseTest, LineBreaksDoNotSplitTheHead) {
  FResponse->ResponseText = "OK\r\nX-Injected: 1";
  FResponse->CustomHeaders().AddValue("X-A", "a\r\nX-Injected: 2");
  TIdCookie* cookie = FResponse->Cookies().Add();
  cookie->CookieName = "c";
  cookie->Value = "v\r\nX-Injected: 3";
  FResponse->WriteContent();
  // The words may survive inside a line, so the search is for a line that begins with them.
  EXPECT_EQ(Head().find("\r\nX-Injected"), std::string::npos) << FIO->Sent;
  // The carriage return and the line feed each become one space, hence the two spaces after "OK".
  // The 34 octets reach into the next line to show that the status line ends where it should.
  EXPECT_EQ(Head().substr(0, 34), "HTTP/1.1 200 OK  X-Injected: 1\r\nCo");
}

TEST_F(ResponseTest, CookiesAndCloseSession) {
  TOwned<TIdHTTPDefaultSessionList> list(new TIdHTTPDefaultSessionList());
  int ended = 0;
  list->OnSessionEnd = [&](TIdHTTPSession*) { ++ended; };
  TIdHTTPSession* session = list->CreateUniqueSession("127.0.0.1");
  FResponse->SetSession(session);
  FRequest->Session = session;
  TIdCookie* old = FResponse->Cookies().Add();
  // Spelled in lower case on purpose: CloseSession has to find the old session cookie whatever its
  // case and replace it.
  old->CookieName = "idhttpsessionid";
  old->Value = "x";
  TIdCookie* other = FResponse->Cookies().Add();
  other->CookieName = "theme";
  other->Value = "dark";
  other->Path = "/";

  // In this zone local time is GMT, so the date set next can be compared directly with the one in
  // the cookie.
  ScopedTZ zone("UTC0");
  FResponse->Date = EncodeDateTime(2024, 3, 8, 10, 0, 0, 0);
  FResponse->CloseSession();
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(list->SessionList().Count(), 0);
  EXPECT_EQ(FResponse->Session(), nullptr);
  EXPECT_EQ(FRequest->Session, nullptr);
  FResponse->WriteHeader();
  std::string head = Head();
  EXPECT_NE(head.find("\r\nSet-Cookie: theme=dark; Path=/; SameSite=Lax"), std::string::npos) << head;
  // The cookie is emptied and dated seven days before the answer's date, 8 March back to 1 March,
  // which makes the browser drop it.
  EXPECT_NE(head.find("\r\nSet-Cookie: IDHTTPSESSIONID=; Expires=Fri, 01-Mar-2024 10:00:00 GMT; SameSite=Lax"),
            std::string::npos)
      << head;
  EXPECT_EQ(head.find("=x"), std::string::npos);
}

// The file served carries one Last-Modified line: its date, as GMT.
class ServeFileZones : public ResponseTest, public ::testing::WithParamInterface<const char*> {};

// Serves one file whose time is fixed, so the expected header is the same text in every zone; a
// mix-up of local time and GMT would shift it by the zone's offset.
TEST_P(ServeFileZones, SmartServeFile) {
  ScopedTZ zone(GetParam());
  String file = IncludeTrailingPathDelimiter(GetTempPath()) + "nyx_serve_" + std::to_string(getpid()) + ".txt";
  {
    TFileStream out(file, fmCreate);
    out.WriteBuffer("hello", 5);
  }
  auto remove = OnScopeExit([&] { DeleteFile(file); });
  // 2024-03-01 12:00:00 UTC
  timeval times[2] = {{1709294400, 0}, {1709294400, 0}};
  // Done after the stream above has been closed, since writing to the file would set its time
  // again.
  ASSERT_EQ(utimes(file.c_str(), times), 0);

  // The dates are compared for nearness, not for order. One second to either side of 12:00:00
  // counts as unchanged, while three seconds later is a different date and sends the whole file.
  struct Case {
    const char* since;
    int32_t code;
  } cases[] = {
      {"Fri, 01 Mar 2024 12:00:01 GMT", 304},
      {"Fri, 01 Mar 2024 11:59:59 GMT", 304},
      {"Fri, 01 Mar 2024 12:00:03 GMT", 200},
      {"", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since);
    FIO->Sent.clear();
    TIdHTTPRequestInfo request;
    request.RawHeaders().AddValue("If-Modified-Since", c.since);
    TIdHTTPResponseInfo r(nullptr, &request, FConnection);
    int64_t sent = r.SmartServeFile(nullptr, &request, file);
    EXPECT_EQ(r.GetResponseNo(), c.code);
    if (c.code == 304) {
      EXPECT_EQ(sent, 0);
      continue;
    }
    EXPECT_EQ(sent, 5);
    EXPECT_EQ(HeaderValue("Last-Modified"), "Fri, 01 Mar 2024 12:00:00 GMT");
    EXPECT_EQ(HeaderValue("Content-Length"), "5");
    EXPECT_EQ(HeaderValue("Content-Type"), "text/plain; charset=ISO-8859-1");
    EXPECT_EQ(HeaderValue("Content-Disposition"),
              "attachment; filename=\"" + ExtractFileName(file) + "\";");
    EXPECT_EQ(Body(), "hello");
  }

  // A file that does not exist gives 404 and a count of 0 instead of an exception.
  TIdHTTPResponseInfo missing(nullptr, FRequest, FConnection);
  EXPECT_EQ(missing.SmartServeFile(nullptr, FRequest, file + ".none"), 0);
  EXPECT_EQ(missing.GetResponseNo(), 404);
}

TEST_P(ServeFileZones, LastModifiedIsOneGMTLine) {
  ScopedTZ zone(GetParam());
  // LastModified holds local time, so the UTC moment is converted first; writing the header has to
  // undo exactly that.
  FResponse->LastModified = UTCToLocal(EncodeDateTime(2024, 3, 1, 12, 0, 0, 0));
  FResponse->WriteHeader();
  EXPECT_EQ(HeaderValue("Last-Modified"), "Fri, 01 Mar 2024 12:00:00 GMT");
}

INSTANTIATE_TEST_SUITE_P(Zones, ServeFileZones, ::testing::ValuesIn(httptest::kZones));
