// One request over a TLS connection to a loopback test server, and the
// parts of the answer, for the tests of the server's token components.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/Owned.h"
#include "support/LoopbackSockets.h"
#include "toolkit/nyxIdSSLOpenSSLSession.h"

namespace nyx::tlsexchange {

// Sends aRequest and reads until the server closes (or, with aHeadOnly,
// until the end of the answer's head).
inline std::string Exchange(uint16_t aPort, const std::string& aRequest, bool aHeadOnly = false) {
  bool connected = false;
  const int fd = loopback::Connect(aPort, connected);
  std::string out;
  if (connected) {
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    TOwned<TIdSSLContext> context(new TIdSSLContext);
    TOwned<TIdSSLSocket> session(new TIdSSLSocket(nullptr));
    context->SetMethod(sslvSSLv23);
    context->SetSSLVersions(AllSSLVersions);
    context->BuildContext(sslCtxClient);
    session->SetSSLContext(context.get());
    session->SetHostName("localhost");
    try {
      session->Connect(TSocket(fd));
      session->Send(TIdByteSpan(reinterpret_cast<const uint8_t*>(aRequest.data()), aRequest.size()));
      uint8_t buf[4096];
      int32_t n;
      while ((!aHeadOnly || out.find("\r\n\r\n") == std::string::npos) &&
             (n = session->Recv(std::span<uint8_t>(buf, sizeof buf))) > 0)
        out.append(reinterpret_cast<const char*>(buf), size_t(n));
    } catch (const std::exception&) {
      // The server may close before the whole request was sent.
    }
    session->Detach();
  }
  ::close(fd);
  return out;
}

inline std::string StatusOf(const std::string& aAnswer) { return aAnswer.substr(0, aAnswer.find("\r\n")); }

inline std::string HeaderOf(const std::string& aAnswer, const std::string& aName) {
  const size_t at = aAnswer.find("\r\n" + aName + ": ");
  if (at == std::string::npos) return {};
  const size_t start = at + aName.size() + 4;
  return aAnswer.substr(start, aAnswer.find("\r\n", start) - start);
}

inline std::string BodyOf(const std::string& aAnswer) {
  const size_t at = aAnswer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : aAnswer.substr(at + 4);
}

}  // namespace nyx::tlsexchange
