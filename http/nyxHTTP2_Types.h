// The enumerations and wire constants shared by the HTTP/2 engine
// (RFC 9113), its frame classes, stream bookkeeping and HPACK coder.
//
// Th2FrameType and Th2ErrorCodes have ordinals equal to their wire codes.
// Th2FragmentedData lives with the library's shared enumerations
// (toolkit/nyxWebSocket_Types.h).
#pragma once

#include <cstdint>

#include "platform/EnumNames.h"
#include "platform/SysUtils.h"

namespace nyx {

NYX_ENUM(Th2FrameType, uint8_t, h2ftDATA, h2ftHEADERS, h2ftPRIORITY, h2ftRST_STREAM, h2ftSETTINGS, h2ftPUSH_PROMISE,
         h2ftPING, h2ftGOAWAY, h2ftWINDOW_UPDATE, h2ftCONTINUATION, h2ftUNKNOWN);

// Which side of the connection an engine plays and in which direction.
NYX_ENUM(Th2FrameRole, uint8_t, h2frClientRead, h2frClientWrite, h2frServerRead, h2frServerWrite);

NYX_ENUM(TnyxHTTP2ReadState, uint8_t, h2rsHeader, h2rsPayload, h2rsHeaderWait, h2rsPayloadWait);

NYX_ENUM(Th2ErrorCodes, uint8_t, h2erNO_ERROR, h2erPROTOCOL_ERROR, h2erINTERNAL_ERROR, h2erFLOW_CONTROL_ERROR,
         h2erSETTINGS_TIMEOUT, h2erSTREAM_CLOSED, h2erFRAME_SIZE_ERROR, h2erREFUSED_STREAM, h2erCANCEL,
         h2erCOMPRESSION_ERROR, h2erCONNECT_ERROR, h2erENHANCE_YOUR_CALM, h2erINADEQUATE_SECURITY,
         h2erHTTP_1_1_REQUIRED);

// How a protocol error is answered: GOAWAY and close, or RST_STREAM.
NYX_ENUM(Th2ErrorResponse, uint8_t, h2errGO_AWAY, h2errRST_STREAM);

NYX_ENUM(Th2StreamState, uint8_t, h2ssIdle, h2ssReservedLocal, h2ssReservedRemote, h2ssOpen, h2ssHalfClosedLocal,
         h2ssHalfClosedRemote, h2ssClosed);

NYX_ENUM(Th2Methods, uint8_t, h2meHead, h2meGet, h2mePost, h2meOptions, h2meTrace, h2mePut, h2meDelete,
         h2meConnect, h2mePatch);

NYX_ENUM(TnyxHPackHuffmanStrategy, uint8_t, h2huNever, h2huAlways, h2huIfSmaller);

// Frame flags (RFC 9113 section 6).
inline constexpr uint8_t h2flEND_STREAM = 0x1;
inline constexpr uint8_t h2flACK = 0x1;
inline constexpr uint8_t h2flEND_HEADERS = 0x4;
inline constexpr uint8_t h2flPADDED = 0x8;
inline constexpr uint8_t h2flPRIORITY = 0x20;

// SETTINGS identifiers (RFC 9113 section 6.5.2, RFC 8441 section 3).
inline constexpr uint16_t h2sHEADER_TABLE_SIZE = 1;
inline constexpr uint16_t h2sENABLE_PUSH = 2;
inline constexpr uint16_t h2sMAX_CONCURRENT_STREAMS = 3;
inline constexpr uint16_t h2sINITIAL_WINDOW_SIZE = 4;
inline constexpr uint16_t h2sMAX_FRAME_SIZE = 5;
inline constexpr uint16_t h2sMAX_HEADER_LIST_SIZE = 6;
inline constexpr uint16_t h2sENABLE_CONNECT_PROTOCOL = 8;

inline constexpr uint32_t h2FrameHeaderLength = 9;
inline constexpr uint32_t h2DefaultMaxFrameSize = 16384;
inline constexpr uint32_t h2MaxFrameSizeLimit = 16777215;
inline constexpr int64_t h2DefaultWindowSize = 65535;
inline constexpr int64_t h2MaxWindowSize = 2147483647;
inline constexpr int32_t h2Unlimited = 2147483647;

// The client connection preface (RFC 9113 section 3.4).
inline constexpr const char* h2ClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The method names in the order of Th2Methods.
inline constexpr const char* h2MethodNames[] = {"HEAD",  "GET",    "POST",    "OPTIONS", "TRACE",
                                                "PUT",   "DELETE", "CONNECT", "PATCH"};

// Th2Methods of a method name (exact case); false when it names none.
bool h2MethodFromName(const String& aName, Th2Methods& aMethod);

}  // namespace nyx
