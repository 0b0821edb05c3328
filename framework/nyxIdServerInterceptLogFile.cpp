#include "framework/nyxIdServerInterceptLogFile.h"

#include <unistd.h>

#include "framework/nyxIdLogFile.h"

namespace nyx {

String DefaultServerLogFileName() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  String exe = n > 0 ? String(path, size_t(n)) : String("nyx");
  size_t slash = exe.rfind('/');
  size_t dot = exe.rfind('.');
  if (dot != String::npos && (slash == String::npos || dot > slash)) exe.resize(dot);
  return exe + ".log";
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
