/*
 * Puts one lock around the base handler's encrypted reads and writes, and answers reads, readiness
 * and error checks early while there is no session.
 */
#include "toolkit/nyxTCP_Classes_Fw.h"

namespace nyx {

bool TnyxIdSSLIOHandlerSocketOpenSSL::Readable(int32_t AMSec) {
  // Pass-through mode has no session to ask for, so the base class decides.
  if (!fPassThrough && !CurrentSocket()) return false;
  return TIdSSLIOHandlerSocketOpenSSL::Readable(AMSec);
}

int32_t TnyxIdSSLIOHandlerSocketOpenSSL::ReadDataFromTLS(std::span<uint8_t> ABuffer) {
  if (!CurrentSocket()) return -1;
  std::lock_guard guard(*this);
  return TIdSSLIOHandlerSocketOpenSSL::ReadDataFromTLS(ABuffer);
}

int32_t TnyxIdSSLIOHandlerSocketOpenSSL::WriteDataToTLS(TIdByteSpan ABytes) {
  // lock_guard goes through the virtual Lock, so a subclass's override takes effect here.
  std::lock_guard guard(*this);
  return TIdSSLIOHandlerSocketOpenSSL::WriteDataToTLS(ABytes);
}

int32_t TnyxIdSSLIOHandlerSocketOpenSSL::CheckForSocketError(int32_t AResult) {
  if (!CurrentSocket()) return AResult;
  return TIdSSLIOHandlerSocketOpenSSL::CheckForSocketError(AResult);
}

}  // namespace nyx
