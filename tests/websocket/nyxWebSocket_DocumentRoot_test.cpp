// The document root: paths that leave the root lexically or through a link
// are refused, files below it open, and the served bytes are the file's;
// files kept open are opened again once a second, and only so many are kept.
#include "websocket/nyxWebSocket_DocumentRoot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Sanitizers.h"
#include "toolkit/nyxBase_Helpers.h"

using namespace nyx;
namespace fs = std::filesystem;

namespace {

struct TTree {
  TTree() {
    char dir[] = "/tmp/nyx_docrootXXXXXX";
    Base = ::mkdtemp(dir);
    Root = Base / "root";
    fs::create_directories(Root / "sub");
    fs::create_directories(Base / "outside");
    Write(Root / "a.txt", "A");
    Write(Root / "sub" / "b.txt", "B");
    Write(Base / "secret", "S");
    Write(Base / "outside" / "x", "X");
    fs::create_symlink(Base / "secret", Root / "out");
    fs::create_symlink(Base / "outside", Root / "outdir");
    fs::create_symlink("../../secret", Root / "sub" / "up");
    fs::create_symlink("a.txt", Root / "in");
  }
  ~TTree() {
    std::error_code ec;
    fs::remove_all(Base, ec);
  }
  static void Write(const fs::path& aPath, const std::string& aText) { std::ofstream(aPath) << aText; }
  fs::path Base, Root;
};

std::string ReadAll(TStream& aStream) {
  std::string out(size_t(aStream.Size()), '\0');
  out.resize(size_t(aStream.Read(out.data(), int64_t(out.size()))));
  return out;
}

TEST(DocumentRoot, OpensOnlyBelowTheRoot) {
  using R = TnyxWSDocumentRoot::TResult;
  TTree tree;
  TnyxWSDocumentRoot root;
  ASSERT_TRUE(root.Open(tree.Root.string()));
  const struct {
    std::string Document;
    R Result;
    std::string Content;
  } cases[] = {
      {"/a.txt", R::Opened, "A"},
      {"//sub/./b.txt", R::Opened, "B"},
      {"/in", R::Opened, "A"},
      {"/../secret", R::Refused, ""},
      {"/sub/../../secret", R::Refused, ""},
      {"\\..\\secret", R::Refused, ""},
      {"/sub/..", R::Refused, ""},
      {std::string("/a.txt\0/x", 9), R::Refused, ""},
      {"/out", R::Refused, ""},
      {"/outdir/x", R::Refused, ""},
      {"/sub/up", R::Refused, ""},
      // Still encoded: a name of its own, not a step up.
      {"/%2e%2e/secret", R::NotFound, ""},
      {"/sub", R::NotFound, ""},
      {"/", R::NotFound, ""},
      {"/missing", R::NotFound, ""},
      {"/a.txt/x", R::NotFound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Document);
    std::unique_ptr<TStream> stream;
    EXPECT_EQ(root.OpenFile(c.Document, stream), c.Result);
    EXPECT_EQ(stream != nullptr, c.Result == R::Opened);
    if (stream) {
      EXPECT_EQ(ReadAll(*stream), c.Content);
    }
  }
}

// The root is resolved when it is opened: a link that named it and now
// points elsewhere changes nothing for the open root.
TEST(DocumentRoot, TheRootIsResolvedOnce) {
  TTree tree;
  const fs::path link = tree.Base / "current";
  fs::create_symlink(tree.Root, link);
  TnyxWSDocumentRoot root;
  ASSERT_TRUE(root.Open(link.string()));
  fs::remove(link);
  fs::create_symlink(tree.Base / "outside", link);
  std::unique_ptr<TStream> stream;
  ASSERT_EQ(root.OpenFile("/a.txt", stream), TnyxWSDocumentRoot::TResult::Opened);
  EXPECT_EQ(ReadAll(*stream), "A");
  EXPECT_EQ(root.OpenFile("/x", stream), TnyxWSDocumentRoot::TResult::NotFound);
  EXPECT_FALSE(TnyxWSDocumentRoot().Open((tree.Base / "none").string()));
}

// The test clock: kept files are checked again by CurrentTicks().
std::atomic<uint64_t> gNow{1000};
uint64_t TestNow() { return gNow.load(); }

std::string Served(TnyxWSDocumentRoot& aRoot, const std::string& aDocument, TnyxWSDocumentRoot::TResult aResult) {
  std::unique_ptr<TStream> stream;
  EXPECT_EQ(aRoot.OpenFile(aDocument, stream), aResult) << aDocument;
  return stream ? ReadAll(*stream) : std::string();
}

size_t OpenDescriptors() {
  return size_t(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The process's descriptors open on aFolder or a file in it: none of a
// sanitizer's own.
size_t DescriptorsIn(const fs::path& aFolder) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind(aFolder.string(), 0) == 0) ++n;
  }
  return n;
}

