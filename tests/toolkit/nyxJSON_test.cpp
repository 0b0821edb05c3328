#include "toolkit/nyxJSON.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <optional>

#include "toolkit/nyxBase_Helpers.h"

using namespace nyx;

namespace {

String Reparsed(std::string_view aText, bool* aComplete = nullptr) {
  TnyxJSON doc;
  const bool complete = doc.Read(aText);
  if (aComplete) *aComplete = complete;
  return doc.GetText();
}

}  // namespace

// ---- parser and writer ----------------------------------------------------------------

TEST(JSONRead, TextsComeBackAsWrittenWithoutWhitespace) {
  struct Case {
    const char* in;
    const char* out;
    bool complete;
  } cases[] = {
      {"{ \"a\" : 1 ,\t\"b\" : \"x\\\"y\" }", "{\"a\":1,\"b\":\"x\\\"y\"}", true},
      {"{}", "{}", true},
      {"[]", "[]", true},
      {"  {\"a\":1}", "{\"a\":1}", true},
      // Leading whitespace is not skipped before the choice: the object
      // parser finds "[".
      {" [1,2]", "{}", false},
      {"", "{}", false},
      // Comments to the end of the line, members without commas, a comma
      // before the end.
      {"{\"a\":1\n# a note, \"x\":2\n\"b\":2 \"c\":3,}", "{\"a\":1,\"b\":2,\"c\":3}", true},
      {"[1 2,3,]", "[1,2,3]", true},
      {"{\"a\":[1,{\"b\":[true,false,null]},[]],\"c\":{}}", "{\"a\":[1,{\"b\":[true,false,null]},[]],\"c\":{}}", true},
      // Values as written: numbers keep their digits, strings their escapes.
      {"[+1,-0.5e+3,007,1E5,1.0]", "[+1,-0.5e+3,007,1E5,1.0]", true},
      {"[\"\\u00e9\\/\\n\",\"\\ud800\"]", "[\"\\u00e9\\/\\n\",\"\\ud800\"]", true},
      {"[TRUE,False,NULL]", "[true,false,null]", true},
      {"{TRUE:1,false:2}", "{\"TRUE\":1,\"false\":2}", true},
      // A quote after an escaped backslash ends the string wherever it is.
      {"{\"p\":\"C:\\\\\" , \"q\":1}", "{\"p\":\"C:\\\\\",\"q\":1}", true},
      {"{\"p\":\"a\\\\\"\n}", "{\"p\":\"a\\\\\"}", true},
      {"{\"a\":\"\\\"\",\"b\":2}", "{\"a\":\"\\\"\",\"b\":2}", true},
      // An empty name is still a name, also for arrays and objects.
      {"{\"\":[1],\"\":{}}", "{\"\":[1],\"\":{}}", true},
      {"{\"a\":1} trailing text", "{\"a\":1}", true},
      // Faults: what came before stays, containers included.
      {"{\"a\":1,\"b\":}", "{\"a\":1}", false},
      {"{\"a\":tru}", "{}", false},
      {"[1,2,x]", "[1,2]", false},
      {"{\"a\":[1,2", "{\"a\":[1,2]}", false},
      {"{\"a\":[1,{\"b\":", "{\"a\":[1,{}]}", false},
      {"{\"a\":\"abc", "{}", false},
      {"[\"\\u12\"]", "[]", false},
      {"[\"\\", "[]", false},
      {"{\"a\" 1}", "{}", false},
      {"[1.]", "[]", false},
      {"[-]", "[]", false},
      {"[1e]", "[]", false},
      {"{1:2}", "{}", false},
  };
  for (const auto& c : cases) {
    bool complete = false;
    EXPECT_EQ(Reparsed(c.in, &complete), c.out) << c.in;
    EXPECT_EQ(complete, c.complete) << c.in;
    // What was written reads back to itself.
    EXPECT_EQ(Reparsed(c.out), c.out) << c.in;
  }
}

