#include "toolkit/nyxIdHeaderCoderBase.h"

#include <gtest/gtest.h>

#include "framework/nyxIdTextEncoding.h"
#include "toolkit/nyxIdHeaderCoder2022JP.h"
#include "toolkit/nyxIdHeaderCoderFw.h"
#include "toolkit/nyxIdHeaderCoderPlain.h"

using namespace nyx;

namespace {

// Takes the general coder out of the process-wide list for one test, so the
// coders registered before it answer.
struct TWithoutGeneralCoder {
  TWithoutGeneralCoder() { RemoveHeaderCoder(TIdHeaderCoderFw::Class()); }
  ~TWithoutGeneralCoder() { AddHeaderCoder(TIdHeaderCoderFw::Class()); }
};

struct TWithHooks {
  TWithHooks() {
    HeaderEncodingNeeded = [](const String& aCharSet, const String& aData, TIdBytes& aResult, bool& aHandled) {
      if (aCharSet != "x-rot") return;
      for (char c : aData) aResult.push_back(uint8_t(c + 1));
      aHandled = true;
    };
    HeaderDecodingNeeded = [](const String& aCharSet, const TIdBytes& aData, String& aResult, bool& aHandled) {
      if (aCharSet != "x-rot") return;
      for (uint8_t c : aData) aResult += char(c - 1);
      aHandled = true;
    };
  }
  ~TWithHooks() {
    HeaderEncodingNeeded = nullptr;
    HeaderDecodingNeeded = nullptr;
  }
};

}  // namespace

// The general coder is registered last and so answers every look-up; the
// others answer their names once it is gone, and nothing answers the rest.
TEST(HeaderCoderBase, LookupOrderFollowsRegistration) {
  const TIdHeaderCoderClass fw = TIdHeaderCoderFw::Class(), plain = TIdHeaderCoderPlain::Class(),
                            jp = TIdHeaderCoder2022JP::Class();
  struct Case {
    const char* CharSet;
    TIdHeaderCoderClass WithoutGeneral;
  } cases[] = {
      {"ISO-8859-1", plain}, {"iso-8859-15", plain}, {"Windows-1252", plain}, {"KOI8-R", plain},
      {"GB2312", plain},     {"us-ascii", plain},    {"ISO-2022-JP", jp},     {"iso-2022-jp", jp},
      {"UTF-8", nullptr},    {"x-unknown", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(FindHeaderCoder(c.CharSet), fw) << c.CharSet;
  TWithoutGeneralCoder without;
  for (const Case& c : cases) EXPECT_EQ(FindHeaderCoder(c.CharSet), c.WithoutGeneral) << c.CharSet;
  // Adding a listed class again changes nothing.
  const int32_t count = GHeaderCoderList().Count();
  AddHeaderCoder(plain);
  EXPECT_EQ(GHeaderCoderList().Count(), count);
}

TEST(HeaderCoderBase, BytesThroughCodersHooksAndFailures) {
  const String gruesse = "Gr\xC3\xBC\xC3\x9F" "e";
  EXPECT_EQ(EncodeHeaderBytes("UTF-8", gruesse), TextToBytes(gruesse, GetEncodingUTF8()));
  EXPECT_EQ(EncodeHeaderBytes("ISO-8859-1", gruesse), (TIdBytes{'G', 'r', 0xFC, 0xDF, 'e'}));
  String text;
  EXPECT_TRUE(DecodeHeaderBytes("ISO-8859-1", {'G', 'r', 0xFC, 0xDF, 'e'}, text));
  EXPECT_EQ(text, gruesse);

  TWithoutGeneralCoder without;
  try {
    EncodeHeaderBytes("UTF-8", gruesse);
    FAIL() << "no coder handles UTF-8 now";
  } catch (const EIdHeaderEncodeError& e) {
    EXPECT_STREQ(e.what(), "Could not encode header data using charset \"UTF-8\"");
  }
  text = "left over";
  EXPECT_FALSE(DecodeHeaderBytes("UTF-8", {'a'}, text));
  EXPECT_EQ(text, "");

  TWithHooks hooks;
  EXPECT_EQ(EncodeHeaderBytes("x-rot", "HAL"), (TIdBytes{'I', 'B', 'M'}));
  EXPECT_TRUE(DecodeHeaderBytes("x-rot", {'I', 'B', 'M'}, text));
  EXPECT_EQ(text, "HAL");
  EXPECT_THROW(EncodeHeaderBytes("UTF-8", "a"), EIdHeaderEncodeError);  // the hook declines it
  EXPECT_FALSE(DecodeHeaderBytes("UTF-8", {'a'}, text));
}

// The plain coder is one octet per character whatever the set is named.
TEST(HeaderCoderBase, PlainCoderIsEightBit) {
  const TIdHeaderCoderClass plain = TIdHeaderCoderPlain::Class();
  EXPECT_EQ(plain->Encode("KOI8-R", "\xC3\xBC"), TIdBytes{0xFC});
  EXPECT_EQ(plain->Decode("windows-1251", {0xFC}), "\xC3\xBC");
  EXPECT_FALSE(TIdHeaderCoder::Class()->CanHandle("UTF-8"));
  EXPECT_TRUE(TIdHeaderCoder::Class()->Encode("UTF-8", "a").empty());
}
