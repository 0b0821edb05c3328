/*
 * Converts between HTTP header lines and typed fields, in both directions. ProcessHeaders reads
 * the raw header list into fields and SetHeaders rebuilds that list from them; the request and
 * response records run the entity part first and then handle their own headers. An empty text, a
 * negative number or a zero date stands for an absent header, and dates are held as local time and
 * written as GMT. Optional parts such as ranges, custom headers and challenge lists are created on
 * first mutable access, while const access falls back to shared empty objects. Some parsed or
 * formatted values are kept per thread, so repeated values skip the work.
 */
#include "http/nyxIdHTTPHeaderInfo.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "framework/nyxIdDates.h"
#include "http/nyxIdAuthentication.h"
#include "toolkit/nyxIdHeaderValues.h"
#include "toolkit/nyxIdInternetDates.h"

namespace nyx {

// A changeable global: a request record takes its value when it is constructed or cleared, so a
// later change does not reach records that already exist.
String DefaultUserAgent = IdDefaultUserAgent;

namespace {

// Plain decimal only: the runtime's integer reader also takes "$1F" and
// "0x1F", and a header number read two ways by two parties is how requests
// get smuggled.
bool TryDecimal(std::string_view text, int64_t& value) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || negative)) text.remove_prefix(1);
  // A digit must follow the optional sign, so "", "-" and "+-5" are refused here. On failure value
  // is left unset, and callers must not read it.
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  uint64_t magnitude;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, magnitude, 10);
  // The whole text must be used up: "12a" stops at the "a" and "0x1F" at the "x", and both fail.
  // The limit is applied to the magnitude before the sign, so the lowest int64_t value is refused
  // as well and the negation below cannot overflow.
  if (ec != std::errc() || ptr != end || magnitude > uint64_t(INT64_MAX)) return false;
  value = negative ? -int64_t(magnitude) : int64_t(magnitude);
  return true;
}

// Unreadable text gives -1, but a readable negative number comes back as it is: "-5" gives -5.
// Callers therefore test for >= 0 to see whether there is a usable number.
int64_t DecimalOrNone(std::string_view text) {
  int64_t value;
  return TryDecimal(text, value) ? value : -1;
}

// The text up to the first delimiter, removed from s with the delimiter;
// the whole text when there is no delimiter.
String Fetch(String& s, std::string_view delimiter) {
  // With s as "0-499/1234" and "/" as delimiter, the result is "0-499" and s becomes "1234".
  // Without a delimiter s ends up empty, so a following Fetch or number parse sees nothing left.
  size_t p = s.find(delimiter);
  String head;
  if (p == String::npos) {
    head.swap(s);
  } else {
    head = s.substr(0, p);
    s.erase(0, p + delimiter.size());
  }
  return head;
}

std::unique_ptr<TIdHeaderList> NewHTTPHeaderList() {
  auto list = std::make_unique<TIdHeaderList>(QuoteHTTP);
  // A fold length this large keeps a long value on a single line instead of breaking it over
  // several.
  list->FoldLength = INT32_MAX;
  return list;
}

// The zone's offset (s east of UTC) at the instant aUtc.
long OffsetAt(time_t aUtc) {
  struct tm parts;
  // LONG_MIN marks a failed conversion; it cannot be mistaken for a real offset, which is at most
  // some hours in seconds.
  return localtime_r(&aUtc, &parts) != nullptr ? parts.tm_gmtoff : LONG_MIN;
}

// The text of a local time as GMT. mktime, the general way back from local
// time, reads the zone anew on every call (it stats the zone file and
// allocates): a time with no change of offset within a day either side has
// one UTC instant, found with localtime_r; only one near a change of offset
// takes the general way.
String LocalToGmtText(TDateTime local) {
  // The local clock reading is first treated as if it were UTC, and the offset found there is then
  // subtracted. In a zone one hour east, 12:00 local is looked up as 12:00 UTC, the offset is
  // 3600, and the result is 11:00 UTC.
  const time_t asUtc = time_t(DateTimeToUnix(local));
  const long offset = OffsetAt(asUtc);
  constexpr time_t kDay = 25 * 3600;
  const time_t utc = asUtc - offset;
  // The offset was looked up at a slightly wrong instant, so it is checked again at the computed
  // one and 25 hours to each side. A difference means a clock change is near, where a local time
  // may occur twice or not at all. Times before or just after the start of 1970 and failed
  // look-ups also take the general way.
  if (asUtc < kDay || offset == LONG_MIN || OffsetAt(utc) != offset || OffsetAt(utc - kDay) != offset ||
      OffsetAt(utc + kDay) != offset)
    return LocalDateTimeToGmtText(local);
  return DateTimeToGmtText(UnixToDateTime(utc));
}

