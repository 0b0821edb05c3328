// A read-only stream over memory that someone else owns, so routines written
// against TStream (digests, coders) can take a byte array or a text without
// copying it first. The memory must outlive the stream; writes are refused
// (they return 0). Not thread-safe.
#pragma once

#include <span>
#include <string_view>

#include "platform/Streams.h"

namespace nyx {

class TSpanStream : public TStream {
  NYX_CLASSNAME(TSpanStream)
 public:
  explicit TSpanStream(std::span<const uint8_t> data) : FData(data) {}
  explicit TSpanStream(std::string_view text)
      : FData(reinterpret_cast<const uint8_t*>(text.data()), text.size()) {}

  int64_t Read(void* buffer, int64_t count) override {
    return ReadAtPosition(FData.data(), int64_t(FData.size()), FPosition, buffer, count);
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    return SeekPosition(int64_t(FData.size()), FPosition, offset, origin);
  }
  int64_t Size() override { return int64_t(FData.size()); }

 private:
  std::span<const uint8_t> FData;
  int64_t FPosition = 0;
};

}  // namespace nyx
