// The consumer project's program. It is compiled with -Werror and without
// warning flags of its own, so the unused parameter and variable below stop
// the build if nyx passes -Wall or -Wextra on to the projects that use it.
#include "platform/Format.h"
#ifdef NYX_CONSUMER_ALL
#include "framework/nyxIdIOHandler.h"
#include "platform/Owned.h"
#include "toolkit/nyxIdCoderMIME.h"
#endif

int main(int argc, char** argv) {
  int unused = 0;
  (void)argv;
  if (nyx::Format("%d-%s", {42, "ok"}) != "42-ok") return 1;
#ifdef NYX_CONSUMER_ALL
  nyx::TOwned<nyx::TIdIOHandler> handler(nyx::TIdIOHandler::MakeDefaultIOHandler());
  if (handler->ClassName() != "TIdIOHandlerStack") return 2;
  if (nyx::TIdEncoderMIME::EncodeString("nyx!") != "bnl4IQ==") return 3;
#endif
  return 0;
}
