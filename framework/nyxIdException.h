// Root of the framework's exception tree and the socket-handle failures.
// Every framework exception derives from EIdException; Toss(message) raises
// the class it is named on, and TExceptionClass carries a class to raise
// where only a reference to it is held.
#pragma once

#include "platform/SysUtils.h"

namespace nyx {

NYX_DECLARE_EXCEPTION(EIdException, Exception);

// A failure that belongs to normal operation: whoever catches it ends quietly.
NYX_DECLARE_EXCEPTION(EIdSilentException, EIdException);

class EIdConnClosedGracefully : public EIdSilentException {
 public:
  using EIdSilentException::EIdSilentException;
  EIdConnClosedGracefully() : EIdSilentException("Connection Closed Gracefully.") {}
  static constexpr const char* StaticClassName() { return "EIdConnClosedGracefully"; }
  String ClassName() const override { return "EIdConnClosedGracefully"; }
  [[noreturn]] static void Toss(const String& message) { throw EIdConnClosedGracefully(message); }
};

NYX_DECLARE_EXCEPTION(EIdSocketHandleError, EIdException);
NYX_DECLARE_EXCEPTION(EIdPackageSizeTooBig, EIdSocketHandleError);
NYX_DECLARE_EXCEPTION(EIdNotAllBytesSent, EIdSocketHandleError);
NYX_DECLARE_EXCEPTION(EIdCouldNotBindSocket, EIdSocketHandleError);
NYX_DECLARE_EXCEPTION(EIdCanNotBindPortInRange, EIdSocketHandleError);
NYX_DECLARE_EXCEPTION(EIdInvalidPortRange, EIdSocketHandleError);
NYX_DECLARE_EXCEPTION(EIdCannotSetIPVersionWhenConnected, EIdSocketHandleError);

// Fixed texts of this tree.
inline constexpr const char* RSConnectionClosedGracefully = "Connection Closed Gracefully.";
inline constexpr const char* RSPackageSizeTooBig = "Package Size Too Big.";
inline constexpr const char* RSNotAllBytesSent = "Not all bytes sent.";

}  // namespace nyx
