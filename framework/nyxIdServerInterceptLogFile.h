// TIdServerInterceptLogFile: the shared server log written to one file. The
// file is opened for appending on the first line (an empty Filename becomes
// the program's path with the extension ".log") and stays open until the log
// is freed. Lines are written one byte per character under the log's lock.
#pragma once

#include <memory>

#include "framework/nyxIdServerInterceptLogBase.h"
#include "platform/Streams.h"

namespace nyx {

class TIdServerInterceptLogFile : public TIdServerInterceptLogBase {
  NYX_CLASSNAME(TIdServerInterceptLogFile)
 public:
  explicit TIdServerInterceptLogFile(TComponent* owner = nullptr);
  ~TIdServerInterceptLogFile() override;

  void Init() override;
  String Filename;

 protected:
  void DoLogWriteString(const String& text) override;

  std::unique_ptr<TFileStream> FFileStream;
};

// The running program's path with its extension replaced by ".log".
String DefaultServerLogFileName();

}  // namespace nyx
