#include "websocket/nyxWebSocket_DocumentRoot.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "toolkit/nyxBase_Helpers.h"

namespace nyx {

struct TnyxOpenFile {
  TnyxOpenFile(int aFd, const struct stat& aStat)
      : Fd(aFd), Size(int64_t(aStat.st_size)), Device(aStat.st_dev), Inode(aStat.st_ino), Modified(aStat.st_mtim) {}
  explicit TnyxOpenFile(String&& aBytes) : Fd(-1), Size(int64_t(aBytes.size())), Bytes(std::move(aBytes)) {}
  ~TnyxOpenFile() {
    if (Fd >= 0) ::close(Fd);
  }
  TnyxOpenFile(const TnyxOpenFile&) = delete;
  TnyxOpenFile& operator=(const TnyxOpenFile&) = delete;
  // Whether the descriptor still holds the version it was opened with: a
  // file rewritten in place keeps its inode but not its size or
  // modification time. Held bytes are their own version.
  bool Unchanged() const {
    if (Fd < 0) return true;
    struct stat st {};
    return ::fstat(Fd, &st) == 0 && int64_t(st.st_size) == Size && st.st_dev == Device && st.st_ino == Inode &&
           st.st_mtim.tv_sec == Modified.tv_sec && st.st_mtim.tv_nsec == Modified.tv_nsec;
  }
  // -1 when the bytes are held.
  const int Fd;
  const int64_t Size;
  const String Bytes;
  const dev_t Device = 0;
  const ino_t Inode = 0;
  const timespec Modified{};
};

namespace {

// Reads up to aSize bytes from the start; fewer when the file shrank.
String ReadWhole(int aFd, int64_t aSize) {
  String bytes(size_t(aSize), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(aFd, bytes.data() + done, bytes.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace

namespace {

// Whether the kernel has openat2 (5.6 and later); found out on first use.
std::atomic<int> gHaveOpenat2{-1};

int OpenAt2Beneath(int aDir, const char* aPath, bool& aNoSyscall) {
  aNoSyscall = false;
#ifdef SYS_openat2
  if (gHaveOpenat2.load(std::memory_order_relaxed) != 0) {
    open_how how{};
    // Non-blocking: a FIFO under the root must not hold the thread.
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const int fd = int(::syscall(SYS_openat2, aDir, aPath, &how, sizeof how));
    if (fd >= 0 || errno != ENOSYS) {
      gHaveOpenat2.store(1, std::memory_order_relaxed);
      return fd;
    }
    gHaveOpenat2.store(0, std::memory_order_relaxed);
  }
#endif
  aNoSyscall = true;
  return -1;
}

}  // namespace

// ---- TnyxFdStream ----

TnyxFdStream::TnyxFdStream(std::shared_ptr<const TnyxOpenFile> aFile)
    : FFile(std::move(aFile)), FSize(FFile->Size) {}

TnyxFdStream::~TnyxFdStream() = default;

int64_t TnyxFdStream::Read(void* aBuffer, int64_t aCount) {
  // A file grown since it was opened still gives the length announced.
  aCount = std::min(aCount, FSize - FPosition);
  if (aCount <= 0) return 0;
  if (FFile->Fd < 0) {
    std::memcpy(aBuffer, FFile->Bytes.data() + FPosition, size_t(aCount));
    FPosition += aCount;
    return aCount;
  }
  for (;;) {
    const ssize_t n = ::pread(FFile->Fd, aBuffer, size_t(aCount), off_t(FPosition));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    FPosition += n;
    return n;
  }
}

int64_t TnyxFdStream::Write(const void*, int64_t) { return 0; }

int64_t TnyxFdStream::Seek(int64_t aOffset, TSeekOrigin aOrigin) {
  const int64_t base = aOrigin == soBeginning ? 0 : aOrigin == soCurrent ? FPosition : FSize;
  FPosition = std::max<int64_t>(base + aOffset, 0);
  return FPosition;
}

// ---- TnyxWSDocumentRoot ----

TnyxWSDocumentRoot::~TnyxWSDocumentRoot() {
  if (const int fd = FFd.load(); fd >= 0) ::close(fd);
}

bool TnyxWSDocumentRoot::Open(const String& aPath) {
  std::lock_guard guard(FOpenLock);
  return OpenLocked(aPath);
}

bool TnyxWSDocumentRoot::OpenLocked(const String& aPath) {
  // The root itself may be reached through links; below it, none leads out.
  const int fd = aPath.empty() ? -1 : ::open(aPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // Files of the old root are not the new root's. They go before the new
  // root is seen: a user of it may keep a file at once.
  std::unordered_map<String, TKept> dropped;
  {
    std::lock_guard kept(FKeptLock);
    dropped.swap(FKept);
  }
  if (const int old = FFd.exchange(fd, std::memory_order_acq_rel); old >= 0) ::close(old);
  return fd >= 0;
}

bool TnyxWSDocumentRoot::EnsureOpen(const String& aPath) {
  if (IsOpen()) return true;
  // Checked and opened under one lock: a second first user opening it too
  // would close the descriptor others already use.
  std::lock_guard guard(FOpenLock);
  if (IsOpen()) return true;
  return OpenLocked(aPath);
}

bool TnyxWSDocumentRoot::RelativePath(std::string_view aDocument, String& aRelative) {
  aRelative.clear();
  size_t start = 0;
  while (start <= aDocument.size()) {
    size_t cut = aDocument.find_first_of("/\\", start);
    if (cut == std::string_view::npos) cut = aDocument.size();
    const std::string_view segment = aDocument.substr(start, cut - start);
    start = cut + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == ".." || segment.find('\0') != std::string_view::npos) return false;
    if (!aRelative.empty()) aRelative += '/';
    aRelative.append(segment);
  }
  return true;
}

int TnyxWSDocumentRoot::OpenBeneath(const String& aRelative, bool& aRefused) const {
  aRefused = false;
  bool noSyscall = false;
  const int root = FFd.load(std::memory_order_acquire);
  int fd = OpenAt2Beneath(root, aRelative.c_str(), noSyscall);
  if (!noSyscall) {
    aRefused = fd < 0 && errno == EXDEV;
    return fd;
  }
  // Without openat2: one segment at a time, following no link at all.
  int dir = root;
  size_t start = 0;
  for (;;) {
    const size_t cut = aRelative.find('/', start);
    const bool last = cut == String::npos;
    const String segment = aRelative.substr(start, last ? String::npos : cut - start);
    fd = ::openat(dir, segment.c_str(),
                  (last ? O_RDONLY | O_NOCTTY | O_NONBLOCK : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      struct stat st {};
      aRefused = error == ELOOP || (::fstatat(dir, segment.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode));
      if (dir != root) ::close(dir);
      errno = error;
      return -1;
    }
    if (dir != root) ::close(dir);
    if (last) return fd;
    dir = fd;
    start = cut + 1;
  }
}

TnyxWSDocumentRoot::TResult TnyxWSDocumentRoot::OpenFresh(const String& aRelative,
                                                          std::shared_ptr<const TnyxOpenFile>& aFile) const {
  bool refused = false;
  const int fd = OpenBeneath(aRelative, refused);
  if (fd < 0) return refused ? TResult::Refused : TResult::NotFound;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return TResult::NotFound;
  }
  if (st.st_size > cMaxHeldFileBytes) {
    aFile = std::make_shared<const TnyxOpenFile>(fd, st);
    return TResult::Opened;
  }
  String bytes = ReadWhole(fd, int64_t(st.st_size));
  ::close(fd);
  aFile = std::make_shared<const TnyxOpenFile>(std::move(bytes));
  return TResult::Opened;
}

void TnyxWSDocumentRoot::Keep(const String& aRelative, std::shared_ptr<const TnyxOpenFile> aFile,
                              uint64_t aNow) const {
  // Descriptors given up here close after the lock is left.
  std::shared_ptr<const TnyxOpenFile> dropped;
  std::lock_guard guard(FKeptLock);
  if (const auto it = FKept.find(aRelative); it != FKept.end()) {
    if (!aFile) {
      dropped = std::move(it->second.File);
      FKept.erase(it);
    } else {
      dropped = std::exchange(it->second.File, std::move(aFile));
      it->second.CheckedAt = aNow;
    }
    return;
  }
  if (!aFile) return;
  if (FKept.size() >= cMaxOpenFiles) {
    const auto oldest = std::min_element(FKept.begin(), FKept.end(), [](const auto& a, const auto& b) {
      return a.second.CheckedAt < b.second.CheckedAt;
    });
    dropped = std::move(oldest->second.File);
    FKept.erase(oldest);
  }
  FKept.emplace(aRelative, TKept{std::move(aFile), aNow});
}

TnyxWSDocumentRoot::TResult TnyxWSDocumentRoot::OpenFile(std::string_view aDocument,
                                                         std::unique_ptr<TStream>& aStream) const {
  aStream.reset();
  String relative;
  if (!RelativePath(aDocument, relative)) return TResult::Refused;
  if (!IsOpen() || relative.empty()) return TResult::NotFound;
  const uint64_t now = CurrentTicks();
  std::shared_ptr<const TnyxOpenFile> file;
  {
    std::lock_guard guard(FKeptLock);
    if (const auto it = FKept.find(relative); it != FKept.end() && now - it->second.CheckedAt < cRecheckMs)
      file = it->second.File;
  }
  // A kept descriptor whose file changed in place would announce one
  // version's length and serve another's bytes.
  if (file && !file->Unchanged()) file.reset();
  if (!file) {
    // Opened again beneath the root, whatever was kept: the name may now be
    // another file, a link out, or nothing.
    const TResult result = OpenFresh(relative, file);
    Keep(relative, file, now);
    if (result != TResult::Opened) return result;
  }
  aStream = std::make_unique<TnyxFdStream>(std::move(file));
  return TResult::Opened;
}

}  // namespace nyx
