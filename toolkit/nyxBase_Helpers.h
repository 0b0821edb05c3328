// Shared routines of the library: object release, bytes, case-insensitive
// text tests and masks, UTF-8 and hexadecimal conversions, Base64 text, JSON
// escaping, GUID text, ticks, digests and the program folder; with the three
// small classes that only give the library its own class names.
//
// Text is UTF-8; "ignoring case" folds per code point with the framework's
// fixed Unicode simple case mapping (framework/nyxIdGlobal.h), never the
// user's locale. The "ANSI code page" is UTF-8 (65001), so the ANSI and
// UTF-8 forms of the Base64 text routines agree.
//
// Every routine is thread-safe; the ones that take a stream or a list use it
// on the calling thread only. They raise only the runtime's EConvertError
// (hexadecimal text, integers) and what streams raise.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Objects.h"
#include "platform/StringList.h"
#include "platform/Streams.h"

namespace nyx {

// ---- the library's own class names ---------------------------------------------------

// A string list split on commas; only the delimiter splits, never a blank.
class TnyxDelimitedStringList : public TStringList {
  NYX_CLASSNAME(TnyxDelimitedStringList)
 public:
  TnyxDelimitedStringList() {
    Delimiter = ',';
    StrictDelimiter = true;
  }
};

class TnyxStringStream : public TStringStream {
  NYX_CLASSNAME(TnyxStringStream)
 public:
  using TStringStream::TStringStream;
};

class TnyxFileStream : public TFileStream {
  NYX_CLASSNAME(TnyxFileStream)
 public:
  using TFileStream::TFileStream;
};

// ---- object release and bytes -------------------------------------------------------

// Clears the reference, then frees the object (nil-safe). Objects of the
// runtime's tree go through their two-step Free; anything else is deleted.
template <class T>
void FreeObjectAndNil(T*& obj) {
  T* tmp = obj;
  obj = nullptr;
  if constexpr (std::is_base_of_v<TObject, T>)
    TObject::Free(tmp);
  else
    delete tmp;
}

// The same, dropping whatever the destruction raises.
template <class T>
void FreeObjectAndNilQuietly(T*& obj) {
  try {
    FreeObjectAndNil(obj);
  } catch (...) {
  }
}

template <class T>
void DisposeAndNil(T*& obj) {
  FreeObjectAndNil(obj);
}

// Copies count bytes (the areas may overlap); nothing unless count > 0.
void MoveBytesIfAny(const void* source, void* dest, int64_t count);
// Appends bytes to target.
void PushBytes(const TIdBytes& bytes, TIdBytes& target);
// Keeps only the last count bytes of the stream (all of it when it holds
// fewer, none when count <= 0), moved to its start; the position ends after
// them.
void KeepStreamTail(TStream& stream, int64_t count);

// ---- text -----------------------------------------------------------------------------

// Every occurrence of oldText replaced, case-sensitive.
String ReplaceAllSubstrings(std::string_view text, std::string_view oldText, std::string_view newText);
// Whether sub occurs in text, ignoring case. An empty sub occurs everywhere.
bool ContainsTextNoCase(std::string_view text, std::string_view sub);
bool StartsTextNoCase(std::string_view text, std::string_view sub);
// The file-name mask test over the whole text, ignoring case: "*" any run of
// characters, "?" one character, "[...]" one character of a set ("a-z"
// ranges, "!" first negates). A "[" without its "]" stands for itself.
// Iterative, at most O(text x mask) steps, so megabyte request lines and
// masks of many stars are safe.
bool TextMatchesMask(std::string_view text, std::string_view mask);

// Malformed UTF-8 becomes U+FFFD; valid text comes back unchanged.
String UTF8BytesToText(const TIdBytes& bytes);
TIdBytes TextToUTF8Bytes(std::string_view text);
// The whole content of the stream, whatever its position, as UTF-8 text.
String UTF8StreamText(TCustomMemoryStream& stream);

// Each pair of hexadecimal digits becomes one byte; an odd last digit is
// ignored. A pair that is not hexadecimal raises EConvertError
// "'$<pair>' is not a valid integer value".
TIdBytes HexTextToBytes(std::string_view hex);
// The same, each byte becoming one 8-bit character (U+0000..U+00FF).
String HexTextToChars(std::string_view hex);
// The bytes spelled by the hexadecimal text in standard Base64.
String HexToBase64(std::string_view hex);
// Base64 (no line breaks) of the text's UTF-8 bytes; aUTF8 false names the
// ANSI code page, which is UTF-8 here.
String EncodeBase64Text(std::string_view text, bool aUTF8);
// Base64 decoded, each byte read back as an 8-bit character.
String DecodeBase64Text(std::string_view text);
// JSON string escaping without the quotes, the library's one escaper (the
// JSON model's EscapeText too): \b \t \n \f \r, a backslash before '"', '/'
// and '\', and "\u" with four upper-case hexadecimal digits for every other
// character below 32 or above 126, one escape per UTF-16 unit (a surrogate
// pair for a character beyond U+FFFF). Malformed UTF-8 is escaped as U+FFFD.
String EscapeJSONText(std::string_view text);
// The same appended to aOut.
void AppendEscapedJSONText(String& aOut, std::string_view aText);

// ---- identity, time and digests ------------------------------------------------------

// A random version-4 GUID as 32 upper-case hexadecimal digits, drawn from
// the secure random source's per-thread ChaCha20 stream (FastRandomFill,
// platform/RandomSource.h): connection ids, OAuth2 states, codes and tokens
// are built from it.
String NewGuidHex();
// CurrentTicks and its test seam: platform/Clock.h.
// newTicks - oldTicks on 32-bit tick values, right across one wrap.
uint32_t TicksBetween(uint32_t oldTicks, uint32_t newTicks);
// The local date-time as UTC seconds since 1970-01-01 in decimal, with the
// three digits of its milliseconds appended when aMilliseconds.
String DateTimeToUnixText(bool aMilliseconds, TDateTime aDateTime);
// MD5 of the bytes spelled by the hexadecimal text, in upper-case hexadecimal.
String MD5HexOfHexText(std::string_view hex);
// SHA-2 digests: through the crypto provider when it offers the algorithm,
// else natively. A provider that says it cannot is not asked again until
// other hooks are bound (or SetOpenSSLFolder names a new folder).
TIdBytes SHA256OfBytes(const TIdBytes& bytes);
TIdBytes SHA384OfBytes(const TIdBytes& bytes);
TIdBytes SHA512OfBytes(const TIdBytes& bytes);

// ---- program folder and TLS library folder ------------------------------------------

// The folder of the running program file, with a trailing '/'.
String ApplicationFolder();
// Records the folder the TLS binding loads its libraries from, and lets a
// provider that failed be asked again.
void SetOpenSSLFolder(const String& folder);
// The folder last given to SetOpenSSLFolder ("" for the system's search).
String OpenSSLFolder();

}  // namespace nyx
