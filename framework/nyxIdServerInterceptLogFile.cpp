/*
 * Picks and opens the log file when the base first calls Init, then appends the bytes of each
 * line; while no stream is open, lines are dropped silently.
 */
#include "framework/nyxIdServerInterceptLogFile.h"

#include "framework/nyxIdLogFile.h"
#include "platform/OSUtils.h"

namespace nyx {

String DefaultServerLogFileName() {
  String exe = GetModuleFileName();
  // Without a program path the name becomes nyx.log, relative to the current directory.
  return ChangeFileExt(exe.empty() ? String("nyx") : exe, ".log");
}

TIdServerInterceptLogFile::TIdServerInterceptLogFile(TComponent* owner) : TIdServerInterceptLogBase(owner) {}

TIdServerInterceptLogFile::~TIdServerInterceptLogFile() = default;

void TIdServerInterceptLogFile::Init() {
  if (IsDesigning()) return;
  if (Filename.empty()) Filename = DefaultServerLogFileName();
  FFileStream = OpenAppendFileStream(Filename);
}

void TIdServerInterceptLogFile::DoLogWriteString(const String& text) {
  if (FFileStream) FFileStream->WriteBytes(LogTextToBytes(text));
}

}  // namespace nyx
