/*
 * Turns load-balancer messages into their wire form and back. Writing builds a JSON document with
 * escaped strings; the text envelope then puts the document's length and the document before its
 * text, while a notice is the document alone. Reading parses the JSON and pulls members out
 * through MemberText, MemberBoolean and MemberInteger, with ReadNotice giving the three notices
 * one rule for success and failure. The binary envelope uses no JSON and leaves its framing to
 * PrependLengthHeader and ExtractLengthHeader.
 */
#include "toolkit/nyxWebSocket_LoadBalancer.h"

#include "platform/Format.h"
#include "toolkit/nyxJSON.h"
#include "toolkit/nyxWebSocket_Helpers.h"

namespace nyx {

namespace {

// Has to agree with the "%.3d" in TnyxWSLoadBalancerMessage::Write and with
// LoadBalancerMaxHeaderLength; changing one alone breaks the framing.
constexpr size_t kTextLengthDigits = 3;

// A fresh document for one message; strings go in escaped (and so are
// always text, even one that starts with "{").
TnyxJSON& NewMessageDocument(TnyxJSON& aDoc, const char* aMethod) {
  aDoc.EscapeStrings = true;
  // Null is passed for the text envelope's header, which carries no "method" member.
  if (aMethod) aDoc.AddPair("method", aMethod);
  return aDoc;
}

// Only a whole JSON object is a message.
bool ReadObject(TnyxJSON& aDoc, std::string_view aText) { return aDoc.Read(aText) && !aDoc.GetIsArray(); }

// A member as text: strings unescaped, other values as written; "" when the
// member is missing.
String MemberText(const TnyxJSON& aDoc, std::string_view aName) {
  const auto node = aDoc.FindNode(aName);
  if (!node) return String();
  if (node->GetJSONType() == nyxJSONString && node->Value().Text()) return TnyxJSON::UnescapeText(*node->Value().Text());
  return node->GetValue().AsString();
}

// A missing member counts as success and leaves aValue alone, so the caller's default stands. A
// member of another kind, such as a number, gives false.
bool MemberBoolean(const TnyxJSON& aDoc, std::string_view aName, bool& aValue) {
  const auto node = aDoc.FindNode(aName);
  if (!node) return true;
  return (node->GetJSONType() == nyxJSONBoolean || node->GetJSONType() == nyxJSONString) &&
         node->Value().TryAsBoolean(aValue);
}

// Follows the same rule for a missing member. The value is taken as 64 bits first so that the
// range can be tested: 2147483648 is refused instead of wrapping to a negative number. aValue
// changes only on success.
bool MemberInteger(const TnyxJSON& aDoc, std::string_view aName, int32_t& aValue) {
  const auto node = aDoc.FindNode(aName);
  if (!node) return true;
  int64_t v;
  if ((node->GetJSONType() != nyxJSONNumber && node->GetJSONType() != nyxJSONString) || !node->Value().TryAsInt64(v) ||
      v < INT32_MIN || v > INT32_MAX)
    return false;
  aValue = int32_t(v);
  return true;
}

// The first Clear supplies the defaults for members the text lacks. The second is needed because
// aFill may have stored some fields before it met a bad one. aFill is a plain function pointer, so
// the lambdas passed in cannot capture, and callers name T explicitly because it cannot be deduced
// from a lambda.
template <class T>
bool ReadNotice(T& aNotice, std::string_view aText, bool (*aFill)(T&, const TnyxJSON&)) {
  aNotice.Clear();
  TnyxJSON doc;
  if (ReadObject(doc, aText) && aFill(aNotice, doc)) return true;
  aNotice.Clear();
  return false;
}

}  // namespace

// ---- text envelope -----------------------------------------------------------------

void TnyxWSLoadBalancerMessage::Clear() {
  Guid.clear();
  Channel.clear();
  Protocol.clear();
  Include.clear();
  Exclude.clear();
  Text.clear();
}

void TnyxWSLoadBalancerMessage::Write(String& aText) const {
  TnyxJSON doc;
  NewMessageDocument(doc, nullptr);
  doc.AddPair("guid", Guid);
  doc.AddPair("channel", Channel);
  doc.AddPair("protocol", Protocol);
  doc.AddPair("include", Include);
  doc.AddPair("exclude", Exclude);
  const String header = doc.GetText();
  // A fourth digit would shift the header and nobody could read it back.
  if (header.size() > LoadBalancerMaxHeaderLength)
    EnyxWSLoadBalancerError::Toss(Format("Load balancer header too long: %d characters (999 at most)",
                                         {int64_t(header.size())}));
  // Zero-padded to three digits: a header of 75 characters gives "075". aText is first touched
  // here, so a header that is too long leaves it as it was.
  aText = Format("%.3d", {int64_t(header.size())});
  aText.reserve(aText.size() + header.size() + Text.size());
  aText += header;
  aText += Text;
}

bool TnyxWSLoadBalancerMessage::Read(std::string_view aText) {
  Clear();
  if (aText.size() < kTextLengthDigits) return false;
  // Builds the number digit by digit: "075" goes 0, 7, 75.
  size_t length = 0;
  for (size_t i = 0; i < kTextLengthDigits; ++i) {
    const char c = aText[i];
    if (c < '0' || c > '9') return false;
    length = length * 10 + size_t(c - '0');
  }
  // The size test above keeps this unsigned subtraction from wrapping. With "075", 77 characters
  // in total leave 74 and are refused; 78 are accepted with an empty Text.
  if (length > aText.size() - kTextLengthDigits) return false;
  // An empty header routes nothing: a broadcast of the text after it.
  if (length == 0) {
    Text.assign(aText.substr(kTextLengthDigits));
    return true;
  }
  TnyxJSON doc;
  // No field has been set since Clear, so returning here leaves them all empty.
  if (!ReadObject(doc, aText.substr(kTextLengthDigits, length))) return false;
  Guid = MemberText(doc, "guid");
  Channel = MemberText(doc, "channel");
  Protocol = MemberText(doc, "protocol");
  Include = MemberText(doc, "include");
  Exclude = MemberText(doc, "exclude");
  // Everything after the header is taken unparsed; for "075" it starts at offset 78.
  Text.assign(aText.substr(kTextLengthDigits + length));
  return true;
}

// ---- binary envelope ---------------------------------------------------------------

void TnyxWSLoadBalancerBinary::Clear() {
  Guid.clear();
  Channel.clear();
  Protocol.clear();
  Include.clear();
  Exclude.clear();
  Size = 0;
  Streaming = stmNone;
}

// A Guid of 36 bytes is framed as "0000000036", the Guid, then the stream's former content.
void TnyxWSLoadBalancerBinary::Write(TMemoryStream& aStream) const { PrependLengthHeader(Guid, aStream); }

// Replaces Guid only; the other fields keep their values. An empty Guid signals failure, so an
// envelope written with an empty Guid is refused here.
bool TnyxWSLoadBalancerBinary::Read(TMemoryStream& aStream) {
  ExtractLengthHeader(aStream, Guid);
  // Matters when no header was found, since the position is then after the ten bytes.
  aStream.SetPosition(0);
  return !Guid.empty();
}

// ---- notices -----------------------------------------------------------------------

void TnyxWSLoadBalancerClientConnection::Assign(const TPersistent* aSource) {
  // The cast gives null for a null source as well as for another class; both go to the base class.
  auto* src = dynamic_cast<const TnyxWSLoadBalancerClientConnection*>(aSource);
  if (!src) return TComponent::Assign(aSource);
  Active = src->Active;
  Guid = src->Guid;
  IP = src->IP;
  Channel = src->Channel;
  Protocol = src->Protocol;
}

void TnyxWSLoadBalancerClientConnection::Clear() {
  Active = false;
  Guid.clear();
  IP.clear();
  Channel.clear();
  Protocol.clear();
}

void TnyxWSLoadBalancerClientConnection::Write(String& aText) const {
  TnyxJSON doc;
  NewMessageDocument(doc, LoadBalancerMethodClientConnection);
  doc.AddPair("active", Active);
  doc.AddPair("guid", Guid);
  doc.AddPair("ip", IP);
  doc.AddPair("channel", Channel);
  doc.AddPair("protocol", Protocol);
  aText = doc.GetText();
}

bool TnyxWSLoadBalancerClientConnection::Read(std::string_view aText) {
  return ReadNotice<TnyxWSLoadBalancerClientConnection>(
      *this, aText, [](TnyxWSLoadBalancerClientConnection& n, const TnyxJSON& doc) {
        n.Guid = MemberText(doc, "guid");
        n.IP = MemberText(doc, "ip");
        n.Channel = MemberText(doc, "channel");
        n.Protocol = MemberText(doc, "protocol");
        // Decides the result after the texts are stored: "active":5 fails and ReadNotice wipes
        // them again. Without the member the notice reads as not active.
        return MemberBoolean(doc, "active", n.Active);
      });
}

void TnyxWSLoadBalancerServerBinding::Assign(const TPersistent* aSource) {
  auto* src = dynamic_cast<const TnyxWSLoadBalancerServerBinding*>(aSource);
  if (!src) return TComponent::Assign(aSource);
  Host = src->Host;
  Port = src->Port;
  SSL = src->SSL;
}

void TnyxWSLoadBalancerServerBinding::Clear() {
  Host.clear();
  Port = 0;
  SSL = false;
}

void TnyxWSLoadBalancerServerBinding::Write(String& aText) const {
  TnyxJSON doc;
  NewMessageDocument(doc, LoadBalancerMethodServerBinding);
  doc.AddPair("host", Host);
  doc.AddPair("port", Port);
  doc.AddPair("ssl", SSL);
  aText = doc.GetText();
}

bool TnyxWSLoadBalancerServerBinding::Read(std::string_view aText) {
  return ReadNotice<TnyxWSLoadBalancerServerBinding>(
      *this, aText, [](TnyxWSLoadBalancerServerBinding& n, const TnyxJSON& doc) {
        n.Host = MemberText(doc, "host");
        // A bad port ends the evaluation before "ssl" is looked at. A missing port stays 0 and a
        // missing "ssl" stays false.
        return MemberInteger(doc, "port", n.Port) && MemberBoolean(doc, "ssl", n.SSL);
      });
}

void TnyxWSLoadBalancerServerData::Assign(const TPersistent* aSource) {
  auto* src = dynamic_cast<const TnyxWSLoadBalancerServerData*>(aSource);
  if (!src) return TComponent::Assign(aSource);
  Guid = src->Guid;
}

void TnyxWSLoadBalancerServerData::Clear() { Guid.clear(); }

void TnyxWSLoadBalancerServerData::Write(String& aText) const {
  TnyxJSON doc;
  NewMessageDocument(doc, LoadBalancerMethodServerData);
  doc.AddPair("guid", Guid);
  aText = doc.GetText();
}

bool TnyxWSLoadBalancerServerData::Read(std::string_view aText) {
  return ReadNotice<TnyxWSLoadBalancerServerData>(*this, aText,
                                                  [](TnyxWSLoadBalancerServerData& n, const TnyxJSON& doc) {
                                                    n.Guid = MemberText(doc, "guid");
                                                    // Any JSON object is accepted, so a true result can
                                                    // come with an empty Guid.
                                                    return true;
                                                  });
}

}  // namespace nyx
