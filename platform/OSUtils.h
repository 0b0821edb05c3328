// Runtime base: file names, files and directories, and what the process
// learns from its host (environment, temporary folder, computer name, its own
// file name).
//
// Paths are UTF-8 with '/' as the only delimiter. The name routines work on
// text only and never touch the file system. Callable from any thread; the
// environment routines read the process environment, which setenv() on
// another thread may change meanwhile. Only RaiseLastOSError-style failures
// raise (EOSError); the rest report failure by their result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/SysUtils.h"

namespace nyx {

constexpr char PathDelim = '/';
constexpr char PathSep = ':';  // between entries of a path list ($PATH)

// ---- file names ----------------------------------------------------------------
String IncludeTrailingPathDelimiter(std::string_view path);
// Keeps "/" itself, which would otherwise become the empty (relative) path.
String ExcludeTrailingPathDelimiter(std::string_view path);
// "/a/b.txt" -> "b.txt".
String ExtractFileName(std::string_view path);
// "/a/b.txt" -> "/a/" (with the delimiter).
String ExtractFilePath(std::string_view path);
// "/a/b.txt" -> "/a" (without it; "/" for a file in the root).
String ExtractFileDir(std::string_view path);
// "/a/b.tar.gz" -> ".gz"; "" when the name has no dot. A dot in a directory
// name does not count.
String ExtractFileExt(std::string_view path);
// Replaces (or adds, or with "" removes) the extension of the name.
String ChangeFileExt(std::string_view path, std::string_view extension);
// Joins two parts with exactly one delimiter between them.
String PathCombine(std::string_view a, std::string_view b);

// ---- files and directories ---------------------------------------------------------
bool DirectoryExists(const String& path);
// Makes the directory and every missing parent; true when it exists afterwards.
bool ForceDirectories(const String& path);
bool CreateDir(const String& path);
bool RemoveDir(const String& path);
bool RenameFile(const String& oldName, const String& newName);
// Size of a regular file in bytes, -1 for a missing file or a directory.
int64_t FileSizeOf(const String& fileName);
String GetCurrentDir();

// ---- the host ---------------------------------------------------------------------
// The value of an environment variable, "" when it is not set.
String GetEnvironmentVariable(const String& name);
// The folder for temporary files, with a trailing delimiter: $TMPDIR when it
// names a directory, else "/tmp/".
String GetTempPath();
// The host's name as gethostname() reports it, "" when it cannot be read.
String GetComputerName();
// The running program's own file, from /proc/self/exe ("" when unreadable).
String GetModuleFileName();

// ---- memory -------------------------------------------------------------------------
// At least this much freed at once is worth giving back (ReturnFreedMemory).
constexpr size_t cLargeFreedMemory = size_t(1) << 20;
// Code that has just freed aFreedBytes of buffers calls this: from
// cLargeFreedMemory on, free pages go back to the system. glibc keeps freed
// memory in its arenas, and once a large block was freed it raises its mmap
// threshold (up to 32 MiB), so later large buffers come from the arenas too
// and their pages stay after free. Calls that meet a trim in progress leave
// the work to it. Any thread.
void ReturnFreedMemory(size_t aFreedBytes);
// Bytes of the heap handed out and not yet freed, all arenas; 0 where the
// C library does not tell. Walks the arenas: for occasional use.
size_t HeapInUse();

}  // namespace nyx
