/*
 * Checks a numeric reply from three sides: turning lines into code and text and back, refusing bad
 * or duplicate codes, and passing code and text on by lookup, exception or assignment. Each test
 * builds its own replies, so no state carries over between them. Tests that involve a TIdReplies
 * collection are the ones where a code can clash with another reply or bring in a stored text.
 */
#include "framework/nyxIdReplyRFC.h"

#include <gtest/gtest.h>

namespace nyx {
namespace {

std::unique_ptr<TIdReplyRFC> Reply() { return std::make_unique<TIdReplyRFC>(nullptr); }

TEST(TIdReplyRFCFormat, ParsesAndFormatsContinuationLines) {
  auto r = Reply();
  TStringList lines{"250-first", "250 last"};
  // The separator after the code is dropped in parsing and rebuilt in formatting, with a hyphen on
  // each line but the last.
  r->SetFormattedReply(lines);
  EXPECT_EQ(r->NumericCode(), 250);
  EXPECT_EQ(r->Text().ToVector(), (std::vector<String>{"first", "last"}));
  EXPECT_EQ(r->FormattedReply().ToVector(), (std::vector<String>{"250-first", "250 last"}));
}

TEST(TIdReplyRFCFormat, FormattedReplyForms) {
  struct Case {
    String code;
    std::vector<String> text, formatted;
  } cases[] = {
      {"", {"plain", "lines"}, {"plain", "lines"}},  // no code: the text as it is
      {"220", {}, {"220"}},                          // code alone
      {"220", {"ready"}, {"220 ready"}},
      {"550", {"a", "b", "c"}, {"550-a", "550-b", "550 c"}},
  };
  for (const auto& c : cases) {
    auto r = Reply();
    r->SetCode(c.code);
    // Text() gives access to the reply's own list, so lines added here appear in FormattedReply.
    r->Text().AddStrings(c.text);
    EXPECT_EQ(r->FormattedReply().ToVector(), c.formatted) << c.code;
  }
}

TEST(TIdReplyRFCFormat, EndMarker) {
  struct Case {
    String line;
    bool end;
  } cases[] = {{"250 ok", true}, {"250-more", false}, {"250", true}, {"", true}, {"25", true}, {"2500x", false}};
  auto r = Reply();
  // A line ends the reply if nothing follows its first three characters or a space does; "2500x"
  // has a '0' there, so it does not.
  for (const auto& c : cases) EXPECT_EQ(r->IsEndMarker(c.line), c.end) << c.line;
}

TEST(TIdReplyRFCCodes, ValidityAndDuplicates) {
  auto r = Reply();
  try {
    r->SetCode("abc");
    FAIL();
  } catch (const EIdException& e) {
    EXPECT_STREQ(e.what(), "Reply Code is not valid: abc");
  }
  EXPECT_THROW(r->SetCode("99"), EIdException);
  EXPECT_THROW(r->SetCode("1000"), EIdException);
  // 999 is the highest code accepted, as 1000 was refused just above.
  r->SetCode("999");
  r->SetCode("");  // blank is accepted
  EXPECT_EQ(r->Code(), "");

  TIdReplies replies(nullptr, TIdReplyRFC::ReplyClass());
  replies.Add(250, "Ok");
  TIdReply* other = replies.Add(251, "Forward");
  try {
    // The clash is found through the shared collection: this reply holds 251 and asks for its
    // sibling's 250.
    other->SetCode("250");
    FAIL();
  } catch (const EIdException& e) {
    EXPECT_STREQ(e.what(), "Reply Code already exists: 250");
  }
  EXPECT_THROW(replies.Add(250, "again"), EIdException);
  EXPECT_EQ(replies.Count(), 2) << "a reply that failed SetReply is freed again";
}

TEST(TIdReplyRFCCodes, RepliesFillTheTextByCode) {
  TIdReplies texts(nullptr, TIdReplyRFC::ReplyClass());
  texts.Add(421, "Service not available");
  TIdReplyRFC r(nullptr, &texts);
  r.SetCode("421");
  // The reply has only its code until this call fetches the text stored under 421.
  r.UpdateText();
  EXPECT_EQ(r.Text().Text(), "Service not available\r\n");
  EXPECT_EQ(r.GetDisplayName(), "421 Service not available");
  EXPECT_EQ(texts.Find(""), nullptr);
  EXPECT_EQ(texts.Find("500"), nullptr);
}

TEST(TIdReplyRFCCodes, RaiseReplyErrorCarriesCodeAndText) {
  auto r = Reply();
  r->SetReply(550, "No such user");
  try {
    r->RaiseReplyError();
  } catch (const EIdReplyRFCError& e) {
    EXPECT_EQ(e.ErrorCode(), 550);
    EXPECT_EQ(e.Message(), "No such user\r\n");
  }
}

TEST(TIdReplyRFCCodes, AssignCopiesCodeAndTextEvenWhenEmpty) {
  auto a = Reply(), b = Reply();
  a->SetReply(354, "Go ahead");
  b->Assign(a.get());
  EXPECT_EQ(b->NumericCode(), 354);
  EXPECT_EQ(b->Text().Get(0), "Go ahead");
  auto empty = Reply();
  // The source's blank code must replace 354 without being refused as invalid.
  EXPECT_NO_THROW(b->Assign(empty.get()));
  EXPECT_FALSE(b->ReplyExists());
}

}  // namespace
}  // namespace nyx
