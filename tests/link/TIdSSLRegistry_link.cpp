// The TLS registry holds its OpenSSL entry in a program that names no
// OpenSSL class, and that entry makes working handlers.
#include "platform/Owned.h"
#include "tests/link/link_check.h"
#include "toolkit/nyxIdSSL.h"

int main() {
  return nyxlink::Run([] {
    nyx::TIdSSLRegEntry entry;
    LINK_CHECK(nyx::GSSLRegistry().Find("OpenSSL", entry));
    nyx::TOwned<nyx::TIdSSLIOHandlerSocketBase> client(entry.ClientClass.Create(nullptr));
    LINK_CHECK(client->ClassName() == "TIdSSLIOHandlerSocketOpenSSL");
    nyx::TOwned<nyx::TIdIOHandler> made(nyx::TIdIOHandler::MakeIOHandler<nyx::TIdSSLIOHandlerSocketBase>());
    LINK_CHECK(made->ClassName() == "TIdSSLIOHandlerSocketOpenSSL");
  });
}