TEST(JSONRead, KindsNamesAndValues) {
  TnyxJSON doc;
  ASSERT_TRUE(doc.Read("{\"s\":\"a\\tb\",\"n\":-12.5,\"t\":true,\"z\":null,\"o\":{\"k\":1},\"l\":[1,\"x\"]}"));
  EXPECT_FALSE(doc.GetIsArray());
  ASSERT_EQ(doc.GetCount(), 6);
  struct Case {
    const char* name;
    TnyxJSONtype kind;
    const char* value;
  } cases[] = {
      {"s", nyxJSONString, "a\\tb"}, {"n", nyxJSONNumber, "-12.5"},        {"t", nyxJSONBoolean, "true"},
      {"z", nyxJSONNull, "null"},    {"o", nyxJSONObject, "{\"k\":1}"}, {"l", nyxJSONList, "[1,\"x\"]"},
  };
  for (const auto& c : cases) {
    auto node = doc.GetNode(c.name);
    ASSERT_TRUE(node) << c.name;
    EXPECT_EQ(node->GetJSONType(), c.kind) << c.name;
    EXPECT_EQ(node->GetValue().AsString(), c.value) << c.name;
  }
  EXPECT_EQ(doc.GetNode("o")->GetCount(), 1);
  EXPECT_EQ(doc.GetNode("o")->GetNode("k")->GetValue().AsInteger(), 1);
  EXPECT_EQ(doc.GetNode("l")->GetItem(1)->GetValue().AsString(), "x");
  EXPECT_EQ(doc.GetNode("S"), nullptr);  // names are case-sensitive
  EXPECT_EQ(doc.GetItem(6), nullptr);
  EXPECT_EQ(doc.GetItem(-1), nullptr);
  EXPECT_EQ(doc.GetNode("s")->GetCount(), 0);
}

TEST(JSONRead, BoundsEndTheParseWithWhatCameBefore) {
  // Nesting: up to MaxDepth levels (the document itself is one).
  for (int depth : {JSONDefaultMaxDepth, JSONDefaultMaxDepth + 1, 200000}) {
    String text = String(size_t(depth), '[') + String(size_t(depth), ']');
    TnyxJSON doc;
    EXPECT_EQ(doc.Read(text), depth <= JSONDefaultMaxDepth) << depth;
    if (depth <= JSONDefaultMaxDepth) {
      EXPECT_EQ(doc.GetText(), text);
    }
  }
  struct Case {
    size_t maxNodes, maxString;
    const char* in;
    const char* out;
  } cases[] = {
      {3, 100, "[1,2,3,4]", "[1,2,3]"},
      {3, 100, "[1,[2,3]]", "[1,[2]]"},  // containers count
      {4, 100, "{\"a\":[1,2],\"b\":1}", "{\"a\":[1,2],\"b\":1}"},
      {10, 4, "[\"abcd\",\"abcde\"]", "[\"abcd\"]"},
      {10, 4, "{\"abcd\":1,\"abcde\":2}", "{\"abcd\":1}"},
      {10, 4, "[1234,12345]", "[1234]"},
  };
  for (const auto& c : cases) {
    TnyxJSON doc;
    doc.MaxNodes = c.maxNodes;
    doc.MaxStringLength = c.maxString;
    const bool complete = doc.Read(c.in);
    EXPECT_EQ(doc.GetText(), c.out) << c.in;
    EXPECT_EQ(complete, String(c.in) == c.out) << c.in;
  }
}