// The returned reference is to the thread's own stored text, which the next call on the same
// thread may overwrite. Use or copy it before calling again.
const String& GmtText(TDateTime local) {
  // Every answer writes the time of now, and the zone look-up behind the
  // text is costly: a thread keeps its last text for the rest of that second
  // (the text has whole seconds) in the same zone.
  thread_local int64_t lastSecond = INT64_MIN;
  thread_local TLocalZoneStamp lastZone;
  thread_local String lastText;
  const TLocalZoneStamp zone = LocalZoneStamp();
  const int64_t ms = std::llround(local * 86400000.0);
  // Rounds down for negative times too, so each second covers a full 1000 ms: -1 ms gives second
  // -1, and so does -1000 ms, while -1001 ms gives -2. Plain division would put -999 to 999 ms
  // together in second 0.
  const int64_t second = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  // The zone is part of the key because the same local second has another GMT text once the zone
  // changes. The initial lastSecond matches no real time, so a thread's first call converts.
  if (second != lastSecond || !(zone == lastZone)) {
    lastText = LocalToGmtText(local);
    lastSecond = second;
    lastZone = LocalZoneStamp();
  }
  return lastText;
}

void AddIfNotEmpty(TIdHeaderList& list, const char* name, const String& value) {
  if (!value.empty()) list.AddValue(name, value);
}

// The text of the scheme object; without one, with Basic asked for, a Basic
// object made on the spot from the credentials and kept.
String AuthorizationText(TIdAuthentication*& AAuth, bool ABasic, const String& AUser, const String& APassword) {
  // AAuth refers to the record's own pointer, so the new object stays with the record, which frees
  // it later. User name and password are handed over only at this moment; later calls use the
  // object as it stands.
  if (!AAuth && ABasic) {
    AAuth = new TIdBasicAuthentication();
    AAuth->SetUsername(AUser);
    AAuth->SetPassword(APassword);
  }
  return AAuth ? AAuth->Authentication() : String();
}

}  // namespace

// ---- ranges --------------------------------------------------------------------------

void TIdEntityRange::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TIdEntityRange*>(Source)) {
    StartPos = src->StartPos;
    EndPos = src->EndPos;
    SuffixLength = src->SuffixLength;
    return;
  }
  TCollectionItem::Assign(Source);
}

String TIdEntityRange::GetText() const {
  // A start position wins over a suffix: 0 and 499 give "0-499", 500 without an end gives "500-",
  // and a suffix length of 200 alone gives "-200". A range with neither gives an empty text, which
  // the collection leaves out.
  if (StartPos >= 0) return IntToStr(StartPos) + "-" + (EndPos >= 0 ? IntToStr(EndPos) : String());
  if (EndPos == -1 && SuffixLength >= 0) return "-" + IntToStr(SuffixLength);
  return String();
}

void TIdEntityRange::SetText(const String& AValue) {
  String s = Trim(AValue);
  // Everything is reset first, so parts the text does not mention read as absent and nothing of
  // the former range remains.
  StartPos = EndPos = SuffixLength = -1;
  if (s.empty()) return;
  size_t dash = s.find('-');
  // A lone number is taken as an open range: "500" sets only the start and is written back as
  // "500-".
  if (dash == String::npos) {
    StartPos = DecimalOrNone(s);
    return;
  }
  String before = s.substr(0, dash);
  String after = s.substr(dash + 1);
  // Whatever follows a space after the end position is dropped, so "0-499 x" still gives 0 and
  // 499.
  after = Fetch(after, " ");
  // The side of the dash with text decides the form: "500-" gives start 500 with end -1, while
  // "-200" means the last 200 units and sets only SuffixLength.
  if (!before.empty()) {
    StartPos = DecimalOrNone(before);
    EndPos = DecimalOrNone(after);
  } else {
    SuffixLength = DecimalOrNone(after);
  }
}

