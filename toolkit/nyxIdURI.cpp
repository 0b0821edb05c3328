/*
 * Splits a URL into fields, joins the fields again, and encodes or decodes percent escapes. SetURI
 * normalizes backslashes and then cuts the text at its delimiters into the public fields, which
 * callers may edit before GetFullURI or GetURI joins them. Joining copies the fields as they
 * stand, so a caller who wants them encoded goes through PathEncode, ParamsEncode or URLEncode
 * first. Both encoders share PercentEncode, and the hex helper here serves encoding and decoding
 * alike.
 */
#include "toolkit/nyxIdURI.h"

#include <algorithm>
#include <string_view>

#include "framework/nyxIdText.h"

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
  // The length is checked before any character is read, so a "%4" at the end of a text gives -1.
  if (pos + count > s.size()) return -1;
  int32_t v = 0;
  for (size_t i = 0; i < count; ++i) {
    int d = HexValue(s[pos + i]);
    if (d < 0) return -1;
    // With the 2 or 4 digits asked for here the value stays within 65535. "2F" gives 2 * 16 + 15 =
    // 47.
    v = v * 16 + d;
  }
  return v;
}

const IIdTextEncodingPtr& EncodingOrUTF8(const IIdTextEncodingPtr& encoding) {
  return encoding ? encoding : GetEncodingUTF8();
}

