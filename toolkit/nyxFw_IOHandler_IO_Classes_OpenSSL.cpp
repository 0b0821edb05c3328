/*
 * Turns an accepted socket into a TLS handler with a session attached, and throws if a step fails.
 * The collection passes its TLS handler pointer on to the listening sockets it makes.
 */
#include "toolkit/nyxFw_IOHandler_IO_Classes_OpenSSL.h"

#include "toolkit/nyxFw_IOHandler_IO_Server_OpenSSL.h"

namespace nyx {

void TnyxFw_IO_ListeningSocket_OpenSSL::MakeConnectionHandler(TIdYarn* aYarn, const TnyxFw_Accepted& aAccepted,
                                                              TnyxFw_IO_Connection& aMade, bool& aAdopted) {
  if (FTLS == nullptr || FTLS->SSLContext() == nullptr) throw Exception("Accept Error");
  TnyxFw_IOHandler_IO_OpenSSL* handler = FTLS->CreateClientIOHandler(aYarn);
  // Stored before the steps that can throw, so the caller already has the handler if one does.
  aMade.IOHandler = handler;
  handler->SetIO(true);
  handler->SetPassThrough(true);
  handler->SetAccepted(aAccepted);
  handler->Listen(FServer, FSocket);
  handler->Open();
  aAdopted = handler->Accept();
  if (!aAdopted) throw Exception("Accept Error");
  FTLS->AttachSession(handler, true);
  aMade.Pending = handler->Pending();
}

TnyxFw_IO_ListeningSocket* TnyxFw_IO_ListeningSockets_OpenSSL::CreateListeningSocket() {
  return new TnyxFw_IO_ListeningSocket_OpenSSL(FTLS);
}

}  // namespace nyx
