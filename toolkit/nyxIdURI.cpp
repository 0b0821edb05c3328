#include "toolkit/nyxIdURI.h"

#include <string_view>

namespace nyx {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The value of count hexadecimal digits at s[pos]; -1 when any is missing.
int32_t HexAt(std::string_view s, size_t pos, size_t count) {
  if (pos + count > s.size()) return -1;
  int32_t v = 0;
  for (size_t i = 0; i < count; ++i) {
    int d = HexValue(s[pos + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

const IIdTextEncodingPtr& EncodingOrUTF8(const IIdTextEncodingPtr& encoding) {
  return encoding ? encoding : GetEncodingUTF8();
}

// Length of the UTF-8 sequence at s[i]; 1 for a byte that starts none.
size_t CharLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 1;
  if (i + len > s.size()) return 1;
  for (size_t k = 1; k < len; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return len;
}

String PercentEncode(const String& src, const IIdTextEncodingPtr& encoding, const char* unsafe) {
  static const char kHex[] = "0123456789ABCDEF";
  const IIdTextEncodingPtr& enc = EncodingOrUTF8(encoding);
  std::string_view s = src;
  String out;
  out.reserve(s.size() + s.size() / 2);
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '%' && HexAt(s, i + 1, 2) >= 0) {
      out.append(s.substr(i, 3));
      i += 3;
      continue;
    }
    // DEL is a control character too (RFC 3986 2.1 allows none unescaped).
    if (u > 32 && u < 127 && std::char_traits<char>::find(unsafe, std::char_traits<char>::length(unsafe), c) == nullptr) {
      out += c;
      ++i;
      continue;
    }
    size_t len = CharLength(s, i);
    TIdBytes bytes = len == 1 && u >= 0x80 ? TIdBytes{u} : enc->GetBytes(s.substr(i, len));
    for (uint8_t b : bytes) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    i += len;
  }
  return out;
}

bool IsDefaultPort(const String& protocol, const String& port) {
  int32_t p = StrToIntDef(port, -1);
  return (SameText(protocol, "http") && p == 80) || (SameText(protocol, "https") && p == 443) ||
         (SameText(protocol, "ftp") && p == 21);
}

}  // namespace

TIdURI::TIdURI(const String& AURI) {
  if (!AURI.empty()) SetURI(AURI);
}

void TIdURI::NormalizePath(String& APath) {
  size_t start = 0;
  size_t colon = APath.find(':');
  // Only a ':' before any path, query or bookmark character ends a scheme.
  if (colon != String::npos && colon < APath.find_first_of("/\\?#")) {
    start = colon + 1;
    if (start + 1 < APath.size() && (APath[start] == '/' || APath[start] == '\\') &&
        (APath[start + 1] == '/' || APath[start + 1] == '\\'))
      start += 2;
  }
  size_t end = std::min(APath.find_first_of("?#", start), APath.size());
  for (size_t i = start; i < end; ++i)
    if (APath[i] == '\\') APath[i] = '/';
}

void TIdURI::SetURI(const String& AURI) {
  FURI = AURI;
  NormalizePath(FURI);
  Protocol.clear();
  Username.clear();
  Password.clear();
  Host.clear();
  Port.clear();
  Path.clear();
  Document.clear();
  Params.clear();
  Bookmark.clear();
  IPVersion = Id_IPv4;

  String text = FURI;
  auto cutParamsAndBookmark = [&] {
    size_t q = text.find('?');
    if (q != String::npos) {
      Params = text.substr(q + 1);
      text.erase(q);
      size_t h = Params.find('#');
      if (h != String::npos) {
        Bookmark = Params.substr(h + 1);
        Params.erase(h);
      }
    } else if (size_t h = text.find('#'); h != String::npos) {
      Bookmark = text.substr(h + 1);
      text.erase(h);
    }
  };

  size_t scheme = text.find("://");
  if (scheme == String::npos && !StartsStr("//", text)) {
    cutParamsAndBookmark();
    size_t slash = text.rfind('/');
    if (slash != String::npos) {
      Path = text.substr(0, slash + 1);
      text.erase(0, slash + 1);
    }
  } else {
    if (scheme != String::npos) {
      Protocol = text.substr(0, scheme);
      text.erase(0, scheme + 3);
    } else {
      text.erase(0, 2);
    }
    cutParamsAndBookmark();
    size_t slash = text.find('/');
    String authority = text.substr(0, slash);
    text = slash == String::npos ? String() : text.substr(slash + 1);

    size_t at = authority.rfind('@');
    if (at != String::npos) {
      String userInfo = authority.substr(0, at);
      authority.erase(0, at + 1);
      size_t colon = userInfo.find(':');
      Username = userInfo.substr(0, colon);
      if (colon != String::npos && !Username.empty()) Password = userInfo.substr(colon + 1);
    }
    size_t open = authority.find('[');
    size_t close = authority.find(']');
    if (open != String::npos && close != String::npos && open < close) {
      Host = authority.substr(open + 1, close - open - 1);
      size_t colon = authority.find(':', close);
      if (colon != String::npos) Port = authority.substr(colon + 1);
      IPVersion = Id_IPv6;
    } else {
      size_t colon = authority.find(':');
      Host = authority.substr(0, colon);
      if (colon != String::npos) Port = authority.substr(colon + 1);
    }
    size_t last = text.rfind('/');
    Path = '/' + (last == String::npos ? String() : text.substr(0, last + 1));
    text = last == String::npos ? text : text.substr(last + 1);
  }
  Document = text;
}

String TIdURI::GetURI() {
  FURI = GetFullURI();
  return GetFullURI({});
}

String TIdURI::GetFullURI(TIdURIOptionalFields AOptionalFields) const {
  if (Protocol.empty()) EIdURIException::Toss("Protocol field is empty");
  if (Host.empty()) EIdURIException::Toss("Host field is empty");
  String result = Protocol + "://";
  if (!Username.empty() && AOptionalFields.Contains(ofAuthInfo)) {
    result += Username;
    if (!Password.empty()) result += ':' + Password;
    result += '@';
  }
  result += IPVersion == Id_IPv6 ? '[' + Host + ']' : Host;
  if (!Port.empty() && !IsDefaultPort(Protocol, Port)) result += ':' + Port;
  result += GetPathAndParams();
  if (!Bookmark.empty() && AOptionalFields.Contains(ofBookmark)) result += '#' + Bookmark;
  return result;
}

String TIdURI::GetPathAndParams() const {
  String result = Path + Document;
  if (!Params.empty()) result += '?' + Params;
  return result;
}

String TIdURI::URLDecode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding) {
  const IIdTextEncodingPtr& enc = EncodingOrUTF8(AByteEncoding);
  std::string_view s = ASrc;
  TIdBytes bytes;
  bytes.reserve(s.size());
  std::u16string units;  // %u escapes waiting to be encoded together, so a surrogate pair stays one character
  auto flushUnits = [&] {
    if (units.empty()) return;
    TIdBytes b = enc->GetBytes(units.data(), int32_t(units.size()));
    bytes.insert(bytes.end(), b.begin(), b.end());
    units.clear();
  };
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '%') {
      flushUnits();
      size_t run = std::min(s.find('%', i), s.size());
      TIdBytes b = enc->GetBytes(s.substr(i, run - i));
      bytes.insert(bytes.end(), b.begin(), b.end());
      i = run;
      continue;
    }
    // A bad escape drops "%" (and "u") with the hex digits it has, and
    // nothing after them.
    bool wide = i + 1 < s.size() && (s[i + 1] == 'u' || s[i + 1] == 'U');
    size_t digits = wide ? 4 : 2;
    size_t first = i + (wide ? 2 : 1);
    int32_t value = HexAt(s, first, digits);
    if (!wide) flushUnits();
    if (value >= 0) {
      if (wide) units += char16_t(value);
      else bytes.push_back(uint8_t(value));
      i = first + digits;
      continue;
    }
    i = first;
    for (size_t n = 0; n < digits && i < s.size() && HexValue(s[i]) >= 0; ++n) ++i;
  }
  flushUnits();
  return enc->GetString(bytes);
}

String TIdURI::ParamsEncode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding) {
  return PercentEncode(ASrc, AByteEncoding, "*<>#%\"{}|\\^[]`");
}

String TIdURI::PathEncode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding) {
  return PercentEncode(ASrc, AByteEncoding, "*<>#%\"{}|\\^[]`+");
}

String TIdURI::URLEncode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding) {
  TIdURI uri(ASrc);
  uri.Path = PathEncode(uri.Path, AByteEncoding);
  uri.Document = PathEncode(uri.Document, AByteEncoding);
  uri.Params = ParamsEncode(uri.Params, AByteEncoding);
  return uri.GetURI();
}

}  // namespace nyx
