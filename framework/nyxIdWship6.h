// Name resolution of the Winsock binding: GetAddrInfoW, GetNameInfoW and
// FreeAddrInfoW (cells of nyxIdWinsock2) and the translation of resolver
// codes into Winsock codes.
//
// The provider's "WS2_32.DLL" always has the three functions, so the
// IPv4-only emulation of systems without them is not needed here;
// InitWship6 checks that they are there. Runs under the stack's creation lock.
#pragma once

#include <cstdint>

namespace nyx {

// Ensures LoadWinsock and that the resolver functions exist; raises
// EIdWinsockStubError 10022 naming the first one missing.
void InitWship6();
void UnloadWship6();
// True when the IPv4-only emulation is in use (never with the provider).
bool Wship6EmulationInUse();

// Resolver codes in the BSD numbering (1 to 11) to Winsock codes; every
// other code (a Winsock code already) is returned unchanged. 1 (no address
// of that family) gives 11004 (no data), never 0, which would report a
// failure as success.
int32_t EAIToWSAError(int32_t code);

}  // namespace nyx
