/*
 * Checks that embedded resources are found by name and delivered unchanged, both as a string and
 * into a stream. The known contents are rebuilt in code, so the comparison does not depend on
 * reading the original files. Failed lookups must differ by route: the string call raises, the
 * stream call returns false and leaves the stream as it was.
 */
#include "platform/Resources.h"

#include <gtest/gtest.h>

using namespace nyx;

namespace {
// resources/test/pattern.bin: 20000 bytes (i * 31 + 7) mod 256, every value
// from 0 to 255, across the generator's chunk and line boundaries.
String Pattern() {
  // The step 31 is odd, so the values run through all 256 bytes before repeating: 7, 38, 69 and,
  // at i = 9, 286 mod 256 = 30.
  String bytes(20000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 31 + 7) % 256);
  return bytes;
}
// The escaped question mark keeps the compiler from seeing a trigraph.
const String kText = "Hello, resources!\r\nSecond line: caf\xC3\xA9 \"quoted\" \\ ?\?= end\n";
}  // namespace

TEST(Resources, ReadsEmbeddedFilesByteForByte) {
  struct Case {
    const char* name;
    String bytes;
  } cases[] = {
      {"NYX_TEST_TEXT", kText},
      {"nyx_test_text", kText},  // names ignore case
      {"NYX_TEST_BINARY", Pattern()},
      {"NYX_TEST_EMPTY", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetResourceString(c.name), c.bytes) << c.name;
    // Old content and a position of 5 show that loading replaces the stream instead of writing
    // into it.
    TStringStream stream("previous content that is longer than some resources");
    stream.SetPosition(5);
    ASSERT_TRUE(GetResourceStream(c.name, stream)) << c.name;
    EXPECT_EQ(stream.DataString(), c.bytes) << c.name;
    EXPECT_EQ(stream.Position(), 0) << c.name;
  }
  ASSERT_NE(FindResourceEntry("NYX_TEST_BINARY"), nullptr);
  EXPECT_EQ(FindResourceEntry("NYX_TEST_BINARY")->Size, 20000u);
  EXPECT_GE(ResourceEntries().size(), 3u);
}

TEST(Resources, MissingOrEmptyNames) {
  EXPECT_EQ(GetResourceString(""), "");
  try {
    GetResourceString("NYX_NO_SUCH_RESOURCE");
    FAIL() << "no error";
  } catch (const EResNotFound& e) {
    EXPECT_STREQ(e.what(), "Resource NYX_NO_SUCH_RESOURCE not found");
  }
  for (const char* name : {"", "NYX_NO_SUCH_RESOURCE", "NYX_TEST_TEX", "test/hello.txt"}) {
    TStringStream stream("kept");
    stream.SetPosition(2);
    EXPECT_FALSE(GetResourceStream(name, stream)) << name;
    EXPECT_EQ(stream.DataString(), "kept") << name;
    EXPECT_EQ(stream.Position(), 2) << name;
  }
}