// What a name turns into is seen within a second, not before: the kept file
// is served until then, and never more of it than was announced.
TEST(DocumentRoot, KeptFilesAreOpenedAgainAfterASecond) {
  using R = TnyxWSDocumentRoot::TResult;
  gNow = 1000;
  TnyxScopedTicksSource clock(TestNow);
  TTree tree;
  const fs::path next = tree.Root / "next";
  const struct {
    const char* What;
    std::function<void()> Change;
    R Result;
    std::string Content;
    bool InPlace;  // a kept descriptor sees it at once
  } cases[] = {
      {"replaced by rename", [&] { TTree::Write(next, "AA"), fs::rename(next, tree.Root / "a.txt"); }, R::Opened, "AA",
       false},
      {"grown in place", [&] { std::ofstream(tree.Root / "a.txt", std::ios::app) << "+"; }, R::Opened, "A+", true},
      {"removed", [&] { fs::remove(tree.Root / "a.txt"); }, R::NotFound, "", false},
      {"now a link out", [&] { fs::remove(tree.Root / "a.txt"), fs::create_symlink(tree.Base / "secret", tree.Root / "a.txt"); },
       R::Refused, "", false},
  };
  // Small files are kept as bytes, large ones as descriptors: both alike.
  for (const std::string& big : {std::string(), std::string(TnyxWSDocumentRoot::cMaxHeldFileBytes, 'x')}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.What) + (big.empty() ? ", small" : ", large"));
      TTree::Write(tree.Root / "a.txt", big + "A");
      TnyxWSDocumentRoot root;
      ASSERT_TRUE(root.Open(tree.Root.string()));
      EXPECT_EQ(Served(root, "/a.txt", R::Opened), big + "A");
      c.Change();
      gNow += TnyxWSDocumentRoot::cRecheckMs - 1;
      EXPECT_EQ(Served(root, "/a.txt", R::Opened), big + (c.InPlace && !big.empty() ? c.Content : "A"));
      gNow += 1;
      const std::string expected = c.Content.empty() || c.What == std::string("replaced by rename") ? c.Content : big + c.Content;
      EXPECT_EQ(Served(root, "/a.txt", c.Result), expected);
      fs::remove(tree.Root / "a.txt");
    }
  }
}

// A kept descriptor's file rewritten in place (same inode) within its
// second is served as its new version whole: the length announced is the
// one of the bytes served, never the old length of the new bytes.
TEST(DocumentRoot, AFileRewrittenInPlaceIsServedAsOneVersion) {
  gNow = 1000;
  TnyxScopedTicksSource clock(TestNow);
  TTree tree;
  const fs::path file = tree.Root / "big";
  const struct {
    const char* What;
    size_t Before, After;
    bool Touch;  // the same size: the new modification time tells
  } cases[] = {{"grown", 100000, 200000, false}, {"shrunk", 200000, 100000, false}, {"same size", 100000, 100000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TTree::Write(file, std::string(c.Before, 'a'));
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    TnyxWSDocumentRoot root;
    ASSERT_TRUE(root.Open(tree.Root.string()));
    EXPECT_EQ(Served(root, "/big", TnyxWSDocumentRoot::TResult::Opened), std::string(c.Before, 'a'));
    TTree::Write(file, std::string(c.After, 'b'));
    if (c.Touch) fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino) << "rewritten in place";
    gNow += TnyxWSDocumentRoot::cRecheckMs / 2;
    std::unique_ptr<TStream> stream;
    ASSERT_EQ(root.OpenFile("/big", stream), TnyxWSDocumentRoot::TResult::Opened);
    EXPECT_EQ(stream->Size(), int64_t(c.After));
    EXPECT_EQ(ReadAll(*stream), std::string(c.After, 'b'));
  }
}