TIdEntityRanges::TIdEntityRanges(TPersistent* AOwner)
    : TOwnedCollection(AOwner, [](TCollection* c) -> TCollectionItem* { return new TIdEntityRange(c); }) {}

TIdEntityRange* TIdEntityRanges::Add() { return static_cast<TIdEntityRange*>(TCollection::Add()); }

TIdEntityRange* TIdEntityRanges::Items(int32_t Index) const {
  // The cast relies on the factory passed in the constructor, which makes nothing but
  // TIdEntityRange items.
  return static_cast<TIdEntityRange*>(TCollection::Items(Index));
}

void TIdEntityRanges::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TIdEntityRanges*>(Source)) FUnits = src->FUnits;
  TOwnedCollection::Assign(Source);
}

void TIdEntityRanges::SetUnits(const String& AValue) {
  String v = Trim(AValue);
  // A blank unit name falls back to "bytes", so GetText does not produce a text that begins with
  // "=".
  FUnits = v.empty() ? String("bytes") : v;
}

String TIdEntityRanges::GetText() const {
  String result;
  for (int32_t i = 0; i < Count(); ++i) {
    String t = Items(i)->GetText();
    // Skipping unusable ranges before the comma is added keeps the list free of empty entries. If
    // none is usable, the result is empty, without even the unit prefix.
    if (t.empty()) continue;
    if (!result.empty()) result += ",";
    result += t;
  }
  if (!result.empty()) result = FUnits + "=" + result;
  return result;
}

// "bytes=0-499,-200" sets the units to "bytes" and adds two items, 0 to 499 and the last 200.
// Without "=" the whole text is read as ranges in bytes, and an empty text leaves no items.
void TIdEntityRanges::SetText(const String& AValue) {
  String s = Trim(AValue);
  BeginUpdate();
  try {
    Clear();
    if (s.find('=') != String::npos)
      SetUnits(Fetch(s, "="));
    else
      FUnits = "bytes";
    for (const String& piece : SplitString(s, ",")) {
      String p = Trim(piece);
      if (!p.empty()) Add()->SetText(p);
    }
  } catch (...) {
    // EndUpdate must match BeginUpdate on the failing path too, or the collection would stay in
    // its updating state.
    EndUpdate();
    throw;
  }
  EndUpdate();
}

// ---- entity --------------------------------------------------------------------------

TIdEntityHeaderInfo::TIdEntityHeaderInfo(TPersistent* AOwner)
    : FOwner(AOwner), FRawHeaders(NewHTTPHeaderList()) {
  // Needs FRawHeaders to exist already, since clearing the record also clears that list.
  ClearEntity();
}

namespace {
// One immutable list serves the const accessors of records that have no list of their own, so
// reading does not allocate or change a record.
const TIdHeaderList& EmptyHTTPHeaderList() {
  static const std::unique_ptr<TIdHeaderList> empty = NewHTTPHeaderList();
  return *empty;
}
}  // namespace

TIdHeaderList& TIdEntityHeaderInfo::CustomHeaders() {
  if (!FCustomHeaders) FCustomHeaders = NewHTTPHeaderList();
  return *FCustomHeaders;
}

const TIdHeaderList& TIdEntityHeaderInfo::CustomHeaders() const {
  return FCustomHeaders ? *FCustomHeaders : EmptyHTTPHeaderList();
}

TIdEntityHeaderInfo::~TIdEntityHeaderInfo() = default;

// Climbs the owner chain through nested records, collections and collection items until it meets a
// component. An owner of another kind, or the end of the chain, gives null.
TComponent* TIdEntityHeaderInfo::OwnerComponent() const {
  const TPersistent* p = FOwner;
  while (p) {
    if (auto* c = dynamic_cast<const TComponent*>(p)) return const_cast<TComponent*>(c);
    if (auto* e = dynamic_cast<const TIdEntityHeaderInfo*>(p))
      p = e->FOwner;
    else if (auto* coll = dynamic_cast<const TCollection*>(p))
      p = coll->GetOwner();
    else if (auto* item = dynamic_cast<const TCollectionItem*>(p))
      p = item->Collection();
    else
      break;
  }
  return nullptr;
}

