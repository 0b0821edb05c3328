#include "http/nyxIdMultipartFormData.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <regex>

#include "HTTP2TestSupport.h"
#include "platform/RandomSource.h"
#include "platform/StringList.h"
#include "toolkit/nyxIdCoderHeader.h"

using namespace nyx;

namespace {

void ZeroBytes(void* aBuf, size_t aLen) { std::memset(aBuf, 0, aLen); }
const String kPinnedBoundary = "--------000000000000000";

// A file that is removed with the object.
struct TTempFile {
  String Path;
  TTempFile(const String& aName, const String& aContent) {
    Path = "/tmp/nyx_mp_" + std::to_string(::getpid()) + "_" + aName;
    TFileStream f(Path, fmCreate);
    f.WriteBuffer(aContent.data(), int64_t(aContent.size()));
  }
  ~TTempFile() { DeleteFile(Path); }
};

String ReadAll(TStream& aStream, int64_t aChunk) {
  String out;
  String buf(size_t(aChunk), '\0');
  for (int64_t n; (n = aStream.Read(buf.data(), aChunk)) > 0;) out.append(buf, 0, size_t(n));
  return out;
}

String BinaryContent(size_t aSize) {
  String data(aSize, '\0');
  uint32_t x = 12345;
  for (char& c : data) c = char((x = x * 1103515245 + 12345) >> 24);
  return data;
}

}  // namespace

// The whole body of one text field and one file field, octet for octet.
TEST(MultipartFormData, ExactBytesOfTextAndFileFields) {
  TScopedRandomSource pinned(&ZeroBytes);
  const String content("GIF89a\0\r\n--x\r\n", 15);
  TTempFile file("pic.gif", content);
  TIdMultiPartFormDataStream body;
  EXPECT_EQ(body.Boundary(), kPinnedBoundary);
  EXPECT_EQ(body.RequestContentType(), "multipart/form-data; boundary=" + kPinnedBoundary);
  body.AddFormField("n", "v");
  TIdFormDataField* f = body.AddFile("f", file.Path);
  EXPECT_EQ(f->FileName(), file.Path.substr(5));  // the path is cut
  const String b = kPinnedBoundary;
  const String expected = "--" + b + "\r\nContent-Disposition: form-data; name=\"n\"\r\n" +
                          "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
                          "v\r\n" + "--" + b + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" +
                          f->FileName() + "\"\r\nContent-Type: image/gif\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
                          content + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(body.Size(), int64_t(expected.size()));
  EXPECT_EQ(ReadAll(body, 4096), expected);
  EXPECT_EQ(body.Read(nullptr, 10), 0);  // the end stays the end
}

// For every kind of field: Size is known first and equals the octets
// produced; one-octet reads give what one large read gives; a rewind gives
// the same body again, through the seek the HTTP client uses.
TEST(MultipartFormData, SizeChunkingAndRewindAgree) {
  TTempFile file("data.pdf", BinaryContent(70000));
  TStringStream callers(String("line one\nline two \n.dot\n") + String(200, 'x'));
  TStringStream empty("");
  struct Case {
    const char* Name;
    std::function<void(TIdMultiPartFormDataStream&)> Fill;
  } cases[] = {
      {"no fields", [](auto&) {}},
      {"text default", [](auto& s) { s.AddFormField("n", "v"); }},
      {"text without value", [](auto& s) { s.AddFormField("n", ""); }},
      {"text transfers",
       [](auto& s) {
         for (const char* t : {"", "7bit", "8bit", "binary", "quoted-printable", "base64", "BASE64"})
           s.AddFormField(t, "Gr\xC3\xBC\xC3\x9F" "e = \xE2\x82\xAC\n2nd line ", "utf-8")->SetContentTransfer(t);
       }},
      {"charsets",
       [](auto& s) {
         s.AddFormField("l1", "\xC3\xA9t\xC3\xA9", "ISO-8859-1", "", "")->SetContentTransfer("8bit");
         s.AddFormField("html", "<p>", "", "text/html; charset=\"koi8-r\"");
       }},
      {"stream transfers",
       [&](auto& s) {
         for (const char* t : {"binary", "quoted-printable", "base64", "7bit"})
           s.AddFormField(t, "", "", &callers, "c.txt")->SetContentTransfer(t);
         s.AddFormField("qp-empty", "", "", &empty)->SetContentTransfer("quoted-printable");
         s.AddFormField("empty", "", "", &empty);
       }},
      {"file", [&](auto& s) { s.AddFile("upload", file.Path); }},
      {"header encodings",
       [](auto& s) {
         for (char e : {'Q', 'B', '8'}) {
           TIdFormDataField* f = s.AddFormField("na\xC3\xAFve \"name\"", "v", "", "", "r\xC3\xA9sum\xC3\xA9.txt");
           f->SetHeaderEncoding(e);
           f->SetHeaderCharSet("UTF-8");
         }
         s.AddFormField(String(120, 'a') + "\xC3\xA4", "long name folds");
       }},
  };
  for (const Case& c : cases) {
    TIdMultiPartFormDataStream body;
    c.Fill(body);
    const int64_t size = body.Seek(0, soEnd);
    const String whole = ReadAll(body, 1 << 20);
    EXPECT_EQ(int64_t(whole.size()), size) << c.Name;
    EXPECT_EQ(body.Position(), size) << c.Name;
    EXPECT_EQ(body.Seek(0, soBeginning), 0) << c.Name;
    EXPECT_EQ(ReadAll(body, 1), whole) << c.Name;
    body.SetPosition(0);
    EXPECT_EQ(ReadAll(body, 7), whole) << c.Name;
    if (size == 0) continue;
    EXPECT_EQ(whole.substr(0, body.Boundary().size() + 4), "--" + body.Boundary() + "\r\n") << c.Name;
    EXPECT_EQ(whole.substr(whole.size() - body.Boundary().size() - 6), "--" + body.Boundary() + "--\r\n");
  }
}

