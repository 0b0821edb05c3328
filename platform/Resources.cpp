/*
 * Finds embedded data by a linear scan of a constant table and hands out its bytes as a string or
 * through a stream.
 */
#include "platform/Resources.h"

namespace nyx {

std::span<const TResourceEntry> ResourceEntries() {
  return {resource_detail::GResourceTable, resource_detail::GResourceCount};
}

// The first match wins. The result points into the table itself, so the caller must not free it.
const TResourceEntry* FindResourceEntry(std::string_view name) {
  for (const TResourceEntry& entry : ResourceEntries())
    if (SameText(entry.Name, name)) return &entry;
  return nullptr;
}

String GetResourceString(std::string_view name) {
  if (name.empty()) return {};
  const TResourceEntry* entry = FindResourceEntry(name);
  if (!entry) throw EResNotFound("Resource " + String(name) + " not found");
  // Built with an explicit length, so zero bytes in the data do not end the string.
  return String(reinterpret_cast<const char*>(entry->Data), entry->Size);
}

bool GetResourceStream(std::string_view name, TStream& stream) {
  const TResourceEntry* entry = name.empty() ? nullptr : FindResourceEntry(name);
  if (!entry) return false;
  stream.SetSize(int64_t(entry->Size));
  stream.SetPosition(0);
  stream.WriteBuffer(entry->Data, int64_t(entry->Size));
  stream.SetPosition(0);
  return true;
}

}  // namespace nyx
