// Structured header values: a main value followed by parameters, each written
// as "; " name "=" value (Content-Type, Content-Disposition, authentication
// parameters), read and rewritten with the quoting rules of four header
// dialects; tests on media types; and the scanner that reads the meta
// http-equiv and charset declarations from the head of an HTML document.
//
// Pure functions over their arguments, safe from any thread. Nothing here
// raises on malformed input; every loop is bounded by its input's length.
#pragma once

#include <initializer_list>

#include "platform/Streams.h"
#include "platform/StringList.h"

namespace nyx {

// The dialect whose special characters decide what a parameter value may hold
// unquoted: the controls 0-32 and 127 always, plus
//   QuoteRFC822: ( ) < > @ , ; : \ " . /
//   QuoteMIME:   ( ) < > @ , ; : \ " / [ ] ? =
//   QuoteHTTP:   ( ) < > @ , ; : \ " / [ ] ? = { } space tab
enum TIdHeaderQuotingType : uint8_t { QuotePlain, QuoteRFC822, QuoteMIME, QuoteHTTP };

bool IsHeaderSpecialChar(char c, TIdHeaderQuotingType AQuoteType);

// The text before the first ";", trimmed.
String HeaderMainValue(const String& Header);

// Adds one "name=value" entry to Items per parameter after the main value;
// the object slot holds 1 when the value was quoted (GetObjectInt).
void SplitHeaderParams(const String& Header, TStrings& Items, TIdHeaderQuotingType AQuoteType);

// The value of the parameter Name (case ignored); empty when absent.
String HeaderSubItemValue(const String& Header, const String& Name, TIdHeaderQuotingType AQuoteType);

// The header with parameter Name set to Value (trimmed; replaced in place or
// appended) or, for an empty Value, removed; OldValue gets its previous value.
// Empty when the main value is empty; unchanged when removing a parameter
// that is not there.
String ReplaceHeaderParam(const String& Header, const String& Name, const String& Value, String& OldValue,
                          TIdHeaderQuotingType AQuoteType);
String ReplaceHeaderParam(const String& Header, const String& Name, const String& Value,
                          TIdHeaderQuotingType AQuoteType);
String RemoveHeaderSubItem(const String& Header, const String& Name, String& OldValue,
                           TIdHeaderQuotingType AQuoteType);

// Value escaped and put in double quotes when the dialect needs it (or when
// it was quoted before).
String QuoteHeaderValue(const String& Value, bool WasQuoted, TIdHeaderQuotingType AQuoteType);

// MediaType without "/" ("text") matches any subtype; with one it must match
// whole. Case is ignored.
bool IsMediaTypeMatch(const String& Value, const String& MediaType);
bool HeaderIsMediaType(const String& Header, const String& MediaType);
bool HeaderIsOneOfMediaTypes(const String& Header, std::initializer_list<String> MediaTypes);
String HeaderMediaSubtype(const String& Header);

// Reads the whole stream, from its start, as 8-bit text and scans the head
// of the HTML document in it: a <meta charset=...> sets Charset, each
// <meta http-equiv=... content=...> adds "name: content" to Headers (which may
// be null). Does nothing for a null stream. The stream is left at its end.
void ScanHTMLHeadMeta(TStream* Stream, TStrings* Headers, String& Charset);

}  // namespace nyx