// A rewind in the middle of a field, after a seek elsewhere that moves
// nothing, starts the body from its first octet.
TEST(MultipartFormData, SeeksAndRewindMidField) {
  TStringStream callers(BinaryContent(5000));
  TIdMultiPartFormDataStream body;
  body.AddFormField("s", "", "", &callers);
  body.AddFormField("t", "text");
  const String whole = ReadAll(body, 999);
  body.SetPosition(0);
  String part(300, '\0');
  ASSERT_EQ(body.Read(part.data(), 300), 300);
  EXPECT_EQ(body.Seek(10, soBeginning), 300);
  EXPECT_EQ(body.Seek(-5, soCurrent), 300);
  EXPECT_EQ(body.Seek(0, soEnd), int64_t(whole.size()));
  EXPECT_EQ(body.Position(), 300);
  EXPECT_EQ(body.Seek(0, soBeginning), 0);
  EXPECT_EQ(ReadAll(body, 4096), whole);
  EXPECT_EQ(callers.Position(), 0);  // the caller's stream is rewound as it finishes

  body.Clear();
  EXPECT_EQ(body.Size(), 0);
  EXPECT_EQ(ReadAll(body, 10), "");
}

TEST(MultipartFormData, FieldPropertiesAndDefaults) {
  TIdMultiPartFormDataStream body;
  TStringStream callers("x");
  struct Case {
    TIdFormDataField* Field;
    const char *Type, *Charset, *Transfer;
  } cases[] = {
      {body.AddFormField("a", "v"), "text/plain", "", "quoted-printable"},
      {body.AddFormField("a", "v", "utf-8"), "text/plain", "utf-8", "quoted-printable"},
      {body.AddFormField("a", "v", "", "text/html"), "text/html", "us-ascii", "quoted-printable"},
      {body.AddFormField("a", "v", "", "text/html; charset=\"UTF-8\"; x=y"), "text/html; x=y", "UTF-8",
       "quoted-printable"},
      {body.AddFormField("a", "", "", &callers), "application/octet-stream", "", "binary"},
      {body.AddFormField("a", "", "", &callers, "dir/x.gif"), "image/gif", "", "binary"},
      {body.AddFormField("a", "image/png", "", &callers, "x.gif"), "image/png", "", "binary"},
      {body.AddFormField("a", "", "latin1", &callers, "x.txt"), "text/plain", "latin1", "binary"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.Field->ContentType(), c.Type);
    EXPECT_EQ(c.Field->Charset(), c.Charset) << c.Type;
    EXPECT_EQ(c.Field->ContentTransfer(), c.Transfer);
  }
  EXPECT_EQ(cases[5].Field->FileName(), "x.gif");
  // A text field becomes a stream field and back; a stream stays the caller's.
  TIdFormDataField* f = cases[0].Field;
  f->SetFieldStream(&callers);
  EXPECT_EQ(f->FieldStream(), &callers);
  f->SetFieldValue("again");
  EXPECT_EQ(f->FieldValue(), "again");
  f->SetHeaderEncoding('q');
  EXPECT_EQ(f->HeaderEncoding(), 'Q');
}