// Length of the UTF-8 sequence at s[i]; 1 for a byte that starts none.
size_t CharLength(std::string_view s, size_t i) {
  // Plain char may be signed; without the cast 0xE2 would compare as a negative number and count
  // as ASCII.
  unsigned char c = static_cast<unsigned char>(s[i]);
  // 0xC0, 0xC1 and everything from 0xF5 up start no well-formed UTF-8 sequence and so count as
  // single bytes.
  size_t len = c < 0x80 ? 1 : c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 1;
  if (i + len > s.size()) return 1;
  for (size_t k = 1; k < len; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return len;
}

// Each turn takes one of three ways: copy an existing escape, copy an allowed character, or escape
// a whole character. "a b%20" becomes "a%20b%20".
String PercentEncode(const String& src, const IIdTextEncodingPtr& encoding, const char* unsafe) {
  static const char kHex[] = "0123456789ABCDEF";
  const IIdTextEncodingPtr& enc = EncodingOrUTF8(encoding);
  std::string_view s = src;
  String out;
  out.reserve(s.size() + s.size() / 2);
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    unsigned char u = static_cast<unsigned char>(c);
    // Keeping a complete escape means that encoding a text twice does not turn "%20" into "%2520".
    // A "%" without two hex digits falls through and, being in both unsafe lists, is escaped
    // itself.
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
    // The encoding gets the whole UTF-8 sequence, because the single bytes of a character mean
    // nothing to it.
    size_t len = CharLength(s, i);
    // A stray byte that belongs to no valid sequence skips the encoding and is written as it is:
    // 0xFF becomes "%FF".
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
  // An empty or non-numeric port gives -1, which equals no default port.
  int32_t p = StrToIntDef(port, -1);
  return (SameText(protocol, "http") && p == 80) || (SameText(protocol, "https") && p == 443) ||
         (SameText(protocol, "ftp") && p == 21);
}

// RFC 3986 3.1: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool IsScheme(std::string_view s) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !letter(s[0])) return false;
  for (char c : s)
    if (!letter(c) && !IsDigitChar(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

}  // namespace

TIdURI::TIdURI(const String& AURI) {
  if (!AURI.empty()) SetURI(AURI);
}

void TIdURI::NormalizePath(String& APath) {
  size_t start = 0;
  // If no path, query or bookmark character exists, find_first_of gives npos, which is larger than
  // any position, so the colon in "mailto:x" still ends a scheme.
  size_t colon = APath.find(':');
  // Only a ':' before any path, query or bookmark character ends a scheme.
  if (colon != String::npos && colon < APath.find_first_of("/\\?#") && IsScheme(std::string_view(APath).substr(0, colon))) {
    start = colon + 1;
    if (start + 1 < APath.size() && (APath[start] == '/' || APath[start] == '\\') &&
        (APath[start + 1] == '/' || APath[start + 1] == '\\'))
      start += 2;
  }
  // The end is capped at the text's size when neither "?" nor "#" occurs. Query and bookmark keep
  // their backslashes, since there they are data.
  size_t end = std::min(APath.find_first_of("?#", start), APath.size());
  for (size_t i = start; i < end; ++i)
    if (APath[i] == '\\') APath[i] = '/';
}

void TIdURI::SetURI(const String& AURI) {
  // AURI may refer to one of the fields cleared below, so its text is copied first.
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

  // Split as RFC 3986 section 3 does: each delimiter counts only inside the
  // component it ends, so a "?", "#" or "@" later in the text can never
  // move the host (a redirect to "http://good#@evil" stays on "good", and
  // "/login?next=http://evil/" has no host at all).
  std::string_view text = FURI;
  // text and authority are views into FURI, so FURI must not change until the last field is copied
  // out.
  size_t colon = text.find(':');
  if (colon != std::string_view::npos && colon < text.find_first_of("/?#") && IsScheme(text.substr(0, colon))) {
    Protocol = String(text.substr(0, colon));
    text.remove_prefix(colon + 1);
  }
  bool hasAuthority = text.starts_with("//");
  std::string_view authority;
  if (hasAuthority) {
    text.remove_prefix(2);
    size_t end = std::min(text.find_first_of("/?#"), text.size());
    authority = text.substr(0, end);
    text.remove_prefix(end);
  }
  // The bookmark is cut off before the query, so in "a#b?c" the "?" belongs to the bookmark and
  // Params stays empty.
  if (size_t hash = text.find('#'); hash != std::string_view::npos) {
    Bookmark = String(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  if (size_t query = text.find('?'); query != std::string_view::npos) {
    Params = String(text.substr(query + 1));
    text = text.substr(0, query);
  }

  if (hasAuthority) {
    // Searching from the right gives user "u@x" and host "h" for "u@x@h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userInfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      size_t sep = userInfo.find(':');
      Username = String(userInfo.substr(0, sep));
      if (sep != std::string_view::npos && !Username.empty()) Password = String(userInfo.substr(sep + 1));
    }
    // For "[::1]:8080" the bracket closes at 4, the host is the three characters from 1, and the
    // port follows the colon at 5.
    size_t close = authority.find(']');
    if (authority.starts_with('[') && close != std::string_view::npos) {
      Host = String(authority.substr(1, close - 1));
      if (size_t sep = authority.find(':', close); sep != std::string_view::npos)
        Port = String(authority.substr(sep + 1));
      IPVersion = Id_IPv6;
    } else {
      size_t sep = authority.find(':');
      Host = String(authority.substr(0, sep));
      if (sep != std::string_view::npos) Port = String(authority.substr(sep + 1));
    }
    // The path of a URI with an authority is absolute.
    if (text.starts_with('/')) text.remove_prefix(1);
  }
  size_t split = text.rfind('/') + 1;  // 0 when there is no "/"
  Path = String(hasAuthority ? 1 : 0, '/').append(text.substr(0, split));
  Document = String(text.substr(split));
}

String TIdURI::GetURI() {
  // Edits to the fields reach FullURIText() only here. If GetFullURI raises, FURI keeps its old
  // text.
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
  // The brackets depend on IPVersion and not on the look of Host, so code that sets an IPv6 Host
  // by hand must set IPVersion too.
  result += IPVersion == Id_IPv6 ? '[' + Host + ']' : Host;
  if (!Port.empty() && !IsDefaultPort(Protocol, Port)) result += ':' + Port;
  // No separator is put between host and path; Path must bring its leading "/", as SetURI leaves
  // it.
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
  // Plain ASCII without escapes comes back as it is through any encoding:
  // every request's path takes this way.
  if (std::all_of(ASrc.begin(), ASrc.end(), [](char c) { return c != '%' && uint8_t(c) < 0x80; })) return ASrc;
  const IIdTextEncodingPtr& enc = EncodingOrUTF8(AByteEncoding);
  std::string_view s = ASrc;
  // Bytes from escapes and plain text gather here and are decoded once at the end, so the three
  // escapes of "%E2%82%AC" form one character.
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
    // Waiting units must go out before this byte is added, or the output order would change.
    if (!wide) flushUnits();
    if (value >= 0) {
      if (wide) units += char16_t(value);
      else bytes.push_back(uint8_t(value));
      i = first + digits;
      continue;
    }
    // "%4G" drops "%4" and goes on with "G" as plain text.
    i = first;
    for (size_t n = 0; n < digits && i < s.size() && HexValue(s[i]) >= 0; ++n) ++i;
  }
  flushUnits();
  return enc->GetString(bytes);
}

// "&", "=" and "+" stay, so a whole query such as "a=1&b=2" can be passed at once.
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
