/*
 * Checks the toolkit's general helpers: mask matching, JSON, hex and Base64 text, streams, object
 * release, GUIDs, time and SHA-2. Expected values mostly stand in tables or are published digests,
 * while the mask matcher is also compared with a slower second matcher built from a token list.
 * Randomness, the clock and the hash provider are process-wide, so tests swap in predictable
 * functions and read global counters to see which path ran. Such replacements, like the TZ
 * variable, must be undone before the next test, or later results would depend on test order.
 */
#include "toolkit/nyxBase_Helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "HashTestSupport.h"
#include "support/CryptoHooksGuard.h"
#include "framework/nyxIdGlobal.h"
#include "framework/nyxIdText.h"
#include "framework/nyxIdSystem.h"
#include "platform/CodePages.h"
#include "platform/RandomSource.h"

using namespace nyx;
using namespace nyx::test;

// ---- masks and case-insensitive text ----------------------------------------------------

TEST(BaseHelpersMask, MatchesWholeTextIgnoringCase) {
  struct Case {
    const char* text;
    const char* mask;
    bool match;
  } cases[] = {
      {"GET / HTTP/1.1", "GET *", true},
      {"get / http/1.1", "GET *", true},
      {"GET", "GET *", false},          // the blank is part of the mask
      {"POST /x HTTP/1.1", "*HTTP/1.*", true},
      {"POST /x HTTP/2", "*HTTP/1.*", false},
      {"", "*", true},
      {"", "?", false},
      {"abc", "a?c", true},
      {"abc", "a?", false},             // whole text
      {"abc", "***", true},
      {"group/level", "group*", true},
      {"group/level/sub-level-1", "group/level/*-1", true},
      {"b", "[a-c]", true},
      {"B", "[a-c]", true},             // sets ignore case too
      {"d", "[a-c]", false},
      {"d", "[!a-c]", true},
      {"x", "[xyz]", true},
      {"a[b", "a[b", true},             // "[" without "]" stands for itself
      {"é", "?", true},                 // "?" is one character, not one byte
      {"ÉTÉ", "été", true},             // case folds beyond ASCII
      {"aXbXc", "*b*c", true},
      {"mississippi", "*sip*", true},
      {"mississippi", "*sipx*", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TextMatchesMask(c.text, c.mask), c.match) << c.text << " ~ " << c.mask;
}

namespace {

// The matcher as it was, parsing the mask into a list first: the behaviour
// the in-place matcher keeps.
char32_t RefNext(std::string_view s, size_t& i) {
  size_t len = 1;
  const char32_t c = DecodeUtf8Char(reinterpret_cast<const uint8_t*>(s.data()) + i, s.size() - i, len);
  i += len;
  // Text and mask both pass through here, so both sides of a comparison are folded, range ends
  // included. The index moves by the decoded length, which keeps a multi-byte character in one
  // piece.
  return FoldCaseChar(c);
}

// First turns the mask into tokens, then walks the text with one remembered star. For "aXbXc" and
// "*b*c" the first star grows over "aX" until b fits, the second star then replaces it as the
// retry point and grows over "X", and c ends both text and tokens, so the result is true.
bool ReferenceMatch(std::string_view text, std::string_view mask) {
  // ch has a meaning only for kind 'c', negated and ranges only for kind '['.
  struct Token {
    char kind;  // '*', '?', 'c', '['
    char32_t ch = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges = {};
  };
  std::vector<Token> tokens;
  for (size_t i = 0; i < mask.size();) {
    if (mask[i] == '*') {
      ++i;
      // A run of stars becomes one token, so "***" costs no more than "*".
      if (tokens.empty() || tokens.back().kind != '*') tokens.push_back({'*'});
    } else if (mask[i] == '?') {
      ++i;
      tokens.push_back({'?'});
    } else if (mask[i] == '[' && mask.find(']', i + 1) != std::string_view::npos) {
      // Reached only when a closing bracket follows somewhere, which the loop below needs in order
      // to stop. Without one, as in "a[b", the bracket falls through to the literal branch.
      Token set{'['};
      size_t j = i + 1;
      // Only a leading exclamation mark negates. In "[!!]" the second one is a member, so that set
      // takes any character except "!".
      if (mask[j] == '!') {
        set.negated = true;
        ++j;
      }
      while (mask[j] != ']') {
        char32_t lo = RefNext(mask, j), hi = lo;
        // A hyphen makes a range only when a character other than the closing bracket follows it.
        // In "[b-]" it is therefore an ordinary member, and in "[-]" it is read as the first
        // character.
        if (mask[j] == '-' && j + 1 < mask.size() && mask[j + 1] != ']') {
          ++j;
          hi = RefNext(mask, j);
        }
        // A single character is stored as a range with equal ends. A reversed range such as
        // "[z-a]" is kept as written and contains nothing, because no character is both above z
        // and below a.
        set.ranges.emplace_back(lo, hi);
      }
      i = j + 1;
      tokens.push_back(set);
    } else {
      tokens.push_back({'c', RefNext(mask, i)});
    }
  }
  // Stars never get here, since the loop below handles them first; whatever is neither '?' nor 'c'
  // is a set.
  const auto takes = [](const Token& k, char32_t c) {
    if (k.kind == '?') return true;
    if (k.kind == 'c') return c == k.ch;
    bool in = false;
    for (const auto& [lo, hi] : k.ranges) in = in || (c >= lo && c <= hi);
    // With no ranges, in stays false: "[]" takes no character at all, and "[!]" takes any one
    // character.
    return in != k.negated;
  };
  // starToken is the token after the latest star, or npos while none was seen; starText is where
  // the text taken by that star ends. Keeping only the latest star is enough, because an earlier
  // one has already found the earliest fit for its part, and it avoids exponential retries.
  size_t t = 0, m = 0, starToken = String::npos, starText = 0;
  while (t < text.size()) {
    if (m < tokens.size() && tokens[m].kind == '*') {
      // The star takes nothing at first and grows only when a later token fails.
      starToken = ++m;
      starText = t;
      continue;
    }
    if (m < tokens.size()) {
      // Decoding advances a copy, so a character that does not fit leaves t where it was.
      size_t next = t;
      if (takes(tokens[m], RefNext(text, next))) {
        t = next;
        ++m;
        continue;
      }
    }
    // Also reached when the tokens run out before the text. "abc" against "a?" stops here with "c"
    // left over and no star to absorb it.
    if (starToken == String::npos) return false;
    // Called only to move starText: the star takes one more whole character, and matching resumes
    // right behind it.
    RefNext(text, starText);
    t = starText;
    m = starToken;
  }
  while (m < tokens.size() && tokens[m].kind == '*') ++m;
  // Stars left at the end match empty text, but any other token left means failure: "GET" against
  // "GET *" still has the blank to match.
  return m == tokens.size();
}

}  // namespace

// Every mask against every text, odd sets, stray brackets, broken UTF-8
// and non-ASCII case included.
TEST(BaseHelpersMask, MatchesAsTheListParsingMatcher) {
  const char* texts[] = {"",
                         "GET / HTTP/1.1",
                         "get /chat?x=1 http/1.1",
                         "POST /nyx/xhr/abc HTTP/1.1",
                         "post /nyx/protocol/ HTTP/1.0",
                         "GET /s3cret/room HTTP/2",
                         "a[b]c",
                         "a]b",
                         "a-b",
                         "!x",
                         "ÉTÉ été",
                         "ß",
                         "\xff\xfe GET",
                         "\xe2\x82",
                         "aaaaab",
                         "mississippi",
                         "*?[]",
                         "Upgrade: websocket"};
  // The first closing bracket ends a set, even directly after the opening one. So "a[]b]c" is an
  // empty set followed by the literal "b]c" and matches nothing, and "[]]" is an empty set
  // followed by "]".
  const char* masks[] = {"",      "*",         "?",          "GET *",           "*HTTP/1.*",    "POST /nyx/xhr/*",
                         "*/s3cret*", "[a-c]*",  "*[!a-c]",    "a[]b]c",          "a[!]b",        "a[b",
                         "a[",    "[",         "[]",         "[!]",             "[]]",          "a[-]b",
                         "a[b-]c", "[z-a]*",   "*[é-ê]*",    "ÉTÉ*",            "*?",           "?*?",
                         "**a**", "*a*a*b",    "*sip*",      "\xff*",           "*\xe2\x82",    "[\xe2]*",
                         "*[*]*", "*[?]*",     "[!!]x",      "*UPGRADE: WEBSOCKET"};
  for (const char* text : texts)
    for (const char* mask : masks)
      EXPECT_EQ(TextMatchesMask(text, mask), ReferenceMatch(text, mask)) << text << " ~ " << mask;
}

// Request lines reach a megabyte; a recursive matcher overflows the stack or
// backtracks exponentially on masks of many stars.
TEST(BaseHelpersMask, MegabyteLineWithManyStarsEnds) {
  const String line(1 << 20, 'a');
  // The line holds no b, so the answer is known only after the last star has been tried at every
  // remaining position. That is the costliest case for a matcher that retries.
  EXPECT_FALSE(TextMatchesMask(line, "*a*a*a*a*b"));
  EXPECT_TRUE(TextMatchesMask(line, "*a*a*a*a*a"));
  EXPECT_FALSE(TextMatchesMask(line, "*a?a*b*a"));
  EXPECT_TRUE(TextMatchesMask("GET /" + line + " HTTP/1.1", "GET *HTTP/1.*"));
  EXPECT_FALSE(TextMatchesMask(line, String(200, '*') + "b"));
}

TEST(BaseHelpersText, ContainsAndStartsIgnoringCase) {
  struct Case {
    const char* text;
    const char* sub;
    bool contains;
    bool starts;
  } cases[] = {
      {"Upgrade: WebSocket", "upgrade: websocket", true, true},
      {"X-Upgrade: websocket", "Upgrade: websocket", true, false},
      {"Straße", "STRASSE", false, false},  // simple case mapping only
      {"ÄPFEL", "äpf", true, true},
      {"abc", "", true, true},
      {"", "a", false, false},
      {"ab", "abc", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContainsTextNoCase(c.text, c.sub), c.contains) << c.text << " / " << c.sub;
    EXPECT_EQ(StartsTextNoCase(c.text, c.sub), c.starts) << c.text << " / " << c.sub;
  }
  // Unlike the two searches above, replacing respects case: the capital A stays, and both
  // occurrences of b change.
  EXPECT_EQ(ReplaceAllSubstrings("a-b-A-b", "b", "c"), "a-c-A-c");
}

// ---- JSON escaping ---------------------------------------------------------------------

TEST(BaseHelpersJSON, EscapesEveryNonAsciiCharacterAsUtf16Units) {
  // Hex digits come out in upper case, and the slash and 7F are escaped too, although JSON would
  // allow them as they are. For U+1F600, subtracting 10000 hex leaves F600; its upper ten bits,
  // 3D, give D83D and its lower ten, 200, give DE00.
  struct Case {
    const char* text;
    const char* escaped;
  } cases[] = {
      {"a/b", "a\\/b"},
      {"caf\xC3\xA9", "caf\\u00E9"},
      {"\t\b\n\f\r", "\\t\\b\\n\\f\\r"},
      {"\"q\" \\", "\\\"q\\\" \\\\"},
      {"\x01\x1F\x7F", "\\u0001\\u001F\\u007F"},
      {"\xE2\x82\xAC", "\\u20AC"},                  // euro sign
      {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},       // U+1F600: a surrogate pair
      {"\xFF", "\\uFFFD"},                          // malformed input
      {"plain text 123", "plain text 123"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeJSONText(c.text), c.escaped) << c.text;
}

// ---- hexadecimal, Base64 and UTF-8 -----------------------------------------------------

TEST(BaseHelpersHex, PairsBecomeBytes) {
  EXPECT_EQ(HexTextToBytes("616263"), Bytes("abc"));
  EXPECT_EQ(HexTextToBytes("6162F"), Bytes("ab"));  // odd last digit ignored
  EXPECT_EQ(HexTextToBytes("fFa0"), (TIdBytes{0xFF, 0xA0}));
  EXPECT_TRUE(HexTextToBytes("").empty());
  EXPECT_EQ(HexTextToChars("41E9"), "A\xC3\xA9");  // 8-bit: byte E9 is U+00E9
  // The first pair is valid, so the message must name the second pair, not the whole text.
  // Catching by hand allows the wording to be compared.
  try {
    HexTextToBytes("61zz");
    FAIL() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'$zz' is not a valid integer value");
  }
  // A sign is not a hex digit, even though "-1" would parse as a number.
  EXPECT_THROW(HexTextToBytes("-1"), EConvertError);
}

TEST(BaseHelpersHex, Base64AndDigestsOfHexText) {
  // The hex text is decoded first, so Base64 sees the three bytes of "abc". Two bytes leave the
  // last group short and bring one padding sign.
  EXPECT_EQ(HexToBase64("616263"), "YWJj");
  EXPECT_EQ(HexToBase64("6162"), "YWI=");
  EXPECT_EQ(HexToBase64(""), "");
  // RFC 6455 section 1.3: SHA-1 of the key and GUID, in Base64.
  EXPECT_EQ(HexToBase64("b37a4f2cc0624f1690f64606cf385945b2bec4ea"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // This is the digest of the three bytes "abc", not of the six hex characters.
  EXPECT_EQ(MD5HexOfHexText("616263"), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(BaseHelpersText, Base64TextRoundTrips) {
  EXPECT_EQ(EncodeBase64Text("Man", true), "TWFu");
  EXPECT_EQ(EncodeBase64Text("\xC3\xA9", true), "w6k=");
  EXPECT_EQ(EncodeBase64Text("\xC3\xA9", false), "w6k=");  // the ANSI code page is UTF-8
  EXPECT_EQ(DecodeBase64Text("dXNlcjpwYXNz"), "user:pass");
  EXPECT_EQ(DecodeBase64Text("6Q=="), "\xC3\xA9");  // byte E9 read as 8-bit text
  EXPECT_EQ(DecodeBase64Text(""), "");
}

TEST(BaseHelpersText, Utf8Conversions) {
  EXPECT_EQ(UTF8BytesToText(TIdBytes{'a', 0xC3, 0xA9}), "a\xC3\xA9");
  EXPECT_EQ(UTF8BytesToText(TIdBytes{'a', 0xC3}), "a\xEF\xBF\xBD");  // cut sequence: U+FFFD
  EXPECT_EQ(TextToUTF8Bytes("\xC3\xA9"), (TIdBytes{0xC3, 0xA9}));
  TMemoryStream stream;
  // Six bytes for five characters, since é takes two. Writing leaves the position at the end, so
  // the text can only come out whole if reading does not start from the current position.
  stream.WriteBuffer("h\xC3\xA9llo", 6);
  EXPECT_EQ(UTF8StreamText(stream), "h\xC3\xA9llo");  // whole content, position at the end
  EXPECT_EQ(stream.Position(), 6);
}

// ---- streams and release ----------------------------------------------------------------

TEST(BaseHelpersStreams, KeepStreamTail) {
  struct Case {
    int64_t count;
    const char* kept;
  } cases[] = {{2, "ef"}, {6, "abcdef"}, {10, "abcdef"}, {0, ""}, {-3, ""}};
  for (const auto& c : cases) {
    TStringStream stream("abcdef");
    // Starting away from both ends shows that the tail is counted from the end of the stream, not
    // from the current position.
    stream.SetPosition(1);
    KeepStreamTail(stream, c.count);
    EXPECT_EQ(stream.DataString(), c.kept) << c.count;
    EXPECT_EQ(stream.Position(), int64_t(strlen(c.kept))) << c.count;
  }
}

namespace {
// ref points at the caller's own variable, so the object can see during its release whether that
// variable is already null. It must be set before the release, because BeforeDestruction
// dereferences it.
struct TWatched : TObject {
  TWatched** ref = nullptr;
  bool refClearedFirst = false;
  bool raise = false;
  void BeforeDestruction() override {
    refClearedFirst = *ref == nullptr;
    if (raise) throw Exception("destructor failed");
  }
};
// The object's own flag is gone once it is freed, so the destructor copies it here.
bool gSawClearedRef = false;
struct TWatchedNoRaise : TWatched {
  ~TWatchedNoRaise() override { gSawClearedRef = refClearedFirst; }
};
}  // namespace

TEST(BaseHelpersRelease, ClearsReferenceBeforeFreeing) {
  TWatched* obj = new TWatchedNoRaise();
  obj->ref = &obj;
  FreeObjectAndNil(obj);
  EXPECT_EQ(obj, nullptr);
  EXPECT_TRUE(gSawClearedRef);
  FreeObjectAndNil(obj);  // nil-safe

  TWatched* failing = new TWatched();
  failing->ref = &failing;
  failing->raise = true;
  // The release clears failing, and the raised error leaves the object allocated; without this
  // second pointer it would leak.
  TWatched* keep = failing;
  FreeObjectAndNilQuietly(failing);  // the error is dropped
  EXPECT_EQ(failing, nullptr);
  delete keep;  // BeforeDestruction raised before the delete

  auto* plain = new std::string("x");
  DisposeAndNil(plain);
  EXPECT_EQ(plain, nullptr);

  MoveBytesIfAny(nullptr, nullptr, 0);  // nothing to copy, nothing touched
}

TEST(BaseHelpersClasses, OwnNamesAndStrictCommaList) {
  TnyxDelimitedStringList list;
  // Strict splitting breaks at the comma only, so "a b" stays one item.
  list.SetDelimitedText("a b,c");
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list[0], "a b");
  EXPECT_EQ(list[1], "c");
  EXPECT_EQ(list.ClassName(), "TnyxDelimitedStringList");
  EXPECT_EQ(TnyxStringStream("x").ClassName(), "TnyxStringStream");
  EXPECT_EQ(TnyxStringStream("xy").DataString(), "xy");
}

// ---- identity and time ------------------------------------------------------------------

namespace {
// Each byte tells its own position, so a GUID built from 16 of them shows which bits were
// overwritten: F6 becomes 46 and F8 becomes B8.
void CountingBytes(void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  for (size_t i = 0; i < len; ++i) p[i] = uint8_t(0xF0 + i);
}
}  // namespace

TEST(BaseHelpersGuid, DrawsFromTheSecureSourceWithVersion4Bits) {
  {
    // The inner block ends the pinning before the loop below, which would otherwise draw the same
    // GUID 50 times.
    TScopedRandomSource pinned(CountingBytes);
    // Bytes F0 F1 ... FF; byte 6 gets version 4, byte 8 the RFC 4122 variant.
    EXPECT_EQ(NewGuidHex(), "F0F1F2F3F4F546F7B8F9FAFBFCFDFEFF");
  }
  std::set<String> seen;
  for (int i = 0; i < 50; ++i) {
    String guid = NewGuidHex();
    ASSERT_EQ(guid.size(), 32u);
    EXPECT_EQ(guid.find_first_not_of("0123456789ABCDEF"), String::npos) << guid;
    // Digit 12 is the upper half of byte 6. Digit 16 is the upper half of byte 8, whose top bits
    // 10 leave only 8, 9, A or B.
    EXPECT_EQ(guid[12], '4') << guid;
    EXPECT_NE(String("89AB").find(guid[16]), String::npos) << guid;
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// The difference is taken modulo 2 to the 32nd: from FFFFFFF0 there are 16 ticks to the wrap and
// 16 more to 10 hex, together 20 hex.
TEST(BaseHelpersTime, TicksBetweenAcrossAWrap) {
  EXPECT_EQ(TicksBetween(5, 10), 5u);
  EXPECT_EQ(TicksBetween(0xFFFFFFF0u, 0x10u), 0x20u);
  EXPECT_EQ(TicksBetween(7, 7), 0u);
  uint64_t a = CurrentTicks();
  EXPECT_GE(CurrentTicks(), a);
}

namespace {
uint64_t FixedTicks() { return 42; }
uint64_t OtherTicks() { return 7; }
}  // namespace

// A test's clock is in force while its guard lives, nested guards restore
// in order, and the system's clock comes back after them.
TEST(BaseHelpersTime, ScopedTicksSourceReplacesAndRestoresTheClock) {
  {
    TnyxScopedTicksSource outer(&FixedTicks);
    EXPECT_EQ(CurrentTicks(), 42u);
    {
      TnyxScopedTicksSource inner(&OtherTicks);
      EXPECT_EQ(CurrentTicks(), 7u);
    }
    EXPECT_EQ(CurrentTicks(), 42u);
  }
  const uint64_t system = GetTickCount64Ms();
  EXPECT_GE(CurrentTicks(), system);
  // The subtraction is unsigned, so it means something only when the check before it holds. The
  // minute of slack allows for a slow machine.
  EXPECT_LT(CurrentTicks() - system, 60000u);
  EXPECT_EQ(SetTicksSource(nullptr), SetTicksSource(nullptr));
}

TEST(BaseHelpersTime, UnixTextIsUtcSeconds) {
  // setenv may invalidate the pointer getenv returned, so the value is copied. Afterwards old is
  // only tested for null, which tells an unset variable from an empty one.
  const char* old = getenv("TZ");
  String saved = old ? old : "";
  // The same instant reads 03:04, 04:04 and 22:04 the day before in these zones, yet the text must
  // not change. The 678 milliseconds are cut off, not rounded up to the next second.
  for (const char* zone : {"UTC0", "CET-1", "EST5"}) {
    setenv("TZ", zone, 1);
    // The C library may keep using the previous zone until it is told to read TZ again.
    tzset();
    // 2020-01-02 03:04:05.678 UTC is 1577934245.678.
    TDateTime local = UTCToLocal(EncodeDateTime(2020, 1, 2, 3, 4, 5, 678));
    EXPECT_EQ(DateTimeToUnixText(false, local), "1577934245") << zone;
    EXPECT_EQ(DateTimeToUnixText(true, local), "1577934245678") << zone;
  }
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// ---- SHA-2 ------------------------------------------------------------------------------

namespace {
int gAvailabilityAsked = 0;
bool RefusingProvider() {
  ++gAvailabilityAsked;
  return false;
}
// Same behaviour as the first provider but a different function, so rebinding the hook can be told
// apart from asking the same provider again.
bool OtherRefusingProvider() {
  ++gAvailabilityAsked;
  return false;
}
}  // namespace

class BaseHelpersSHA2 : public ::testing::Test {
 protected:
  void SetUp() override {
    gAvailabilityAsked = 0;
    gUpdateCalls = 0;
  }
  // Runs before the fixture's members are destroyed, so the folder is reset while FHooks still
  // exists.
  void TearDown() override { SetOpenSSLFolder(""); }
  nyx::test::TCryptoHooksGuard FHooks;
};

TEST_F(BaseHelpersSHA2, NativeWithoutProvider) {
  EXPECT_EQ(BytesToHexText(SHA256OfBytes(Bytes("abc"))), Upper("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(BytesToHexText(SHA384OfBytes(Bytes("abc"))),
            Upper("cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"));
  EXPECT_EQ(BytesToHexText(SHA512OfBytes(Bytes("abc"))),
            Upper("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
                  "454d4423643ce80e2a9ac94fa54ca49f"));
}

// Asking may mean trying to load the TLS library: a provider that said no
// is asked once, until other hooks are bound or a new folder is set.
TEST_F(BaseHelpersSHA2, RefusalIsRememberedPerProvider) {
  HashingAvailableHook.Set(RefusingProvider);
  // The digest must be right on every pass, while the count below shows that only the first pass
  // asked.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(SHA256OfBytes(Bytes("abc")), NativeSHA256(Bytes("abc")));
  EXPECT_EQ(gAvailabilityAsked, 1);

  HashingAvailableHook.Set(OtherRefusingProvider);
  SHA256OfBytes(Bytes("abc"));
  SHA256OfBytes(Bytes("abc"));
  // The counter keeps running through the test: one question for each of the two providers, then a
  // third after the folder changes.
  EXPECT_EQ(gAvailabilityAsked, 2);

  SetOpenSSLFolder("/opt/ssl/");
  EXPECT_EQ(OpenSSLFolder(), "/opt/ssl/");
  SHA256OfBytes(Bytes("abc"));
  EXPECT_EQ(gAvailabilityAsked, 3);
}

TEST_F(BaseHelpersSHA2, ProviderUsedWhenOffered) {
  InstallNativeHashHooks();
  const TIdBytes data(5000, 'x');
  EXPECT_EQ(SHA384OfBytes(data), NativeSHA384(data));
  // Both routes give the same digest, so only this counter proves that the provider did the work.
  EXPECT_GT(gUpdateCalls, 0);

  // A provider that names the algorithm but cannot start it: native again.
  NewHashContextHook[haSHA512].Set([]() -> TIdHashIntCtx { return nullptr; });
  // The SHA-384 call has already counted updates. From zero, an unchanged counter shows that no
  // data went to the provider.
  gUpdateCalls = 0;
  EXPECT_EQ(SHA512OfBytes(data), NativeSHA512(data));
  EXPECT_EQ(gUpdateCalls, 0);
}

TEST(BaseHelpersFolder, ApplicationFolderEndsWithDelimiter) {
  String folder = ApplicationFolder();
  // Stops the test here on an empty result, because front and back are undefined for an empty
  // string.
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  EXPECT_EQ(folder.front(), '/');
}