TEST(MultipartFormData, Errors) {
  TIdMultiPartFormDataStream body;
  TStringStream callers("x");
  TIdFormDataField* text = body.AddFormField("t", "v");
  TIdFormDataField* stream = body.AddFormField("s", "", "", &callers);
  TStringList list;
  const char* invalidType =
      "Unsupported object type. You can assign only one of the following types or their descendants: TStrings, "
      "TStream.";
  auto expectError = [](const std::function<void()>& aCall, const String& aClass, const char* aMessage) {
    try {
      aCall();
      ADD_FAILURE() << "no " << aClass;
    } catch (const EIdException& e) {
      EXPECT_EQ(e.ClassName(), aClass);
      EXPECT_STREQ(e.what(), aMessage);
    }
  };
  expectError([&] { text->SetContentTransfer("gzip"); }, "EIdUnsupportedTransfer",
              "Unsupported transfer type. You can assign only an empty string or one of the following values: "
              "7bit, 8bit, binary, quoted-printable, base64.");
  expectError([&] { text->SetHeaderEncoding('X'); }, "EIdUnsupportedEncoding",
              "Unsupported encoding. You can assign only one of the following values: Q, B, 8.");
  expectError([&] { body.AddObject("o", "", "", &list); }, "EIdInvalidObjectType", invalidType);
  expectError([&] { body.AddFormField("o", "", "", static_cast<TStream*>(nullptr)); }, "EIdInvalidObjectType",
              invalidType);
  expectError([&] { text->FieldStream(); }, "EIdInvalidObjectType", invalidType);
  expectError([&] { stream->FieldValue(); }, "EIdInvalidObjectType", invalidType);
  expectError([&] { stream->SetFieldStream(nullptr); }, "EIdInvalidObjectType", invalidType);
  expectError([&] { body.Write("x", 1); }, "EIdUnsupportedOperation", "Unsupported operation.");
  expectError([&] { body.SetSize(3); }, "EIdUnsupportedOperation", "Unsupported operation.");
  EXPECT_EQ(body.Fields().Count(), 2);  // nothing was added by the failures
  EXPECT_THROW(body.AddFile("f", "/nonexistent/nyx/file"), EFOpenError);
  EXPECT_EQ(body.Fields().Count(), 2);
  EXPECT_EQ(body.AddObject("o", "", "", &callers)->FieldStream(), &callers);
}

// A caller's stream that changes while its part is sent: the body never
// exceeds what was counted, and one that shrinks is an error rather than a
// body shorter than the length already announced.
TEST(MultipartFormData, FieldStreamChangingMidPart) {
  TMemoryStream grows, shrinks;
  const String data = BinaryContent(100);
  grows.WriteBuffer(data.data(), 100);
  shrinks.WriteBuffer(data.data(), 100);
  TIdMultiPartFormDataStream body;
  body.AddFormField("g", "", "", &grows);
  const int64_t size = body.Size();
  String head(10, '\0');
  ASSERT_EQ(body.Read(head.data(), 10), 10);  // the part has begun
  const int64_t at = grows.Position();
  grows.Seek(0, soEnd);
  grows.WriteBuffer(data.data(), 100);
  grows.SetPosition(at);
  EXPECT_EQ(int64_t(head.size() + ReadAll(body, 64).size()), size);

  TIdMultiPartFormDataStream body2;
  body2.AddFormField("s", "", "", &shrinks);
  ASSERT_EQ(body2.Read(head.data(), 10), 10);
  shrinks.SetSize(50);
  EXPECT_THROW(ReadAll(body2, 64), EReadError);
}

// Names end up between double quotes: a quote or a line break in them must
// not end the quoted string or the header line.
TEST(MultipartFormData, NamesCannotBreakTheHeader) {
  TScopedRandomSource pinned(&ZeroBytes);
  TIdMultiPartFormDataStream body;
  TIdFormDataField* f = body.AddFormField("a\"b\r\nX-Evil: 1", "v", "", "", "q\".txt");
  f->SetHeaderEncoding('B');
  f->SetHeaderCharSet("UTF-8");
  const String whole = ReadAll(body, 4096);
  EXPECT_NE(whole.find("name=\"a%22b%0D%0AX-Evil: 1\"; filename=\"q%22.txt\"\r\n"), String::npos) << whole;
  // Non-ASCII names are encoded words that read back.
  f->SetFieldName("Gr\xC3\xBC\xC3\x9F" "e");
  body.SetPosition(0);
  EXPECT_NE(ReadAll(body, 4096).find("name=\"=?UTF-8?B?R3LDvMOfZQ==?=\""), String::npos);
}

