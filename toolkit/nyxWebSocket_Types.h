// The enumerations shared by the WebSocket connection classes, the components
// and their option objects. Their type and value names are part of the
// components' stored form (values are stored by name), so names and ordinals
// are fixed: first value 0, no gaps, and the first value is the default of a
// field nobody set. Names are read and written through platform/EnumNames.h
// (EnumToName, NameToEnum). Declarations only; nothing here raises or locks.
#pragma once

#include <cstdint>

#include "platform/EnumNames.h"

namespace nyx {

// Kind of a WebSocket frame. The first six map to the RFC 6455 opcodes
// 0, 1, 2, 8, 9, 10; opNone marks "no frame / no message in progress" and is
// never written.
NYX_ENUM(TOpcode, uint8_t, opContinuation, opText, opBinary, opClose, opPing, opPong, opNone);

// Protocol variant a server accepts or a client speaks.
NYX_ENUM(TwsSpecification, uint8_t, spRFC6455, spHixie76, spRFC8441);

// Length form of a frame: 7-bit code, 126 + 16 bits, 127 + 64 bits.
NYX_ENUM(TPayload, uint8_t, pa7bits, pa16bits, pa64bits);

NYX_ENUM(TwsServerType, uint8_t, wsTCP, wsHTTP);

// Thread in which events fire: the detecting thread; queued to the main
// thread; run in the main thread while the detecting thread waits.
NYX_ENUM(TwsNotifyEvent, uint8_t, neNoSync, neAsynchronous, neSynchronous);

NYX_ENUM(TwsTransport, uint8_t, trpUndefined, trpRFC6455, trpHixie76, trpFlash, trpSSE, trpTCP, trpHTTP,
         trpRFC8441, trpHTTP2, trpUDP, trpQUIC);

// Side on which an extension negotiates.
NYX_ENUM(TwsApplicationMode, uint8_t, appNone, appServer, appClient);

// How fragmented messages reach the user: whole message, each fragment, both.
NYX_ENUM(TwsFragmentedMessages, uint8_t, frgOnlyBuffer, frgOnlyFragmented, frgAll);

// Place of a written piece in a fragmented message.
NYX_ENUM(TwsStreaming, uint8_t, stmNone, stmFirst, stmContinue, stmLast, stmContinueAndLast);

NYX_ENUM(TwsSSLHandler, uint8_t, sslClient, sslServer, sslSession, sslProxy, sslLoadBalancer);

NYX_ENUM(TwsProxy, uint8_t, pxyHTTP, pxySocks4, pxySocks4A, pxySocks5);

// Outgoing queue level of a write: none (written at once) or a level 0-2.
NYX_ENUM(TwsQueueMsgLevels, uint8_t, qmNone, qmLevel0, qmLevel1, qmLevel2);

NYX_ENUM(TwsProtocolMessage, uint8_t, msgText, msgBinary, msgTextBinary);

NYX_ENUM(TwsIPVersion, uint8_t, ipV4, ipV6);

NYX_ENUM(TwsAuthentication, uint8_t, authNone, authSession, authURL, authBasic, authOAuth2, authJWT,
         authOAuth2Provider);

// tlsUndefined lets the TLS layer choose.
NYX_ENUM(TwsTLSVersions, uint8_t, tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3);

NYX_ENUM(TwsTLSIOHandler, uint8_t, iohOpenSSL, iohSChannel);

NYX_ENUM(TwsOpenSSLAPI, uint8_t, oslAPI_1_0, oslAPI_1_1, oslAPI_3_0);

// How a raw-TCP receiver finds the end of a message: not at all, in the
// bytes just received, or anywhere in the buffered data.
NYX_ENUM(TtcpEOFScanBuffer, uint8_t, eofScanNone, eofScanLatestBytes, eofScanAllBytes);

// Server I/O model: thread per connection, completion ports, epoll.
NYX_ENUM(TwsIOHandler, uint8_t, iohDefault, iohIOCP, iohEPOLL);

NYX_ENUM(TnyxSChannelCertStorePath, uint8_t, scspStoreCurrentUser, scspStoreLocalMachine);

// The stores are named "MY", "Root", "Trust" and "CA".
NYX_ENUM(TnyxSChannelCertStoreName, uint8_t, scsnMY, scsnRoot, scsnTrust, scsnCA);

NYX_ENUM(TwsPostStreamType, uint8_t, pstMemoryStream, pstFileStream);

NYX_ENUM(Th2FragmentedData, uint8_t, h2fdOnlyBuffer, h2fdOnlyFragmented, h2fdAll);

// Where the OpenSSL libraries are loaded from: the system's search, the
// program's folder, or a custom path.
NYX_ENUM(TwsOpenSSLLibPath, uint8_t, oslpNone, oslpDefaultFolder, oslpCustomPath);

// Treatment of versioned library links; stored and copied only.
NYX_ENUM(TwsOpenSSLSymLinks, uint8_t, oslsSymLinksDefault, oslsSymLinksLoadFirst, oslsSymLinksLoad,
         oslsSymLinksDontLoad);

}  // namespace nyx
