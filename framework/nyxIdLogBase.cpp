/*
 * Turns traffic into escaped text and hands it to the log methods a descendant supplies, while
 * FActive is set. Received blocks are logged after the chained intercepts and OnReceive have run,
 * sent blocks before OnSend and the chain, so both appear in the form they have ahead of those
 * outgoing and behind those incoming changes.
 */
#include "framework/nyxIdLogBase.h"

#include "framework/nyxIdGlobal.h"
#include "platform/DateTime.h"

namespace nyx {

String BytesToLogText(const TIdBytes& bytes) { return BytesToText8Bit(bytes); }

TIdBytes LogTextToBytes(std::string_view text) { return GetEncoding8Bit()->GetBytes(text); }

String EscapeLogText(std::string_view text, bool aReplaceCRLF) {
  static constexpr char cHex[] = "0123456789ABCDEF";
  String out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Looks only inside this text: a pair split over two blocks is logged as a lone CR, then a
    // lone LF.
    const bool crlf = c == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    if (crlf || c == '\n') {
      if (aReplaceCRLF) {
        out += crlf ? RSLogEOL : RSLogLF;
      } else {
        out += crlf ? "\r\n\t" : "\n\t";
      }
      i += crlf ? 1 : 0;
    } else if (c == '\r') {
      out += RSLogCR;
    } else if ((uint8_t(c) < 0x20 && c != '\t') || c == 0x7F) {
      // Byte 0x1B gives "<0x1B>". The uint8_t casts keep bytes from 0x80 up out of this branch
      // where char is signed.
      out += "<0x";
      out += cHex[uint8_t(c) >> 4];
      out += cHex[uint8_t(c) & 15];
      out += '>';
    } else {
      out += c;
    }
  }
  return out;
}

String LogTimeText() { return FormatDateTime("c", Now()); }

TIdLogBase::TIdLogBase(TComponent* owner) : TIdConnectionIntercept(owner) {}

void TIdLogBase::BeforeDestruction() {
  // Done before the destructor, from which a virtual call would no longer reach a descendant's
  // Close.
  SetActive(false);
  TIdConnectionIntercept::BeforeDestruction();
}

void TIdLogBase::SetActive(bool value) {
  if (IsLoading() || IsDesigning()) {
    FActive = value;
    return;
  }
  if (value == FActive) return;
  if (value)
    Open();
  else
    Close();
  // Stored only once Open or Close has returned, so an Open that raises leaves the log inactive.
  FActive = value;
}

void TIdLogBase::Loaded() {
  TIdConnectionIntercept::Loaded();
  bool wanted = FActive;
  // Without this reset SetActive would find the value unchanged and return before Open.
  FActive = false;
  SetActive(wanted);
}

String TIdLogBase::DataText(const TIdBytes& buffer) const {
  return EscapeLogText(BytesToLogText(buffer), ReplaceCRLF);
}

void TIdLogBase::Connect(TComponent* connection) {
  TIdConnectionIntercept::Connect(connection);
  if (FActive) LogStatusText(RSLogConnected);
}

void TIdLogBase::Disconnect() {
  // Once per connection: its handler's close and its server's end both
  // disconnect the intercept.
  if (FActive && FConnection) LogStatusText(RSLogDisconnected);
  TIdConnectionIntercept::Disconnect();
}

void TIdLogBase::Receive(TIdBytes& buffer) {
  TIdConnectionIntercept::Receive(buffer);
  if (FActive) LogReceivedText(TimeText(), DataText(buffer));
}

void TIdLogBase::Send(TIdBytes& buffer) {
  if (FActive) LogSentText(TimeText(), DataText(buffer));
  TIdConnectionIntercept::Send(buffer);
}

}  // namespace nyx
