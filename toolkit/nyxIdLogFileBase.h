// The library's traffic log files, over the framework's logs:
//   TnyxIdLogFileBase / TnyxIdLogFileClient: a connection's log (TIdLogFile)
//     with decoded-text lines "Sent <time>: <text>" and "Recv <time>: <text>".
//   TnyxIdLogFileServer: the shared log of a server's connections
//     (TIdServerInterceptLogFile) written the same way.
// Times are local, "yyyy-mm-dd hh:nn:ss.zzz", in every locale.
//
// Both write through a TnyxLogFileTarget: one per file of the process, so
// every log that names a file (several clients, a server, an HTTP client)
// shares one descriptor opened for appending and one lock, and each entry
// is written whole under that lock: lines never mix inside a line.
//
// A log never breaks its connection: a write that fails (disk full, I/O
// error) drops the entry and counts it; a file removed while open is made
// again on the next entry. Opening a connection log raises the file's error
// (EFCreateError) when activated; the server log raises it from OpenNow and
// drops its lines when the lazy open fails inside a connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "framework/nyxIdLogFile.h"
#include "framework/nyxIdServerInterceptLogFile.h"

namespace nyx {

// The local time as "yyyy-mm-dd hh:nn:ss.zzz".
String NyxLogTimeText();

class TnyxLogFileTarget {
 public:
  // The process's target for aFileName (made absolute), opened for appending
  // and made when missing. Raises EFCreateError when it cannot be opened.
  static std::shared_ptr<TnyxLogFileTarget> Acquire(const String& aFileName);
  ~TnyxLogFileTarget();
  TnyxLogFileTarget(const TnyxLogFileTarget&) = delete;
  TnyxLogFileTarget& operator=(const TnyxLogFileTarget&) = delete;

  // The whole of aBytes under the lock; false (and counted) when it could
  // not all be written. Never raises.
  bool Write(std::span<const uint8_t> aBytes);
  uint64_t DroppedWrites() const { return FDropped.load(std::memory_order_relaxed); }
  const String& Path() const { return FPath; }

 private:
  explicit TnyxLogFileTarget(String aPath);
  // With the lock held: a file unlinked since it was opened is made again.
  void ReopenWhenRemoved();

  std::mutex FLock;
  const String FPath;
  int FHandle = -1;
  std::atomic<uint64_t> FDropped{0};
};

class TnyxIdLogFileBase : public TIdLogFile {
  NYX_CLASSNAME(TnyxIdLogFileBase)
 public:
  explicit TnyxIdLogFileBase(TComponent* aOwner = nullptr);
  ~TnyxIdLogFileBase() override;

  // The framework's "Sent "/"Recv " entries of aText (8-bit characters) at
  // the current time.
  virtual void LogSendString(const String& aText);
  // "Sent ", the time, ": ", aText (UTF-8, written as its bytes), CR LF.
  virtual void LogSendDecodedString(const String& aText);
  virtual void LogRecvString(const String& aText);
  // "Recv ", the time, ": ", aText, CR LF.
  virtual void LogRecvDecodedString(const String& aText);

  // One whole entry (one byte per character) under the file's lock; an
  // entry that cannot be written is dropped.
  void WriteLogText(std::string_view aText) override;
  // Entries lost by the file this log writes (shared with other logs of it).
  uint64_t DroppedWrites() const { return FTarget ? FTarget->DroppedWrites() : 0; }

 protected:
  void Open() override;
  void Close() override;
  bool FileOpen() const override { return FTarget != nullptr; }
  String TimeText() const override { return LogTime ? NyxLogTimeText() : String(); }
  // aPrefix, the time, ": ", aLogText (one character per byte, escaped by
  // EscapeLogText), CR LF.
  void WriteDecodedEntry(const char* aPrefix, const String& aLogText);

  std::shared_ptr<TnyxLogFileTarget> FTarget;
};

class TnyxIdLogFileClient : public TnyxIdLogFileBase {
  NYX_CLASSNAME(TnyxIdLogFileClient)
 public:
  using TnyxIdLogFileBase::TnyxIdLogFileBase;
};

// A client component's log made ready: the file name taken while the log is
// closed, CR LF kept as they are, active. Raises the file's error.
void ActivateClientLog(TnyxIdLogFileClient& aLog, const String& aFileName);

class TnyxIdLogFileServer : public TIdServerInterceptLogFile {
  NYX_CLASSNAME(TnyxIdLogFileServer)
 public:
  explicit TnyxIdLogFileServer(TComponent* aOwner = nullptr);
  ~TnyxIdLogFileServer() override;

  void Init() override;
  // Never raises: a log that cannot be opened drops its lines.
  void LogWriteString(const String& aText) override;
  String TimeText() const override { return NyxLogTimeText(); }
  // Opens the file now, under the log's lock, raising when it cannot be
  // opened (a server checks its log when it starts).
  void OpenNow();
  uint64_t DroppedWrites() const { return FTarget ? FTarget->DroppedWrites() : 0; }

 protected:
  void DoLogWriteString(const String& aText) override;

  std::shared_ptr<TnyxLogFileTarget> FTarget;
};

}  // namespace nyx
