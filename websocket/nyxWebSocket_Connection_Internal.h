// Helpers the connection modules share (websocket/nyxWebSocket_Connection.cpp
// and websocket/nyxWebSocket_Classes_Fw.cpp); not part of the interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/Streams.h"
#include "platform/SysUtils.h"

namespace nyx::wsconnection {

inline constexpr const char* RSWSWriteError = "Error writing message %s.";

inline std::span<const uint8_t> TextBytes(const String& aText) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(aText.data()), aText.size());
}

// The whole stream from its start; the position goes back to 0. A memory
// stream lends its own bytes (valid while it is not changed); any other is
// read into aScratch.
inline std::span<const uint8_t> StreamView(TStream* aStream, TIdBytes& aScratch) {
  if (!aStream) return {};
  aStream->SetPosition(0);
  if (auto* memory = dynamic_cast<TCustomMemoryStream*>(aStream))
    return {memory->Memory(), size_t(memory->Size())};
  aStream->ReadBytes(aScratch, aStream->Size());
  aStream->SetPosition(0);
  return aScratch;
}

}  // namespace nyx::wsconnection
