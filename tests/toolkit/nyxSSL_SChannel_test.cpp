#include "toolkit/nyxSSL_SChannel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

using namespace nyx;

namespace {

TIdBytes Held(const TnyxSChannelStream& aStream) {
  return aStream.Data() ? TIdBytes(aStream.Data(), aStream.Data() + aStream.DataSize()) : TIdBytes();
}

// Binary bytes with zeros and every value, longer than one read chunk.
TIdBytes Pattern(size_t aSize) {
  TIdBytes bytes(aSize);
  for (size_t i = 0; i < aSize; ++i) bytes[i] = uint8_t(i * 7 + i / 256);
  return bytes;
}

}  // namespace

// The certificate file is read whole; a file that cannot be opened raises
// and leaves what was held.
TEST(SChannelStream, LoadsAFileWholeAndKeepsItsBytesOnFailure) {
  const std::filesystem::path folder = ::testing::TempDir();
  const String name = (folder / ("schannel_stream_" + std::to_string(::getpid()) + ".pfx")).string();
  const TIdBytes bytes = Pattern(200000);
  {
    std::ofstream out(name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  TnyxSChannelStream stream;
  EXPECT_EQ(stream.Data(), nullptr);
  EXPECT_EQ(stream.DataSize(), 0);
  stream.LoadFromFile(name);
  EXPECT_EQ(stream.DataSize(), int64_t(bytes.size()));
  EXPECT_EQ(Held(stream), bytes);
  std::filesystem::remove(name);
  EXPECT_THROW(stream.LoadFromFile(name), EFOpenError);
  EXPECT_EQ(Held(stream), bytes);
}

// From the stream's position to its end, replacing what was held.
TEST(SChannelStream, LoadsTheRestOfAStream) {
  struct TCase {
    const char* Name;
    size_t Size;
    int64_t Position;
  };
  const TCase cases[] = {{"from the start", 70000, 0},
                         {"from the middle", 70000, 12345},
                         {"at the end", 100, 100},
                         {"empty", 0, 0}};
  TnyxSChannelStream stream;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TIdBytes bytes = Pattern(c.Size);
    TBytesStream source(bytes);
    source.SetPosition(c.Position);
    stream.LoadFromStream(source);
    EXPECT_EQ(Held(stream), TIdBytes(bytes.begin() + c.Position, bytes.end()));
    EXPECT_EQ(source.Position(), int64_t(c.Size));
  }
}
