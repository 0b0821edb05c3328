/*
 * Carries OpenSSL's password, info, verify and ALPN callbacks to the objects that answer them, and
 * turns info positions into readable texts. The password callback finds its handler through the
 * context passed as user data; the others start from the session, whose ex data slot 0 leads to
 * the socket. Password, Status and Verify then call the handler's callback interface, which
 * TIdSSLOpenSSLEvents answers by firing the events that are set, while ALPNSelect asks the
 * socket's own event.
 */
#include "toolkit/nyxIdSSLOpenSSLCallbacks.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "framework/nyxIdWinsock2.h"
#include "platform/StringList.h"
#include "toolkit/nyxIdSSLOpenSSLSession.h"

namespace nyx {

using namespace OpenSSL;

namespace {

constexpr int kX509ErrChainTooLong = 22;

// The calling thread's socket error (and errno) stay as they were across a
// callback, so the failure a handler looks at afterwards is its own.
class TKeepLastError {
 public:
  TKeepLastError() : FWSA(Winsock2::WSAGetLastError()), FErrno(errno) {}
  ~TKeepLastError() {
    Winsock2::WSASetLastError(FWSA);
    errno = FErrno;
  }

 private:
  int32_t FWSA;
  int FErrno;
};

// Slot 0 must hold the TIdSSLSocket itself or null, because the cast from a void pointer checks
// nothing.
TIdSSLSocket* SocketOf(const SSL* session) {
  return session ? static_cast<TIdSSLSocket*>(SSL_get_ex_data(session, 0)) : nullptr;
}

}  // namespace

// A run-time cast, as the owner is known only as a TObject; null or an object without the
// interface gives nullptr.
IIdSSLOpenSSLCallbackHelper* SSLCallbackHelperOf(TObject* object) {
  return dynamic_cast<IIdSSLOpenSSLCallbackHelper*>(object);
}

// ---- OpenSSL callbacks ------------------------------------------------------------------

int TSSLSocketCallbacks::Password(char* buf, int size, int rwflag, void* userdata) {
  // The lock is recursive, so an event that sets off the same callback again on this thread does
  // not block on itself.
  std::lock_guard<std::recursive_mutex> guard(OpenSSLPasswordCallbackLock());
  TKeepLastError keep;
  String password;
  auto* context = static_cast<TIdSSLContext*>(userdata);
  if (auto* helper = context ? SSLCallbackHelperOf(context->Parent) : nullptr) password = helper->QueryPassword(rwflag > 0);
  if (!buf || size <= 0) return 0;
  std::memset(buf, 0, size_t(size));
  // The last byte stays 0, so the password is cut rather than unterminated.
  const size_t n = std::min(password.size(), size_t(size - 1));
  // With a size of 128 and a password of 200 bytes, 127 are copied and the last byte stays 0; the
  // returned count leaves that zero out.
  std::memcpy(buf, password.data(), n);
  return int(n);
}

void TSSLSocketCallbacks::Status(const SSL* session, int where, int ret) {
  std::lock_guard<std::recursive_mutex> guard(OpenSSLStatusCallbackLock());
  TKeepLastError keep;
  TIdSSLSocket* socket = SocketOf(session);
  if (auto* helper = socket ? socket->Helper() : nullptr)
    helper->ReportStatus(session, where, ret,
                         Format("SSL status: \"%s\"", {String(SSL_state_string_long(session))}));
}

int TSSLSocketCallbacks::Verify(int preverifyOk, X509_STORE_CTX* store) {
  std::lock_guard<std::recursive_mutex> guard(OpenSSLVerifyCallbackLock());
  auto* session = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!session) return preverifyOk;
  TIdSSLSocket* socket = SocketOf(session);
  const int32_t error = X509_STORE_CTX_get_error(store);
  const int32_t depth = X509_STORE_CTX_get_error_depth(store);
  bool ok = preverifyOk >= 1;
  // Depth counts up from the peer's own certificate at 0, so with a VerifyDepth of 2 a certificate
  // at depth 3 is refused.
  if (socket && socket->fSSLContext && depth > socket->fSSLContext->VerifyDepth) {
    ok = false;
    // OpenSSL then names the reason instead of "ok".
    if (error == 0) X509_STORE_CTX_set_error(store, kX509ErrChainTooLong);
  }
  if (auto* helper = socket ? socket->Helper() : nullptr) {
    // The current certificate still belongs to OpenSSL, hence false: the view must not free it and
    // is good for this call only.
    TOwned<TIdX509> certificate(new TIdX509(X509_STORE_CTX_get_current_cert(store), false));
    try {
      ok = helper->CheckPeer(certificate.get(), ok, depth, X509_STORE_CTX_get_error(store));
    } catch (...) {
      // An exception must not unwind through OpenSSL's C code, so a handler that raises counts as
      // a refusal.
      ok = false;
    }
  }
  return ok ? 1 : 0;
}