// Fifteen random digits after eight dashes; never the same twice.
// Non-ASCII names are written in the locale's character set: B words.
TEST(MultipartFormData, HeaderCharSetFollowsTheLocale) {
  const char* saved = std::getenv("LC_ALL");
  const String previous = saved ? saved : "";
  struct Case {
    const char *Locale, *CharSet;
  } cases[] = {{"de_DE.UTF-8", "UTF-8"}, {"ru_RU.KOI8-R", "KOI8-R"}, {"zh_CN.GB2312", "GB2312"}};
  TIdMultiPartFormDataStream body;
  for (const Case& c : cases) {
    setenv("LC_ALL", c.Locale, 1);
    TIdFormDataField* f = body.AddFormField("n", "v");
    EXPECT_EQ(f->HeaderEncoding(), 'B') << c.Locale;
    EXPECT_EQ(f->HeaderCharSet(), c.CharSet) << c.Locale;
  }
  if (saved)
    setenv("LC_ALL", previous.c_str(), 1);
  else
    unsetenv("LC_ALL");
}

TEST(MultipartFormData, BoundaryIsRandomDigits) {
  TIdMultiPartFormDataStream a, b;
  const std::regex shape("-{8}[0-9]{15}");
  EXPECT_TRUE(std::regex_match(a.Boundary(), shape)) << a.Boundary();
  EXPECT_TRUE(std::regex_match(b.Boundary(), shape)) << b.Boundary();
  EXPECT_NE(a.Boundary(), b.Boundary());
}

// Python's own MIME parser reads the body back: text fields (decoding the
// quoted-printable), a non-ASCII file name and a binary file.
TEST(MultipartFormData, PythonEmailParserReadsTheBody) {
  if (std::system("/usr/bin/python3 -c 'import email' 2>/dev/null") != 0) GTEST_SKIP() << "python3 missing";
  const String binary = BinaryContent(300 * 1024);
  TTempFile file("blob.bin", binary);
  TIdMultiPartFormDataStream body;
  body.AddFormField("plain", "hello world");
  body.AddFormField("equals", "a=b; c=d \xE2\x82\xAC", "utf-8");
  body.AddFormField("lines", "one\r\ntwo", "utf-8")->SetContentTransfer("8bit");
  body.AddFormField("b64", "\xC3\xA9t\xC3\xA9", "utf-8")->SetContentTransfer("base64");
  TStringStream empty("");
  body.AddFormField("none", "");
  body.AddFormField("qp-empty", "text/plain", "utf-8", &empty)->SetContentTransfer("quoted-printable");
  TIdFormDataField* f = body.AddFile("upload", file.Path, "application/octet-stream");
  String fileName = "\xC3\xBC" "ber gro\xC3\x9F ";
  for (int i = 0; i < 30; ++i) fileName += "\xE2\x82\xAC";  // long enough to fold
  fileName += ".bin";
  f->SetFileName(fileName);
  f->SetHeaderEncoding('B');
  f->SetHeaderCharSet("UTF-8");
  const int64_t size = body.Size();
  const String whole = ReadAll(body, 8192);
  ASSERT_EQ(int64_t(whole.size()), size);
  ASSERT_NE(whole.find("?=\r\n =?UTF-8?B?"), String::npos);
  const String input = "Content-Type: " + body.RequestContentType() + "\r\n\r\n" + whole;
  const String out = h2test::RunPython(HTTP2_TEST_DIR "/multipart_peer.py", input);
  char digest[65] = {};
  {
    // the file is compared by its length and a hash the script prints too
    const String cmd = "sha256sum " + file.Path;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(fread(digest, 1, 64, p), 64u);
    pclose(p);
  }
  const String expected = String("plain|||hello world\n") + "equals|||a=b; c=d \xE2\x82\xAC\n" +
                          "lines|||one\r\ntwo\n" + "b64|||\xC3\xA9t\xC3\xA9\n" + "none|||\n" + "qp-empty|||\n" +
                          "upload|" + fileName + "|" + std::to_string(binary.size()) + "|" + digest +
                          "\n";
  EXPECT_EQ(out, expected);
}
