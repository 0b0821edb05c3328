/*
 * Checks Format, which fills the % specifiers of a text from a list of typed arguments. The first
 * three tables call it while they are being built, so their loops just compare finished strings.
 * They go through integers, floats, and text with indexes and star widths. The last test feeds
 * mismatched pairs, which must raise EConvertError with the whole format text in the message.
 */
#include <gtest/gtest.h>

#include "platform/Format.h"

using namespace nyx;

namespace {
// Backed by uint8_t, yet clBlue must print as the number 2 and not as a character.
enum TColour : uint8_t { clRed, clGreen, clBlue };
}  // namespace

TEST(Format, Integers) {
  // Precision is applied before width: %5.3d turns 7 into 007, then pads it to five places.
  // INT64_MIN is a case of its own because its magnitude does not fit in int64_t.
  struct Case { String got; const char* expected; } cases[] = {
      {Format("%d", {42}), "42"},
      {Format("%d", {-42}), "-42"},
      {Format("%.4d", {7}), "0007"},           // precision pads with zeros
      {Format("%.4d", {-7}), "-0007"},         // after the sign
      {Format("%.2d", {12345}), "12345"},      // never cuts
      {Format("%5d|", {42}), "   42|"},
      {Format("%-5d|", {42}), "42   |"},
      {Format("%5.3d", {7}), "  007"},
      {Format("%d", {INT64_MIN}), "-9223372036854775808"},
      {Format("%d", {UINT64_MAX}), "18446744073709551615"},
      {Format("%u", {-1}), "4294967295"},       // int: its 32-bit pattern
      {Format("%u", {int64_t(-1)}), "18446744073709551615"},
      {Format("%x", {255}), "FF"},              // upper case
      {Format("%.4x", {255}), "00FF"},
      {Format("%x", {-1}), "FFFFFFFF"},
      {Format("%x", {int64_t(-2)}), "FFFFFFFFFFFFFFFE"},
      {Format("%X", {0xABCDu}), "ABCD"},
      {Format("%d", {true}), "1"},
      {Format("%d", {clBlue}), "2"},            // enumerations as their ordinal
      {Format("%d%%", {50}), "50%"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Format, Floats) {
  // 1.005 is stored slightly below that value, so rounding the exact binary number would give
  // 1.00; the decimal digits are rounded instead, giving 1.01. For %e the precision counts all
  // digits, not decimals: 9.996 in two digits rounds up to 10, written 1.0E+001.
  struct Case { String got; const char* expected; } cases[] = {
      {Format("%f", {1.0}), "1.00"},                     // 2 decimals by default
      {Format("%f", {-2.345}), "-2.35"},
      {Format("%.0f", {2.5}), "3"},                      // half away from zero on decimal digits
      {Format("%.2f", {1.005}), "1.01"},
      {Format("%.2f", {9.995}), "10.00"},
      {Format("%.2f", {-0.001}), "0.00"},                // no sign on zero
      {Format("%.1f", {1e20}), "100000000000000000000.0"},
      {Format("%.3f", {0.0005}), "0.001"},
      {Format("%.2e", {9.996}), "1.0E+001"},
      {Format("%.3f", {1}), "1.000"},                    // integers are accepted
      {Format("%8.2f|", {3.14159}), "    3.14|"},
      {Format("%e", {1000.0}), "1.00000000000000E+003"}, // 15 digits, signed 3-digit exponent
      {Format("%.3e", {-0.00012345}), "-1.23E-004"},
      {Format("%e", {0.0}), "0.00000000000000E+000"},
      {Format("%g", {1000.0}), "1000"},
      {Format("%g", {0.5}), "0.5"},
      {Format("%g", {1e20}), "1E20"},
      {Format("%g", {1.5e-7}), "1.5E-7"},
      {Format("%.3g", {3.14159}), "3.14"},
      {Format("%n", {1234567.891}), "1,234,567.89"},
      {Format("%.0n", {-1234.0}), "-1,234"},
      {Format("%n", {999.0}), "999.00"},
      {Format("%m", {1234.5}), "$1,234.50"},
      {Format("%m", {-3.0}), "($3.00)"},
      {Format("%f", {1.0 / 0.0}), "INF"},
      {Format("%e", {-1.0 / 0.0}), "-INF"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);

  // Just the two separators are changed, and they go in with the call: 1234.5 becomes 1.234,50.
  TFormatSettings german;
  german.DecimalSeparator = ',';
  german.ThousandSeparator = '.';
  EXPECT_EQ(Format("%n", {1234.5}, german), "1.234,50");
  EXPECT_EQ(Format("%g", {0.25}, german), "0,25");
}

TEST(Format, TextIndexWidthStar) {
  String owned = "owned";
  // A plain specifier takes the argument after the last one used: in "%1:s %s %0:s" index 1 picks
  // b, the next takes c, and index 0 goes back to a. Each star uses up an argument before the
  // value, so "%*.*d" with 5, 3, 7 has width 5, precision 3 and value 7. A null char pointer
  // prints as empty text.
  struct Case { String got; const char* expected; } cases[] = {
      {Format("%s", {"abc"}), "abc"},
      {Format("%s", {owned}), "owned"},
      {Format("%s", {std::string_view("view")}), "view"},
      {Format("%s", {'c'}), "c"},
      {Format("%.2s", {"abcdef"}), "ab"},               // precision cuts text
      {Format("%6s|", {"ab"}), "    ab|"},
      {Format("%-6s|", {"ab"}), "ab    |"},
      {Format("%1:s %0:s", {"a", "b"}), "b a"},
      {Format("%1:s %s %0:s", {"a", "b", "c"}), "b c a"},  // an index moves the cursor
      {Format("%*d|", {4, 7}), "   7|"},
      {Format("%-*d|", {4, 7}), "7   |"},
      {Format("%.*f", {1, 2.25}), "2.3"},
      {Format("%*.*d", {5, 3, 7}), "  007"},
      {Format("%s=%d", {"x", 1}), "x=1"},
      {Format("no specifiers", {}), "no specifiers"},
      {Format("%s", {nullptr == nullptr ? (const char*)nullptr : ""}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);

  // The address is printed, not read, so it need not point at anything. A 64-bit pointer fills 16
  // digits.
  const void* p = reinterpret_cast<const void*>(uintptr_t(0xBEEF));
  EXPECT_EQ(Format("%p", {p}), "000000000000BEEF");
  EXPECT_EQ(Format("%p", {nullptr}), "0000000000000000");

  std::vector<TVarRec> args{"a", 2};
  EXPECT_EQ(Format("%s%d", args), "a2");
}

TEST(Format, MismatchRaisesTheOriginalText) {
  // Arguments are counted from 0, so with two of them index 2 is already past the end.
  struct Case { const char* format; std::vector<TVarRec> args; } cases[] = {
      {"%d", {"text"}},  // text for an integer
      {"%s", {1}},       // integer for text
      {"%d", {1.5}},     // float for an integer
      {"%d %d", {1}},    // too few
      {"%", {1}},        // cut short
      {"%5", {1}},
      {"%q", {1}},       // unknown type
      {"%2:d", {1, 2}},  // index past the end
      {"%*d", {"x", 1}}, // width that is not a number
      {"%p", {1}},
  };
  for (const auto& c : cases) {
    try {
      Format(c.format, c.args);
      ADD_FAILURE() << c.format;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "Format '" + String(c.format) + "' invalid or incompatible with argument");
    }
  }
  EXPECT_EQ(Format("%d", {1, 2}), "1");  // extra arguments are ignored
}
