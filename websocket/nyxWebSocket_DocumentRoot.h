// A folder served to the network: the root is resolved once, when it is
// set; each request's path is checked lexically (no "..", no NUL), then the
// file is opened beneath the root's open directory without a link taking it
// out (openat2 with RESOLVE_BENEATH where the kernel has it, else a walk of
// openat calls with O_NOFOLLOW, which refuses every link). No path is
// resolved again per request: no realpath, no readlink.
//
// Files opened are kept (at most cMaxOpenFiles, the least recently checked
// given up first): a small file's bytes (cMaxHeldFileBytes at most, so
// cMaxOpenFiles times that in all), a larger one's descriptor, read as it is
// served. A kept file is served without opening it again until cRecheckMs
// have passed (CurrentTicks); then it is opened again beneath the root, so
// what a name holds (a file replaced, changed, removed or turned into a
// link out of the root) is served within a second. A kept descriptor is
// checked at each use (one fstat): a file changed in place since it was
// opened (its size or modification time) is opened again at once,
// so an answer's length and bytes are of one version of the file.
//
// Threads: OpenFile and EnsureOpen may run on any number of threads (the
// first EnsureOpen opens the root, the others wait for it); Open (a new
// root) is meant for before serving.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "platform/Streams.h"
#include "platform/SysUtils.h"

namespace nyx {

// A regular file opened beneath the root: its bytes, or its descriptor
// (closed with the last holder), and its size when it was opened.
struct TnyxOpenFile;

// A read-only stream over an open file, shared with the root's cache. It
// reads no more than the size the file had when opened, the length the
// answer announced.
class TnyxFdStream : public TStream {
  NYX_CLASSNAME(TnyxFdStream)
 public:
  explicit TnyxFdStream(std::shared_ptr<const TnyxOpenFile> aFile);
  ~TnyxFdStream() override;
  int64_t Read(void* aBuffer, int64_t aCount) override;
  int64_t Write(const void* aBuffer, int64_t aCount) override;
  int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin) override;
  int64_t Size() override { return FSize; }

 private:
  std::shared_ptr<const TnyxOpenFile> FFile;
  int64_t FSize;
  int64_t FPosition = 0;
};

class TnyxWSDocumentRoot {
 public:
  enum class TResult { Opened, Refused, NotFound };
  // Files kept at most.
  static constexpr size_t cMaxOpenFiles = 128;
  // A file up to this size is kept as its bytes, a larger one as its
  // descriptor.
  static constexpr int64_t cMaxHeldFileBytes = 32 * 1024;
  // How long a kept file is served before it is opened again.
  static constexpr uint64_t cRecheckMs = 1000;
  TnyxWSDocumentRoot() = default;
  ~TnyxWSDocumentRoot();
  TnyxWSDocumentRoot(const TnyxWSDocumentRoot&) = delete;
  TnyxWSDocumentRoot& operator=(const TnyxWSDocumentRoot&) = delete;

  // Opens aPath as the root (a directory); false when it cannot. An empty
  // path closes it.
  bool Open(const String& aPath);
  // Opens aPath unless a root is open already (a root set before its
  // folder existed opens on first use).
  bool EnsureOpen(const String& aPath);
  bool IsOpen() const { return FFd.load(std::memory_order_acquire) >= 0; }

  // The regular file aDocument ("/a/b.txt", already percent-decoded) names
  // below the root. Refused: the path leaves the root (a ".." segment, a NUL,
  // a link out of it). NotFound: nothing there, or not a regular file.
  // A file opened within the last cRecheckMs is served from the cache.
  TResult OpenFile(std::string_view aDocument, std::unique_ptr<TStream>& aStream) const;
  // The lexical check alone: the relative path below the root, or false.
  static bool RelativePath(std::string_view aDocument, String& aRelative);

 private:
  struct TKept {
    std::shared_ptr<const TnyxOpenFile> File;
    uint64_t CheckedAt;
  };
  bool OpenLocked(const String& aPath);
  int OpenBeneath(const String& aRelative, bool& aRefused) const;
  TResult OpenFresh(const String& aRelative, std::shared_ptr<const TnyxOpenFile>& aFile) const;
  void Keep(const String& aRelative, std::shared_ptr<const TnyxOpenFile> aFile, uint64_t aNow) const;
  std::atomic<int> FFd{-1};
  std::mutex FOpenLock;
  // Taken for a look-up or an insert, never around a system call.
  mutable std::mutex FKeptLock;
  mutable std::unordered_map<String, TKept> FKept;
};

}  // namespace nyx
