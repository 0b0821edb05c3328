/*
 * Moves bytes between callers and a backing store, either a block of memory or a Linux file
 * descriptor, behind one seekable interface. The buffer and copy routines of the base class are
 * built on the virtual Read, Write and Seek, and turn a short transfer into an exception. Memory
 * streams keep a byte block and a position that may lie past its end: reads there return nothing,
 * and a write fills the gap with zeros. File streams keep no position of their own but use the
 * kernel's file offset, so anything else using the same descriptor moves it too.
 */
#include "platform/Streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nyx {

// ---- TStream ----------------------------------------------------------------------

int64_t TStream::Size() {
  // Finds the size by seeking to the end, then puts the position back, so a subclass that can't
  // seek must override this.
  int64_t pos = Seek(0, soCurrent);
  int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

void TStream::SetSize(int64_t) {}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  // Read gets one call, so an implementation must loop over partial transfers itself; a short
  // count here means the end or a failure.
  if (count > 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count > 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

void TStream::ReadBytes(TIdBytes& buffer, int64_t count) {
  // Resized to the full count before reading: after an EReadError the buffer still has that size.
  buffer.resize(size_t(std::max<int64_t>(count, 0)));
  ReadBuffer(buffer.data(), count);
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count <= 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  constexpr int64_t kChunk = 64 * 1024;
  // At least one byte and at most 64 KiB. A count of 150000 moves as 65536, 65536 and 18928 bytes;
  // an empty source leaves count at 0 and the loop doesn't run.
  std::vector<uint8_t> buf(size_t(std::min(std::max<int64_t>(count, 1), kChunk)));
  int64_t done = 0;
  while (done < count) {
    int64_t n = std::min<int64_t>(count - done, int64_t(buf.size()));
    source.ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    done += n;
  }
  return done;
}

// ---- memory streams -----------------------------------------------------------------

int64_t ReadAtPosition(const uint8_t* data, int64_t size, int64_t& position, void* buffer,
                       int64_t count) {
  // The position may lie past the end after a seek, which would make size - position negative
  // below.
  if (count <= 0 || position >= size) return 0;
  int64_t n = std::min<int64_t>(count, size - position);
  std::memcpy(buffer, data + position, size_t(n));
  position += n;
  return n;
}

int64_t SeekPosition(int64_t size, int64_t& position, int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case soBeginning: position = offset; break;
    case soCurrent: position += offset; break;
    case soEnd: position = size + offset; break;
  }
  // Clamped at 0 but not at size: with 10 bytes, soEnd with -12 gives 0 and with +5 gives 15.
  if (position < 0) position = 0;
  return position;
}

int64_t TCustomMemoryStream::Read(void* buffer, int64_t count) {
  return ReadAtPosition(FData.data(), int64_t(FData.size()), FPosition, buffer, count);
}

int64_t TCustomMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  return SeekPosition(int64_t(FData.size()), FPosition, offset, origin);
}

void TCustomMemoryStream::SaveToStream(TStream& stream) const {
  stream.WriteBuffer(FData.data(), int64_t(FData.size()));
}

void TCustomMemoryStream::SaveToFile(const String& fileName) const {
  TFileStream f(fileName, fmCreate);
  SaveToStream(f);
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  // The second test keeps FPosition + count from overflowing; a refused write returns 0, which
  // WriteBuffer raises as EWriteError.
  if (count <= 0 || count > INT64_MAX - FPosition) return 0;
  int64_t end = FPosition + count;
  const int64_t old = int64_t(FData.size());
  // With 4 bytes held and the position at 6, writing 3 grows the block to 9, zeroes bytes 4 and 5
  // and fills 6 to 8.
  if (end > old) {
    FData.resize(size_t(end));
    // Bytes between the old end and a position set past it read as zeros.
    if (FPosition > old) std::memset(FData.data() + old, 0, size_t(FPosition - old));
  }
  std::memcpy(FData.data() + FPosition, buffer, size_t(count));
  FPosition = end;
  return count;
}