void TIdEntityHeaderInfo::SetCustomHeaders(const TIdHeaderList& AValue) { CustomHeaders().Assign(&AValue); }

void TIdEntityHeaderInfo::SetContentLength(int64_t AValue) {
  FContentLength = AValue;
  // A length of 0 counts as present, since an empty body has a length; only negative values mean
  // that none is known.
  FHasContentLength = AValue >= 0;
}

void TIdEntityHeaderInfo::SetContentType(const String& AValue) {
  if (AValue.empty()) {
    FContentType.clear();
    CharSet.clear();
    return;
  }
  // What the value says, parsed once per value a thread sees: its records
  // mostly set one type after another.
  struct TParsed {
    String Value, Type, CharSet;
    // The charset a text type has when none is given.
    String TextCharSet;
  };
  thread_local TParsed last;
  if (last.Value.empty() || last.Value != AValue) {
    // The key is emptied before parsing and set only at the end. Should the parse throw, the
    // half-filled result is not taken for a match on the next call.
    last.Value.clear();
    last.Type = RemoveHeaderSubItem(AValue, "charset", last.CharSet, QuoteHTTP);
    last.TextCharSet.clear();
    // "text/html" defaults to ISO-8859-1, while "text/xml" and subtypes ending in "+xml" default
    // to us-ascii. Types outside text get no default.
    if (IsMediaTypeMatch(HeaderMainValue(last.Type), "text")) {
      const String sub = HeaderMediaSubtype(last.Type);
      if (SameText(sub, "xml") || SameText(sub, "xml-external-parsed-entity") || EndsText("+xml", sub))
        last.TextCharSet = "us-ascii";
      else
        last.TextCharSet = "ISO-8859-1";
    }
    last.Value = AValue;
  }
  FContentType = last.Type;
  // While the owning component is loading, only the type is stored and CharSet is left as it is.
  if (TComponent* owner = OwnerComponent(); owner && owner->IsLoading()) return;
  // A charset named in the value wins, then the one the record already has, and last the default
  // for text. "text/html; charset=utf-8" gives utf-8, and a following "text/plain" keeps it.
  if (!last.CharSet.empty())
    CharSet = last.CharSet;
  else if (CharSet.empty() && !last.TextCharSet.empty())
    CharSet = last.TextCharSet;
}

void TIdEntityHeaderInfo::ClearEntity() {
  CacheControl.clear();
  CharSet.clear();
  Connection.clear();
  ContentDisposition.clear();
  ContentEncoding.clear();
  ContentLanguage.clear();
  FContentLength = -1;
  ContentRangeEnd = ContentRangeStart = ContentRangeInstanceLength = -1;
  ContentRangeUnits.clear();
  FContentType.clear();
  ContentVersion.clear();
  Date = 0;
  ETag.clear();
  Expires = 0;
  LastModified = 0;
  FRawHeaders->Clear();
}

void TIdEntityHeaderInfo::Clear() { ClearEntity(); }

void TIdEntityHeaderInfo::ProcessHeaders() {
  static constexpr std::string_view kNames[] = {
      "Cache-control",  "Connection", "Content-Version", "Content-Disposition", "Content-Encoding",
      "Content-Language", "Content-Type", "Content-Length", "Content-Range", "Date",
      "Last-Modified",  "Expires",    "ETag",            "Pragma",              "Transfer-Encoding"};
  // The plain fields are read in place; the others through a text each.
  String type, length, range, date, lastModified, expiresText;
  // Each pointer receives the value of the name at the same position in kNames, so the two lists
  // must be changed together and kept in the same order.
  String* const v[std::size(kNames)] = {&CacheControl, &Connection,   &ContentVersion, &ContentDisposition,
                                        &ContentEncoding, &ContentLanguage, &type,   &length,
                                        &range,         &date,         &lastModified,   &expiresText,
                                        &ETag,          &Pragma,       &TransferEncoding};
  static const TIdHeaderNames kIndex(kNames);
  FRawHeaders->GetValues(kIndex, v);
  SetContentType(type);
  SetContentLength(DecimalOrNone(length));

  ContentRangeStart = ContentRangeEnd = ContentRangeInstanceLength = -1;
  ContentRangeUnits.clear();
  if (!range.empty()) {
    ContentRangeUnits = Fetch(range, " ");
    String span = Fetch(range, "/");
    ContentRangeInstanceLength = DecimalOrNone(Fetch(range, " "));
    ContentRangeStart = DecimalOrNone(Fetch(span, "-"));
    ContentRangeEnd = DecimalOrNone(span);
  }

  // A message without a date is taken as dated at the moment it is read.
  Date = date.empty() ? Now() : InternetDateToLocalTime(date);
  // Most requests carry neither date: no parse of an empty text.
  LastModified = lastModified.empty() ? 0 : InternetDateToLocalTime(lastModified);

  const std::string_view expires = TrimView(expiresText);
  int64_t seconds;
  if (expires.empty()) {
    // Zero means that there is no expiry, and SetHeaders then writes no Expires line.
    Expires = 0;
  } else if (TryDecimal(expires, seconds)) {
    // A number counts seconds from now, so "3600" expires in an hour.
    Expires = seconds < 0 ? 0 : IncSecond(Now(), seconds);
  } else {
    try {
      Expires = InternetDateToLocalTime(String(expires));
    } catch (const std::exception&) {
      // A date that cannot be read counts as already past, so the content is treated as expired
      // and not as having no expiry at all.
      Expires = IncSecond(Now(), -1);
    }
  }
}

