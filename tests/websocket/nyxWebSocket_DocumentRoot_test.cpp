// The document root: paths that leave the root lexically or through a link
// are refused, files below it open, and the served bytes are the file's.
#include "websocket/nyxWebSocket_DocumentRoot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace
