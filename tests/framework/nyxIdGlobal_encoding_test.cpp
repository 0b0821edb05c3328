/*
 * Covers the text encodings: the shared objects and how they are looked up, the size limits, exact
 * wire bytes, the handling of malformed input and the range checks of the overloads. Text is UTF-8
 * and the encodings also work on UTF-16 units, so many tests send the same content down both paths
 * and compare. Characters an encoding cannot hold become "?" when encoding, and malformed bytes
 * become U+FFFD when decoding. Random input comes from fixed seeds, so a failure repeats on every
 * run.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "framework/nyxIdGlobal.h"
#include "platform/CodePages.h"

using namespace nyx;

namespace {
const std::string kFFFD = "\xEF\xBF\xBD";
// Raw bytes of a literal, with no encoding involved, so expected values do not depend on the code
// under test.
TIdBytes B(std::string_view s) { return TIdBytes(s.begin(), s.end()); }

// Returns the message of what fn raises. The EIdException handler comes first and adds a prefix,
// so a comparison also shows which of the two classes was raised.
template <class Fn>
std::string MessageOf(Fn fn) {
  try {
    fn();
  } catch (const EIdException& e) {
    return "EIdException: " + e.Message();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "(nothing raised)";
}

// Text with every class of code point: ASCII, two- and three-byte BMP, astral,
// and the characters UTF-7 treats specially.
const std::vector<std::string> kTexts = {
    "",
    "plain ASCII 0123 ~!@#$%^&*()_+{}|:\"<>?",
    "+", "+-", "a+b", "-", "A+ImIDkQ.",
    "caf\xC3\xA9 \xC3\xBC\xC3\x9F",                       // café üß
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",               // 日本語
    "\xF0\x9F\x98\x80",                                   // U+1F600
    "x\xF0\x9F\x98\x80y\xF4\x8F\xBF\xBF-z",               // astral with U+10FFFF
    "\xE2\x82\xAC" "abc" "\xE2\x82\xAC" "-" "\xE2\x82\xAC" "/+",
    "\x7F\x00\x01 tab\tCR\rLF\n",
};
}  // namespace

TEST(Encodings, TheEdgeCasesOfTheDefaults) {
  EXPECT_EQ(TextToBytes("\xC3\xA9"), TIdBytes{0x3F});  // U+00E9 in ASCII
  EXPECT_EQ(TextToBytes("\xC3\xA9", GetEncodingUTF8()), (TIdBytes{0xC3, 0xA9}));
  EXPECT_EQ(BytesToText(TIdBytes{0x41, 0x80}, GetEncodingASCII()), "A" + kFFFD);
  EXPECT_EQ(BytesToText(TIdBytes{0x41, 0x80}, GetEncoding8Bit()), "A\xC2\x80");
  EXPECT_EQ(BytesToText(TIdBytes{0x41, 0x80}), "A" + kFFFD);  // no encoding: ASCII
  // Five bytes hold two whole units and the odd one is dropped. The maximum of 4 is an upper bound
  // for sizing buffers, not the count to expect.
  EXPECT_EQ(GetEncodingUTF16LE()->GetChars(TIdBytes{0x41, 0, 0x42, 0, 0x43}), u"AB");
  EXPECT_EQ(GetEncodingUTF16LE()->GetMaxCharCount(5), 4);
  // Astral characters are two UTF-16 units, so two "?" in ASCII and 8-bit.
  EXPECT_EQ(TextToBytes("\xF0\x9F\x98\x80"), B("??"));
  // The astral character gives one "?" per surrogate, while U+00E9 fits in a single byte and is
  // kept as 0xE9.
  EXPECT_EQ(TextToBytes("\xF0\x9F\x98\x80\xC3\xA9", GetEncoding8Bit()), (TIdBytes{'?', '?', 0xE9}));
  EXPECT_EQ(TextToBytes("\xE2\x82\xAC", GetEncoding8Bit()), B("?"));
}

TEST(Encodings, SharedObjectsAndFactories) {
  EXPECT_EQ(GetEncodingByCodePage(65001), GetEncodingUTF8());
  EXPECT_EQ(GetEncodingByCodePage(65000), GetEncodingUTF7());
  EXPECT_EQ(GetEncodingByCodePage(1200), GetEncodingUTF16LE());
  EXPECT_EQ(GetEncodingByCodePage(1201), GetEncodingUTF16BE());
  EXPECT_EQ(GetEncodingByCodePage(20127), GetEncodingASCII());
  // Code pages without a shared object get a new one per call. The use count of 1 shows that no
  // cache holds on to it.
  IIdTextEncodingPtr a = GetEncodingByCodePage(1252), b = GetEncodingByCodePage(1252);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.use_count(), 1);

  // The kind is an int so that values outside the enum can be listed: 0x80 | tekUTF8 is masked
  // back to tekUTF8, and the unknown 99 falls back to the system encoding.
  struct Case { int kind; const IIdTextEncodingPtr& expected; } cases[] = {
      {tekDefault, GetEncodingASCII()}, {tekOSDefault, GetEncodingOSDefault()}, {tek8Bit, GetEncoding8Bit()},
      {tekASCII, GetEncodingASCII()},   {tekUTF16BE, GetEncodingUTF16BE()},     {tekUTF16LE, GetEncodingUTF16LE()},
      {tekUTF7, GetEncodingUTF7()},     {tekUTF8, GetEncodingUTF8()},
      {0x80 | tekUTF8, GetEncodingUTF8()},  // only the low seven bits count
      {99, GetEncodingOSDefault()},
  };
  for (const auto& c : cases) EXPECT_EQ(GetEncodingByKind(TIdTextEncodingKind(c.kind)), c.expected) << c.kind;
  EXPECT_EQ(GetEncodingDefault(), GetEncodingASCII());

  IIdTextEncodingPtr e;
  // Fills the pointer only while it is null, which is why the second call with tekASCII changes
  // nothing.
  AssignDefaultEncoding(e, tekUTF8);
  EXPECT_EQ(e, GetEncodingUTF8());
  AssignDefaultEncoding(e, tekASCII);
  EXPECT_EQ(e, GetEncodingUTF8());  // kept
  EXPECT_EQ(FirstAssignedEncoding(nullptr, GetEncoding8Bit()), GetEncoding8Bit());
  // The kind is used only when both pointers are null.
  EXPECT_EQ(FirstAssignedEncoding(nullptr, nullptr, tekUTF7), GetEncodingUTF7());

  std::atomic<IIdTextEncodingPtr> slot;
  // Returns what the slot held before. The slot is null and so matches the last argument, and
  // UTF-8 is stored; the second call finds UTF-8 instead of null, stores nothing and returns it.
  EXPECT_EQ(CompareExchangeInterface(slot, GetEncodingUTF8(), nullptr), nullptr);
  EXPECT_EQ(CompareExchangeInterface(slot, GetEncodingASCII(), nullptr), GetEncodingUTF8());
  EXPECT_EQ(slot.load(), GetEncodingUTF8());
}

TEST(Encodings, ConcurrentFirstRequestsGetTheSameObject) {
  // Each thread writes its own element, so no lock is needed, and the joins come before the reads.
  // Raw pointers are kept so that the use count checked at the end is not raised by this test.
  std::vector<IIdTextEncoding*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = GetEncodingUTF16BE().get(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<IIdTextEncoding*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(GetEncodingUTF16BE().use_count(), 1);  // one object, held once
}

TEST(Encodings, OSDefaultIsTheSystemCodePage) {
  // The cast yields null if the system encoding is of another class, and the assertion then stops
  // the test before the pointer is used.
  auto* mbcs = dynamic_cast<TIdMBCSEncoding*>(GetEncodingOSDefault().get());
  ASSERT_NE(mbcs, nullptr);
  EXPECT_EQ(mbcs->CodePage(), 65001u);
  EXPECT_FALSE(mbcs->GetIsSingleByte());
  EXPECT_EQ(TextToBytes("\xC3\xA9", GetEncodingOSDefault()), (TIdBytes{0xC3, 0xA9}));
  EXPECT_EQ(MessageOf([] { TIdMBCSEncoding e(12345); }), "EIdException: Invalid codepage (12345)");
  TIdMBCSEncoding cp1252(1252);
  EXPECT_TRUE(cp1252.GetIsSingleByte());
  // U+20AC and U+00E9 take three and two bytes in UTF-8 but one each in code page 1252: 0x80 and
  // 0xE9.
  EXPECT_EQ(cp1252.GetBytes(std::string_view("\xE2\x82\xAC\xC3\xA9")), (TIdBytes{0x80, 0xE9}));
  EXPECT_EQ(cp1252.GetString(TIdBytes{0x80, 0xE9}), "\xE2\x82\xAC\xC3\xA9");
  TIdMBCSEncoding ascii(20127);
  EXPECT_EQ(ascii.CodePage(), 20127u);
}

TEST(Encodings, PreamblesAndLimits) {
  // The limits for ten units fit one spare unit in most rows: 11 * 3 = 33 for UTF-8, 11 * 2 = 22
  // for UTF-16, 11 * 4 = 44 for the wide code pages. ASCII and 8-bit have no spare and give
  // exactly 10.
  struct Case {
    IIdTextEncodingPtr enc;
    TIdBytes preamble;
    int32_t maxBytes10, maxChars5;
    bool singleByte;
  } cases[] = {
      {GetEncodingUTF8(), {0xEF, 0xBB, 0xBF}, 33, 6, false},
      {GetEncodingUTF7(), {}, 36, 5, false},
      {GetEncodingUTF16LE(), {0xFF, 0xFE}, 22, 4, false},
      {GetEncodingUTF16BE(), {0xFE, 0xFF}, 22, 4, false},
      {GetEncodingASCII(), {}, 10, 5, true},
      {GetEncoding8Bit(), {}, 10, 5, true},
      {GetEncodingOSDefault(), {0xEF, 0xBB, 0xBF}, 44, 5, false},
      {std::make_shared<TIdMBCSEncoding>(1252), {}, 11, 5, true},
      {std::make_shared<TIdMBCSEncoding>(12000), {0xFF, 0xFE, 0, 0}, 44, 5, false},
      {std::make_shared<TIdMBCSEncoding>(12001), {0, 0, 0xFE, 0xFF}, 44, 5, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.enc->GetPreamble(), c.preamble);
    EXPECT_EQ(c.enc->GetMaxByteCount(10), c.maxBytes10);
    EXPECT_EQ(c.enc->GetMaxCharCount(5), c.maxChars5);
    EXPECT_EQ(c.enc->GetIsSingleByte(), c.singleByte);
  }
}

TEST(Encodings, UnicodeFormsRoundTripEveryCodePointClass) {
  for (const auto& enc : {GetEncodingUTF8(), GetEncodingUTF7(), GetEncodingUTF16LE(), GetEncodingUTF16BE(),
                          GetEncodingOSDefault()}) {
    for (const auto& text : kTexts) {
      TIdBytes bytes = enc->GetBytes(text);
      EXPECT_EQ(enc->GetByteCount(text), int32_t(bytes.size()));
      // The limit takes a number of UTF-16 units, not of UTF-8 bytes, so the text is converted
      // before it is measured.
      EXPECT_LE(int32_t(bytes.size()), enc->GetMaxByteCount(int32_t(Utf8ToUtf16(text).size())));
      EXPECT_EQ(enc->GetString(bytes), text) << testing::PrintToString(text);
      std::u16string units = Utf8ToUtf16(text);
      EXPECT_EQ(enc->GetChars(enc->GetBytes(units)), units);
    }
  }
}

// GetMaxByteCount sizes buffers, so no input may encode to more. UTF-7's
// worst case alternates lone base64 runs with "+" (each "+-").
TEST(Encodings, UTF7NeverExceedsMaxByteCount) {
  const IIdTextEncodingPtr& utf7 = GetEncodingUTF7();
  // Checks one input for size, count and round trip, and returns whether it used the bound
  // completely. The worst-case loop requires that; the random rounds ignore it.
  auto check = [&](const std::u16string& units) {
    TIdBytes bytes = utf7->GetBytes(units.data(), int32_t(units.size()));
    int32_t max = utf7->GetMaxByteCount(int32_t(units.size()));
    EXPECT_LE(int32_t(bytes.size()), max) << units.size() << " units";
    EXPECT_EQ(utf7->GetByteCount(units.data(), int32_t(units.size())), int32_t(bytes.size()));
    EXPECT_EQ(utf7->GetChars(bytes), units);
    return int32_t(bytes.size()) == max;
  };
  // The worst case reaches the bound exactly, for every length.
  for (int n = 1; n <= 40; ++n) {
    std::u16string worst;
    // Odd lengths alternate a five-byte run with the two-byte "+-". For an even length the last
    // unit joins the run before it, which costs more than ending on "+": for n = 2, "+AOkA6Q-" has
    // 8 bytes, against 7 for "+AOk-+-".
    for (int i = 0; i < n; ++i) worst += (i % 2 == 0 || (n % 2 == 0 && i == n - 1)) ? u'\u00E9' : u'+';
    EXPECT_TRUE(check(worst)) << n;
  }
  EXPECT_EQ(utf7->GetMaxByteCount(3), 12);  // "+AOk-+-+AOk-"
  // Random units from classes that encode differently: direct, "+", "-",
  // base64 letters after a run, and other units (surrogate pairs included).
  const char16_t alphabet[] = {u'a', u'Z', u'0', u'+', u'-', u' ', u'~', u'!', u'\u00E9', u'\u20AC',
                               u'\uFFFF', u'\0', u'\x7F'};
  uint32_t seed = 2152;
  // Unsigned arithmetic wraps at 32 bits by definition, so the sequence is the same on every
  // platform.
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 3000; ++round) {
    std::u16string units;
    for (uint32_t n = next() % 48; n > 0; --n) {
      // Surrogates are added as a whole pair, which is why the loop count is a number of picks and
      // the string can end up longer.
      if (next() % 8 == 0) units += u"\U0001F600";
      else units += alphabet[next() % std::size(alphabet)];
    }
    check(units);
  }
}

TEST(Encodings, KnownWireForms) {
  // The emoji is the pair D83D DE00. Its 32 bits need six base64 digits with four zero bits of
  // padding, giving "2D3eAA", and UTF-16 stores the same two units low byte first or high byte
  // first.
  struct Case { IIdTextEncodingPtr enc; std::string text; TIdBytes bytes; } cases[] = {
      {GetEncodingUTF7(), "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", B("+ZeVnLIqe-")},  // RFC 2152
      {GetEncodingUTF7(), "A\xE2\x89\xA2\xCE\x91.", B("A+ImIDkQ-.")},
      {GetEncodingUTF7(), "1+1", B("1+-1")},
      {GetEncodingUTF7(), "\xF0\x9F\x98\x80", B("+2D3eAA-")},
      {GetEncodingUTF16LE(), "A\xF0\x9F\x98\x80", {0x41, 0, 0x3D, 0xD8, 0x00, 0xDE}},
      {GetEncodingUTF16BE(), "A\xF0\x9F\x98\x80", {0, 0x41, 0xD8, 0x3D, 0xDE, 0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.enc->GetBytes(c.text), c.bytes) << c.text;
    EXPECT_EQ(c.enc->GetString(c.bytes), c.text);
  }
}

TEST(Encodings, MalformedBytesFollowTheReplacementRules) {
  // In UTF-8 a cut but valid beginning such as F0 9F 98 becomes one U+FFFD, while bytes that can
  // never start a valid sequence, as in E0 80 80, become one each. In UTF-7 "AGE" and "AGF" both
  // carry 0x0061 in 16 of their 18 bits; the two left over are 00 in the first and 01 in the
  // second, and only the latter is an error.
  struct Case { IIdTextEncodingPtr enc; TIdBytes bytes; std::string text; } cases[] = {
      {GetEncodingUTF8(), {0x61, 0xC3}, "a" + kFFFD},
      {GetEncodingUTF8(), {0xE0, 0x80, 0x80}, kFFFD + kFFFD + kFFFD},
      {GetEncodingUTF8(), {0xED, 0xA0, 0x80, 0x62}, kFFFD + kFFFD + kFFFD + "b"},
      {GetEncodingUTF8(), {0xF0, 0x9F, 0x98}, kFFFD},
      // An unpaired surrogate is kept as a unit but cannot be text.
      {GetEncodingUTF16LE(), {0x00, 0xD8, 0x41, 0x00}, kFFFD + "A"},
      {GetEncodingUTF16BE(), {0xDC, 0x00}, kFFFD},
      {GetEncodingUTF16LE(), {0x41, 0x00, 0x42}, "A"},  // odd byte dropped
      {GetEncodingUTF7(), B("+A"), kFFFD},              // six bits left over
      {GetEncodingUTF7(), B("+AGE-x"), "ax"},           // padding bits zero
      {GetEncodingUTF7(), B("+AGF-x"), "a" + kFFFD + "x"},  // padding bits not zero
      {GetEncodingUTF7(), {0x61, 0x80, 0x62}, "a" + kFFFD + "b"},
      {GetEncodingUTF7(), B("a+"), "a"},
      {GetEncodingUTF7(), B("+2D0-"), kFFFD},           // half a surrogate pair
      {GetEncodingASCII(), {0xFF, 0x7F}, kFFFD + "\x7F"},
  };
  for (const auto& c : cases) {
    // Exact-size heap copies, so a read past the end shows under AddressSanitizer.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[c.bytes.size()]);
    std::copy(c.bytes.begin(), c.bytes.end(), buf.get());
    EXPECT_EQ(c.enc->GetString(buf.get(), int32_t(c.bytes.size())), c.text) << testing::PrintToString(c.bytes);
    EXPECT_EQ(BytesToText(c.bytes, c.enc), c.text);
  }
  // Decoding to units keeps the lone surrogate. The replacement happens only when the units are
  // turned into UTF-8 text.
  EXPECT_EQ(GetEncodingUTF16LE()->GetChars(TIdBytes{0x00, 0xD8}), std::u16string(1, char16_t(0xD800)));
}

// The direct text paths of UTF-8, ASCII and 8-bit must equal the generic
// path through UTF-16 units, malformed text included.
TEST(Encodings, DirectTextPathsMatchTheUtf16Path) {
  std::vector<std::string> texts = kTexts;
  texts.insert(texts.end(), {"a\xC3", "\xE0\x80\x80x", "\xED\xA0\x80", "\xFF\xFE", "\xC3\xA9\xF0\x9F\x98"});
  // All 256 byte values in one array, so every lead, continuation and invalid byte passes through
  // both decoding paths.
  TIdBytes allBytes;
  for (int i = 0; i < 256; ++i) allBytes.push_back(uint8_t(i));
  for (const auto& enc : {GetEncodingUTF8(), GetEncodingASCII(), GetEncoding8Bit(), GetEncodingOSDefault()}) {
    for (const auto& text : texts) {
      std::u16string units = Utf8ToUtf16(text);
      // The left side picks the overload for UTF-8 text, the right side the one for UTF-16 units.
      // They must agree byte for byte, also where malformed text is replaced.
      EXPECT_EQ(enc->GetBytes(text), enc->GetBytes(units)) << testing::PrintToString(text);
      EXPECT_EQ(enc->GetByteCount(text), enc->GetByteCount(units));
    }
    EXPECT_EQ(enc->GetString(allBytes), Utf16ToUtf8(enc->GetChars(allBytes)));
  }
}

TEST(Encodings, RangeChecksOfTheForms) {
  auto& enc = GetEncodingUTF8();
  TIdWideChars chars = u"abc";
  TIdBytes bytes = B("abc");
  TIdBytes dest(4);
  TIdBytes empty;
  TIdWideChars wdest(4, u'\0');
  // The count is judged by what remains after the index: in "abc", index 1 with count 3 fails on
  // the count, because two are left. A destination index past the array is reported as an index,
  // but one inside it with too little room behind it, such as 2 of 4 for three bytes, is reported
  // as the array.
  struct Case { std::function<void()> fn; std::string message; } cases[] = {
      {[&] { enc->GetBytes(std::string_view("abc"), -1, 1); }, "Character index out of bounds (-1)"},
      {[&] { enc->GetBytes(std::string_view("abc"), 1, 3); }, "Invalid count (3)"},
      {[&] { enc->GetByteCount(std::string_view("abc"), 0, -1); }, "Invalid count (-1)"},
      {[&] { enc->GetByteCount(chars, 4, 0); }, "Character index out of bounds (4)"},
      {[&] { enc->GetBytes(chars, 1, 3); }, "Invalid count (3)"},
      {[&] { enc->GetCharCount(bytes, 5, 0); }, "Invalid destination index (5)"},
      {[&] { enc->GetString(bytes, 1, 5); }, "Invalid destination array"},
      {[&] { enc->GetChars(bytes, 0, -2); }, "Invalid count (-2)"},
      {[&] { enc->GetBytes(static_cast<const char16_t*>(nullptr), 2, dest, 0); }, "Invalid source array"},
      {[&] { enc->GetBytes(chars, 0, 3, empty, 0); }, "Invalid destination array"},
      {[&] { enc->GetBytes(chars, 0, -1, dest, 0); }, "Invalid count (-1)"},
      {[&] { enc->GetBytes(chars, 0, 3, dest, 4); }, "Invalid destination index (4)"},
      {[&] { enc->GetBytes(chars, 0, 3, dest, 2); }, "Invalid destination array"},
      {[&] { enc->GetChars(bytes, 0, 3, wdest, 2); }, "Invalid destination array"},
      {[&] { enc->GetBytes(std::string_view("abc"), 0, 3, dest, -1); }, "Invalid destination index (-1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageOf(c.fn), c.message);

  // Writes into the caller's array land at the index and nowhere else.
  EXPECT_EQ(enc->GetBytes(chars, 1, 2, dest, 1), 2);
  // The zeros at both ends also show that the failing calls above, which were given the same
  // array, wrote nothing into it.
  EXPECT_EQ(dest, (TIdBytes{0, 'b', 'c', 0}));
  EXPECT_EQ(enc->GetBytes(std::string_view("\xC3\xA9"), 0, 2, dest, 2), 2);
  EXPECT_EQ(dest, (TIdBytes{0, 'b', 0xC3, 0xA9}));
  EXPECT_EQ(enc->GetChars(bytes, 1, 2, wdest, 2), 2);
  EXPECT_EQ(wdest, (TIdWideChars{0, 0, 'b', 'c'}));
  EXPECT_EQ(enc->GetBytes(chars, 0, 0, empty, 0), 0);  // a zero count writes nothing
  EXPECT_EQ(enc->GetString(bytes, 1, 1), "b");
  // An index equal to the length is valid as long as the count is 0; index 4 was refused above.
  EXPECT_EQ(enc->GetByteCount(std::string_view("abc"), 3, 0), 0);
}

TEST(Encodings, ConversionRoutines) {
  // Text positions are 0-based byte offsets of the UTF-8 text.
  EXPECT_EQ(TextRangeToBytes("hello", 3, 1), B("ell"));
  EXPECT_EQ(TextRangeToBytes("hello", -1, 2), B("llo"));
  EXPECT_TRUE(TextRangeToBytes("hello", -1, 9).empty());
  EXPECT_TRUE(TextRangeToBytes("hello", 0, 0).empty());
  EXPECT_THROW(TextRangeToBytes("hello", 1, -1), EAssertionFailed);
  // A range that cuts a character leaves a malformed piece: U+FFFD, "?" in ASCII.
  EXPECT_EQ(TextRangeToBytes("a\xC3\xA9", 2, 0, GetEncodingUTF8()), (TIdBytes{'a', 0xEF, 0xBF, 0xBD}));
  EXPECT_EQ(TextRangeToBytes("a\xC3\xA9", 2, 0), B("a?"));

  EXPECT_EQ(CharToBytes(u'\u00E9', GetEncodingUTF8()), (TIdBytes{0xC3, 0xA9}));
  EXPECT_EQ(CharToBytes(u'A', GetEncodingUTF16BE()), (TIdBytes{0, 'A'}));

  TIdBytes dest = B("x");
  AppendTextAsBytes(dest, "abc", 2);
  EXPECT_EQ(dest, B("xab"));
  // Both -1 and a length beyond the text append all of it, and 0 appends nothing.
  AppendTextAsBytes(dest, "de", -1);
  AppendTextAsBytes(dest, "fg", 10);
  AppendTextAsBytes(dest, "zz", 0);
  EXPECT_EQ(dest, B("xabdefg"));

  TIdBytes bytes = B("hello");
  // This overload takes the index before the length, the reverse of TextRangeToBytes: 1, 3 is
  // three bytes from offset 1.
  EXPECT_EQ(BytesToText(bytes, 1, 3), "ell");
  EXPECT_EQ(BytesToText(bytes, 2, -1), "llo");
  EXPECT_EQ(BytesToText(bytes, 9, -1), "");
  EXPECT_THROW(BytesToText(bytes, -1, 1), EAssertionFailed);
  EXPECT_EQ(BytesToText8Bit(TIdBytes{0xE9, 0x41}), "\xC3\xA9" "A");
  // Each byte is taken as the code point of the same value, so 0xFF becomes U+00FF, which is C3 BF
  // in UTF-8.
  EXPECT_EQ(BytesRangeToText8Bit(TIdBytes{0xE9, 0x41, 0xFF}, 1, -1), "A\xC3\xBF");
}

// Random unit sequences (lone surrogates included) survive UTF-7 and UTF-16
// unchanged, and random bytes decode to valid UTF-8 in every encoding.
TEST(Encodings, RandomInputRoundTripsAndStaysSafe) {
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, and the small moduli used below
    // would expose that, so they are shifted out.
    return seed >> 8;
  };
  for (int round = 0; round < 300; ++round) {
    std::u16string units;
    for (int n = int(next() % 24); n > 0; --n) {
      uint32_t kind = next() % 4;
      // One kind in four is ASCII, one is a surrogate from D800 to DFFF and the other two are any
      // unit, so lone and wrongly ordered surrogates turn up often.
      units += char16_t(kind == 0 ? next() % 0x80 : kind == 1 ? 0xD800 + next() % 0x800 : next() % 0x10000);
    }
    // UTF-8 is left out because it has no form for a lone surrogate and would replace it.
    for (const auto& enc : {GetEncodingUTF7(), GetEncodingUTF16LE(), GetEncodingUTF16BE()})
      EXPECT_EQ(enc->GetChars(enc->GetBytes(units)), units);

    TIdBytes bytes;
    for (int n = int(next() % 24); n > 0; --n) bytes.push_back(uint8_t(next()));
    for (const auto& enc : {GetEncodingUTF7(), GetEncodingUTF8(), GetEncodingUTF16LE(), GetEncodingUTF16BE(),
                            GetEncodingASCII(), GetEncoding8Bit()}) {
      String text = enc->GetString(bytes);
      EXPECT_TRUE(IsValidUtf8(text));
      // GetCharCount has to match what decoding really produces, and the maximum has to cover it
      // even for random bytes, since buffers are sized from such values.
      EXPECT_EQ(int32_t(enc->GetChars(bytes).size()), enc->GetCharCount(bytes));
      EXPECT_LE(enc->GetCharCount(bytes), enc->GetMaxCharCount(int32_t(bytes.size())));
    }
  }
}
