/*
 * Checks the multipart/form-data decoder from raw body bytes to stored files and reported fields.
 * Body builds a request body from TPart entries, and Span hands slices of it to Feed between Begin
 * and Finish. Files are then read back from a TempFolder, while fields arrive through OnReadInput.
 * The decoding tests compare both with tables, and the others look at refused input, disk state
 * during an upload, and the helpers for file names, temporary files, header parameters and byte
 * search.
 */
#include "websocket/nyxHTTP_MultipartFormData.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

using namespace nyx;
namespace fs = std::filesystem;

namespace {

// Begins with dashes itself, so a delimiter line on the wire starts with six: the two that mark a
// delimiter plus these four.
const String kBoundary = "----b0undary";

struct TPart {
  String Disposition;  // the Content-Disposition parameters after "form-data"
  String Data;
};

// The CRLF after each part's data belongs to the next delimiter, not to the data. Fields get the
// same Content-Type as files, so only a filename parameter tells the two apart. A preamble has to
// bring its own trailing CRLF, and the epilogue after the closing delimiter must be ignored.
String Body(const std::vector<TPart>& aParts, const String& aPreamble = String()) {
  String body = aPreamble;
  for (const TPart& p : aParts)
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data" + p.Disposition +
            "\r\nContent-Type: application/octet-stream\r\n\r\n" + p.Data + "\r\n";
  return body + "--" + kBoundary + "--\r\nepilogue";
}

// A view into aText, not a copy, so the string must outlive its use.
std::span<const uint8_t> Span(const String& aText, size_t aFrom, size_t aCount) {
  return {reinterpret_cast<const uint8_t*>(aText.data()) + aFrom, aCount};
}

// A folder of its own for each test, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    String templ = (fs::temp_directory_path() / "nyx_upload_XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer, and it creates the
    // folder too.
    Path = ::mkdtemp(templ.data());
  }
  ~TempFolder() { fs::remove_all(Path); }
  // Keys are paths relative to Path, subfolders included, and unfinished temporary files are
  // listed as well.
  std::map<String, String> Files() const {
    std::map<String, String> files;
    for (const auto& e : fs::recursive_directory_iterator(Path)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      files[fs::relative(e.path(), Path).string()] = ss.str();
    }
    return files;
  }
  String Path;
};

// Fields is a vector so that order and repeated names are compared too; Files is keyed by name and
// has no order.
struct TResult {
  std::map<String, String> Files;
  std::vector<std::pair<String, String>> Fields;
};

// Feeds aBody split at aSplit (and at aSplit2 when above it).
TResult Decode(const String& aBody, size_t aSplit, size_t aSplit2 = 0) {
  // Declared before the decoder, so it is destroyed after it and the folder still exists while the
  // decoder cleans up.
  TempFolder folder;
  TResult result;
  TnyxHTTPMultipartFormDataDecoder decoder;
  decoder.OnReadInput = [&](TObject*, const String& n, const String& v) { result.Fields.emplace_back(n, v); };
  decoder.Begin(kBoundary, folder.Path);
  const size_t second = aSplit2 > aSplit ? aSplit2 : aBody.size();
  decoder.Feed(Span(aBody, 0, aSplit));
  decoder.Feed(Span(aBody, aSplit, second - aSplit));
  decoder.Feed(Span(aBody, second, aBody.size() - second));
  decoder.Finish();
  result.Files = folder.Files();
  return result;
}

}  // namespace

// Every split of every body, including splits inside a delimiter, gives the
// same files and fields as the whole body at once.
TEST(MultipartDecoder, EverySplitGivesTheSameParts) {
  // Near misses: the last one matches the first 9 of the delimiter's 16 bytes (CRLF, two dashes,
  // "----b") before the "x" breaks it. The data also ends in CRLF, so only the CRLF after that one
  // may be taken as part of the delimiter.
  const String crlfs = "a\r\n\r\nb\r\n-\r\n--" + kBoundary.substr(0, 5) + "x\r\n";
  const struct {
    const char* What;
    String Body;
    std::map<String, String> Files;
    std::vector<std::pair<String, String>> Fields;
  } cases[] = {
      {"one field and one file", Body({{"; name=\"x\"", "value"}, {"; name=\"f\"; filename=\"a.txt\"", "hello"}}),
       {{"a.txt", "hello"}},
       {{"x", "value"}}},
      {"near-delimiters inside the data",
       Body({{"; name=\"f\"; filename=\"b.bin\"", crlfs}, {"; name=\"g\"; filename=\"c.bin\"", ""}}),
       {{"b.bin", crlfs}, {"c.bin", ""}},
       {}},
      {"several files and fields, with a preamble",
       Body({{"; name=\"a\"", "1"},
             {"; filename=\"one.txt\"; name=\"f1\"", "first file"},
             {"; name=\"b\"", "two words"},
             {"; name=\"f2\"; filename=\"two.txt\"", String("\0\x01\xff", 3)}},
            "preamble\r\n"),
       {{"one.txt", "first file"}, {"two.txt", String("\0\x01\xff", 3)}},
       {{"a", "1"}, {"b", "two words"}}},
      {"the same name twice: the second replaces the first",
       Body({{"; name=\"f\"; filename=\"same\"", "old"}, {"; name=\"f\"; filename=\"same\"", "new"}}),
       {{"same", "new"}},
       {}},
      {"a UTF-8 name", Body({{"; name=\"f\"; filename=\"\xc3\xa9t\xc3\xa9.txt\"", "x"}}),
       {{"\xc3\xa9t\xc3\xa9.txt", "x"}},
       {}},
  };
  for (const auto& c : cases) {
    for (size_t split = 0; split <= c.Body.size(); ++split) {
      const TResult r = Decode(c.Body, split, split + kBoundary.size() / 2);
      ASSERT_EQ(r.Files, c.Files) << c.What << ", split at " << split;
      ASSERT_EQ(r.Fields, c.Fields) << c.What << ", split at " << split;
    }
  }
}

