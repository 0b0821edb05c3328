// The JSON model's side of json_interop.py. "built" prints documents made
// through the API, one "<name> <hex of the text>" line each; "parse" reads
// hexadecimal lines of JSON texts on stdin and prints each one as the model
// reads and writes it ("<complete 0/1> <hex>").
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <string>

#include "toolkit/nyxJSON.h"

using namespace nyx;

namespace {

// Puts the high four bits of each byte first, so 0xC3 becomes "c3". The loop variable is unsigned
// because a negative char would index before the table.
std::string Hex(std::string_view aText) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : aText) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Decodes two digits at a time: "7b7d" gives "{}". A last digit without a partner is dropped, and
// std::stoi throws on a pair that does not start with a number.
std::string Unhex(const std::string& aHex) {
  std::string out;
  for (size_t i = 0; i + 1 < aHex.size(); i += 2) out += char(std::stoi(aHex.substr(i, 2), nullptr, 16));
  return out;
}

// The hex form keeps each document on one line and lets "%s" print it whole, even if the text
// holds line breaks or NUL bytes.
void Print(const char* aName, const TnyxJSON& aDoc) { std::printf("%s %s\n", aName, Hex(aDoc.GetText()).c_str()); }

void Built() {
  {
    TnyxJSON doc;
    doc.EscapeStrings = true;
    String controls;
    // Starts at 1 because NUL has its own pair below.
    for (int c = 1; c < 32; ++c) controls += char(c);
    controls += '\x7F';
    doc.AddPair("controls", controls);
    doc.AddPair("nul", String(1, '\0'));
    doc.AddPair("quotes", "\"'\\/ \"\"");
    doc.AddPair("non-ascii", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF");
    // 0xFF never occurs in UTF-8, and 0xC3 lacks its continuation byte. The literal is split
    // because "b" would otherwise count as a digit of the \x escape.
    doc.AddPair("malformed", "a\xFF" "b\xC3");
    doc.AddPair("brace", "}{");
    doc.AddPair("\"name\"\n", "v");
    Print("strings", doc);
  }
  {
    TnyxJSON doc;
    doc.AddPair("i32min", std::numeric_limits<int32_t>::min());
    doc.AddPair("i32max", std::numeric_limits<int32_t>::max());
    doc.AddPair("i64min", std::numeric_limits<int64_t>::min());
    // Beyond 2^53, so a detour through double would change the digits.
    doc.AddPair("i64max", std::numeric_limits<int64_t>::max());
    doc.AddPair("half", 1.5);
    doc.AddPair("tenth", 0.1);
    // The sum is 0.30000000000000004 as a double, which takes 17 significant digits to write
    // exactly.
    doc.AddPair("sum", 0.1 + 0.2);
    doc.AddPair("big", 1e300);
    doc.AddPair("tiny", 5e-324);
    doc.AddPair("dmax", std::numeric_limits<double>::max());
    doc.AddPair("negzero", -0.0);
    doc.AddPair("nan", std::numeric_limits<double>::quiet_NaN());
    doc.AddPair("yes", true);
    doc.AddPair("no", false);
    doc.AddPair("nothing");
    doc.AddPair("raw", "{\"r\":[true]}");
    Print("numbers", doc);
  }
  {
    TnyxJSON doc;
    doc.EscapeStrings = true;
    doc.AddObject("o", "{\"a\":[1,{\"b\":null}],\"\":{}}");
    doc.AddArray("l", "[1,\"x\",[[]],{}]");
    doc.AddArray("", "[2]");
    doc.AddPair("raw", "{\"r\":true}");
    auto node = doc.AddPair("n", "x");
    node->GetJSONObject()->AddPair("inner", "in");
    Print("nested", doc);
  }
  {
    TnyxJSON doc;
    doc.SetIsArray(true);
    doc.AddPair("", int32_t(1));
    doc.AddPair("");
    doc.AddArray("ignored name", "[3]");
    Print("array", doc);
  }
}

void Parse() {
  std::string line;
  // An empty line is answered too, so output lines pair with input lines by position.
  while (std::getline(std::cin, line)) {
    TnyxJSON doc;
    const bool complete = doc.Read(Unhex(line));
    std::printf("%d %s\n", complete ? 1 : 0, Hex(doc.GetText()).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "built") {
    Built();
  } else if (mode == "parse") {
    Parse();
  } else {
    std::fprintf(stderr, "usage: json_peer built|parse\n");
    return 2;
  }
  return 0;
}
