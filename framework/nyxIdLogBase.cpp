#include "framework/nyxIdLogBase.h"

#include "platform/DateTime.h"

namespace nyx {

String BytesToLogText(const TIdBytes& bytes) {
  String out;
  out.reserve(bytes.size());
  for (uint8_t b : bytes) {
    if (b < 0x80) {
      out += char(b);
    } else {
      out += char(0xC0 | (b >> 6));
      out += char(0x80 | (b & 0x3F));
    }
  }
  return out;
}

TIdBytes LogTextToBytes(std::string_view text) {
  TIdBytes out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint8_t c = uint8_t(text[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    // A UTF-8 sequence: its length from the lead byte, at most what is left.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (len == 2 && i + 1 < text.size() && (uint8_t(text[i + 1]) & 0xC0) == 0x80 && c <= 0xC3)
      out.push_back(uint8_t(((c & 0x1F) << 6) | (uint8_t(text[i + 1]) & 0x3F)));
    else
      out.push_back('?');
    i += std::min(len, text.size() - i);
  }
  return out;
}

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
  if (FActive) LogStatusText(RSLogDisconnected);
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
