// TIdURI: a URL split into its parts (protocol, user name, password, host,
// port, path, document, parameters, bookmark), put back together, and the
// percent-coding routines of paths and query parameters.
//
// A URI object is plain data: not thread-safe, owned by whoever made it. The
// class-level coding routines are pure and safe from any thread. Composing a
// URI without protocol or host raises EIdURIException; parsing and decoding
// never raise and never read past the end of their input.
#pragma once

#include "framework/nyxIdException.h"
#include "framework/nyxIdGlobal.h"
#include "framework/nyxIdStack.h"
#include "platform/EnumSet.h"
#include "platform/Objects.h"

namespace nyx {

NYX_DECLARE_EXCEPTION(EIdURIException, EIdException);

enum TIdURIOptionalFields_Item : uint8_t { ofAuthInfo, ofBookmark };
using TIdURIOptionalFields = TSet<TIdURIOptionalFields_Item>;

class TIdURI : public TObject {
  NYX_CLASSNAME(TIdURI)
 public:
  explicit TIdURI(const String& AURI = String());

  // Parses AURI into the fields, split as RFC 3986 section 3 does: a
  // scheme only before a ":" that comes before any "/", "?" or "#"; the
  // authority after "//" up to the first "/", "?" or "#"; the parameters
  // from the first "?" to the first "#", the bookmark after that "#"; user
  // information before the last "@" of the authority; an IPv6 host between
  // a leading "[" and "]". Path keeps its trailing "/", Document is the
  // last segment.
  void SetURI(const String& AURI);
  // The URI without user information and bookmark; the full form is kept in
  // FullURIText(). Raises like GetFullURI.
  String GetURI();
  const String& FullURIText() const { return FURI; }

  // Raises EIdURIException "Protocol field is empty" / "Host field is empty".
  // The port is left out when it is the protocol's default (http 80,
  // https 443, ftp 21).
  String GetFullURI(TIdURIOptionalFields AOptionalFields = {ofAuthInfo, ofBookmark}) const;
  // Path + document, then "?" and the parameters when there are any.
  String GetPathAndParams() const;

  // Backslashes after the scheme (and its "//") up to the first "?" or "#"
  // become slashes.
  static void NormalizePath(String& APath);
  // Percent-decoding: "%XX" gives a byte, "%uXXXX" a UTF-16 unit (a pair of
  // surrogate escapes one character), other characters themselves; the
  // bytes are read with AByteEncoding (UTF-8 when none). "+" stays "+". An
  // escape with bad digits contributes nothing: "%", "u" and the hex digits
  // it has are dropped.
  static String URLDecode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  // Percent-encoding of query parameters and of paths: visible ASCII other
  // than * < > # % " { } | \ ^ [ ] ` (and "+" in paths) stays, an existing
  // "%XX" stays, every other character becomes its bytes in AByteEncoding
  // (UTF-8 when none) as "%XX".
  static String ParamsEncode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  static String PathEncode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  // ASrc with its path, document and parameters encoded, read back as URI.
  static String URLEncode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding = nullptr);

  String Protocol;
  String Username;
  String Password;
  String Host;
  String Port;
  String Path;
  String Document;
  String Params;
  String Bookmark;
  TIdIPVersion IPVersion = Id_IPv4;

 private:
  String FURI;
};

}  // namespace nyx
