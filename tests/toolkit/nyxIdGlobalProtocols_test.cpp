/*
 * Checks free helper functions for header folding, text searches, host name recognition, path
 * resolution, file sizes, the computer name and bit rotation. Larger sets of inputs sit in tables
 * of arguments and expected results, and a loop runs each row and prints enough of it to identify
 * a failure. The tests share no state and can run in any order. Only the file size test writes to
 * disk, and it removes its own directory at the end.
 */
#include "toolkit/nyxIdGlobalProtocols.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

using namespace nyx;

TEST(WrapHeaderText, Folding) {
  // The break string ends in a blank, so a folded line starts with white space, which marks a
  // continuation in mail-style headers. The break goes after the break character: with width 10,
  // "Name: aaa " is exactly ten characters and keeps its blank. The rest is measured anew, so "bbb
  // ccc ddd" with its 11 characters is folded again. Width yields to quoting: the 17-character
  // quoted piece stays whole at width 8.
  const char* brk = "\r\n ";
  const char* chars = "\t ,";
  struct Case { const char* line; int64_t maxCol; const char* expected; const char* why; } cases[] = {
      {"Name: aaa bbb ccc", 1000, "Name: aaa bbb ccc", "a wide column changes nothing"},
      {"Name: aaa bbb ccc", 10, "Name: aaa \r\n bbb ccc", "break after the last blank inside the width"},
      {"Name: aaa bbb ccc ddd", 10, "Name: aaa \r\n bbb ccc \r\n ddd", "each piece is measured from its start"},
      {"Name: a,b,c,d,e,f,g", 12, "Name: a,b,c,\r\n d,e,f,g", "commas are break characters"},
      {"X: \"aaa bbb ccc ddd\" e", 8, "X: \r\n \"aaa bbb ccc ddd\" \r\n e", "never inside double quotes"},
      {"X: aaa\r\n bbb", 1000, "X: aaa\r\n bbb", "an existing break is kept, not doubled"},
      {"Xaaaaaaaaaaaaaa", 5, "Xaaaaaaaaaaaaaa", "no break character: no break"},
      {"", 5, "", "empty line"},
  };
  for (const auto& c : cases) EXPECT_EQ(WrapHeaderText(c.line, brk, chars, c.maxCol), c.expected) << c.why;
}

TEST(TextSearch, ReverseTextPos) {
  // Positions count from zero and the slashes stand at 0, 3 and 6. The third argument is the last
  // position where a match may start, itself included: 5 finds the slash at 3, and 0 still finds
  // the one at 0.
  EXPECT_EQ(ReverseTextPos("/", "/aa/bb/cc"), 6);
  EXPECT_EQ(ReverseTextPos("/", "/aa/bb/cc", 5), 3);
  EXPECT_EQ(ReverseTextPos("/", "/aa/bb/cc", 0), 0);
  EXPECT_EQ(ReverseTextPos("BB", "/aa/bb/cc"), 4);  // case ignored
  EXPECT_EQ(ReverseTextPos("x", "/aa/bb/cc"), -1);
  EXPECT_EQ(ReverseTextPos("", "abc"), -1);
  EXPECT_EQ(ReverseTextPos("abcd", "abc"), -1);
}

TEST(TextSearch, RightmostChars) {
  EXPECT_EQ(RightmostChars("abcdef", 2), "ef");
  EXPECT_EQ(RightmostChars("abcdef", 0), "");
  EXPECT_EQ(RightmostChars("abcdef", 6), "abcdef");
  EXPECT_EQ(RightmostChars("abcdef", 99), "abcdef");
  // A negative count gives the whole text, unlike zero, which gives nothing.
  EXPECT_EQ(RightmostChars("abcdef", -1), "abcdef");
}

