#include "framework/nyxIdLogFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

using namespace nyx;

namespace {

String TempName(const char* tag) {
  return "/tmp/nyx_logfile_" + std::to_string(getpid()) + "_" + tag + ".log";
}

String ReadAll(const String& name) {
  std::ifstream f(name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TIdBytes B(std::string_view s) { return TIdBytes(s.begin(), s.end()); }

struct LogFileTest : ::testing::Test {
  String name = TempName(::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { DeleteFile(name); }
  void TearDown() override { DeleteFile(name); }
};

}  // namespace

TEST_F(LogFileTest, WritesStatRecvAndSentLines) {
  {
    TIdLogFile log;
    log.SetFilename(name);
    log.SetActive(true);
    TComponent connection;
    log.Connect(&connection);
    TIdBytes in = B("A\r\nB\n"), out = B("x\ry");
    log.Receive(in);
    log.LogTime = false;
    log.Send(out);
    log.ReplaceCRLF = false;
    log.Send(out);
    log.Disconnect();
    // The handler's close and the server's end both disconnect: one line.
    log.Disconnect();
    EXPECT_EQ(in, B("A\r\nB\n"));  // logging does not change the data
  }  // freeing closes the file
  String text = ReadAll(name);
  std::regex expected(
      "Stat Connected\\.\r\n"
      "Recv \\d{1,2}/\\d{1,2}/\\d{4} \\d{1,2}:\\d\\d:\\d\\d [AP]M: A<EOL>B<LF>\r\n"
      "Sent : x<CR>y\r\n"
      "Sent : x<CR>y\r\n"
      "Stat Disconnected\\.\r\n");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(LogFileTest, InactiveLogWritesNothingAndAppends) {
  {
    TIdLogFile log;
    log.SetFilename(name);
    TIdBytes data = B("hello");
    log.Send(data);
    EXPECT_FALSE(FileExists(name));
    log.SetActive(true);
    EXPECT_THROW(log.SetFilename(name + ".other"), EIdException);
    log.LogTime = false;
    log.Send(data);
    log.SetActive(false);
    log.SetFilename(name);  // allowed again once closed
    log.SetActive(true);
    log.Send(data);
  }
  EXPECT_EQ(ReadAll(name), "Sent : hello\r\nSent : hello\r\n");
}

// Bytes above ASCII are written as they came; control characters never are
// (a peer's bytes must not start an entry or reach a terminal as escapes).
TEST_F(LogFileTest, BytesAboveAsciiAreWrittenUnchangedControlsEscaped) {
  {
    TIdLogFile log;
    log.SetFilename(name);
    log.LogTime = false;
    log.SetActive(true);
    TIdBytes data{0x00, 0x7F, 0x80, 0xE9, 0xFF};
    log.Receive(data);
  }
  String expected = String("Recv : <0x00><0x7F>") + String("\x80\xE9\xFF", 3) + "\r\n";
  EXPECT_EQ(ReadAll(name), expected);
}

TEST_F(LogFileTest, FormattedEntryActivatesAndReplacesLineBreaks) {
  {
    TIdLogFile log;
    log.SetFilename(name);
    log.LogTime = false;
    log.LogFormattedEntry("%s=%d%s", {"n", 42, "\r\n."});
    EXPECT_TRUE(log.Active());
  }
  EXPECT_EQ(ReadAll(name), "n=42<EOL>.\r\n");
}

// What a peer sends never makes a line of the log that is not part of its
// own entry: with ReplaceCRLF every break is a marker, without it the
// break stays and the next line is indented.
TEST(EscapeLogText, NoPeerTextStartsALine) {
  struct TCase {
    const char* Rule;
    std::string In;
    std::string Replaced;
    std::string Kept;
  } cases[] = {
      {"plain text", "GET / HTTP/1.1", "GET / HTTP/1.1", "GET / HTTP/1.1"},
      {"a forged entry after CR LF", "a\r\n2026-12-14 10:00:00.000 forged", "a<EOL>2026-12-14 10:00:00.000 forged",
       "a\r\n\t2026-12-14 10:00:00.000 forged"},
      {"bare LF", "a\nb\n", "a<LF>b<LF>", "a\n\tb\n\t"},
      {"lone CR overwrites nothing", "a\rb", "a<CR>b", "a<CR>b"},
      {"LF CR is two breaks", "a\n\rb", "a<LF><CR>b", "a\n\t<CR>b"},
      {"terminal escape", "\x1b[2J", "<0x1B>[2J", "<0x1B>[2J"},
      {"NUL, DEL and tab", std::string("\0\x7f\t", 3), "<0x00><0x7F>\t", "<0x00><0x7F>\t"},
      {"UTF-8 unchanged", "h\xc3\xa9", "h\xc3\xa9", "h\xc3\xa9"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Rule);
    EXPECT_EQ(EscapeLogText(c.In, true), c.Replaced);
    EXPECT_EQ(EscapeLogText(c.In, false), c.Kept);
  }
}

TEST(TIdLogBase, ActiveWhileLoadingIsAppliedByLoaded) {
  String name = TempName("loading");
  DeleteFile(name);
  {
    TIdLogFile log;
    log.BeginLoading();
    log.SetFilename(name);
    log.SetActive(true);
    EXPECT_FALSE(FileExists(name));
    log.EndLoading();
    EXPECT_TRUE(FileExists(name));
  }
  DeleteFile(name);
}
