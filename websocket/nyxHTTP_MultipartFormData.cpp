/*
 * Decodes multipart/form-data as it arrives, without holding a whole file in memory. The decoder's
 * Begin builds a parser and hooks its callbacks to PartBegin, PartData and PartEnd; Feed then
 * pushes bytes through the parser, which calls them in that order for a part. An open FFile tells
 * the last two that the part is a file and not a field, and FSkip drops a part altogether. Begin
 * must come before Feed and Finish, and Finish is what detects a body cut short.
 */
#include "websocket/nyxHTTP_MultipartFormData.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace nyx {

namespace {

std::span<const uint8_t> Bytes(const String& aText) {
  return {reinterpret_cast<const uint8_t*>(aText.data()), aText.size()};
}

// Checks the lead byte, then that the bytes it asks for have the form 10xxxxxx. For C3 A9 the lead
// asks for one more byte, A9 passes, and i moves on by 2.
bool ValidUTF8(const String& aText) {
  size_t i = 0;
  while (i < aText.size()) {
    const auto c = uint8_t(aText[i]);
    size_t more = 0;
    // Leads C0 and C1 are refused because they could only encode values below 0x80, and leads
    // above F4 because they would pass U+10FFFF.
    if (c < 0x80) more = 0;
    else if ((c & 0xE0) == 0xC0 && c >= 0xC2) more = 1;
    else if ((c & 0xF0) == 0xE0) more = 2;
    else if ((c & 0xF8) == 0xF0 && c <= 0xF4) more = 3;
    else return false;
    // A sequence cut off at the end of the text is invalid; this also keeps the loop below inside
    // the string.
    if (i + more >= aText.size() && more) return false;
    for (size_t k = 1; k <= more; ++k)
      if ((uint8_t(aText[i + k]) & 0xC0) != 0x80) return false;
    i += more + 1;
  }
  return true;
}

String TrimSpaces(const String& aText) {
  const size_t b = aText.find_first_not_of(" \t");
  if (b == String::npos) return String();
  return aText.substr(b, aText.find_last_not_of(" \t") - b + 1);
}

bool SameAscii(const String& a, const String& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y));
         });
}

const String cHeadEnd = "\r\n\r\n";

}  // namespace

bool FindBytes(std::span<const uint8_t> aData, std::span<const uint8_t> aPattern, size_t& aOffset) {
  if (aPattern.empty() || aData.size() < aPattern.size()) return false;
  // The C library's search skips ahead in whole words; std::search went byte
  // by byte and was most of an upload's CPU time.
  const void* hit = ::memmem(aData.data(), aData.size(), aPattern.data(), aPattern.size());
  if (!hit) return false;
  aOffset = size_t(static_cast<const uint8_t*>(hit) - aData.data());
  return true;
}

// ---- parser -----------------------------------------------------------------------------------

// The first delimiter may open the body without a line break before it, so
// the parser starts as if one had been seen.
TnyxMultipartParser::TnyxMultipartParser(const String& aBoundary)
    : FDelimiter("\r\n--" + aBoundary), FBuf("\r\n") {
  // RFC 2046 allows at most 70 characters.
  if (aBoundary.empty() || aBoundary.size() > 70) throw EnyxMultipartError("Invalid multipart boundary.");
}

void TnyxMultipartParser::Feed(std::span<const uint8_t> aData) {
  // The epilogue counts towards the limit too, since the check comes before the psDone exit.
  FReceived += int64_t(aData.size());
  if (MaxBodySize > 0 && FReceived > MaxBodySize) throw EnyxMultipartError("The multipart body is too large.");
  if (FState == psDone) return;  // the epilogue is ignored
  FBuf.append(reinterpret_cast<const char*>(aData.data()), aData.size());
  Run();
}

