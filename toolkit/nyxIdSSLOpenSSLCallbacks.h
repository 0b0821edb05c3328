// How OpenSSL's callbacks reach the handler that owns a context or session:
// the callback interface the handlers offer, the events both handlers share,
// and the callbacks themselves (password, status, verify, server ALPN
// choice).
//
// Threads: the password, status and verify callbacks run under their
// process-wide locks, so a handler's events may run on any connection
// thread, one at a time; the calling thread's socket error stays as it was
// across the password and status callbacks. The password and status events
// must not raise.
#pragma once

#include <functional>

#include "toolkit/nyxIdSSLOpenSSLCerts.h"
#include "toolkit/nyxIdSSLOpenSSLHeaders.h"

namespace nyx {

class TIdSSLSocket;
class TIdSSLIOHandlerSocketOpenSSL;

// How OpenSSL's callbacks reach the handler that owns a context or session.
class IIdSSLOpenSSLCallbackHelper {
 public:
  virtual ~IIdSSLOpenSSLCallbackHelper() = default;
  virtual String QueryPassword(bool isWrite) = 0;
  virtual void ReportStatus(const SSL* session, int32_t where, int32_t ret, const String& text) = 0;
  virtual bool CheckPeer(TIdX509* certificate, bool ok, int32_t depth, int32_t error) = 0;
  // The client handler, or nullptr for the server handler.
  virtual TIdSSLIOHandlerSocketOpenSSL* OwnerIOHandler() = 0;
};

using TCallbackEvent = std::function<void(const String& msg)>;
using TCallbackExEvent = std::function<void(TObject* sender, const SSL* session, int32_t where, int32_t ret,
                                            const String& typeText, const String& msgText)>;
using TPasswordEvent = std::function<void(String& password)>;
using TPasswordEventEx = std::function<void(TObject* sender, String& password, bool isWrite)>;
using TVerifyPeerEvent = std::function<bool(TIdX509* certificate, bool ok, int32_t depth, int32_t error)>;

// The events both OpenSSL handlers offer and the callback interface over
// them. Do... fire the event when it is set; DoVerifyPeer accepts when
// OnVerifyPeer is not set.
class TIdSSLOpenSSLEvents : public IIdSSLOpenSSLCallbackHelper {
 public:
  TCallbackEvent OnStatusInfo;
  TCallbackExEvent OnStatusInfoEx;
  TPasswordEvent OnGetPassword;
  TPasswordEventEx OnGetPasswordEx;
  TVerifyPeerEvent OnVerifyPeer;

  virtual void DoStatusInfo(const String& msg);
  virtual void DoGetPassword(String& password);
  virtual void DoGetPasswordEx(String& password, bool isWrite);
  virtual bool DoVerifyPeer(TIdX509* certificate, bool ok, int32_t depth, int32_t error);

  // OnGetPasswordEx first, OnGetPassword when that left it empty.
  String QueryPassword(bool isWrite) override;
  // DoStatusInfo, then OnStatusInfoEx with the texts of StatusTexts.
  void ReportStatus(const SSL* session, int32_t where, int32_t ret, const String& text) override;
  bool CheckPeer(TIdX509* certificate, bool ok, int32_t depth, int32_t error) override;

 protected:
  // The Sender of the events.
  virtual TObject* EventSender() = 0;
};

// The callback interface of an owner, or nullptr.
IIdSSLOpenSSLCallbackHelper* SSLCallbackHelperOf(TObject* object);

// The type texts of OnStatusInfoEx for an info-callback position.
void StatusTexts(const SSL* session, int32_t where, int32_t ret, String& typeText, String& msgText);

// The OpenSSL callbacks a context installs.
struct TSSLSocketCallbacks {
  // The user data is the context.
  static int Password(char* buf, int size, int rwflag, void* userdata);
  static void Status(const SSL* session, int where, int ret);
  static int Verify(int preverifyOk, X509_STORE_CTX* store);
  // The session's OnALPNSelect chooses; 3 (no acknowledgement) without a choice.
  static int ALPNSelect(SSL* session, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void*);
};

}  // namespace nyx
