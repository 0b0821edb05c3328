/*
 * Checks the stream helpers against short byte sequences held in memory and the file streams
 * against a real file in the temporary directory. The in-memory tests fill a TBytesStream, call a
 * read or write helper, then compare the resulting text or the stream's bytes. The stream position
 * carries over from one call to the next, so the order of the statements within a test matters.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "framework/nyxIdGlobal.h"
#include "framework/nyxIdStreams.h"

using namespace nyx;

namespace {
TIdBytes B(std::string_view s) { return TIdBytes(s.begin(), s.end()); }

// The cap of 100 lines turns a reader that never reports the end into a failed comparison instead
// of an endless loop.
std::vector<String> ReadAllLines(TStream& stream, int32_t maxLength = -1,
                                 const IIdTextEncodingPtr& encoding = nullptr) {
  std::vector<String> lines;
  String line;
  for (int guard = 0; guard < 100 && ReadLnFromStream(&stream, line, maxLength, encoding); ++guard)
    lines.push_back(line);
  return lines;
}

String TempName(const char* tag) {
  return testing::TempDir() + "nyx_" + tag + "_" + std::to_string(getpid());
}
}  // namespace

TEST(ReadLnFromStream, LinesAndLineEnds) {
  // With a limit of 1, "ab\r\ncd" gives a, b, c, d: the CR LF after b is consumed with b and
  // leaves no empty line.
  struct Case { std::string bytes; int32_t maxLength; std::vector<String> lines; } cases[] = {
      {"ab\r\ncd", -1, {"ab", "cd"}},
      {"ab\r\ncd", 1, {"a", "b", "c", "d"}},
      {"a\nb\n", -1, {"a", "b"}},
      {"a\rb\n", -1, {"a\rb"}},       // a lone CR does not end a line
      {"\r\n\r\n", -1, {"", ""}},
      {"x\r", -1, {"x\r"}},
      {"", -1, {}},
  };
  for (const auto& c : cases) {
    TBytesStream stream(B(c.bytes));
    EXPECT_EQ(ReadAllLines(stream, c.maxLength), c.lines) << testing::PrintToString(c.bytes);
  }
}

TEST(ReadLnFromStream, LinesAcrossTheReadChunks) {
  // The CR of a CR LF pair is byte 2048, the last of the first chunk.
  TBytesStream split(B(std::string(2047, 'x') + "\r\nnext\n"));
  EXPECT_EQ(ReadAllLines(split), (std::vector<String>{std::string(2047, 'x'), "next"}));

  TBytesStream longLine(B(std::string(5000, 'y') + "\nz"));
  EXPECT_EQ(ReadAllLines(longLine), (std::vector<String>{std::string(5000, 'y'), "z"}));

  // The limit of 2500 cuts 3000 characters into 2500 and 500, and the line end closes the second
  // piece without adding an empty line.
  TBytesStream cut(B(std::string(3000, 'q') + "\n"));
  EXPECT_EQ(ReadAllLines(cut, 2500), (std::vector<String>{std::string(2500, 'q'), std::string(500, 'q')}));
}

TEST(ReadLnFromStream, EncodingAndEnd) {
  TBytesStream utf8(B("caf\xC3\xA9\n"));
  EXPECT_EQ(ReadAllLines(utf8, -1, GetEncodingUTF8()), (std::vector<String>{"caf\xC3\xA9"}));
  TBytesStream ascii(B("caf\xC3\xA9\n"));
  // Without an encoding, the bytes C3 and A9 each turn into U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(ReadAllLines(ascii), (std::vector<String>{"caf\xEF\xBF\xBD\xEF\xBF\xBD"}));

  TBytesStream stream(B("ab\r\ncd"));
  EXPECT_EQ(ReadLnFromStream(&stream, -1, true), "ab");
  EXPECT_EQ(ReadLnFromStream(&stream, -1, true), "cd");
  // At the end, the last argument decides: false returns empty text, true raises. The 6 in the
  // message is the position after 2 + 2 + 2 bytes.
  EXPECT_EQ(ReadLnFromStream(&stream, -1, false), "");
  try {
    ReadLnFromStream(&stream, -1, true);
    FAIL() << "nothing raised";
  } catch (const EIdEndOfStream& e) {
    EXPECT_EQ(e.Message(), "End of stream: Class ReadLnFromStream at 6");
  }
  String line;
  EXPECT_THROW(ReadLnFromStream(nullptr, line), EAssertionFailed);
}

TEST(StreamRoutines, TextAndCounts) {
  TBytesStream stream;
  WriteTextToStream(&stream, "caf\xC3\xA9", GetEncodingUTF8());
  // Three characters from index 1 of "hello" are "ell"; a count of -1 asks for the rest.
  WriteTextRangeToStream(&stream, "hello", 3, nullptr, 1);
  WriteTextRangeToStream(&stream, "hello", -1, nullptr, 9);  // nothing left
  EXPECT_EQ(stream.Bytes(), B("caf\xC3\xA9" "ell"));
  EXPECT_THROW(WriteTextRangeToStream(&stream, "hello", 1, nullptr, -1), EAssertionFailed);

  stream.SetPosition(0);
  EXPECT_EQ(StreamBytesLeft(&stream), 8);
  EXPECT_EQ(StreamBytesLeft(&stream, 3), 3);
  EXPECT_EQ(ReadTextFromStream(&stream, 5, GetEncodingUTF8()), "caf\xC3\xA9");
  EXPECT_EQ(ReadTextFromStream(&stream), "ell");
  EXPECT_EQ(StreamBytesLeft(&stream), 0);
  stream.SetPosition(20);
  EXPECT_EQ(StreamBytesLeft(&stream), 0);  // never below 0

  TIdBytes bytes;
  stream.SetPosition(1);
  EXPECT_EQ(ReadBytesFromStream(&stream, bytes, 2), 2);
  EXPECT_EQ(bytes, B("af"));
  // Reading two bytes from 1 left the position at 3, so YZ overwrites the two bytes of the é.
  WriteBytesToStream(&stream, B("XYZ"), 2, 1);
  EXPECT_EQ(stream.Bytes(), B("cafYZell"));
}

TEST(CalculateSizeStream, TracksWhatAWriterWouldProduce) {
  TIdCalculateSizeStream s;
  TIdBytes ten(10, 0x55);
  s.WriteBuffer(ten.data(), 10);
  EXPECT_EQ(s.Seek(4, soBeginning), 4);
  // Three bytes written from 4 end at 7, inside the 10 already counted, so the size stays.
  s.WriteBuffer(ten.data(), 3);
  EXPECT_EQ(s.Size(), 10);
  EXPECT_EQ(s.Position(), 7);
  s.SetSize(5);
  EXPECT_EQ(s.Position(), 5);
  EXPECT_EQ(s.Size(), 5);
  s.SetSize(-3);
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.Seek(-10, soCurrent), 0);
  EXPECT_EQ(s.Seek(7, soEnd), 7);
  uint8_t buf[4];
  EXPECT_EQ(s.Read(buf, 4), 0);
  EXPECT_EQ(s.Write(buf, 0), 0);
}

TEST(FileStreams, AppendAndExclusiveRead) {
  String name = TempName("append");
  DeleteFile(name);
  {
    // Each stream has its own block, so it is destroyed before the next one opens the file.
    TIdAppendFileStream f(name);  // created
    f.WriteBuffer("ab", 2);
  }
  {
    TIdAppendFileStream f(name);  // opened at its end
    EXPECT_EQ(f.Position(), 2);
    f.WriteBuffer("cd", 2);
  }
  {
    TIdReadFileExclusiveStream f(name);
    String text;
    EXPECT_TRUE(ReadLnFromStream(&f, text));
    EXPECT_EQ(text, "abcd");
  }
  DeleteFile(name);
  // Reading needs an existing file, while appending tries to create a missing one, hence the two
  // error types.
  EXPECT_THROW(TIdReadFileExclusiveStream{name}, EFOpenError);
  EXPECT_THROW(TIdAppendFileStream{"/no/such/dir/file"}, EFCreateError);
}