// A client naming many files makes the root hold no more than its bound of
// descriptors; a new root gives up the old one's files.
TEST(DocumentRoot, KeepsABoundedNumberOfFilesOpen) {
  TTree tree;
  constexpr size_t files = TnyxWSDocumentRoot::cMaxOpenFiles * 2;
  // Large enough to be kept as descriptors.
  const std::string pad(TnyxWSDocumentRoot::cMaxHeldFileBytes, '.');
  for (size_t i = 0; i < files; ++i) TTree::Write(tree.Root / ("f" + std::to_string(i)), std::to_string(i) + pad);
  const size_t before = OpenDescriptors();
  TnyxWSDocumentRoot root;
  ASSERT_TRUE(root.Open(tree.Root.string()));
  for (size_t i = 0; i < files; ++i)
    EXPECT_EQ(Served(root, "/f" + std::to_string(i), TnyxWSDocumentRoot::TResult::Opened), std::to_string(i) + pad);
  EXPECT_LE(OpenDescriptors(), before + 1 + TnyxWSDocumentRoot::cMaxOpenFiles);
  ASSERT_TRUE(root.Open(tree.Root.string()));
  EXPECT_LE(OpenDescriptors(), before + 1);
}

// Threads serving the same and other names while the clock moves get each
// file's bytes (run under ThreadSanitizer too).
TEST(DocumentRoot, ServesFromManyThreads) {
  gNow = 1000;
  TnyxScopedTicksSource clock(TestNow);
  TTree tree;
  for (int i = 0; i < 8; ++i) TTree::Write(tree.Root / ("f" + std::to_string(i)), std::to_string(i));
  TnyxWSDocumentRoot root;
  ASSERT_TRUE(root.Open(tree.Root.string()));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        const int n = (i + t) % 8;
        std::unique_ptr<TStream> stream;
        if (root.OpenFile("/f" + std::to_string(n), stream) != TnyxWSDocumentRoot::TResult::Opened ||
            ReadAll(*stream) != std::to_string(n))
          ++wrong;
        if (t == 0 && i % 50 == 0) gNow += TnyxWSDocumentRoot::cRecheckMs;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A root set before its folder existed opens on first use: the first users
// racing to open it open it once, so none closes the descriptor another is
// using, nor drops the files another kept on the root just opened (run
// under ThreadSanitizer too).
// Each round is a new root; its files are kept as descriptors, so what it
// holds shows in the process's count. The window of a second open is a few
// instructions wide: rounds make it likely to be hit, not certain.
TEST(DocumentRoot, FirstUsersOpenTheRootOnce) {
  gNow = 1000;
  TnyxScopedTicksSource clock(TestNow);
  TTree tree;
  constexpr int kThreads = 4, kFiles = 4, kRounds = NYX_SANITIZED ? 100 : 500;
  static_assert(kThreads * kFiles <= int(TnyxWSDocumentRoot::cMaxOpenFiles));
  const fs::path folder = tree.Root;
  const std::string big(TnyxWSDocumentRoot::cMaxHeldFileBytes + 1, 'x');
  for (int t = 0; t < kThreads; ++t)
    for (int f = 0; f < kFiles; ++f) TTree::Write(folder / ("f" + std::to_string(t * kFiles + f)), big);
  std::atomic<int> wrong{0};
  int dropped = 0;
  std::unique_ptr<TnyxWSDocumentRoot> root;
  // Every round starts all threads at once on a root no one has opened:
  // they spin on the round's number, so none is still waking.
  std::atomic<int> go{-1};
  std::barrier done(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        while (go.load(std::memory_order_acquire) != round) {
        }
        if (!root->EnsureOpen(folder.string())) ++wrong;
        // Each its own names, so each opens beneath the root's descriptor.
        for (int f = 0; f < kFiles; ++f) {
          std::unique_ptr<TStream> stream;
          if (root->OpenFile("/f" + std::to_string(t * kFiles + f), stream) != TnyxWSDocumentRoot::TResult::Opened ||
              ReadAll(*stream) != big)
            ++wrong;
        }
        done.arrive_and_wait();
      }
    });
  for (int round = 0; round < kRounds; ++round) {
    root = std::make_unique<TnyxWSDocumentRoot>();
    go.store(round, std::memory_order_release);
    done.arrive_and_wait();
    // The root and every file opened in the round, all still kept.
    if (DescriptorsIn(folder) != 1 + kThreads * kFiles) ++dropped;
  }
  for (auto& thread : threads) thread.join();
  root.reset();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(DescriptorsIn(folder), 0u);
}

}  // namespace
