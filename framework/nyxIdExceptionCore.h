// The connection, reading, proxy and scheduler failures of the framework.
// Classes only; each is raised by the module named beside it.
#pragma once

#include "framework/nyxIdException.h"

namespace nyx {

// Declares exception classes that carry no behaviour of their own, so that a caller can catch one
// failure or a whole family. The second macro argument is the base class and decides which catch
// clauses apply. Three bases group related failures here: EIdTCPConnectionError, EIdSocksError and
// EIdSchedulerException. None of the classes derives from EIdSilentException, so a handler for
// that class does not catch them.
NYX_DECLARE_EXCEPTION(EIdAlreadyConnected, EIdException);
NYX_DECLARE_EXCEPTION(EIdClosedSocket, EIdException);
NYX_DECLARE_EXCEPTION(EIdReadTimeout, EIdException);  // "Read timed out."
NYX_DECLARE_EXCEPTION(EIdReadLnMaxLineLengthExceeded, EIdException);
NYX_DECLARE_EXCEPTION(EIdReadLnWaitMaxAttemptsExceeded, EIdException);
NYX_DECLARE_EXCEPTION(EIdPortRequired, EIdException);
NYX_DECLARE_EXCEPTION(EIdHostRequired, EIdException);
NYX_DECLARE_EXCEPTION(EIdTCPConnectionError, EIdException);
// The base must be declared above its descendants, as here with EIdTCPConnectionError.
NYX_DECLARE_EXCEPTION(EIdObjectTypeNotSupported, EIdTCPConnectionError);
NYX_DECLARE_EXCEPTION(EIdIOHandlerPropInvalid, EIdTCPConnectionError);
NYX_DECLARE_EXCEPTION(EIdNoDataToRead, EIdTCPConnectionError);
NYX_DECLARE_EXCEPTION(EIdFileNotFound, EIdTCPConnectionError);
NYX_DECLARE_EXCEPTION(EIdNotConnected, EIdException);
NYX_DECLARE_EXCEPTION(EIdSSLProtocolReplyError, EIdException);
NYX_DECLARE_EXCEPTION(EIdConnectTimeout, EIdException);
NYX_DECLARE_EXCEPTION(EIdConnectException, EIdException);
NYX_DECLARE_EXCEPTION(EIdTransparentProxyCantBind, EIdException);
NYX_DECLARE_EXCEPTION(EIdHttpProxyError, EIdException);

// Catching this class covers the SOCKS failures declared below it, so a new one belongs under it
// too.
NYX_DECLARE_EXCEPTION(EIdSocksError, EIdException);
NYX_DECLARE_EXCEPTION(EIdSocksRequestFailed, EIdSocksError);
NYX_DECLARE_EXCEPTION(EIdSocksRequestServerFailed, EIdSocksError);
NYX_DECLARE_EXCEPTION(EIdSocksRequestIdentFailed, EIdSocksError);
NYX_DECLARE_EXCEPTION(EIdSocksUnknownError, EIdSocksError);
NYX_DECLARE_EXCEPTION(EIdSocksServerRespondError, EIdSocksError);
NYX_DECLARE_EXCEPTION(EIdSocksAuthMethodError, EIdSocksError);
NYX_DECLARE_EXCEPTION(EIdSocksAuthError, EIdSocksError);
NYX_DECLARE_EXCEPTION(EIdSocksServerGeneralError, EIdSocksError);
NYX_DECLARE_EXCEPTION(EIdSocksServerPermissionError, EIdSocksError);
NYX_DECLARE_EXCEPTION(EIdSocksServerNetUnreachableError, EIdSocksError);
NYX_DECLARE_EXCEPTION(EIdSocksServerHostUnreachableError, EIdSocksError);
NYX_DECLARE_EXCEPTION(EIdSocksServerConnectionRefusedError, EIdSocksError);
NYX_DECLARE_EXCEPTION(EIdSocksServerTTLExpiredError, EIdSocksError);
NYX_DECLARE_EXCEPTION(EIdSocksServerCommandError, EIdSocksError);
NYX_DECLARE_EXCEPTION(EIdSocksServerAddressError, EIdSocksError);

// Also catches EIdSchedulerMaxThreadsExceeded, which derives from it.
NYX_DECLARE_EXCEPTION(EIdSchedulerException, EIdException);
NYX_DECLARE_EXCEPTION(EIdSchedulerMaxThreadsExceeded, EIdSchedulerException);
NYX_DECLARE_EXCEPTION(EIdMaxCaptureLineExceeded, EIdException);

// The text TIdIOHandler passes to EIdReadTimeout, kept in one place so that its reading methods
// report the same words.
inline constexpr const char* RSReadTimeout = "Read timed out.";

}  // namespace nyx