// A raw control character inside a string or a name ends the parse at its
// offset (RFC 8259 section 7), past the eight-octet steps of the scan too;
// escaped, or any octet from 0x20 up, it is string text.
TEST(JSONRead, RawControlCharactersInStringsAreRefusedAtTheirOffset) {
  const std::string tail = "0123456789abcdefghij";  // longer than a step
  struct Case {
    std::string in;
    std::string out;     // what stays
    size_t offset;       // npos: the whole text parsed
  } cases[] = {
      {std::string("{\"a\":1,\"b\":\"x") + '\0' + "y\"}", "{\"a\":1}", 13},
      {"{\"a\":\"tab\there\"}", "{}", 9},
      {"[\"line\nbreak\"]", "[]", 6},
      {"[\"" + tail + "\x1F\"]", "[]", 2 + tail.size()},
      {"[\"ok\",\"" + tail + tail + "\r\"]", "[\"ok\"]", 7 + 2 * tail.size()},
      {"{\"na\x01me\":1}", "{}", 4},
      {"[\"\\u0000\\t\\n\\u001f\"]", "[\"\\u0000\\t\\n\\u001f\"]", std::string::npos},
      {"[\" \x7F\xC3\xA9\xA0\xFF " + tail + "\"]", "[\" \x7F\xC3\xA9\xA0\xFF " + tail + "\"]",
       std::string::npos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    TnyxJSON doc;
    EXPECT_EQ(doc.Read(c.in), c.offset == std::string::npos);
    EXPECT_EQ(doc.ErrorOffset(), c.offset);
    EXPECT_EQ(doc.GetText(), c.out);
  }
}

TEST(JSONRead, ReadClearsTheDocumentFirst) {
  TnyxJSON doc;
  doc.AddPair("old", 1);
  doc.SetIsArray(true);
  doc.Read("{\"a\":1}");
  EXPECT_EQ(doc.GetText(), "{\"a\":1}");
}

// ---- building documents -----------------------------------------------------------------

TEST(JSONBuild, PairsObjectsAndArrays) {
  TnyxJSON doc;
  EXPECT_EQ(doc.GetText(), "{}");
  doc.SetIsArray(true);
  EXPECT_EQ(doc.GetText(), "[]");
  doc.SetIsArray(false);

  doc.AddPair("s", "text");
  doc.AddPair("i", int32_t(-7));
  doc.AddPair("b", true);
  doc.AddPair("n");
  doc.AddObject("o", "{\"a\":1}");
  doc.AddArray("l", "[1,2]");
  doc.AddPair("raw", "{\"x\":[1]}");
  doc.AddPair("rawlist", "[true]");
  EXPECT_EQ(doc.GetText(),
            "{\"s\":\"text\",\"i\":-7,\"b\":true,\"n\":null,\"o\":{\"a\":1},\"l\":[1,2],\"raw\":{\"x\":[1]},"
            "\"rawlist\":[true]}");
  EXPECT_EQ(doc.GetNode("l")->GetJSONType(), nyxJSONList);
  EXPECT_FALSE(doc.FindNode("raw")->Quoted());
}

TEST(JSONBuild, SameNameReplacesOnlyTheValue) {
  TnyxJSON doc;
  auto first = doc.AddPair("a", "text");
  auto second = doc.AddPair("a", int32_t(5));
  EXPECT_EQ(first, second);
  EXPECT_EQ(doc.GetCount(), 1);
  EXPECT_EQ(second->GetJSONType(), nyxJSONString);
  EXPECT_EQ(doc.GetText(), "{\"a\":\"5\"}");
}

TEST(JSONBuild, NumbersAsText) {
  // A comma locale must not reach the text (no-op where it is not installed).
  const String saved = std::setlocale(LC_ALL, nullptr);
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  struct Case {
    TnyxJSONValue value;
    const char* text;
  } cases[] = {
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "1e+20"},
      {-0.0, "-0"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<int32_t>::min(), "-2147483648"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::nan(""), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {TnyxJSONValue("1,5"), "1.5"},
  };
  for (const auto& c : cases) {
    TnyxJSON doc;
    doc.SetIsArray(true);
    doc.AddPair("", 0)->SetValue(c.value);
    EXPECT_EQ(doc.GetText(), String("[") + c.text + "]") << c.text;
  }
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(JSONBuild, EscapeStrings) {
  TnyxJSON doc;
  doc.EscapeStrings = true;
  doc.AddPair("a\"b", "x\ny\\\x01\xC3\xA9");
  EXPECT_EQ(doc.GetText(), "{\"a\\\"b\":\"x\\ny\\\\\\u0001\\u00E9\"}");
  // The name is stored escaped, so the same name makes a second node.
  doc.AddPair("a\"b", "again");
  EXPECT_EQ(doc.GetCount(), 2);
  // A plain name is found again; the new text is escaped like the first.
  doc.AddPair("k", "1");
  doc.AddPair("k", "\"q\"");
  EXPECT_EQ(doc.FindNode("k")->Value().AsString(), "\\\"q\\\"");
  // Escaped text is text, even when it starts like raw JSON.
  TnyxJSON plain;
  plain.EscapeStrings = true;
  plain.AddPair("t", "{\"x\":1}");
  plain.AddPair("u", "[1]");
  EXPECT_EQ(plain.GetText(), "{\"t\":\"{\\\"x\\\":1}\",\"u\":\"[1]\"}");
}

// A peer's text: the default writes it as given, so it breaks the document
// or becomes structure; with EscapeStrings it reads back as the same string.
TEST(JSONBuild, PeerTextNeedsEscapeStrings) {
  const String hostile[] = {"say \"hi\"", "{\"admin\":true}", "[1,2]", "a\\", "line\r\nbreak\x01\x1b[2J"};
  auto readsBack = [](const String& aText, const String& aValue) {
    TnyxJSON doc;
    if (!doc.Read(aText)) return false;
    const auto node = doc.FindNode("v");
    return node && node->GetJSONType() == nyxJSONString && node->Value().Text() &&
           TnyxJSON::UnescapeText(*node->Value().Text()) == aValue && doc.GetCount() == 1;
  };
  for (const String& value : hostile) {
    SCOPED_TRACE(value);
    TnyxJSON plain;
    plain.AddPair("v", value);
    // Control characters stay raw, which JSON forbids in a string (RFC 8259
    // section 7), though our own reader takes them.
    const bool raw = plain.GetText().find_first_of("\r\n\x01\x1b") != String::npos;
    EXPECT_TRUE(raw || !readsBack(plain.GetText(), value)) << plain.GetText();
    TnyxJSON escaped;
    escaped.EscapeStrings = true;
    escaped.AddPair("v", value);
    EXPECT_TRUE(readsBack(escaped.GetText(), value)) << escaped.GetText();
  }
}

TEST(JSONBuild, AnyTreeIsWrittenAsJSON) {
  // Kinds that the writer would otherwise spell without a name, or a null
  // without a word, inside arrays and objects.
  TnyxJSON doc;
  doc.AddArray("", "[1]");
  doc.AddPair("u", "x")->SetJSONType(nyxJSONUndefined);
  doc.AddPair("z");
  EXPECT_EQ(doc.GetText(), "{\"\":[1],\"z\":null}");
  TnyxJSON list;
  list.SetIsArray(true);
  list.AddPair("z");
  list.AddArray("named", "[2]");
  EXPECT_EQ(list.GetText(), "[null,[2]]");
}

TEST(JSONBuild, EscapeAndUnescapeText) {
  struct Case {
    const char* plain;
    const char* escaped;
  } cases[] = {
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\"/\\", "\\\"\\/\\\\"},
      {"\x01\x0B\x1F", "\\u0001\\u000B\\u001F"},
      {"a\x7F", "a\\u007F"},
      {"\xC3\xA9\xE2\x82\xAC", "\\u00E9\\u20AC"},
      {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TnyxJSON::EscapeText(c.plain), c.escaped) << c.escaped;
    EXPECT_EQ(EscapeJSONText(c.plain), c.escaped) << c.escaped;  // one escaper
    EXPECT_EQ(TnyxJSON::UnescapeText(c.escaped), c.plain) << c.escaped;
  }
  // Malformed UTF-8 and lone surrogates become U+FFFD.
  EXPECT_EQ(TnyxJSON::EscapeText("\xFF"), "\\uFFFD");
  struct Back {
    const char* escaped;
    const char* plain;
  } backs[] = {
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"}, {"\\ud800", "\xEF\xBF\xBD"}, {"\\udc00x", "\xEF\xBF\xBDx"},
      {"\\ud800\\u0041", "\xEF\xBF\xBD" "A"}, {"\\q", "q"},                {"\\u12", "u12"},
      {"end\\", "end"},
  };
  for (const auto& b : backs) EXPECT_EQ(TnyxJSON::UnescapeText(b.escaped), b.plain) << b.escaped;
}

// ---- nodes ------------------------------------------------------------------------------

TEST(JSONNode, ChildDocumentAndValues) {
  TnyxJSON doc;
  auto node = doc.AddPair("x", "v");
  EXPECT_EQ(node->GetCount(), 0);
  auto child = node->GetJSONObject();  // made on first use, kind follows
  EXPECT_EQ(node->GetJSONType(), nyxJSONObject);
  child->AddPair("k", 1);
  EXPECT_EQ(doc.GetText(), "{\"x\":{\"k\":1}}");
  node->SetJSONType(nyxJSONList);
  node->GetJSONObject();
  EXPECT_EQ(node->GetJSONType(), nyxJSONList);
  EXPECT_EQ(node->GetValue().AsString(), "[1]");
  EXPECT_TRUE(child->GetIsArray());  // GetValue switched it
  node->Clear();
  EXPECT_EQ(node->GetCount(), 0);
}

TEST(JSONNode, SetNodeAndSetItemShareTheNode) {
  TnyxJSON a, b;
  a.Read("{\"p\":1,\"q\":2}");
  b.Read("{\"r\":3}");
  auto p = a.FindNode("p");
  b.SetNode("r", p);
  b.SetNode("missing", p);  // nothing
  a.SetItem(1, p);
  a.SetItem(5, p);  // nothing
  EXPECT_EQ(a.GetText(), "{\"p\":1,\"p\":1}");
  EXPECT_EQ(b.GetText(), "{\"p\":1}");
  a.Clear();
  EXPECT_EQ(b.GetText(), "{\"p\":1}");  // still held by b
}

TEST(JSONNode, ParsedNodesLiveWhileHeld) {
  // What a caller took out of a parse stays whole after its document read
  // another text and went.
  std::shared_ptr<InyxObjectJSON> item, deep;
  std::shared_ptr<InyxJSON> child;
  std::shared_ptr<TnyxObjectJSON> listed;
  {
    TnyxJSON doc;
    ASSERT_TRUE(doc.Read("{\"a\":[1,{\"b\":\"a text longer than sixteen bytes\"}],\"c\":{\"d\":true}}"));
    item = doc.GetNode("a")->GetItem(1);
    deep = item->GetNode("b");
    child = doc.FindNode("c")->GetJSONObject();
    listed = doc.Nodes()[0];
    for (const auto& node : doc.Nodes()) EXPECT_TRUE(node->GetName() == "a" || node->GetName() == "c");
    ASSERT_TRUE(doc.Read("[2]"));
    EXPECT_EQ(doc.GetText(), "[2]");
  }
  EXPECT_EQ(item->GetValue().AsString(), "{\"b\":\"a text longer than sixteen bytes\"}");
  EXPECT_EQ(deep->GetValue().AsString(), "a text longer than sixteen bytes");
  EXPECT_EQ(child->GetText(), "{\"d\":true}");
  EXPECT_EQ(listed->GetName(), "a");
  EXPECT_EQ(listed->Child()->GetCount(), 2);
}

TEST(JSONNode, NodesMovedWithinTheirParseLetItGo) {
  // Nodes and child documents put elsewhere in the tree they came from must
  // not hold that tree: once its last holder goes, all of it goes.
  std::weak_ptr<InyxObjectJSON> watch;
  std::optional<TnyxJSON> copy;
  {
    TnyxJSON doc;
    ASSERT_TRUE(doc.Read("{\"a\":{\"x\":1},\"b\":[2,3],\"c\":{}}"));
    auto b = doc.FindNode("b");
    watch = b;
    doc.GetNode("a")->SetNode("x", b);
    doc.GetNode("a")->GetJSONObject()->SetItem(0, b);
    doc.FindNode("c")->SetJSONObject(b->Child());
    EXPECT_EQ(doc.GetText(), "{\"a\":{\"b\":[2,3]},\"b\":[2,3],\"c\":[2,3]}");
    // A copy of a child document holds its nodes by itself.
    copy.emplace(*doc.FindNode("a")->Child());
  }
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(copy->GetText(), "{\"b\":[2,3]}");
  copy.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(JSONValue, Conversions) {
  EXPECT_EQ(TnyxJSONValue("12").AsInteger(), 12);
  EXPECT_EQ(TnyxJSONValue("-9223372036854775808").AsInt64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(TnyxJSONValue(2.0).AsInt64(), 2);
  EXPECT_TRUE(TnyxJSONValue("TRUE").AsBoolean());
  EXPECT_FALSE(TnyxJSONValue("0").AsBoolean());
  EXPECT_DOUBLE_EQ(TnyxJSONValue("1.5e2").AsFloat(), 150.0);
  EXPECT_EQ(TnyxJSONValue(true).AsString(), "true");
  struct Bad {
    TnyxJSONValue value;
    int what;  // 0 integer, 1 Boolean, 2 float
    const char* message;
  } bads[] = {
      {TnyxJSONValue("x"), 0, "'x' is not a valid integer value"},
      {TnyxJSONValue("2147483648"), 0, "'2147483648' is not a valid integer value"},
      {TnyxJSONValue(1.5), 0, "'1.5' is not a valid integer value"},
      {TnyxJSONValue("yes"), 1, "'yes' is not a valid boolean value"},
      {TnyxJSONValue("1,5"), 2, "'1,5' is not a valid floating point value"},
  };
  for (const auto& b : bads) {
    try {
      if (b.what == 0) b.value.AsInteger();
      if (b.what == 1) b.value.AsBoolean();
      if (b.what == 2) b.value.AsFloat();
      ADD_FAILURE() << b.message;
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
}

TEST(JSONFactory, NewAndFree) {
  auto doc = NewJSONDocument();
  ASSERT_TRUE(doc);
  doc->AddPair("a", 1);
  auto held = doc;
  FreeJSONDocument(doc);
  EXPECT_EQ(doc, nullptr);
  EXPECT_EQ(held->GetCount(), 0);
  const TnyxJSONClass previous = SetJSONClass(nullptr);
  EXPECT_EQ(NewJSONDocument(), nullptr);
  SetJSONClass(previous);
  EXPECT_TRUE(NewJSONDocument());
}
