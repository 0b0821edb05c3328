/*
 * Tests the client and server log files: the exact bytes written, whole lines when several writers
 * share one file, and what happens when a file cannot be opened or written. The tests drive the
 * logs the way a connection does, with Connect, Send, Receive and Disconnect, then read the file
 * back. Entries carry the current time, so texts are compared after masking it or through a
 * pattern. A file that cannot be opened raises when the log is opened on purpose, but not from
 * inside a connection.
 */
#include "toolkit/nyxIdLogFileBase.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

using namespace nyx;

namespace {

// Has no capture group on purpose: the pattern for shared lines embeds it and counts its own
// groups, so a group added here would shift the \4 there.
const std::string kTime = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";

// Opened as binary so that line ends arrive as written. A file that cannot be opened gives empty
// text, not an error.
std::string ReadAll(const std::string& aName) {
  std::ifstream f(aName, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string MaskTimes(const std::string& aText) { return std::regex_replace(aText, std::regex(kTime), "<T>"); }

struct LogFileBaseTest : ::testing::Test {
  void SetUp() override {
    // Process id and test name keep tests that run at the same time apart. The folder is emptied
    // first, since a run that broke off may have left files under the same name.
    Dir = std::filesystem::temp_directory_path() /
          ("nyx_logbase_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(Dir);
    std::filesystem::create_directories(Dir);
  }
  void TearDown() override { std::filesystem::remove_all(Dir); }
  std::string File(const char* aName) const { return (Dir / aName).string(); }
  std::filesystem::path Dir;
};

TIdBytes Bytes(std::string_view aText) { return TIdBytes(aText.begin(), aText.end()); }

}  // namespace

TEST_F(LogFileBaseTest, ClientEntriesHaveTheFixedTimeAndKeepTextBytes) {
  const std::string name = File("client.log");
  EXPECT_TRUE(std::regex_match(NyxLogTimeText(), std::regex(kTime))) << NyxLogTimeText();
  {
    // Lives in an inner block so that the log is destroyed, and its file finished, before the text
    // is read back.
    TnyxIdLogFileClient log;
    ActivateClientLog(log, name);
    // The file name is fixed while the log is active; changing it raises.
    EXPECT_THROW(log.SetFilename(File("other.log")), EIdException);
    TComponent connection;
    log.Connect(&connection);
    // A line break inside a block is followed by a tab in the file, so the rest cannot pass for a
    // new entry: A, CR, LF, B becomes A, CR, LF, tab, B.
    TIdBytes received = Bytes("A\r\nB");
    log.Receive(received);
    // The byte 0x81 goes through unchanged, while the control byte 0x02 is spelled out as <0x02>.
    TIdBytes sent = Bytes("\x81\x02hi");
    log.Send(sent);
    // UTF-8 text is written as its bytes, not cut to 8 bits.
    log.LogSendDecodedString("[text] h\xc3\xa9llo \xe2\x82\xac");
    log.LogRecvDecodedString("[pong] ");
    log.Disconnect();
  }
  EXPECT_EQ(MaskTimes(ReadAll(name)),
            "Stat Connected.\r\n"
            "Recv <T>: A\r\n\tB\r\n"
            "Sent <T>: \x81<0x02>hi\r\n"
            "Sent <T>: [text] h\xc3\xa9llo \xe2\x82\xac\r\n"
            "Recv <T>: [pong] \r\n"
            "Stat Disconnected.\r\n");
}

// Client logs of their own, one client log shared by two threads and a
// server log's connections, all on one file: every line comes out whole.
TEST_F(LogFileBaseTest, WritersOfOneFileNeverMixInsideALine) {
  const std::string name = File("shared.log");
  constexpr int kLines = 200;
  constexpr size_t kWidth = 3000;
  std::vector<std::unique_ptr<TnyxIdLogFileClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<TnyxIdLogFileClient>());
    ActivateClientLog(*clients.back(), name);
  }
  // Not opened here: the file is opened by the first line a connection writes, while the client
  // logs already have it open.
  TnyxIdLogFileServer server;
  server.Filename = name;
  TComponent c1, c2;
  std::unique_ptr<TIdConnectionIntercept> s1(server.Accept(&c1)), s2(server.Accept(&c2));

  // The position in this list picks the letter a writer repeats, from 'a' for the first to 'f' for
  // the sixth. The third and fourth share one client log, so locking inside a single log is tested
  // too.
  std::vector<std::function<void(TIdBytes&)>> writers = {
      [&](TIdBytes& b) { clients[0]->Send(b); },   [&](TIdBytes& b) { clients[1]->Receive(b); },
      [&](TIdBytes& b) { clients[2]->Send(b); },   [&](TIdBytes& b) { clients[2]->Receive(b); },
      [&](TIdBytes& b) { s1->Receive(b); },        [&](TIdBytes& b) { s2->Send(b); },
  };
  std::vector<std::thread> threads;
  // w is captured by value, because the loop has moved on by the time a thread reads it.
  for (size_t w = 0; w < writers.size(); ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) {
        TIdBytes block(kWidth, uint8_t('a' + w));
        writers[w](block);
      }
    });
  for (std::thread& t : threads) t.join();
  s1.reset();
  s2.reset();
  clients.clear();

  // Group 4 is the first letter, and \4 repeated 2999 times demands the same letter for the rest
  // of the 3000. One byte from another writer breaks the match. The optional prefix is the peer
  // address that server lines start with.
  const std::regex line("(0\\.0\\.0\\.0:0 )?(Sent|Recv) " + kTime + ": (([a-f])\\4{" +
                        std::to_string(kWidth - 1) + "})");
  std::map<char, int> counts;
  std::istringstream lines(ReadAll(name));
  std::string text;
  while (std::getline(lines, text)) {
    // getline cuts at LF, so the CR of a whole line must still be there.
    ASSERT_TRUE(!text.empty() && text.back() == '\r') << text.substr(0, 80);
    text.pop_back();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text.substr(0, 80);
    ++counts[m[4].str()[0]];
  }
  // Whole lines are not enough: each letter must come 200 times, or entries were lost.
  for (size_t w = 0; w < writers.size(); ++w) EXPECT_EQ(counts[char('a' + w)], kLines) << char('a' + w);
}

