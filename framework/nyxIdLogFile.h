// TIdLogFile: a traffic log that appends its lines to a file:
//   "Stat " text CR LF
//   "Recv " time ": " data CR LF
//   "Sent " time ": " data CR LF
// The file (Filename) is opened for appending when the log becomes active and
// closed when it stops; lines are written one byte per character.
//
// Owns the open file. No lock (one connection's thread); raises EIdException
// "Unable to set Filename while log file is open." and the file stream's
// errors when the file cannot be opened.
#pragma once

#include <memory>

#include "framework/nyxIdLogBase.h"
#include "platform/Format.h"
#include "platform/Streams.h"

namespace nyx {

class TIdLogFile : public TIdLogBase {
  NYX_CLASSNAME(TIdLogFile)
 public:
  explicit TIdLogFile(TComponent* owner = nullptr);
  ~TIdLogFile() override;

  const String& Filename() const { return FFilename; }
  void SetFilename(const String& value);

  // The time (with LogTime) and a blank, the formatted text (escaped by
  // EscapeLogText: arguments may come from a peer), CR LF. Activates
  // the log first when it is not active.
  virtual void LogFormattedEntry(std::string_view format, std::initializer_list<TVarRec> args);
  // Writes text as one byte per character when the file is open.
  virtual void WriteLogText(std::string_view text);

 protected:
  void LogStatusText(const String& text) override;
  void LogReceivedText(const String& timeText, const String& dataText) override;
  void LogSentText(const String& timeText, const String& dataText) override;
  void Open() override;
  void Close() override;
  // A descendant that writes elsewhere says whether its file is open.
  virtual bool FileOpen() const { return FFileStream != nullptr; }

  String FFilename;
  std::unique_ptr<TFileStream> FFileStream;
};

// Opens a file for appending: an existing file is written at its end, a
// missing one created.
std::unique_ptr<TFileStream> OpenAppendFileStream(const String& fileName);

}  // namespace nyx
