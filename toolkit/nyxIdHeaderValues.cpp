#include "toolkit/nyxIdHeaderValues.h"

#include "framework/nyxIdGlobal.h"
#include "platform/Owned.h"

#include <cstring>
#include <string_view>

namespace nyx {

namespace {

const char* SpecialsOf(TIdHeaderQuotingType type) {
  switch (type) {
    case QuoteRFC822: return "()<>@,;:\\\"./";
    case QuoteMIME: return "()<>@,;:\\\"/[]?=";
    case QuoteHTTP: return "()<>@,;:\\\"/[]?={} \t";
    default: return "";
  }
}

}  // namespace

bool IsHeaderSpecialChar(char c, TIdHeaderQuotingType AQuoteType) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u <= 32 || u == 127) return true;
  return std::strchr(SpecialsOf(AQuoteType), c) != nullptr;
}

String HeaderMainValue(const String& Header) {
  return Trim(std::string_view(Header).substr(0, std::min(Header.find(';'), Header.size())));
}

void SplitHeaderParams(const String& Header, TStrings& Items, TIdHeaderQuotingType AQuoteType) {
  size_t semi = Header.find(';');
  if (semi == String::npos) return;
  std::string_view text = std::string_view(Header).substr(semi + 1);
  auto dropBlanks = [&] {
    size_t p = text.find_first_not_of(' ');
    text = p == std::string_view::npos ? std::string_view() : text.substr(p);
  };
  while (!text.empty()) {
    dropBlanks();
    size_t eq = text.find('=');
    String name = Trim(text.substr(0, std::min(eq, text.size())));
    text = eq == std::string_view::npos ? std::string_view() : text.substr(eq + 1);
    dropBlanks();
    String value;
    bool quoted = false;
    if (!text.empty() && text[0] == '"') {
      // quoted-string (RFC 822 3.3): a backslash takes the next character
      // literally; what follows the closing quote up to the next ";" is noise.
      quoted = true;
      size_t i = 1;
      for (; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i];
      }
      size_t next = text.find(';', std::min(i + 1, text.size()));
      text = next == std::string_view::npos ? std::string_view() : text.substr(next + 1);
    } else {
      size_t i = 0;
      while (i < text.size() && !IsHeaderSpecialChar(text[i], AQuoteType)) ++i;
      value = String(text.substr(0, i));
      if (i < text.size() && text[i] == ';') ++i;
      text = text.substr(i);
    }
    if (!name.empty() && (quoted || !value.empty())) Items.AddObjectInt(name + '=' + value, quoted ? 1 : 0);
  }
}

String HeaderSubItemValue(const String& Header, const String& Name, TIdHeaderQuotingType AQuoteType) {
  TStringList items;
  SplitHeaderParams(Header, items, AQuoteType);
  int i = items.IndexOfName(Name);
  return i < 0 ? String() : items.ValueFromIndex(i);
}

String ReplaceHeaderParam(const String& Header, const String& Name, const String& Value, String& OldValue,
                          TIdHeaderQuotingType AQuoteType) {
  // A value without parameters (every answer's "text/html" and its
  // charset) needs no list of them.
  if (Header.find(';') == String::npos && Name.find('=') == String::npos) {
    OldValue.clear();
    String value = Trim(Value);
    if (value.empty()) return Header;
    String result = HeaderMainValue(Header);
    if (result.empty()) return result;
    const String quoted = QuoteHeaderValue(value, false, AQuoteType);
    result.reserve(result.size() + Name.size() + quoted.size() + 3);
    return result.append("; ").append(Name).append(1, '=').append(quoted);
  }
  TStringList items;
  SplitHeaderParams(Header, items, AQuoteType);
  int i = items.IndexOfName(Name);
  OldValue = i < 0 ? String() : items.ValueFromIndex(i);
  String value = Trim(Value);
  if (!value.empty()) {
    if (i >= 0) items.SetValueFromIndex(i, value);
    else items.AddObjectInt(Name + '=' + value, 0);
  } else if (i >= 0) {
    items.Delete(i);
  } else {
    return Header;
  }
  String result = HeaderMainValue(Header);
  if (result.empty()) return result;
  for (int k = 0; k < items.Count(); ++k)
    result += "; " + items.Names(k) + '=' +
              QuoteHeaderValue(items.ValueFromIndex(k), items.GetObjectInt(k) != 0, AQuoteType);
  return result;
}

