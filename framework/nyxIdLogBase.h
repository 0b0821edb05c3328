// TIdLogBase: an intercept that turns a connection's traffic into text lines
// while Active: a status line at connect and disconnect, and one line per
// received or sent block with the local time (LogTime) and the block's bytes
// as 8-bit characters, CR LF shown as "<EOL>", lone CR as "<CR>" and lone LF
// as "<LF>" (ReplaceCRLF), other control characters escaped (EscapeLogText).
// Descendants decide where the lines go.
//
// Runs on the connection's thread; no lock here. Active set while loading is
// applied by Loaded.
#pragma once

#include "framework/nyxIdIntercept.h"

namespace nyx {

// Texts the traffic logs write.
inline constexpr const char* RSLogConnected = "Connected.";
inline constexpr const char* RSLogDisconnected = "Disconnected.";
inline constexpr const char* RSLogEOL = "<EOL>";
inline constexpr const char* RSLogCR = "<CR>";
inline constexpr const char* RSLogLF = "<LF>";
inline constexpr const char* RSLogStat = "Stat ";
inline constexpr const char* RSLogRecv = "Recv ";
inline constexpr const char* RSLogSent = "Sent ";

// The bytes as 8-bit characters (one character per byte), held as UTF-8 text.
String BytesToLogText(const TIdBytes& bytes);
// Back to one byte per character (the 8-bit encoding: a character above
// U+00FF becomes "?").
TIdBytes LogTextToBytes(std::string_view text);
// Text a peer may have sent, made safe to write inside one log entry: with
// aReplaceCRLF, CR LF -> "<EOL>", then lone CR -> "<CR>" and lone LF ->
// "<LF>"; without it a line break (CR LF or LF) stays but the next line
// starts with a tab, so it continues the entry, and a lone CR is "<CR>".
// Every other control character but tab is "<0xNN>" (hex). No peer can
// start a line of its own in a log or send the terminal escapes.
String EscapeLogText(std::string_view text, bool aReplaceCRLF);
// The local date and time of a log line, with fixed English settings.
String LogTimeText();

class TIdLogBase : public TIdConnectionIntercept {
  NYX_CLASSNAME(TIdLogBase)
 public:
  explicit TIdLogBase(TComponent* owner = nullptr);
  void BeforeDestruction() override;

  bool Active() const { return FActive; }
  virtual void SetActive(bool value);
  bool LogTime = true;
  bool ReplaceCRLF = true;

  void Connect(TComponent* connection) override;
  void Disconnect() override;
  void Receive(TIdBytes& buffer) override;
  void Send(TIdBytes& buffer) override;

 protected:
  virtual void LogStatusText(const String& text) = 0;
  virtual void LogReceivedText(const String& timeText, const String& dataText) = 0;
  virtual void LogSentText(const String& timeText, const String& dataText) = 0;
  virtual void Open() {}
  virtual void Close() {}
  void Loaded() override;

  // The time of a line: LogTimeText(), or empty without LogTime.
  virtual String TimeText() const { return LogTime ? LogTimeText() : String(); }
  String DataText(const TIdBytes& buffer) const;

  bool FActive = false;
};

}  // namespace nyx