void TIdEntityHeaderInfo::SetHeaders() {
  TIdHeaderList& h = *FRawHeaders;
  // The list is rebuilt from nothing, so lines from an earlier read or write are lost. Derived
  // records must therefore call this before they add their own headers.
  h.Clear();
  AddIfNotEmpty(h, "Connection", Connection);
  AddIfNotEmpty(h, "Content-Version", ContentVersion);
  AddIfNotEmpty(h, "Content-Disposition", ContentDisposition);
  AddIfNotEmpty(h, "Content-Encoding", ContentEncoding);
  AddIfNotEmpty(h, "Content-Language", ContentLanguage);
  if (!FContentType.empty()) {
    // The charset goes into the value before it is written: one line, not a
    // line written, read back and written again. A thread's answers mostly
    // repeat one type and charset: the last value made is kept.
    struct TLast {
      String Type, CharSet, Value;
      TIdHeaderQuotingType Quote = QuoteHTTP;
    };
    thread_local TLast last;
    const TIdHeaderQuotingType quote = h.ParamQuoteType("Content-Type");
    // Type, charset and quoting are the inputs of the value, so a change in one of them makes it
    // anew.
    if (last.Value.empty() || last.Type != FContentType || last.CharSet != CharSet || last.Quote != quote) {
      String type = FContentType;
      for (char& c : type)
        if (c == '\r' || c == '\n') c = ' ';
      last.Value = ReplaceHeaderParam(Trim(type), "charset", CharSet, quote);
      last.Type = FContentType;
      last.CharSet = CharSet;
      last.Quote = quote;
    }
    h.AddValue("Content-Type", last.Value);
  }
  if (FContentLength >= 0) {
    // The longest length has 19 digits, so the buffer is large enough and the conversion cannot
    // fail.
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, FContentLength).ptr;
    h.AddValue("Content-Length", std::string_view(digits, size_t(end - digits)));
  }
  AddIfNotEmpty(h, "Cache-control", CacheControl);
  if (Date > 0) h.AddValue("Date", GmtText(Date));
  AddIfNotEmpty(h, "ETag", ETag);
  if (Expires > 0) h.AddValue("Expires", GmtText(Expires));
  AddIfNotEmpty(h, "Pragma", Pragma);
  AddIfNotEmpty(h, "Transfer-Encoding", TransferEncoding);
  if (FCustomHeaders)
    for (int i = 0; i < FCustomHeaders->Count(); ++i) h.Add(FCustomHeaders->Strings(i));
}

