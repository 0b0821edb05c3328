#include "toolkit/nyxSSL_SChannel_Fw.h"

#include <gtest/gtest.h>

#include "support/ScriptedProxy.h"

using namespace nyx;

// SChannel does not exist here: selecting it connects, then fails clearly
// before a byte of the application goes out, and leaves no socket.
TEST(SChannelHandler, StartingTLSSaysItIsNotAvailable) {
  proxytest::ScriptedProxy server({{proxytest::Hold()}});
  auto handler = MakeOwned<TnyxIdSSLIOHandlerSocketSChannel>();
  handler->SetHost("127.0.0.1");
  handler->SetPort(server.Port());
  handler->SetPassThrough(false);
  try {
    handler->Open();
    FAIL() << "no exception";
  } catch (const SChannelError& e) {
    EXPECT_EQ(e.Message(), "SChannel initialization error: not available on this system");
    EXPECT_EQ(e.CertStatus, 0u);
  }
  EXPECT_FALSE(handler->BindingAllocated());
  EXPECT_FALSE(handler->Connected());
  EXPECT_EQ(server.Received(0), "");
  EXPECT_EQ(handler->GetALPNProtocol(), "");
  EXPECT_EQ(handler->GetInfo(), nullptr);
}