// The straddling case with the block reader: a delimiter across two
// ReadBlockSize blocks must not merge two parts.
TEST(MultipartDecoder, ExtractFilesFindsDelimitersAcrossBlocks) {
  const String first(99990, 'a');
  const String body = Body({{"; name=\"f\"; filename=\"1\"", first}, {"; name=\"g\"; filename=\"2\"", "second"}});
  TempFolder folder;
  TStringStream stream(body);
  TnyxHTTPMultipartFormDataDecoder decoder;
  decoder.ExtractFiles(stream, kBoundary, folder.Path);
  // The extra parentheses keep the commas inside the braces from being read as macro arguments.
  EXPECT_EQ(folder.Files(), (std::map<String, String>{{"1", first}, {"2", "second"}}));
}

// Names from the peer never lead outside the folder: only the base name is
// kept, and names that stay unsafe skip their part.
TEST(MultipartDecoder, HostileFileNamesStayInsideTheFolder) {
  // The literal "a\x01" "b" is split because "b" is a hex digit and would otherwise join the
  // escape.
  const struct {
    String Sent;
    String Stored;  // empty: refused
  } cases[] = {
      {"../../x", "x"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\win.ini", "win.ini"},
      {"C:\\Users\\me\\photo.jpg", "photo.jpg"},
      {"..", ""},
      {"a/..", ""},
      {".", ""},
      {"dir/", ""},
      {String("a\x01" "b"), ""},
      {"a\nb", ""},
      {String("bad\xff"), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeUploadFileName(c.Sent), c.Stored) << c.Sent;
    TempFolder outer;
    // Two levels down, so that an escape stays visible: "../../x" taken literally from in/deeper
    // would land in outer itself, where outer.Files() lists it.
    const String inner = outer.Path + "/in/deeper";
    fs::create_directories(inner);
    TnyxHTTPMultipartFormDataDecoder decoder;
    decoder.Begin(kBoundary, inner);
    // The field after the file shows that a refused name skips its own part without failing the
    // body.
    const String body = Body({{"; name=\"f\"; filename=\"" + c.Sent + "\"", "data"}, {"; name=\"x\"", "1"}});
    decoder.Feed(Span(body, 0, body.size()));
    decoder.Finish();
    const auto files = outer.Files();
    if (c.Stored.empty())
      EXPECT_TRUE(files.empty()) << c.Sent;
    else
      EXPECT_EQ(files, (std::map<String, String>{{"in/deeper/" + c.Stored, "data"}})) << c.Sent;
  }
}

// Bad input is refused with an error and leaves no file behind; every size
// from the peer is bounded.
TEST(MultipartDecoder, RefusesBadOrOversizedBodies) {
  const String good = Body({{"; name=\"f\"; filename=\"big\"", String(5000, 'z')}});
  const struct {
    const char* What;
    String Body;
    int64_t MaxBody;
    size_t MaxField;
  } cases[] = {
      {"body over the limit", good, 4000, 1 << 20},
      {"no closing delimiter", good.substr(0, 3000), 0, 1 << 20},
      {"garbage after a delimiter", "--" + kBoundary + "xy\r\n", 0, 1 << 20},
      {"endless part head", "--" + kBoundary + "\r\nX: " + String(20000, 'h'), 0, 1 << 20},
      {"field over its limit", Body({{"; name=\"x\"", String(200, 'v')}}), 0, 100},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    {
      // The inner scope destroys the decoder before the folder is checked, so files it removes
      // only in its destructor count as cleaned up.
      TnyxHTTPMultipartFormDataDecoder decoder;
      decoder.MaxBodySize = c.MaxBody;
      decoder.MaxFieldSize = c.MaxField;
      decoder.Begin(kBoundary, folder.Path);
      EXPECT_THROW(
          {
            for (size_t i = 0; i < c.Body.size(); i += 1000)
              decoder.Feed(Span(c.Body, i, std::min<size_t>(1000, c.Body.size() - i)));
            decoder.Finish();
          },
          EnyxMultipartError)
          << c.What;
    }
    EXPECT_TRUE(folder.Files().empty()) << c.What;
  }
  EXPECT_THROW(TnyxMultipartParser(""), EnyxMultipartError);
}

// A file is streamed to its temporary name as its bytes arrive, not held
// until the part ends.
TEST(MultipartDecoder, FileBytesReachTheDiskAsTheyArrive) {
  TempFolder folder;
  TnyxHTTPMultipartFormDataDecoder decoder;
  decoder.Begin(kBoundary, folder.Path);
  const String head = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"s\"\r\n\r\n";
  const String chunk(65536, 'q');
  decoder.Feed(Span(head, 0, head.size()));
  // 4 * 65536 = 262144 bytes are fed, and at most 16 (CRLF, two dashes and the 12-byte boundary)
  // may still be held back, so at least 262128 must be on disk.
  for (int i = 0; i < 4; ++i) decoder.Feed(Span(chunk, 0, chunk.size()));
  const auto files = folder.Files();
  ASSERT_EQ(files.size(), 1u);
  // The part is still open, so its final name "s" must not exist yet.
  EXPECT_TRUE(files.begin()->first.ends_with(".nyx_ps"));
  // All but the bytes that could begin the delimiter are written.
  EXPECT_GE(files.begin()->second.size(), 4 * chunk.size() - (kBoundary.size() + 4));
}

TEST(MultipartDecoder, TemporaryNamesAreNeverShared) {
  TempFolder folder;
  std::set<String> names;
  std::vector<int> fds;
  for (int i = 0; i < 50; ++i) {
    String name;
    // The caller owns the returned descriptor. The files stay in the folder, so each new name has
    // to avoid all earlier ones.
    fds.push_back(CreateUploadTempFile(folder.Path + "/", name));
    EXPECT_TRUE(names.insert(name).second) << name;
  }
  for (const int fd : fds) ::close(fd);
  EXPECT_EQ(folder.Files().size(), 50u);
}

TEST(MultipartDecoder, HeaderParams) {
  // Two traps for a plain search for "name=": the Content-Type line has one first, and "filename="
  // contains it. The quoted value also holds a semicolon and escaped quotes, which must not end
  // it.
  const String h = "Content-Type: text/plain; name=\"no\"\r\n"
                   "Content-Disposition: form-data; filename=\"a;b \\\"c\\\".txt\"; name=\"field\"";
  EXPECT_EQ(GetHeaderParam(h, "name"), "field");
  EXPECT_EQ(GetHeaderFileName(h), "a;b \"c\".txt");
  EXPECT_EQ(GetHeaderParam(h, "other"), "");
}

// The delimiter search: the first occurrence, wherever it lies, NUL bytes
// and near misses included.
TEST(MultipartDecoder, FindBytesGivesTheFirstOccurrence) {
  using namespace std::string_literals;
  struct TCase {
    String Data, Pattern;
    bool Found;
    size_t Offset;
  };
  // In the fourth case the match tried at 0 fails on byte 3, which is itself the start of the real
  // match, so a search that skips what it has compared would miss it. An empty pattern counts as
  // not found.
  const TCase cases[] = {
      {"\r\n--b", "\r\n--b", true, 0},
      {"xx\r\n--b", "\r\n--b", true, 2},
      {"\r\n--a\r\n--b\r\n--b", "\r\n--b", true, 5},
      {"\r\n\r\r\n\r\n", "\r\n\r\n", true, 3},
      {"a\0b\0c"s, "\0c"s, true, 3},
      {"xx\r\n--", "\r\n--b", false, 0},
      {"\r\n-", "\r\n--b", false, 0},
      {"abc", "", false, 0},
      {"", "x", false, 0},
  };
  const auto bytes = [](const String& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  for (const TCase& c : cases) {
    // A value no case expects, so a hit at offset 0 passes only if FindBytes really wrote it.
    size_t offset = 99;
    EXPECT_EQ(FindBytes(bytes(c.Data), bytes(c.Pattern), offset), c.Found) << testing::PrintToString(c.Data);
    if (c.Found) {
      EXPECT_EQ(offset, c.Offset) << testing::PrintToString(c.Data);
    }
  }
  // A long run of random-looking bytes with the pattern once, near the end.
  String big(1 << 20, 'x');
  // Neighbouring values differ by 131 modulo 251, so a CR (13) is followed by 144 and never by LF.
  // The filler therefore cannot contain the pattern by chance.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 131) % 251);
  // Six bytes replace six, so the size and the expected offset, 1048476, stay fixed.
  big.replace(big.size() - 100, 6, "\r\n--b!");
  size_t offset = 0;
  ASSERT_TRUE(FindBytes(bytes(big), bytes("\r\n--b!"), offset));
  EXPECT_EQ(offset, big.size() - 100);
}