// Works through FBuf with pos as the read mark and erases the used bytes once at the end. A break
// means that more input is needed or the body is finished; the state and the leftover bytes carry
// over to the next Feed.
void TnyxMultipartParser::Run() {
  size_t pos = 0;
  while (FState != psDone) {
    const std::span<const uint8_t> rest = Bytes(FBuf).subspan(pos);
    if (FState == psPreamble || FState == psData) {
      size_t k = 0;
      if (FindBytes(rest, Bytes(FDelimiter), k)) {
        if (FState == psData) {
          // The span points into FBuf and is valid only during the call.
          if (k && OnPartData) OnPartData(rest.first(k));
          if (OnPartEnd) OnPartEnd();
        }
        pos += k + FDelimiter.size();
        FState = psAfterDelimiter;
        continue;
      }
      // All but what may be the start of a delimiter can go now; the tail
      // is searched again with the next span.
      const size_t keep = std::min(rest.size(), FDelimiter.size() - 1);
      if (FState == psData && rest.size() > keep && OnPartData) OnPartData(rest.first(rest.size() - keep));
      pos += rest.size() - keep;
      break;
    }
    if (FState == psAfterDelimiter) {
      // Two bytes decide between the closing "--" and a line break, so a single one has to wait.
      if (rest.size() < 2) break;
      if (rest[0] == '-' && rest[1] == '-') {
        FState = psDone;
        break;
      }
      if (rest[0] == '\r' && rest[1] == '\n') {
        pos += 2;
        FState = psHeaders;
        continue;
      }
      if (rest[0] == ' ' || rest[0] == '\t') {  // transport padding
        pos += 1;
        continue;
      }
      throw EnyxMultipartError("Malformed multipart delimiter.");
    }
    // psHeaders
    size_t k = 0;
    size_t headLength = 0;
    size_t skip = 0;
    // This test must come before the search: otherwise a part without headers would have its
    // content up to the next blank line taken as its head.
    if (rest.size() >= 2 && rest[0] == '\r' && rest[1] == '\n') {
      skip = 2;  // a part without headers
    } else if (FindBytes(rest, Bytes(cHeadEnd), k)) {
      headLength = k;
      skip = k + 4;
    } else {
      // The limit also applies while the end of the head has not arrived, so an endless head
      // cannot fill the buffer.
      if (rest.size() > MaxHeadSize) throw EnyxMultipartError("The multipart part headers are too large.");
      break;
    }
    if (headLength > MaxHeadSize) throw EnyxMultipartError("The multipart part headers are too large.");
    if (OnPartBegin) OnPartBegin(String(reinterpret_cast<const char*>(rest.data()), headLength));
    pos += skip;
    FState = psData;
  }
  // The closing "--" and what follows it are not counted in pos, so the buffer is dropped whole.
  if (FState == psDone)
    FBuf.clear();
  else
    FBuf.erase(0, pos);
}

void TnyxMultipartParser::Finish() {
  if (FState != psDone) throw EnyxMultipartError("The multipart body ends before its closing delimiter.");
}

// ---- names ------------------------------------------------------------------------------------