void TMemoryStream::SetSize(int64_t newSize) {
  FData.resize(size_t(std::max<int64_t>(newSize, 0)), 0);
  // Shrinking pulls the position back to the new end, so a later write leaves no gap.
  if (FPosition > int64_t(FData.size())) FPosition = int64_t(FData.size());
}

void TMemoryStream::Clear() {
  // The memory goes too: a stream that once held a huge message must not
  // keep it for the small ones after it.
  TMappedBytes().swap(FData);
  FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& stream) {
  stream.SetPosition(0);
  int64_t size = stream.Size();
  // The old contents are replaced before the read, so a source that ends early raises with this
  // stream already resized.
  SetSize(size);
  if (size) stream.ReadBuffer(FData.data(), size);
  FPosition = 0;
}

void TMemoryStream::LoadFromFile(const String& fileName) {
  TFileStream f(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(f);
}

TBytesStream::TBytesStream(const TIdBytes& bytes) { FData.assign(bytes.begin(), bytes.end()); }

TStringStream::TStringStream(std::string_view text) { FData.assign(text.begin(), text.end()); }

String TStringStream::ReadString(int64_t count) {
  int64_t left = int64_t(FData.size()) - FPosition;
  // left is negative when the position is past the end, hence the max. With 3 bytes left, a count
  // of 5 or -1 gives 3.
  if (count < 0 || count > left) count = std::max<int64_t>(left, 0);
  if (count == 0) return {};  // the position may lie past the end
  String s(reinterpret_cast<const char*>(FData.data()) + FPosition, size_t(count));
  FPosition += count;
  return s;
}

// ---- TFileStream ---------------------------------------------------------------------

TFileStream::TFileStream(const String& fileName, uint16_t mode) : FFileName(fileName) {
  if (mode == fmCreate || (mode & 0xFF00) == fmCreate) {
    FHandle = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (FHandle < 0)
      throw EFCreateError("Cannot create file \"" + fileName + "\". " + SysErrorMessage(errno));
    return;
  }
  int flags = O_CLOEXEC;
  // The low two bits select the access; the share modes start at 0x10 and drop out here.
  switch (mode & 3) {
    case fmOpenWrite: flags |= O_WRONLY; break;
    case fmOpenReadWrite: flags |= O_RDWR; break;
    default: flags |= O_RDONLY; break;
  }
  FHandle = ::open(fileName.c_str(), flags);
  if (FHandle < 0) throw EFOpenError("Cannot open file \"" + fileName + "\". " + SysErrorMessage(errno));
  // Linux opens a directory for reading; the original's platform refuses it.
  struct stat st;
  // A destructor doesn't run when its constructor throws, so the descriptor has to be closed here.
  if (::fstat(FHandle, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(FHandle);
    FHandle = -1;
    throw EFOpenError("Cannot open file \"" + fileName + "\". " + SysErrorMessage(EISDIR));
  }
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int64_t done = 0;
  while (done < count) {
    ssize_t n = ::read(FHandle, static_cast<uint8_t*>(buffer) + done, size_t(count - done));
    // A signal can interrupt the call before anything moves; that is retried. End of file and real
    // errors both stop the loop, and the caller sees just a short count.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int64_t done = 0;
  while (done < count) {
    ssize_t n = ::write(FHandle, static_cast<const uint8_t*>(buffer) + done, size_t(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(FHandle, off_t(offset), whence);
  return r < 0 ? -1 : int64_t(r);
}

void TFileStream::SetSize(int64_t newSize) {
  int64_t pos = Position();
  if (::ftruncate(FHandle, off_t(newSize)) != 0) throw EWriteError("Stream write error");
  // ftruncate leaves the file offset alone; without this a write after shrinking would start past
  // the end and leave a hole.
  if (pos > newSize) Seek(newSize, soBeginning);
}

bool FileExists(const String& fileName) {
  struct stat st;
  // True for regular files, also through a symbolic link; a directory gives false.
  return ::stat(fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DeleteFile(const String& fileName) { return ::unlink(fileName.c_str()) == 0; }

}  // namespace nyx
