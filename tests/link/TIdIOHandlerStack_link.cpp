// The I/O handler registry knows its built-in classes in a program that
// names none of them.
#include "framework/nyxIdIOHandlerSocket.h"
#include "platform/Owned.h"
#include "tests/link/link_check.h"

int main() {
  return nyxlink::Run([] {
    nyx::TOwned<nyx::TIdIOHandler> byDefault(nyx::TIdIOHandler::MakeDefaultIOHandler());
    LINK_CHECK(byDefault->ClassName() == "TIdIOHandlerStack");
    nyx::TOwned<nyx::TIdIOHandler> bySocket(nyx::TIdIOHandler::MakeIOHandler<nyx::TIdIOHandlerSocket>());
    LINK_CHECK(bySocket->ClassName() == "TIdIOHandlerStack");
  });
}
