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
      "Sent : x\ry\r\n"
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

TEST_F(LogFileTest, BytesAboveAsciiAreWrittenUnchanged) {
  {
    TIdLogFile log;
    log.SetFilename(name);
    log.LogTime = false;
    log.SetActive(true);
    TIdBytes data{0x00, 0x7F, 0x80, 0xE9, 0xFF};
    log.Receive(data);
  }
  String expected = String("Recv : ") + String("\x00\x7F\x80\xE9\xFF", 5) + "\r\n";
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
