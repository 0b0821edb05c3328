/*
 * Checks the quoted-printable encoder, which splits its input at LF or CR LF, escapes what may not
 * stand as it is, adds soft breaks to long lines and ends each output line with CR LF. Most cases
 * go through the helper that wraps the stream form; the last test covers partial reads and the
 * class-level call.
 */
#include "toolkit/nyxIdCoderQuotedPrintable.h"

#include <gtest/gtest.h>

using namespace nyx;

namespace {
String QP(const String& aSource) {
  TStringStream src(aSource), dest;
  TIdEncoderQuotedPrintable encoder;
  encoder.Encode(src, dest);
  return dest.DataString();
}
}  // namespace

TEST(CoderQuotedPrintable, Rules) {
  // A soft break follows once 70 or more columns are written. After 69 characters an escaped "="
  // brings the line to 72, and the break's own "=" makes 73, within the 76 that quoted-printable
  // allows.
  const String s70(70, 'a'), s100(100, 'b');
  struct Case {
    String Source, Coded;
    const char* Rule;
  } cases[] = {
      {"", "", "nothing in, nothing out"},
      {"v", "v\r\n", "the last line ends with CR LF too"},
      {"a=b", "a=3Db\r\n", "= is escaped"},
      {"end ", "end=20\r\n", "a blank at the end of a line"},
      {"tab\t\nx", "tab=09\r\nx\r\n", "a tab at the end of a line"},
      {"a b\tc", "a b\tc\r\n", "inner blanks and tabs stay"},
      {"one\r\ntwo\nthree\n", "one\r\ntwo\r\nthree\r\n", "LF and CR LF end lines; no line after the last"},
      {"a\rb", "a=0Db\r\n", "a lone CR is data"},
      {".\n..", "=2E\r\n=2E.\r\n", "a dot starting an output line"},
      {"Gr\xC3\xBC\xC3\x9F" "e", "Gr=C3=BC=C3=9Fe\r\n", "octets above 126"},
      {String("\0\x7F", 2), "=00=7F\r\n", "controls"},
      {s100, String(70, 'b') + "=\r\n" + String(30, 'b') + "\r\n", "soft break after the 70th character"},
      {s70, s70 + "=\r\n\r\n", "a line of exactly 70 breaks before its end"},
      {String(69, 'c') + "=x", String(69, 'c') + "=3D=\r\nx\r\n", "an escape may pass 70"},
      {String(70, 'd') + ".", String(70, 'd') + "=\r\n=2E\r\n", "a dot after a soft break"},
  };
  for (const Case& c : cases) EXPECT_EQ(QP(c.Source), c.Coded) << c.Rule;
}

// The encoder reads from the stream's position, a count or to the end, and
// the class-level front end gives the same text.
TEST(CoderQuotedPrintable, PositionCountAndFrontEnd) {
  TStringStream src("skip=me\nrest");
  src.SetPosition(5);
  TStringStream dest;
  TIdEncoderQuotedPrintable encoder;
  // Position 5 is the "m", and four bytes give "me", LF and "r". A line cut short by the count
  // still gets its CR LF.
  encoder.Encode(src, dest, 4);
  EXPECT_EQ(dest.DataString(), "me\r\nr\r\n");
  EXPECT_EQ(TIdEncoderQuotedPrintable::EncodeString("a=b\nc"), "a=3Db\r\nc\r\n");
}
