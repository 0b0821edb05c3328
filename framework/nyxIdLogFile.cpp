/*
 * Appends log lines to a file. SetActive reaches Open and Close here, which create and release the
 * stream; while there is none, WriteLogText drops what it is given. Each log method builds its
 * whole line, CR LF included, and writes it in one call.
 */
#include "framework/nyxIdLogFile.h"

namespace nyx {

std::unique_ptr<TFileStream> OpenAppendFileStream(const String& fileName) {
  std::unique_ptr<TFileStream> stream;
  if (FileExists(fileName))
    stream = std::make_unique<TFileStream>(fileName, fmOpenReadWrite | fmShareDenyWrite);
  else
    stream = std::make_unique<TFileStream>(fileName, fmCreate);
  // For an existing file this keeps the next write from overwriting earlier entries.
  stream->Seek(0, soEnd);
  return stream;
}

TIdLogFile::TIdLogFile(TComponent* owner) : TIdLogBase(owner) {}

TIdLogFile::~TIdLogFile() = default;

void TIdLogFile::SetFilename(const String& value) {
  if (FileOpen()) EIdException::Toss("Unable to set Filename while log file is open.");
  FFilename = value;
}

void TIdLogFile::Open() {
  if (!IsDesigning()) FFileStream = OpenAppendFileStream(FFilename);
}

void TIdLogFile::Close() { FFileStream.reset(); }

void TIdLogFile::WriteLogText(std::string_view text) {
  if (!FFileStream) return;
  FFileStream->WriteBytes(LogTextToBytes(text));
}

void TIdLogFile::LogStatusText(const String& text) { WriteLogText(String(RSLogStat) + text + "\r\n"); }

void TIdLogFile::LogReceivedText(const String& timeText, const String& dataText) {
  WriteLogText(String(RSLogRecv) + timeText + ": " + dataText + "\r\n");
}

void TIdLogFile::LogSentText(const String& timeText, const String& dataText) {
  WriteLogText(String(RSLogSent) + timeText + ": " + dataText + "\r\n");
}

void TIdLogFile::LogFormattedEntry(std::string_view format, std::initializer_list<TVarRec> args) {
  // The first entry opens the file by itself, so callers need not activate the log.
  if (!Active()) SetActive(true);
  String text = LogTime ? LogTimeText() + " " : String();
  String entry = Format(format, args, TFormatSettings::English());
  // Escaped after formatting, so line breaks inside arguments are covered too; the time and the
  // closing CR LF stay outside.
  text += EscapeLogText(entry, ReplaceCRLF);
  WriteLogText(text + "\r\n");
}

}  // namespace nyx