String ReplaceHeaderParam(const String& Header, const String& Name, const String& Value,
                          TIdHeaderQuotingType AQuoteType) {
  String old;
  return ReplaceHeaderParam(Header, Name, Value, old, AQuoteType);
}

String RemoveHeaderSubItem(const String& Header, const String& Name, String& OldValue,
                           TIdHeaderQuotingType AQuoteType) {
  return ReplaceHeaderParam(Header, Name, String(), OldValue, AQuoteType);
}

String QuoteHeaderValue(const String& Value, bool WasQuoted, TIdHeaderQuotingType AQuoteType) {
  if (Value.empty()) return {};
  bool needQuotes = WasQuoted;
  bool escapeCR = AQuoteType == QuoteRFC822 || AQuoteType == QuoteMIME;
  String out;
  out.reserve(Value.size() + 2);
  for (char c : Value) {
    if (c == '"' || c == '\\' || (c == '\r' && escapeCR)) {
      out += '\\';
      needQuotes = true;
    } else if (IsHeaderSpecialChar(c, AQuoteType)) {
      needQuotes = true;
    }
    out += c;
  }
  return needQuotes ? '"' + out + '"' : out;
}

bool IsMediaTypeMatch(const String& Value, const String& MediaType) {
  if (MediaType.find('/') == String::npos) return StartsText(MediaType + '/', Value);
  return SameText(Value, MediaType);
}

bool HeaderIsMediaType(const String& Header, const String& MediaType) {
  return IsMediaTypeMatch(HeaderMainValue(Header), MediaType);
}

bool HeaderIsOneOfMediaTypes(const String& Header, std::initializer_list<String> MediaTypes) {
  String main = HeaderMainValue(Header);
  for (const String& type : MediaTypes)
    if (IsMediaTypeMatch(main, type)) return true;
  return false;
}

String HeaderMediaSubtype(const String& Header) {
  String main = HeaderMainValue(Header);
  size_t slash = main.find('/');
  return slash == String::npos ? String() : main.substr(slash + 1);
}

// ---- HTML head scanning ---------------------------------------------------------

namespace {

// The document is read as 8-bit text: each byte one character.
String EightBitToText(std::string_view s) {
  return GetEncoding8Bit()->GetString(reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size()));
}

class HeadScanner {
 public:
  HeadScanner(std::string_view text, TStrings* headers, String& charset)
      : FText(text), FHeaders(headers), FCharset(charset) {}

  void Run() {
    enum { BeforeHTML, InHTML, InHead } state = BeforeHTML;
    while (NextTag()) {
      String name = ReadName();
      switch (state) {
        case BeforeHTML:
          SkipPast('>');
          if (SameText(name, "HTML")) state = InHTML;
          break;
        case InHTML:
          SkipPast('>');
          if (SameText(name, "HEAD")) state = InHead;
          else if (SameText(name, "TITLE") || SameText(name, "BODY")) return;
          break;
        case InHead:
          if (SameText(name, "META")) {
            ReadMeta();
          } else if (SameText(name, "TITLE") || SameText(name, "SCRIPT")) {
            SkipPast('>');
            SkipPastClosingTag(name);
          } else if (SameText(name, "LINK")) {
            SkipPast('>');
          }
          break;
      }
    }
  }

 private:
  bool AtEnd() const { return FPos >= FText.size(); }
  char Peek() const { return AtEnd() ? '\0' : FText[FPos]; }

