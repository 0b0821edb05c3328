// A folder served to the network: the root is resolved once, when it is
// set; each request's path is checked lexically (no "..", no NUL), then the
// file is opened beneath the root's open directory without a link taking it
// out (openat2 with RESOLVE_BENEATH where the kernel has it, else a walk of
// openat calls with O_NOFOLLOW, which refuses every link). No path is
// resolved again per request: no realpath, no readlink.
//
// Threads: OpenFile and EnsureOpen may run on any number of threads; Open
// (a new root) is meant for before serving.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/Streams.h"
#include "platform/SysUtils.h"

namespace nyx {

// A read-only stream over an open file descriptor (owned).
class TnyxFdStream : public TStream {
  NYX_CLASSNAME(TnyxFdStream)
 public:
  TnyxFdStream(int aFd, int64_t aSize) : FFd(aFd), FSize(aSize) {}
  ~TnyxFdStream() override;
  int64_t Read(void* aBuffer, int64_t aCount) override;
  int64_t Write(const void* aBuffer, int64_t aCount) override;
  int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin) override;
  int64_t Size() override { return FSize; }

 private:
  int FFd;
  int64_t FSize;
  int64_t FPosition = 0;
};

class TnyxWSDocumentRoot {
 public:
  enum class TResult { Opened, Refused, NotFound };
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
  TResult OpenFile(std::string_view aDocument, std::unique_ptr<TStream>& aStream) const;
  // The lexical check alone: the relative path below the root, or false.
  static bool RelativePath(std::string_view aDocument, String& aRelative);

 private:
  int OpenBeneath(const String& aRelative, bool& aRefused) const;
  std::atomic<int> FFd{-1};
  std::mutex FOpenLock;
};

}  // namespace nyx