String GetHeaderParam(const String& aHeaders, const String& aName) {
  size_t start = 0;
  while (start < aHeaders.size()) {
    size_t end = aHeaders.find("\r\n", start);
    if (end == String::npos) end = aHeaders.size();
    const String line = aHeaders.substr(start, end - start);
    start = end + 2;
    const size_t colon = line.find(':');
    if (colon == String::npos || !SameAscii(TrimSpaces(line.substr(0, colon)), "Content-Disposition")) continue;
    // Parameters split at ";" outside double quotes; names compare whole, so
    // "name" never matches "filename".
    size_t i = colon + 1;
    while (i < line.size()) {
      String item;
      bool quoted = false;
      for (; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"')
          quoted = !quoted;
        else if (c == '\\' && quoted && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\'))
          item += line[++i];  // an escape; other backslashes are a Windows path's
        else if (c == ';' && !quoted)
          break;
        else
          item += c;
      }
      ++i;
      const size_t eq = item.find('=');
      if (eq != String::npos && SameAscii(TrimSpaces(item.substr(0, eq)), aName))
        return TrimSpaces(item.substr(eq + 1));
    }
    // Only the first Content-Disposition line counts.
    return String();
  }
  return String();
}

String GetHeaderFileName(const String& aHeaders) { return GetHeaderParam(aHeaders, "filename"); }

String SafeUploadFileName(const String& aName) {
  // Both separators count: a browser on Windows may send a full path.
  const size_t cut = aName.find_last_of("/\\");
  const String base = cut == String::npos ? aName : aName.substr(cut + 1);
  if (base.empty() || base == "." || base == ".." || base.size() > 255 || !ValidUTF8(base)) return String();
  for (const char c : base)
    if (uint8_t(c) < 0x20 || c == 0x7F) return String();
  return base;
}

int CreateUploadTempFile(const String& aDirectory, String& aFileName) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  // O_EXCL makes the check and the creation one step, so two uploads in
  // the same millisecond never share a file.
  for (int n = 0; n < 10000; ++n) {
    aFileName = aDirectory + stamp + (n ? "-" + std::to_string(n) : String()) + ".nyx_ps";
    const int fd = ::open(aFileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
    // Only a name already taken moves on to the next counter; another error, such as a missing
    // folder, would not be cured by a new name.
    if (errno != EEXIST) throw EFCreateError("Cannot create file \"" + aFileName + "\". " + std::strerror(errno));
  }
  throw EFCreateError("Cannot create file \"" + aFileName + "\". Too many uploads at once.");
}

// ---- decoder ----------------------------------------------------------------------------------

TnyxHTTPMultipartFormDataDecoder::~TnyxHTTPMultipartFormDataDecoder() { DropTemp(); }

// PartEnd empties FTempName once the file has its final name, so a stored upload is not touched
// here.
void TnyxHTTPMultipartFormDataDecoder::DropTemp() {
  if (FFile >= 0) ::close(FFile);
  FFile = -1;
  if (!FTempName.empty()) ::unlink(FTempName.c_str());
  FTempName.clear();
}

void TnyxHTTPMultipartFormDataDecoder::Begin(const String& aBoundary, const String& aPath) {
  DropTemp();
  FPath = aPath;
  FParser = std::make_unique<TnyxMultipartParser>(aBoundary);
  // These limits are copied now, so they must be set before Begin; MaxFieldSize is read as the
  // data arrives.
  FParser->MaxHeadSize = MaxHeadSize;
  FParser->MaxBodySize = MaxBodySize;
  FParser->OnPartBegin = [this](const String& aHeaders) { PartBegin(aHeaders); };
  FParser->OnPartData = [this](std::span<const uint8_t> aData) { PartData(aData); };
  FParser->OnPartEnd = [this] { PartEnd(); };
}

void TnyxHTTPMultipartFormDataDecoder::Feed(std::span<const uint8_t> aData) {
  if (!FParser) throw EnyxMultipartError("The multipart decoder was not started.");
  FParser->Feed(aData);
}

void TnyxHTTPMultipartFormDataDecoder::Finish() {
  if (!FParser) throw EnyxMultipartError("The multipart decoder was not started.");
  FParser->Finish();
}

void TnyxHTTPMultipartFormDataDecoder::ExtractFiles(TStream& aStream, const String& aBoundary,
                                                    const String& aPath) {
  Begin(aBoundary, aPath);
  aStream.SetPosition(0);
  // At least one byte, because an empty block would read nothing and end the loop at once.
  std::vector<uint8_t> block(size_t(std::max(ReadBlockSize, 1)));
  for (;;) {
    const int64_t n = aStream.Read(block.data(), int64_t(block.size()));
    if (n <= 0) break;
    Feed(std::span<const uint8_t>(block.data(), size_t(n)));
  }
  Finish();
}

void TnyxHTTPMultipartFormDataDecoder::PartBegin(const String& aHeaders) {
  FSkip = false;
  FFieldName.clear();
  FFieldValue.clear();
  FFileName.clear();
  const String sent = GetHeaderFileName(aHeaders);
  if (sent.empty()) {
    FFieldName = GetHeaderParam(aHeaders, "name");
    // A file input with nothing chosen sends filename=""; such a part is
    // neither a file nor a field.
    FSkip = FFieldName.empty() || aHeaders.find("filename=") != String::npos;
    return;
  }
  // Only the base name is kept; a name that stays unsafe is refused and its
  // part skipped.
  FFileName = SafeUploadFileName(sent);
  if (FFileName.empty() && RefuseUnsafeNames) throw EnyxMultipartError(RSMultipartUnsafeFileName);
  FFileFolder = FPath;
  // The handler may change the name and the folder, or clear the name, which skips the part.
  if (!FFileName.empty() && OnBeforeSaveFile) OnBeforeSaveFile(this, FFileName, FFileFolder);
  if (FFileName.empty()) {
    FSkip = true;
    return;
  }
  if (!FFileFolder.empty() && FFileFolder.back() != '/') FFileFolder += '/';
  FFile = CreateUploadTempFile(FFileFolder, FTempName);
}

void TnyxHTTPMultipartFormDataDecoder::PartData(std::span<const uint8_t> aData) {
  if (FSkip) return;
  if (FFile < 0) {
    if (FFieldValue.size() + aData.size() > MaxFieldSize) throw EnyxMultipartError("A form field is too large.");
    FFieldValue.append(reinterpret_cast<const char*>(aData.data()), aData.size());
    return;
  }
  size_t done = 0;
  // One write may take only some of the bytes or be interrupted by a signal, so the loop goes on
  // from done until all are out.
  while (done < aData.size()) {
    const ssize_t n = ::write(FFile, aData.data() + done, aData.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw EWriteError("Cannot write file \"" + FTempName + "\". " + std::strerror(errno));
    done += size_t(n);
  }
}

void TnyxHTTPMultipartFormDataDecoder::PartEnd() {
  if (FSkip) return;
  if (FFile < 0) {
    if (OnReadInput) OnReadInput(this, FFieldName, FFieldValue);
    FFieldValue.clear();
    return;
  }
  const int fd = FFile;
  // Cleared before the close, so that DropTemp does not close the descriptor a second time if it
  // fails.
  FFile = -1;
  if (::close(fd) != 0) throw EWriteError("Cannot write file \"" + FTempName + "\". " + std::strerror(errno));
  // The rename replaces a file of that name in one step, so a reader never
  // sees half an upload.
  const String target = FFileFolder + FFileName;
  // If this fails, FTempName is still set and DropTemp removes the file.
  if (::rename(FTempName.c_str(), target.c_str()) != 0)
    throw EFCreateError("Cannot create file \"" + target + "\". " + std::strerror(errno));
  // Cleared before the event, so DropTemp has nothing left to unlink even if the handler raises an
  // exception.
  FTempName.clear();
  if (OnAfterSaveFile) OnAfterSaveFile(this, FFileName, FFileFolder);
}

}  // namespace nyx
