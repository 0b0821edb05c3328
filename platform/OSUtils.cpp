/*
 * Wraps POSIX calls for paths, files, host details and heap upkeep. The path functions work on the
 * text alone, while the file functions ask the system and report failure by their result, false,
 * -1 or an empty string. ForceDirectories and GetTempPath build on both groups. The state shared
 * between threads is the pair of flags in ReturnFreedMemory.
 */
#include "platform/OSUtils.h"

#include <limits.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace nyx {

// ---- file names ----------------------------------------------------------------

String IncludeTrailingPathDelimiter(std::string_view path) {
  String r(path);
  // An empty path becomes the delimiter alone, which names the root.
  if (r.empty() || r.back() != PathDelim) r += PathDelim;
  return r;
}

String ExcludeTrailingPathDelimiter(std::string_view path) {
  // The loop stops at one character, so "/" stays the root and does not become empty.
  String r(path);
  while (r.size() > 1 && r.back() == PathDelim) r.pop_back();
  return r;
}

String ExtractFileName(std::string_view path) {
  size_t p = path.rfind(PathDelim);
  return String(p == std::string_view::npos ? path : path.substr(p + 1));
}

String ExtractFilePath(std::string_view path) {
  size_t p = path.rfind(PathDelim);
  return p == std::string_view::npos ? String() : String(path.substr(0, p + 1));
}

// "a/b" gives "a" and a bare name gives an empty string. For "/etc" the delimiter is the directory
// itself, so it is kept.
String ExtractFileDir(std::string_view path) {
  size_t p = path.rfind(PathDelim);
  if (p == std::string_view::npos) return String();
  return p == 0 ? String(1, PathDelim) : String(path.substr(0, p));
}

namespace {

// Where the extension of the name starts (its dot), or the path's length when
// the name has none.
size_t ExtensionStart(std::string_view path) {
  // Searching for a dot or a slash at once keeps dots in directory names out: in "a.d/b" the slash
  // is found last, so there is no extension. A name such as ".profile" counts wholly as one.
  size_t p = path.find_last_of("./");
  return p == std::string_view::npos || path[p] != '.' ? path.size() : p;
}

}  // namespace

String ExtractFileExt(std::string_view path) { return String(path.substr(ExtensionStart(path))); }

// The new extension must bring its own dot: "a.txt" with "bak" gives "abak", and an empty one
// removes the old.
String ChangeFileExt(std::string_view path, std::string_view extension) {
  return String(path.substr(0, ExtensionStart(path))) + String(extension);
}

String PathCombine(std::string_view a, std::string_view b) {
  if (a.empty()) return String(b);
  if (b.empty()) return String(a);
  String r(a);
  if (r.back() != PathDelim) r += PathDelim;
  // Leading delimiters of the second part are skipped, so "/x" and "/y" join to "/x/y".
  size_t skip = 0;
  while (skip < b.size() && b[skip] == PathDelim) ++skip;
  r.append(b.substr(skip));
  return r;
}

// ---- files and directories ---------------------------------------------------------

bool DirectoryExists(const String& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const String& path) {
  // Without this, the parent of "a/b/" would come out as "a/b", the same directory again.
  String dir = ExcludeTrailingPathDelimiter(path);
  if (dir.empty()) return false;
  if (DirectoryExists(dir)) return true;
  String parent = ExtractFileDir(dir);
  // Parents are made first. The recursion ends at an existing directory, at a bare relative name
  // (empty parent) or at the root, which is its own parent.
  if (!parent.empty() && parent != dir && !ForceDirectories(parent)) return false;
  return CreateDir(dir) || DirectoryExists(dir);  // another process may have made it
}

bool CreateDir(const String& path) { return !path.empty() && ::mkdir(path.c_str(), 0777) == 0; }

bool RemoveDir(const String& path) { return !path.empty() && ::rmdir(path.c_str()) == 0; }

bool RenameFile(const String& oldName, const String& newName) {
  return std::rename(oldName.c_str(), newName.c_str()) == 0;
}

int64_t FileSizeOf(const String& fileName) {
  struct stat st;
  // A directory gives -1 like a missing file, so 0 means an empty file.
  if (fileName.empty() || ::stat(fileName.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  return int64_t(st.st_size);
}

String GetCurrentDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? String(buf) : String();
}

// ---- the host ---------------------------------------------------------------------

String GetEnvironmentVariable(const String& name) {
  const char* v = std::getenv(name.c_str());
  return v ? String(v) : String();
}

String GetTempPath() {
  String dir = GetEnvironmentVariable("TMPDIR");
  // An unset TMPDIR arrives as an empty string, which DirectoryExists rejects as well.
  if (!DirectoryExists(dir)) dir = "/tmp";
  return IncludeTrailingPathDelimiter(dir);
}

String GetComputerName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, so the name is terminated even if it was cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return String();
  return String(buf);
}

String GetModuleFileName() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink adds no terminator and cuts silently. A completely filled buffer may hold a cut path,
  // so it counts as failure.
  if (n <= 0 || size_t(n) >= sizeof buf) return String();
  return String(buf, size_t(n));
}

// ---- memory -------------------------------------------------------------------------

void ReturnFreedMemory(size_t aFreedBytes) {
#if defined(__GLIBC__)
  if (aFreedBytes < cLargeFreedMemory) return;
  // One trim at a time (it locks every arena in turn); a call that arrives
  // meanwhile asks the running one for another pass, which covers its pages.
  static std::atomic<bool> running{false}, again{false};
  // The request is posted before trying to become the runner. In the other order, a runner could
  // finish between the two steps and leave the request unserved.
  again.store(true, std::memory_order_release);
  for (;;) {
    if (running.exchange(true, std::memory_order_acq_rel)) return;
    while (again.exchange(false, std::memory_order_acq_rel)) malloc_trim(0);
    running.store(false, std::memory_order_release);
    // A request made after the last pass whose caller saw us running.
    if (!again.load(std::memory_order_acquire)) return;
  }
#else
  (void)aFreedBytes;
#endif
}

size_t HeapInUse() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
  const struct mallinfo2 m = mallinfo2();
  // Adds the bytes in use in the arenas to those malloc mapped directly. Blocks from MapBlock
  // bypass malloc and are not counted.
  return m.uordblks + m.hblkhd;
#else
  return 0;
#endif
}

}  // namespace nyx
