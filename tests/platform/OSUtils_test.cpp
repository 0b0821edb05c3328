/*
 * Checks file name parts, directory and file operations, environment and host queries, and the
 * heap counter. The name functions are tried on plain text, while the directory test works inside
 * a fresh folder under /tmp that it removes at the end. Environment variables are process-wide, so
 * that test puts TMPDIR back as it found it.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/OSUtils.h"

using namespace nyx;

TEST(FileNames, Parts) {
  // The file path keeps its trailing slash and the directory drops it, except at the root, where
  // both are "/".
  struct Case { const char* path; const char* name; const char* filePath; const char* dir; const char* ext; } cases[] = {
      {"/a/b.txt", "b.txt", "/a/", "/a", ".txt"},
      {"b.tar.gz", "b.tar.gz", "", "", ".gz"},
      {"/a.d/b", "b", "/a.d/", "/a.d", ""},  // a dot in a directory is no extension
      {"/x", "x", "/", "/", ""},
      {"/a/", "", "/a/", "/a", ""},
      {".hidden", ".hidden", "", "", ".hidden"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractFileName(c.path), c.name) << c.path;
    EXPECT_EQ(ExtractFilePath(c.path), c.filePath) << c.path;
    EXPECT_EQ(ExtractFileDir(c.path), c.dir) << c.path;
    EXPECT_EQ(ExtractFileExt(c.path), c.ext) << c.path;
  }
  EXPECT_EQ(ChangeFileExt("/a/b.txt", ".log"), "/a/b.log");
  EXPECT_EQ(ChangeFileExt("/a.d/b", ".log"), "/a.d/b.log");
  EXPECT_EQ(ChangeFileExt("b.txt", ""), "b");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/tmp"), "/tmp/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/tmp/"), "/tmp/");
  EXPECT_EQ(IncludeTrailingPathDelimiter(""), "/");
  // Repeated delimiters all go, but a lone "/" stays, since dropping it would leave an empty path.
  EXPECT_EQ(ExcludeTrailingPathDelimiter("/tmp//"), "/tmp");
  EXPECT_EQ(ExcludeTrailingPathDelimiter("/"), "/");
  EXPECT_EQ(PathCombine("/a/", "/b"), "/a/b");
  EXPECT_EQ(PathCombine("a", "b"), "a/b");
  EXPECT_EQ(PathCombine("", "b"), "b");
}

TEST(Files, DirectoriesAndSizes) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/nyx_os_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  String root = tmpl;
  String deep = root + "/x/y/z/";
  EXPECT_FALSE(DirectoryExists(deep));
  EXPECT_TRUE(ForceDirectories(deep));
  EXPECT_TRUE(DirectoryExists(deep));
  EXPECT_TRUE(ForceDirectories(deep));  // already there
  // False because x already exists, unlike ForceDirectories, which accepts that.
  EXPECT_FALSE(CreateDir(root + "/x"));
  EXPECT_EQ(FileSizeOf(deep), -1);
  EXPECT_EQ(FileSizeOf(root + "/none"), -1);
  String file = root + "/x/f";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("12345", f);
  fclose(f);
  EXPECT_EQ(FileSizeOf(file), 5);
  EXPECT_FALSE(ForceDirectories(file + "/sub"));  // a file is in the way
  EXPECT_TRUE(RenameFile(file, root + "/x/g"));
  EXPECT_EQ(FileSizeOf(root + "/x/g"), 5);
  EXPECT_TRUE(RemoveDir(root + "/x/y/z"));
  EXPECT_FALSE(DirectoryExists(root + "/x/y/z"));
  EXPECT_FALSE(RemoveDir(root + "/x"));  // not empty
  std::filesystem::remove_all(root);
  EXPECT_FALSE(GetCurrentDir().empty());
}

TEST(Host, EnvironmentTempNameAndModule) {
  setenv("NYX_TEST_VAR", "v=1", 1);
  EXPECT_EQ(GetEnvironmentVariable("NYX_TEST_VAR"), "v=1");
  unsetenv("NYX_TEST_VAR");
  EXPECT_EQ(GetEnvironmentVariable("NYX_TEST_VAR"), "");

  const char* old = getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer that getenv returned.
  String saved = old ? old : "";
  setenv("TMPDIR", "/nonexistent-dir", 1);
  EXPECT_EQ(GetTempPath(), "/tmp/");
  setenv("TMPDIR", "/tmp/", 1);
  EXPECT_EQ(GetTempPath(), "/tmp/");
  // Unset and empty are different states, so a variable that was missing is removed again, not set
  // to empty.
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");

  // Zero filled with the last byte held back, so the text ends in a null even if gethostname cuts
  // the name.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(GetComputerName(), host);
  EXPECT_EQ(ExtractFileName(GetModuleFileName()), "tests_platform");
}

// Small blocks (the arenas) and a large one (its own mapping) both count
// while held and stop counting once freed.
TEST(Memory, HeapInUseFollowsSmallAndLargeBlocks) {
  if (HeapInUse() == 0) GTEST_SKIP() << "the C library does not report its heap";
  const size_t base = HeapInUse();
  std::vector<std::unique_ptr<char[]>> small;
  for (int i = 0; i < 1000; ++i) small.emplace_back(new char[1000]);
  auto large = std::make_unique<char[]>(size_t(64) << 20);
  const size_t held = HeapInUse();
  // That is 1,000,000 bytes in small blocks plus 67,108,864 in the large one; the allocator's own
  // overhead may add more.
  EXPECT_GE(held, base + 1000 * 1000 + (size_t(64) << 20));
  small.clear();
  large.reset();
  // Measured from held, not base, because clear() keeps the vector's own pointer array allocated.
  EXPECT_LE(HeapInUse(), held - 1000 * 1000 - (size_t(64) << 20));
}