void TIdEntityHeaderInfo::AssignTo(TPersistent* Dest) const {
  auto* d = dynamic_cast<TIdEntityHeaderInfo*>(Dest);
  if (!d) {
    TPersistent::AssignTo(Dest);
    return;
  }
  // Fields are copied directly, not through the setters, so the type and charset arrive as a pair
  // and no default charset is worked out again.
  d->FRawHeaders->Assign(FRawHeaders.get());
  d->CacheControl = CacheControl;
  d->CharSet = CharSet;
  d->Connection = Connection;
  d->ContentDisposition = ContentDisposition;
  d->ContentEncoding = ContentEncoding;
  d->ContentLanguage = ContentLanguage;
  d->FContentLength = FContentLength;
  d->ContentRangeEnd = ContentRangeEnd;
  d->ContentRangeStart = ContentRangeStart;
  d->ContentRangeInstanceLength = ContentRangeInstanceLength;
  d->ContentRangeUnits = ContentRangeUnits;
  d->FContentType = FContentType;
  d->ContentVersion = ContentVersion;
  // When only the destination has custom headers, the source yields the shared empty list, which
  // empties them. When neither has any, no list is created.
  if (FCustomHeaders || d->FCustomHeaders) d->CustomHeaders().Assign(&CustomHeaders());
  d->Date = Date;
  d->ETag = ETag;
  d->Expires = Expires;
  d->LastModified = LastModified;
  d->Pragma = Pragma;
  d->TransferEncoding = TransferEncoding;
  d->FHasContentLength = FHasContentLength;
}

// ---- request -------------------------------------------------------------------------

TIdRequestHeaderInfo::TIdRequestHeaderInfo(TPersistent* AOwner)
    : TIdEntityHeaderInfo(AOwner) {
  ClearRequest();
}

TIdEntityRanges& TIdRequestHeaderInfo::Ranges() {
  // The record is passed as owner, which lets a search for the owning component go on from the
  // ranges through the record.
  if (!FRanges) FRanges = std::make_unique<TIdEntityRanges>(this);
  return *FRanges;
}

const TIdEntityRanges& TIdRequestHeaderInfo::Ranges() const {
  static const TIdEntityRanges empty(nullptr);
  return FRanges ? *FRanges : empty;
}

TIdRequestHeaderInfo::~TIdRequestHeaderInfo() { TObject::Free(FAuthentication); }

// The record takes ownership and frees the former object. The early return matters: setting the
// same pointer again would otherwise free the object and keep a dangling pointer to it.
void TIdRequestHeaderInfo::SetAuthentication(TIdAuthentication* AValue) {
  if (AValue == FAuthentication) return;
  TObject::Free(FAuthentication);
  FAuthentication = AValue;
}

void TIdRequestHeaderInfo::ClearRequest() {
  Accept = IdDefaultAccept;
  AcceptCharSet.clear();
  BasicAuthentication = false;
  UserAgent = DefaultUserAgent;
  // An empty text removes the ranges and puts the units back to "bytes"; a record that never had
  // ranges does not create them just to clear them.
  if (FRanges) FRanges->SetText(String());
  MethodOverride.clear();
}

void TIdRequestHeaderInfo::Clear() {
  ClearRequest();
  TIdEntityHeaderInfo::Clear();
}

void TIdRequestHeaderInfo::ProcessHeaders() {
  TIdEntityHeaderInfo::ProcessHeaders();
  static constexpr std::string_view kNames[] = {"Accept",  "Accept-Charset", "Accept-Encoding", "Accept-Language",
                                                "Host",    "From",           "Referer",         "User-Agent",
                                                "Range",   "X-HTTP-Method-Override"};
  String range;
  String* const v[std::size(kNames)] = {&Accept, &AcceptCharSet, &AcceptEncoding, &AcceptLanguage, &Host,
                                        &From,   &Referer,       &UserAgent,      &range,          &MethodOverride};
  static const TIdHeaderNames kIndex(kNames);
  RawHeaders().GetValues(kIndex, v);
  // An existing collection is also given an empty text, so the ranges of an earlier request do not
  // remain. Without a Range header and without a collection, nothing is created.
  if (!range.empty() || FRanges) Ranges().SetText(range);
}

