// The program's own data resources: files under resources/ that the build
// embeds (resources/resources.txt names them, resources/embed.cmake turns
// them into a table of constant data in nyx_resources), found by name.
//
// Names are compared ignoring ASCII case, as the platform's resource lookup
// does. The table is constant data reached from this module, so nothing
// depends on start-up code that a static library's linker could drop.
// Every routine is thread-safe (the table never changes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/Streams.h"

namespace nyx {

// The runtime's error for a resource that is not there:
// "Resource <name> not found".
NYX_DECLARE_EXCEPTION(EResNotFound, Exception);

struct TResourceEntry {
  const char* Name;
  const uint8_t* Data;
  size_t Size;
};

namespace resource_detail {
// Generated: GResourceCount entries, then one with a null Name.
extern const TResourceEntry GResourceTable[];
extern const size_t GResourceCount;
}  // namespace resource_detail

// The embedded resource of that name, or nullptr.
const TResourceEntry* FindResourceEntry(std::string_view name);
// Every embedded resource, in manifest order.
std::span<const TResourceEntry> ResourceEntries();

// The resource's bytes as text, unchanged: the default code page is UTF-8,
// so a UTF-8 file reads as its text and a binary one loses nothing. An empty
// name gives "" without a look-up; a missing resource raises EResNotFound.
String GetResourceString(std::string_view name);
// Sets stream's size to the resource's, writes the bytes from position 0
// and leaves the position at 0; true. False, with the stream untouched, for
// an empty name or a missing resource.
bool GetResourceStream(std::string_view name, TStream& stream);

}  // namespace nyx
