#include "framework/nyxIdLogBase.h"

#include "framework/nyxIdGlobal.h"
#include "platform/DateTime.h"

namespace nyx {

String BytesToLogText(const TIdBytes& bytes) { return BytesToText8Bit(bytes); }

TIdBytes LogTextToBytes(std::string_view text) { return GetEncoding8Bit()->GetBytes(text); }

String ReplaceLogCRLF(std::string_view text) {
  String out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += RSLogEOL;
      ++i;
    } else if (c == '\r') {
      out += RSLogCR;
    } else if (c == '\n') {
      out += RSLogLF;
    } else {
      out += c;
    }
  }
  return out;
}

String LogTimeText() { return FormatDateTime("c", Now()); }

TIdLogBase::TIdLogBase(TComponent* owner) : TIdConnectionIntercept(owner) {}

void TIdLogBase::BeforeDestruction() {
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
  FActive = value;
}

void TIdLogBase::Loaded() {
  TIdConnectionIntercept::Loaded();
  bool wanted = FActive;
  FActive = false;
  SetActive(wanted);
}

String TIdLogBase::DataText(const TIdBytes& buffer) const {
  String text = BytesToLogText(buffer);
  return ReplaceCRLF ? ReplaceLogCRLF(text) : text;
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
