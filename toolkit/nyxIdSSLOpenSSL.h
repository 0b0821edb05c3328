// TLS through the OpenSSL library loaded at run time.
//
// TIdSSLContext builds one OpenSSL context from its settings (method and
// version range, ciphers, verification, certificate files, ALPN, the
// password, status and verify callbacks); TIdSSLSocket runs one session
// over it, either over a socket handle or over two memory buffers whose
// encrypted bytes the caller moves itself (IO mode). The I/O handlers
// TIdSSLIOHandlerSocketOpenSSL (client side, and one per accepted
// connection) and TIdServerIOHandlerSSLOpenSSL (a TCP server's accepting
// handler, owner of the shared server context) start in pass-through mode
// (plain TCP) and switch to TLS when told.
//
// Over a socket the session sends through the socket stack, so a peer that
// went away gives a socket error, never SIGPIPE. A read waits at most as
// long as the handler's wait (Readable) or the socket's receive time-out
// and then ends as a read time-out (10060), never as an endless retry. A
// client that verifies its peer also checks the certificate against the
// server name it sent (or the host it connects to).
//
// Threads: a session is used by its connection's thread; a server context
// is shared read-only by every connection thread once built. The OpenSSL
// callbacks reach the owning handler under process-wide locks, so a
// handler's events may run on any connection thread, one at a time. The
// password and status events must not raise. Raises the exceptions of
// nyxIdSSLOpenSSLContext and the socket stack's errors.
//
// The modules: nyxIdSSLOpenSSLCallbacks (the OpenSSL callbacks and the
// handlers' shared events), nyxIdSSLOpenSSLContext, nyxIdSSLOpenSSLSession
// (the session and its IO mode), nyxIdSSLOpenSSLIOHandler (client side),
// nyxIdSSLOpenSSLServerIOHandler and nyxIdSSLOpenSSLRegistration.
#pragma once

#include "toolkit/nyxIdSSLOpenSSLCallbacks.h"
#include "toolkit/nyxIdSSLOpenSSLContext.h"
#include "toolkit/nyxIdSSLOpenSSLIOHandler.h"
#include "toolkit/nyxIdSSLOpenSSLRegistration.h"
#include "toolkit/nyxIdSSLOpenSSLServerIOHandler.h"
#include "toolkit/nyxIdSSLOpenSSLSession.h"