void TIdRequestHeaderInfo::SetHeaders() {
  TIdEntityHeaderInfo::SetHeaders();
  TIdHeaderList& h = RawHeaders();
  AddIfNotEmpty(h, "Proxy-Connection", ProxyConnection);
  AddIfNotEmpty(h, "Host", Host);
  AddIfNotEmpty(h, "Accept", Accept);
  AddIfNotEmpty(h, "Accept-Charset", AcceptCharSet);
  AddIfNotEmpty(h, "Accept-Encoding", AcceptEncoding);
  AddIfNotEmpty(h, "Accept-Language", AcceptLanguage);
  AddIfNotEmpty(h, "From", From);
  AddIfNotEmpty(h, "Referer", Referer);
  AddIfNotEmpty(h, "User-Agent", UserAgent);
  AddIfNotEmpty(h, "Range", GetRange());
  // In a request the LastModified field goes out as the condition If-Modified-Since, not as
  // Last-Modified.
  if (LastModified > 0) h.AddValue("If-Modified-Since", GmtText(LastModified));
  AddIfNotEmpty(h, "Authorization", AuthorizationText(FAuthentication, BasicAuthentication, Username, Password));
  AddIfNotEmpty(h, "X-HTTP-Method-Override", MethodOverride);
}

void TIdRequestHeaderInfo::AssignTo(TPersistent* Dest) const {
  // The authentication object is not copied, because each record frees its own and a shared
  // pointer would be freed twice. The credentials and the Basic flag are copied, from which a
  // destination without an object can make one. A destination that is not a request still gets the
  // entity fields below.
  if (auto* d = dynamic_cast<TIdRequestHeaderInfo*>(Dest)) {
    d->Accept = Accept;
    d->AcceptCharSet = AcceptCharSet;
    d->AcceptEncoding = AcceptEncoding;
    d->AcceptLanguage = AcceptLanguage;
    d->From = From;
    d->Username = Username;
    d->Password = Password;
    d->Referer = Referer;
    d->UserAgent = UserAgent;
    d->BasicAuthentication = BasicAuthentication;
    if (FRanges || d->FRanges) d->Ranges().Assign(&Ranges());
    d->MethodOverride = MethodOverride;
  }
  TIdEntityHeaderInfo::AssignTo(Dest);
}

// ---- response ------------------------------------------------------------------------

TIdResponseHeaderInfo::TIdResponseHeaderInfo(TPersistent* AOwner)
    : TIdEntityHeaderInfo(AOwner) {
  ClearResponse();
}

TIdHeaderList& TIdResponseHeaderInfo::WWWAuthenticate() {
  if (!FWWWAuthenticate) FWWWAuthenticate = NewHTTPHeaderList();
  return *FWWWAuthenticate;
}

const TIdHeaderList& TIdResponseHeaderInfo::WWWAuthenticate() const {
  return FWWWAuthenticate ? *FWWWAuthenticate : EmptyHTTPHeaderList();
}

TIdHeaderList& TIdResponseHeaderInfo::ProxyAuthenticate() {
  if (!FProxyAuthenticate) FProxyAuthenticate = NewHTTPHeaderList();
  return *FProxyAuthenticate;
}

const TIdHeaderList& TIdResponseHeaderInfo::ProxyAuthenticate() const {
  return FProxyAuthenticate ? *FProxyAuthenticate : EmptyHTTPHeaderList();
}

TIdResponseHeaderInfo::~TIdResponseHeaderInfo() = default;

void TIdResponseHeaderInfo::ClearResponse() {
  FContentType.clear();
  CharSet.clear();
  Location.clear();
  Server.clear();
  AcceptPatch.clear();
  AcceptRanges.clear();
  if (FWWWAuthenticate) FWWWAuthenticate->Clear();
  if (FProxyAuthenticate) FProxyAuthenticate->Clear();
}

void TIdResponseHeaderInfo::Clear() {
  TIdEntityHeaderInfo::Clear();
  ClearResponse();
}

void TIdResponseHeaderInfo::ProcessHeaders() {
  TIdEntityHeaderInfo::ProcessHeaders();
  const TIdHeaderList& h = RawHeaders();
  Location = h.GetValue("Location");
  Server = h.GetValue("Server");
  ProxyConnection = h.GetValue("Proxy-Connection");
  // Old challenges are dropped even when the new message has none. The presence test before
  // Extract avoids creating a list for the many responses without a challenge.
  if (FWWWAuthenticate) FWWWAuthenticate->Clear();
  if (h.IndexOfName("WWW-Authenticate") >= 0) h.Extract("WWW-Authenticate", WWWAuthenticate());
  if (FProxyAuthenticate) FProxyAuthenticate->Clear();
  if (h.IndexOfName("Proxy-Authenticate") >= 0) h.Extract("Proxy-Authenticate", ProxyAuthenticate());
  AcceptPatch = h.GetValue("Accept-Patch");
  AcceptRanges = h.GetValue("Accept-Ranges");
}

