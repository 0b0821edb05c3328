/*
 * Checks the resolver functions once the socket library is loaded, and maps resolver codes to
 * Winsock codes.
 */
#include "framework/nyxIdWship6.h"

#include <cerrno>

#include "framework/nyxIdWinsock2.h"

namespace nyx {

void InitWship6() {
  LoadWinsock();
  // Looks in the library directly, leaving the cells unbound; a failure here leaves the library
  // loaded.
  for (const char* name : {"GetAddrInfoW", "GetNameInfoW", "FreeAddrInfoW"})
    if (!GetProcAddress(WinsockLibraryHandle(), name))
      throw EIdWinsockStubError::Build(WSAEINVAL, RSWinsockCallError, {name});
}

void UnloadWship6() {}

bool Wship6EmulationInUse() { return false; }

int32_t EAIToWSAError(int32_t code) {
  switch (code) {
    case 1: return WSANO_DATA;
    case 2: return WSATRY_AGAIN;
    case 3: return WSAEINVAL;
    case 4: return WSANO_RECOVERY;
    case 5: return WSAEAFNOSUPPORT;
    case 6: return WSA_NOT_ENOUGH_MEMORY;
    case 7: return WSANO_DATA;
    case 8: return WSAHOST_NOT_FOUND;
    case 9: return WSATYPE_NOT_FOUND;
    case 10: return WSAESOCKTNOSUPPORT;
    // The cause is in errno, so call this before anything overwrites it.
    case 11: RaiseLastOSError(errno);
    default: return code;
  }
}

}  // namespace nyx