// A log whose writes fail (disk full) or whose file is removed goes on
// without raising; a removed file is made again for the next entry.
TEST_F(LogFileBaseTest, FailingWritesAndARemovedFileNeverRaise) {
  // Hides the kind of log behind two functions, so one test body serves both. The functions hold
  // shared pointers, which keep the log and its connection alive as long as this struct.
  struct TUnderTest {
    std::function<void(const String&)> Write;
    std::function<uint64_t()> Dropped;
    std::shared_ptr<void> Keep;
  };
  const std::vector<std::pair<const char*, std::function<TUnderTest(const std::string&)>>> kinds = {
      {"client",
       [](const std::string& aName) {
         auto log = std::make_shared<TnyxIdLogFileClient>();
         ActivateClientLog(*log, aName);
         return TUnderTest{[log](const String& t) {
                             TIdBytes b(t.begin(), t.end());
                             log->Send(b);
                           },
                           [log] { return log->DroppedWrites(); }, log};
       }},
      {"server",
       [](const std::string& aName) {
         auto log = std::make_shared<TnyxIdLogFileServer>();
         log->Filename = aName;
         log->OpenNow();
         std::shared_ptr<TIdConnectionIntercept> connection(log->Accept(nullptr));
         return TUnderTest{[connection](const String& t) {
                             TIdBytes b(t.begin(), t.end());
                             connection->Receive(b);
                           },
                           [log] { return log->DroppedWrites(); }, connection};
       }},
  };
  for (const auto& [kind, make] : kinds) {
    SCOPED_TRACE(kind);
    {
      // On Linux this device opens normally but fails every write for lack of space, so the
      // failure comes from the write and not from opening.
      TUnderTest full = make("/dev/full");
      EXPECT_NO_THROW(full.Write("lost"));
      EXPECT_NO_THROW(full.Write("lost too"));
      EXPECT_GE(full.Dropped(), 2u);
    }
    const std::string name = File((std::string(kind) + ".log").c_str());
    TUnderTest log = make(name);
    log.Write("before");
    // Removing an open file takes away only its name. A log that went on with its old handle would
    // write where nobody can read, so finding "after" shows that the file was made anew.
    ASSERT_TRUE(std::filesystem::remove(name));
    EXPECT_NO_THROW(log.Write("after"));
    const std::string text = ReadAll(name);
    EXPECT_EQ(text.find("before"), std::string::npos) << text;
    EXPECT_NE(text.find(": after\r\n"), std::string::npos) << text;
    // Its directory gone too: the entry is dropped and counted.
    std::filesystem::remove_all(Dir);
    // Earlier steps may have raised the count already, so only the increase is checked.
    const uint64_t dropped = log.Dropped();
    EXPECT_NO_THROW(log.Write("nowhere"));
    EXPECT_EQ(log.Dropped(), dropped + 1);
    // Put back for the next kind of log, which makes its file in the same folder.
    std::filesystem::create_directories(Dir);
  }
}

TEST_F(LogFileBaseTest, AFileThatCannotBeOpenedFailsAtStartNotInAConnection) {
  const std::string missing = File("no/such/dir.log");
  TnyxIdLogFileClient client;
  client.SetFilename(missing);
  EXPECT_THROW(client.SetActive(true), EFCreateError);
  // The failed start must not leave the log marked as active.
  EXPECT_FALSE(client.Active());

  TnyxIdLogFileServer checked;
  checked.Filename = missing;
  EXPECT_THROW(checked.OpenNow(), EFCreateError);

  // Opened lazily by a connection's first line: that connection goes on.
  TnyxIdLogFileServer lazy;
  lazy.Filename = missing;
  std::unique_ptr<TIdConnectionIntercept> connection(lazy.Accept(nullptr));
  TIdBytes b = Bytes("x");
  EXPECT_NO_THROW(connection->Receive(b));
  EXPECT_NO_THROW(connection->Send(b));
}
