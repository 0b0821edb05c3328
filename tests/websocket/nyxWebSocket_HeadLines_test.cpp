/*
 * Checks when a head-line list may be folded away and rebuilt on demand. Each case fills a list,
 * optionally changes it, folds it, and then looks at whether the object is gone and whether its
 * lines read back equal. Contents or settings that plain text can't carry must keep the original
 * object alive.
 */
#include "websocket/nyxWebSocket_HeadLines.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace nyx;

namespace {

using Lines = std::vector<std::string>;

struct TFoldCase {
  const char* Rule;
  Lines Lines_;
  std::function<void(TStringList&)> Change;  // what a handler did to the list
  bool Folds;
};

// A folded list reads back line for line; a list whose text would lose
// something stays the same object, settings and all.
TEST(HeadLines, FoldTable) {
  const Lines head = {"GET / HTTP/1.1", "Host: a", "X-Empty:"};
  // Only its address is used, as the object attached to a line.
  static TObject tag;
  const std::vector<TFoldCase> cases = {
      {"plain lines", head, nullptr, true},
      {"no lines", {}, nullptr, true},
      {"empty lines count", {"", "a", "", ""}, nullptr, true},
      {"a line with an object", head, [](TStringList& l) { l.PutObject(1, &tag); }, false},
      {"a line break inside a line", head, [](TStringList& l) { l.TStringList::Put(1, "a\nb"); }, false},
      {"case-sensitive lookups", head, [](TStringList& l) { l.CaseSensitive = true; }, false},
      {"another separator", head, [](TStringList& l) { l.NameValueSeparator = ':'; }, false},
      {"a change handler", head, [](TStringList& l) { l.OnChange = [](TObject*) {}; }, false},
      {"sorted", head, [](TStringList& l) { l.SetSorted(true); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rule);
    TnyxWSHeadLines<TIdHeaderList> lines;
    TIdHeaderList* before = lines.Get();
    for (const auto& l : c.Lines_) before->Add(l);
    if (c.Change) c.Change(*before);
    // Copied before the fold, since the list behind the pointer may be gone afterwards.
    const Lines text = before->ToVector();
    lines.Fold();
    // Must come before the next Get, which makes a folded list again.
    EXPECT_EQ(lines.IfMade() == nullptr, c.Folds);
    TIdHeaderList* after = lines.Get();
    EXPECT_EQ(after->ToVector(), text);
    // After a real fold the old pointer proves nothing, so identity is compared only for lists
    // that stay.
    if (!c.Folds) {
      EXPECT_EQ(after, before);
    }
  }
}

TEST(HeadLines, HeaderListSettingsBlockTheFold) {
  TnyxWSHeadLines<TIdHeaderList> lines;
  lines.Get()->Add("Host: a");
  lines.Get()->SetNameValueSeparator("=");
  lines.Fold();
  ASSERT_NE(lines.IfMade(), nullptr);
  EXPECT_EQ(lines.Get()->GetNameValueSeparator(), "=");
}

}  // namespace