int TSSLSocketCallbacks::ALPNSelect(SSL* session, const unsigned char** out, unsigned char* outlen,
                                    const unsigned char* in, unsigned int inlen, void*) {
  *outlen = 0;
  TIdSSLSocket* socket = SocketOf(session);
  if (!socket || !in || inlen == 0 || !socket->OnALPNSelect) return 3;  // no acknowledgement
  TStringList offered;
  for (unsigned int i = 0; i < inlen;) {
    // Each name follows its length byte. For 2 "h2" 8 "http/1.1" the first pass takes "h2" and
    // ends at index 3, on the next length. A zero length, or one that runs past the end, stops the
    // walk and keeps the names read so far.
    const unsigned int n = in[i++];
    if (n == 0 || i + n > inlen) break;
    offered.Add(String(reinterpret_cast<const char*>(in + i), n));
    i += n;
  }
  if (offered.Count() == 0) return 3;
  String chosen;
  socket->OnALPNSelect(socket, &offered, chosen);
  // A name has one length byte on the wire.
  if (chosen.empty() || chosen.size() > 255) return 3;
  // OpenSSL reads the name after this function has returned, so out has to point into the socket's
  // copy, not into the local string.
  socket->FALPNProtocol = chosen;
  *out = reinterpret_cast<const unsigned char*>(socket->FALPNProtocol.data());
  *outlen = static_cast<unsigned char>(socket->FALPNProtocol.size());
  return 0;
}

// ---- status texts ----------------------------------------------------------------------

void StatusTexts(const SSL* session, int32_t where, int32_t ret, String& typeText, String& msgText) {
  // At an exit position ret is the outcome: for "Connect", -1 gives "Connect Error", 0 "Connect
  // Failed" and 1 "Connect Exit".
  auto exitText = [ret](const char* side) {
    return String(side) + (ret < 0 ? " Error" : ret > 0 ? " Exit" : " Failed");
  };
  auto state = [session] { return String(SSL_state_string_long(session)); };
  typeText.clear();
  msgText.clear();
  // A position joins a side or kind with an event bit: 0x1000 connect, 0x2000 accept or 0x4000
  // alert, plus 1 for a loop step, 2 for an exit, 4 for read or 8 for write; 0x2002 is thus the
  // accept exit. For alerts ret holds the alert code. Other values leave both texts empty.
  switch (where) {
    case 0x10:
      typeText = "Handshake Start";
      msgText = state();
      break;
    case 0x20:
      typeText = "Handshake Done";
      msgText = state();
      break;
    case 0x1001:
      typeText = "Connect Loop";
      msgText = state();
      break;
    case 0x1002:
      typeText = exitText("Connect");
      msgText = state();
      break;
    case 0x2001:
      typeText = "Accept Loop";
      msgText = state();
      break;
    case 0x2002:
      typeText = exitText("Accept");
      msgText = state();
      break;
    case 0x4004:
      typeText = Format("%s Read Alert", {String(SSL_alert_type_string_long(ret))});
      msgText = SSL_alert_desc_string_long(ret);
      break;
    case 0x4008:
      typeText = Format("%s Write Alert", {String(SSL_alert_type_string_long(ret))});
      msgText = SSL_alert_desc_string_long(ret);
      break;
    default:
      break;
  }
}

// ---- events of both handlers ------------------------------------------------------------

void TIdSSLOpenSSLEvents::DoStatusInfo(const String& msg) {
  if (OnStatusInfo) OnStatusInfo(msg);
}
void TIdSSLOpenSSLEvents::DoGetPassword(String& password) {
  if (OnGetPassword) OnGetPassword(password);
}
void TIdSSLOpenSSLEvents::DoGetPasswordEx(String& password, bool isWrite) {
  if (OnGetPasswordEx) OnGetPasswordEx(EventSender(), password, isWrite);
}
bool TIdSSLOpenSSLEvents::DoVerifyPeer(TIdX509* certificate, bool ok, int32_t depth, int32_t error) {
  return OnVerifyPeer ? OnVerifyPeer(certificate, ok, depth, error) : true;
}

String TIdSSLOpenSSLEvents::QueryPassword(bool isWrite) {
  String password;
  DoGetPasswordEx(password, isWrite);
  if (password.empty()) DoGetPassword(password);
  return password;
}

void TIdSSLOpenSSLEvents::ReportStatus(const SSL* session, int32_t where, int32_t ret, const String& text) {
  DoStatusInfo(text);
  // Only this event uses the two texts, so they are not built without it.
  if (!OnStatusInfoEx) return;
  String typeText, msgText;
  StatusTexts(session, where, ret, typeText, msgText);
  OnStatusInfoEx(EventSender(), session, where, ret, typeText, msgText);
}

bool TIdSSLOpenSSLEvents::CheckPeer(TIdX509* certificate, bool ok, int32_t depth, int32_t error) {
  return DoVerifyPeer(certificate, ok, depth, error);
}

}  // namespace nyx