TEST(TextSearch, FindFirstCharOfAndNotOf) {
  // Length -1 means up to the end of the text. Results are positions in the whole text, not
  // offsets from start: in "ab, cd" from start 2, the comma at 2 is the first character in the set
  // and the "c" at 4 the first outside it.
  struct Case { const char *set, *text; int32_t length, start, of, notOf; } cases[] = {
      {" ,", "ab, cd", -1, 0, 2, 0},
      {" ,", "ab, cd", -1, 2, 2, 4},
      {" ,", "ab, cd", 2, 0, -1, 0},   // the range ends before the comma
      {" ,", " , ", -1, 0, 0, -1},
      {"", "abc", -1, 1, -1, 1},       // empty set: none of / start itself
      {"", "abc", -1, 3, -1, -1},      // empty range
      {"x", "abc", -1, 10, -1, -1},    // start past the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindFirstCharOf(c.set, c.text, c.length, c.start), c.of) << c.text << "@" << c.start;
    EXPECT_EQ(FindFirstCharNotOf(c.set, c.text, c.length, c.start), c.notOf) << c.text << "@" << c.start;
  }
  // A negative start raises, whereas a start past the end merely finds nothing.
  EXPECT_THROW(FindFirstCharOf("a", "abc", -1, -1), EAssertionFailed);
}

TEST(TextSearch, TextIsHostName) {
  // Numeric addresses are refused in short, hexadecimal and leading-zero spellings too. "abc"
  // consists of hex digits alone but has no colon, so it still counts as a name.
  struct Case { const char* text; bool host; } cases[] = {
      {"example.com", true}, {"localhost", true}, {"abc", true}, {"a-1.b", true},
      {".example.com", false},   // a cookie domain with its leading dot
      {"192.168.1.10", false}, {"10.1", false}, {"0x7f.1", false}, {"010.0.0.1", false},
      {"::1", false}, {"fe80::1:2", false}, {"::ffff:192.168.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TextIsHostName(c.text), c.host) << c.text;
}

TEST(Paths, ResolveRelativePath) {
  // The base is taken as a directory with or without its trailing delimiter. That differs from URL
  // resolution, where "/a/b" plus "../c" would give "/c".
  struct Case { const char *base, *path, *expected; } cases[] = {
      {"/a/b/", "../c", "/a/c"},
      {"/a/b", "../c", "/a/c"},
      {"/a/b/", "/x/y", "/x/y"},        // absolute: unchanged
      {"/a/b/", "c/", "/a/b/c/"},       // a trailing delimiter stays
      {"/a/b/", "", "/a/b/"},
      {"/a/b/", "c", "/a/b/c"},
      {"/a//b/", "c", "/a/b/c"},        // doubled delimiters collapse
      {"/a/b/c/", "../../d", "/a/d"},
      {"/", "../x", "/x"},              // no segment to drop
      {"/a/", "./x", "/a/./x"},         // a single dot stays
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveRelativePath(c.base, c.path), c.expected) << c.base << " + " << c.path;
}

TEST(Files, FileSizeFromPath) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("nyx_filesize_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "f.bin";
  FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite("12345", 1, 5, f);
  // Closing flushes the buffered bytes; before that the size on disk could still read as 0.
  std::fclose(f);
  EXPECT_EQ(FileSizeFromPath(file.string()), 5);
  // Directories, missing paths and bare drive names give -1, which stays distinct from the 0 of an
  // empty file.
  EXPECT_EQ(FileSizeFromPath(dir.string()), -1);
  EXPECT_EQ(FileSizeFromPath((dir / "missing").string()), -1);
  EXPECT_EQ(FileSizeFromPath("C:"), -1);
  EXPECT_EQ(FileSizeFromPath("C:\\"), -1);
  fs::remove_all(dir);
}

TEST(System, LocalComputerNameAndRotate) {
  String name = LocalComputerName();
  // The name differs from machine to machine, so only its form is checked: at most 15 characters
  // and no dot, hence no domain part.
  EXPECT_LE(name.size(), 15u);
  EXPECT_EQ(name.find('.'), String::npos);
  // The top bit wraps round to bit 0: 0x80000001 shifted left leaves 2, and the bit that fell out
  // adds 1.
  EXPECT_EQ(RotateLeft32(0x80000001u, 1), 0x00000003u);
  EXPECT_EQ(RotateLeft32(0x12345678u, 8), 0x34567812u);
  // A count of zero is an edge case because the usual right shift by 32 minus the count would be a
  // shift by the full width, which C++ leaves undefined.
  EXPECT_EQ(RotateLeft32(0x12345678u, 0), 0x12345678u);
}