  static bool IsWhite(char c) { return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' '; }
  static bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == ':' || c == '.';
  }

  void SkipWhite() {
    while (!AtEnd() && IsWhite(FText[FPos])) ++FPos;
  }
  void SkipPast(char c) {
    size_t p = FText.find(c, FPos);
    FPos = p == std::string_view::npos ? FText.size() : p + 1;
  }

  // Moves just after the next "<" that opens a tag, past "?" and comments.
  bool NextTag() {
    for (;;) {
      SkipPast('<');
      if (AtEnd()) return false;
      if (Peek() == '?') {
        ++FPos;
      } else if (Peek() == '!') {
        ++FPos;
        if (FText.substr(FPos, 2) == "--") {
          SkipComment();
          continue;
        }
      }
      SkipWhite();
      return true;
    }
  }

  // From just after "<!--": to the first "-", then to a ">" that follows at
  // least two dashes.
  void SkipComment() {
    FPos += 2;
    SkipPast('-');
    int dashes = 1;
    while (!AtEnd()) {
      char c = FText[FPos++];
      if (c == '>' && dashes >= 2) return;
      dashes = c == '-' ? dashes + 1 : 0;
    }
  }

  String ReadName() {
    size_t start = FPos;
    while (!AtEnd() && IsNameChar(FText[FPos])) ++FPos;
    return String(FText.substr(start, FPos - start));
  }

  void SkipPastClosingTag(const String& name) {
    while (!AtEnd()) {
      SkipPast('<');
      if (Peek() != '/') continue;
      ++FPos;
      SkipWhite();
      if (SameText(ReadName(), name)) {
        SkipPast('>');
        return;
      }
    }
  }

  // After the name: optional blanks, "=", optional blanks. False (position
  // kept) when there is no "=".
  bool ReadEquals() {
    size_t save = FPos;
    SkipWhite();
    if (Peek() != '=') {
      FPos = save;
      return false;
    }
    ++FPos;
    SkipWhite();
    return true;
  }

  // A quoted value up to the same quote, or a run of name characters.
  String ReadValue() {
    char q = Peek();
    if (q == '"' || q == '\'') {
      size_t end = FText.find(q, FPos + 1);
      if (end == std::string_view::npos) end = FText.size();
      String v(FText.substr(FPos + 1, end - FPos - 1));
      FPos = std::min(end + 1, FText.size());
      return v;
    }
    return ReadName();
  }

  // CONTENT's value: quoted, extended past a stray quote inside it
  // (content="text/html; charset="utf-8"" as some pages write it), or
  // unquoted up to a blank or ">".
  String ReadContentValue() {
    char q = Peek();
    if (q == '"' || q == '\'') {
      String v = ReadValue();
      char next = Peek();
      if (!AtEnd() && !IsWhite(next) && next != '/' && next != '>') {
        size_t end = FText.find(q, FPos);
        if (end == std::string_view::npos) end = FText.size();
        v += FText.substr(FPos, end - FPos);
        FPos = std::min(end + 1, FText.size());
      }
      return v;
    }
    size_t start = FPos;
    while (!AtEnd() && FText[FPos] != ' ' && FText[FPos] != '>') ++FPos;
    return String(FText.substr(start, FPos - start));
  }

  void ReadMeta() {
    SkipWhite();
    String attr = ReadName();
    if (SameText(attr, "charset") && ReadEquals()) {
      FCharset = EightBitToText(ReadValue());
      SkipPast('>');
      return;
    }
    if (!SameText(attr, "HTTP-EQUIV") || !ReadEquals()) {
      SkipPast('>');
      return;
    }
    String name = ReadValue();
    String content;
    while (!AtEnd()) {
      SkipWhite();
      char c = Peek();
      if (c == '>') {
        ++FPos;
        break;
      }
      if (c == '/') {
        ++FPos;
        continue;
      }
      String other = ReadName();
      if (other.empty()) {
        ++FPos;  // a character no attribute starts with
        continue;
      }
      if (!ReadEquals()) continue;
      if (SameText(other, "CONTENT")) content += ' ' + ReadContentValue();
      else ReadContentValue();
    }
    // A declaration without a name would give a line no reader can use.
    if (FHeaders && !name.empty()) FHeaders->Add(EightBitToText(name + ':' + content));
  }

  std::string_view FText;
  size_t FPos = 0;
  TStrings* FHeaders;
  String& FCharset;
};

}  // namespace

void ScanHTMLHeadMeta(TStream* Stream, TStrings* Headers, String& Charset) {
  Charset.clear();
  if (!Stream) return;
  Stream->SetPosition(0);
  String text;
  char buf[4096];
  for (int64_t n; (n = Stream->Read(buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  if (Headers) Headers->BeginUpdate();
  auto bracket = OnScopeExit([Headers] {
    if (Headers) Headers->EndUpdate();
  });
  HeadScanner(text, Headers, Charset).Run();
}

}  // namespace nyx
