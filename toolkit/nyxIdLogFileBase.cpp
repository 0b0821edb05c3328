/*
 * Writes connection and server traffic logs through shared append-only file targets. A registry
 * maps each normalized path to a weak reference, so logs naming one file share a target, and the
 * file closes when the last of them lets go. A connection log takes its target in Open and gives
 * it up in Close; a server log takes it in Init, run by OpenNow or by the base's lazy open.
 * Entries become bytes and end in the target's Write, which holds the target's lock.
 */
#include "toolkit/nyxIdLogFileBase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>

#include "platform/SysUtils.h"

namespace nyx {

String NyxLogTimeText() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char text[64];
  // Milliseconds are cut, not rounded: 999999999 ns gives 999, so the fraction cannot reach 1000
  // and need a carry into the seconds.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, int(now.tv_nsec / 1000000));
  return text;
}

// ---- TnyxLogFileTarget ------------------------------------------------------------

namespace {

int OpenForAppend(const String& aPath) {
  return ::open(aPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

String AbsoluteLogPath(const String& aFileName) {
  std::error_code ec;
  // The result is the registry key, so spellings of one path must agree: from /var, "log/../a.log"
  // and "a.log" both give "/var/a.log". The normalizing is purely textual and does not resolve
  // symbolic links.
  std::filesystem::path path = std::filesystem::absolute(std::filesystem::path(aFileName), ec);
  return ec ? aFileName : path.lexically_normal().string();
}

struct TTargets {
  std::mutex Lock;
  // Weak, so that the registry does not itself keep a file open.
  std::map<String, std::weak_ptr<TnyxLogFileTarget>> Open;
};

TTargets& Targets() {
  static TTargets* targets = new TTargets;  // used until the process ends
  return *targets;
}

}  // namespace

TnyxLogFileTarget::TnyxLogFileTarget(String aPath) : FPath(std::move(aPath)) {}

TnyxLogFileTarget::~TnyxLogFileTarget() {
  if (FHandle >= 0) ::close(FHandle);
}

std::shared_ptr<TnyxLogFileTarget> TnyxLogFileTarget::Acquire(const String& aFileName) {
  const String path = AbsoluteLogPath(aFileName);
  TTargets& targets = Targets();
  // Held across the search, the open and the insertion; otherwise two threads could each make a
  // target, with its own lock, for the same path.
  std::lock_guard guard(targets.Lock);
  if (auto it = targets.Open.find(path); it != targets.Open.end())
    if (std::shared_ptr<TnyxLogFileTarget> target = it->second.lock()) return target;
  std::shared_ptr<TnyxLogFileTarget> target(new TnyxLogFileTarget(path));
  target->FHandle = OpenForAppend(path);
  if (target->FHandle < 0)
    throw EFCreateError("Cannot create file \"" + aFileName + "\". " + SysErrorMessage(errno));
  // Expired entries go when their name is used again; a process names few
  // log files.
  targets.Open[path] = target;
  return target;
}

void TnyxLogFileTarget::ReopenWhenRemoved() {
  struct stat st {};
  // A link count of 0 means the open file has no name left. A renamed file still has one, so
  // entries keep going to it under its new name.
  if (FHandle >= 0 && ::fstat(FHandle, &st) == 0 && st.st_nlink > 0) return;
  const int handle = OpenForAppend(FPath);
  if (FHandle >= 0) ::close(FHandle);
  // Entries are dropped (and counted) while the file cannot be made again.
  FHandle = handle;
}

bool TnyxLogFileTarget::Write(std::span<const uint8_t> aBytes) {
  if (aBytes.empty()) return true;
  std::lock_guard guard(FLock);
  ReopenWhenRemoved();
  size_t done = 0;
  // A write may take part of the data: if 60 of 100 bytes go out, the next turn sends the other 40
  // from offset 60. A failed reopen leaves FHandle negative, so nothing is sent and the entry
  // counts as dropped.
  while (FHandle >= 0 && done < aBytes.size()) {
    const ssize_t n = ::write(FHandle, aBytes.data() + done, aBytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  if (done == aBytes.size()) return true;
  FDropped.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// ---- TnyxIdLogFileBase -----------------------------------------------------------------

TnyxIdLogFileBase::TnyxIdLogFileBase(TComponent* aOwner) : TIdLogFile(aOwner) {}

TnyxIdLogFileBase::~TnyxIdLogFileBase() = default;

void TnyxIdLogFileBase::Open() {
  if (!IsDesigning()) FTarget = TnyxLogFileTarget::Acquire(FFilename);
}

void TnyxIdLogFileBase::Close() { FTarget.reset(); }

void TnyxIdLogFileBase::WriteLogText(std::string_view aText) {
  if (FTarget) FTarget->Write(LogTextToBytes(aText));
}

void TnyxIdLogFileBase::WriteDecodedEntry(const char* aPrefix, const String& aLogText) {
  WriteLogText(String(aPrefix) + TimeText() + ": " + EscapeLogText(aLogText, ReplaceCRLF) + "\r\n");
}

void TnyxIdLogFileBase::LogSendString(const String& aText) { LogSentText(TimeText(), aText); }

void TnyxIdLogFileBase::LogRecvString(const String& aText) { LogReceivedText(TimeText(), aText); }

void TnyxIdLogFileBase::LogSendDecodedString(const String& aText) {
  // Copies the UTF-8 bytes unchanged, so that BytesToLogText gets single bytes and not decoded
  // characters.
  WriteDecodedEntry(RSLogSent, BytesToLogText(TIdBytes(aText.begin(), aText.end())));
}

void TnyxIdLogFileBase::LogRecvDecodedString(const String& aText) {
  WriteDecodedEntry(RSLogRecv, BytesToLogText(TIdBytes(aText.begin(), aText.end())));
}

void ActivateClientLog(TnyxIdLogFileClient& aLog, const String& aFileName) {
  if (!aLog.Active()) aLog.SetFilename(aFileName);
  aLog.ReplaceCRLF = false;
  aLog.SetActive(true);
}

// ---- TnyxIdLogFileServer ---------------------------------------------------------------

TnyxIdLogFileServer::TnyxIdLogFileServer(TComponent* aOwner) : TIdServerInterceptLogFile(aOwner) {}

TnyxIdLogFileServer::~TnyxIdLogFileServer() = default;

void TnyxIdLogFileServer::Init() {
  if (IsDesigning()) return;
  if (Filename.empty()) Filename = DefaultServerLogFileName();
  FTarget = TnyxLogFileTarget::Acquire(Filename);
}

void TnyxIdLogFileServer::OpenNow() {
  std::lock_guard guard(*FLock);
  if (FHasInit) return;
  // Set before Init, so an open that raises is not tried again by a later OpenNow, which then
  // returns quietly.
  FHasInit = true;
  Init();
}

void TnyxIdLogFileServer::LogWriteString(const String& aText) {
  try {
    TIdServerInterceptLogFile::LogWriteString(aText);
  } catch (const Exception&) {
    // The lazy open failed inside a connection's I/O: that connection goes
    // on, and so do the others (their lines are dropped).
  }
}

void TnyxIdLogFileServer::DoLogWriteString(const String& aText) {
  if (FTarget) FTarget->Write(LogTextToBytes(aText));
}

}  // namespace nyx
