/*
 * Exercises the span, memory, string, bytes and file streams through the operations they share:
 * Read, Write, Seek, Size and the raising ReadBuffer and WriteBuffer. Read and Write report how
 * much was done and may return less than asked, while the Buffer forms raise when they cannot do
 * it all. ReadAll is the common way to compare content, and it moves the position. File tests run
 * in a temporary directory made and removed by the fixture.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/SpanStream.h"
#include "platform/Streams.h"

using namespace nyx;

namespace {

// A temporary directory of the test's own, removed afterwards.
class StreamFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/nyx_streams_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    Dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(Dir); }
  String Path(const char* name) const { return Dir + "/" + name; }
  String Dir;
};

// Rewinds first and leaves the position at the end, so callers that go on using the stream must
// seek again. ReadBuffer raises if the stream holds less than Size() claims.
String ReadAll(TStream& s) {
  String r(size_t(s.Size()), '\0');
  s.SetPosition(0);
  s.ReadBuffer(r.data(), int64_t(r.size()));
  return r;
}

}  // namespace

TEST(TSpanStream, ReadsAndSeeksOverBorrowedMemoryAndRefusesWrites) {
  const std::string text = "abcdef";
  // Braces are needed: with parentheses the line would declare a function taking a string_view
  // named text. The stream borrows the memory, so text has to outlive it.
  TSpanStream s{std::string_view(text)};
  EXPECT_EQ(s.Size(), 6);
  char buf[16];
  EXPECT_EQ(s.Read(buf, 4), 4);
  EXPECT_EQ(String(buf, 4), "abcd");
  EXPECT_EQ(s.Read(buf, sizeof buf), 2);  // short read returns what is there
  EXPECT_EQ(String(buf, 2), "ef");
  EXPECT_EQ(s.Read(buf, sizeof buf), 0);  // 0 at the end
  // Three back from the end of 6 bytes is index 3, where 'd' stands.
  EXPECT_EQ(s.Seek(-3, soEnd), 3);
  EXPECT_EQ(s.Read(buf, 1), 1);
  EXPECT_EQ(buf[0], 'd');
  EXPECT_EQ(s.Seek(-100, soCurrent), 0);  // clamped at the start
  EXPECT_EQ(s.Write("xy", 2), 0);         // writes are refused
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(ReadAll(s), "abcdef");        // and the memory is unchanged

  const uint8_t bytes[] = {1, 2, 3};
  TSpanStream b{std::span<const uint8_t>(bytes)};
  TIdBytes got;
  b.ReadBytes(got, 3);
  EXPECT_EQ(got, TIdBytes({1, 2, 3}));
  // The three bytes are used up, so asking for one more raises where Read would return 0.
  EXPECT_THROW(b.ReadBuffer(buf, 1), EReadError);
}

TEST(TMemoryStream, ReadWriteSeekSize) {
  TMemoryStream m;
  EXPECT_EQ(m.Size(), 0);
  m.WriteBuffer("hello", 5);
  EXPECT_EQ(m.Position(), 5);
  EXPECT_EQ(m.Size(), 5);
  // Position 5 - 2 = 3, so "LOO" covers the old 'l' and 'o' at 3 and 4 and adds one byte, for a
  // size of 6.
  m.Seek(-2, soEnd);
  m.WriteBuffer("LOO", 3);  // overwrites and grows
  EXPECT_EQ(ReadAll(m), "helLOO");
  m.SetPosition(8);         // past the end: a write fills the gap with zeros
  m.WriteBuffer("!", 1);
  // The explicit length 9 matters: without it the expected string would end at the first zero.
  // Bytes 6 and 7 are the gap, 8 is the '!'.
  EXPECT_EQ(ReadAll(m), String("helLOO\0\0!", 9));

  char buf[16];
  m.SetPosition(7);
  EXPECT_EQ(m.Read(buf, sizeof buf), 2);  // short read returns what is there
  EXPECT_EQ(m.Read(buf, sizeof buf), 0);  // 0 at the end
  m.Seek(-100, soCurrent);
  EXPECT_EQ(m.Position(), 0);             // clamped at the start

  m.SetPosition(9);
  m.SetSize(3);
  EXPECT_EQ(m.Position(), 3);             // position follows a shrink
  EXPECT_EQ(String(reinterpret_cast<char*>(m.Memory()), 3), "hel");
  // A lower bound, because shrinking the size need not give memory back.
  EXPECT_GE(m.Capacity(), 3);
  m.Clear();
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(m.Position(), 0);
  EXPECT_EQ(m.Capacity(), 0);  // the memory goes with Clear
}

TEST(TMemoryStream, ShortReadBufferRaises) {
  TMemoryStream m;
  m.WriteBuffer("abc", 3);
  // Two bytes are left after position 1, one less than the read asks for.
  m.SetPosition(1);
  char buf[8];
  try {
    m.ReadBuffer(buf, 3);
    FAIL();
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), "Stream read error");
    EXPECT_EQ(e.ClassName(), "EReadError");
  }
  // Seeks explicitly so that the next read does not depend on where the failed one left the
  // position.
  m.SetPosition(0);
  TIdBytes bytes;
  m.ReadBytes(bytes, 3);
  EXPECT_EQ(bytes, (TIdBytes{'a', 'b', 'c'}));
  m.ReadBuffer(buf, 0);  // nothing asked, nothing raised
}

TEST(TStream, CopyFrom) {
  TStringStream src("0123456789");
  TMemoryStream dst;
  src.SetPosition(4);
  EXPECT_EQ(dst.CopyFrom(src, 3), 3);  // from the source's position
  EXPECT_EQ(ReadAll(dst), "456");
  EXPECT_EQ(src.Position(), 7);

  TMemoryStream whole;
  // The source stands at 7 after the copy above, yet a count of 0 rewinds it and copies all 10
  // bytes.
  EXPECT_EQ(whole.CopyFrom(src, 0), 10);  // 0: all of it, from the start
  EXPECT_EQ(ReadAll(whole), "0123456789");

  // Two bytes remain from position 8, so a count of 5 cannot be met.
  src.SetPosition(8);
  TMemoryStream shortCopy;
  EXPECT_THROW(shortCopy.CopyFrom(src, 5), EReadError);

  // Larger than one copy chunk.
  TMemoryStream big;
  String data(200000, 'x');
  // Letters repeating every 26 bytes make a lost, repeated or swapped chunk of a power-of-two size
  // visible.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 26);
  TStringStream bigSrc(data);
  EXPECT_EQ(big.CopyFrom(bigSrc, 0), int64_t(data.size()));
  EXPECT_EQ(ReadAll(big), data);
}

TEST(TStringStream, TextAndBytes) {
  TStringStream s("héllo");
  EXPECT_EQ(s.Size(), 6);  // UTF-8 bytes
  // The count is in bytes, so 3 covers 'h' and the two bytes of 'é'; a count that ended inside the
  // letter would split it. A negative count reads the rest.
  EXPECT_EQ(s.ReadString(3), "hé");
  EXPECT_EQ(s.ReadString(-1), "llo");
  EXPECT_EQ(s.ReadString(5), "");
  // The reads have brought the position to the end, which is why this appends instead of
  // overwriting.
  s.WriteString(" world");
  EXPECT_EQ(s.DataString(), "héllo world");

  TBytesStream b(TIdBytes{1, 2, 3});
  b.Seek(0, soEnd);
  b.WriteBytes(TIdBytes{4});
  EXPECT_EQ(b.Bytes(), (TIdBytes{1, 2, 3, 4}));
}

// Each inner block closes its stream before the next one opens the file, so every step sees what
// the previous one left on disk.
TEST_F(StreamFiles, FileStreamRoundTrip) {
  String name = Path("data.bin");
  {
    TFileStream f(name, fmCreate);
    f.WriteBuffer("abcdef", 6);
    EXPECT_EQ(f.Size(), 6);
    EXPECT_EQ(f.Position(), 6);  // Size() leaves the position alone
    f.SetSize(4);
    EXPECT_EQ(f.Position(), 4);
  }
  EXPECT_TRUE(FileExists(name));
  {
    TFileStream f(name, fmOpenReadWrite);
    EXPECT_EQ(ReadAll(f), "abcd");
    f.Seek(0, soEnd);
    f.WriteBuffer("Z", 1);
  }
  {
    TFileStream f(name, fmOpenRead | fmShareDenyWrite);
    EXPECT_EQ(ReadAll(f), "abcdZ");
    char c;
    // Write reports a refusal by returning 0, WriteBuffer turns the same refusal into an
    // exception.
    EXPECT_EQ(f.Write("x", 1), 0);  // read-only
    EXPECT_EQ(f.Read(&c, 1), 0);
    EXPECT_THROW(f.WriteBuffer("x", 1), EWriteError);
  }
  {
    TFileStream f(name, fmCreate);  // create truncates
    EXPECT_EQ(f.Size(), 0);
  }
  TMemoryStream m;
  m.WriteBuffer("saved", 5);
  m.SaveToFile(name);
  TMemoryStream back;
  back.LoadFromFile(name);
  EXPECT_EQ(back.Position(), 0);
  EXPECT_EQ(ReadAll(back), "saved");
  EXPECT_TRUE(DeleteFile(name));
  EXPECT_FALSE(FileExists(name));
  // Deleting a file that is already gone returns false and does not raise.
  EXPECT_FALSE(DeleteFile(name));
}

// Opening and creating raise different classes, but both messages name the path and end with the
// system's text for the error.
TEST_F(StreamFiles, FileStreamErrors) {
  String missing = Path("missing.txt");
  try {
    TFileStream f(missing, fmOpenRead);
    FAIL();
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file \"" + missing + "\". No such file or directory");
  }
  String noDir = Path("no/such/dir.txt");
  try {
    TFileStream f(noDir, fmCreate);
    FAIL();
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file \"" + noDir + "\". No such file or directory");
  }
  // A directory is not a file, even though Linux lets one open it for reading.
  try {
    TFileStream f(Dir, fmOpenRead);
    FAIL();
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file \"" + Dir + "\". Is a directory");
  }
  EXPECT_FALSE(FileExists(Dir));
  // EXPECT_THROW also accepts classes derived from the one named.
  EXPECT_THROW(TMemoryStream().LoadFromFile(missing), EFileStreamError);
}