void TIdResponseHeaderInfo::SetHeaders() {
  TIdEntityHeaderInfo::SetHeaders();
  TIdHeaderList& h = RawHeaders();
  if (HasContentRange() || HasContentRangeInstance()) {
    String units = ContentRangeUnits.empty() ? String("bytes") : ContentRangeUnits;
    String span = HasContentRange() ? IntToStr(ContentRangeStart) + "-" + IntToStr(ContentRangeEnd) : String("*");
    String length = HasContentRangeInstance() ? IntToStr(ContentRangeInstanceLength) : String("*");
    h.AddValue("Content-Range", units + " " + span + "/" + length);
  }
  AddIfNotEmpty(h, "Accept-Patch", AcceptPatch);
  AddIfNotEmpty(h, "Accept-Ranges", AcceptRanges);
  // LastModified is local time like every other date of the record (and
  // ProcessHeaders reads it so); writing it unconverted would shift it by
  // the zone's offset.
  if (LastModified > 0) h.SetValue("Last-Modified", GmtText(LastModified));
}

// ---- meta http-equiv -----------------------------------------------------------------

void TIdMetaHTTPEquiv::ProcessMetaHTTPEquiv(TStream* AStream) {
  String charset;
  ScanHTMLHeadMeta(AStream, &RawHeaders(), charset);
  // With no header equivalents found, the fields are left alone; running ProcessHeaders on an
  // empty list would clear the content type and set the date to now.
  if (RawHeaders().Count() > 0) ProcessHeaders();
  // Applied last, because ProcessHeaders may set or clear CharSet from the content type; the
  // charset found by the scan takes precedence.
  if (!charset.empty()) CharSet = charset;
}

// ---- proxy settings ------------------------------------------------------------------

TIdProxyConnectionInfo::TIdProxyConnectionInfo() { Clear(); }

TIdProxyConnectionInfo::~TIdProxyConnectionInfo() { TObject::Free(FAuthentication); }

void TIdProxyConnectionInfo::Clear() {
  FProxyServer.clear();
  ProxyUsername.clear();
  ProxyPassword.clear();
  FProxyPort = 0;
}

void TIdProxyConnectionInfo::SetAuthentication(TIdAuthentication* AValue) {
  // Guards against freeing an object that is being set again, since this record owns the one it
  // holds.
  if (AValue == FAuthentication) return;
  TObject::Free(FAuthentication);
  FAuthentication = AValue;
}

void TIdProxyConnectionInfo::SetProxyServer(const String& AValue) {
  // The authentication object belongs to one proxy, so another server discards it and the next
  // SetHeaders can make a new one from the credentials. A change of letter case alone keeps it,
  // though the new spelling is still stored.
  if (!SameText(AValue, FProxyServer)) {
    FreeAndNil(FAuthentication);
  }
  FProxyServer = AValue;
}

void TIdProxyConnectionInfo::SetProxyPort(int32_t AValue) {
  if (AValue != FProxyPort) {
    FreeAndNil(FAuthentication);
    FProxyPort = AValue;
  }
}

void TIdProxyConnectionInfo::SetHeaders(TIdHeaderList& AHeaders) {
  // May create and keep the Basic object as a side effect, which is why this method is not const.
  String auth = AuthorizationText(FAuthentication, BasicAuthentication, ProxyUsername, ProxyPassword);
  if (!auth.empty()) AHeaders.SetValue("Proxy-Authorization", auth);
}

void TIdProxyConnectionInfo::AssignTo(TPersistent* Dest) const {
  auto* d = dynamic_cast<TIdProxyConnectionInfo*>(Dest);
  if (!d) {
    TPersistent::AssignTo(Dest);
    return;
  }
  d->ProxyPassword = ProxyPassword;
  // Port and server go through their setters, so a destination that moves to another proxy drops
  // the authentication object it had for the old one.
  d->SetProxyPort(FProxyPort);
  d->SetProxyServer(FProxyServer);
  d->ProxyUsername = ProxyUsername;
  d->BasicAuthentication = BasicAuthentication;
}

}  // namespace nyx
