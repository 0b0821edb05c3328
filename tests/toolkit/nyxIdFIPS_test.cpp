/*
 * Checks a table of replaceable crypto hooks: what they answer before anything is installed, how
 * the MD4 and MD5 checks behave once the mode hook reports FIPS mode, and that one
 * ResetCryptoHooks call undoes the replacements. A test installs lambdas with Set, calls the code
 * that consults them, then looks at the results or at IsDefault. The hooks are globals that
 * outlive a test, so the fixture gives each test its own guard object.
 */
#include "toolkit/nyxIdFIPS.h"

#include <gtest/gtest.h>

#include "support/CryptoHooksGuard.h"

using namespace nyx;

class FIPSTest : public ::testing::Test {
 protected:
  nyx::test::TCryptoHooksGuard FHooks;
};

TEST_F(FIPSTest, DefaultsAreInert) {
  EXPECT_FALSE(FIPSModeHook());
  // The request is true so that a false answer proves the default does not simply echo its
  // argument.
  EXPECT_FALSE(SetFIPSModeHook(true));
  EXPECT_FALSE(HashingAvailableHook());
  EXPECT_FALSE(HMACAvailableHook());
  for (auto& h : HashAlgorithmAvailableHook) EXPECT_FALSE(h());
  for (auto& h : HMACAlgorithmAvailableHook) EXPECT_FALSE(h());
  for (auto& h : NewHashContextHook) EXPECT_EQ(h(), nullptr);
  // The start value must be non-null: with a null ctx the check below would pass even if the
  // default Finish left its argument untouched.
  TIdHashIntCtx ctx = reinterpret_cast<TIdHashIntCtx>(1);
  EXPECT_TRUE(FinishHashContextHook(ctx).empty());
  EXPECT_EQ(ctx, nullptr);
  EXPECT_NO_THROW(CheckFIPSAllowsMD4());
  EXPECT_NO_THROW(CheckFIPSAllowsMD5());
}

TEST_F(FIPSTest, FIPSModeRefusesMD4AndMD5) {
  FIPSModeHook.Set([] { return true; });
  struct Case { void (*check)(); const char* message; } cases[] = {
      {CheckFIPSAllowsMD4, "Algorithm MD4 not permitted in FIPS mode"},
      {CheckFIPSAllowsMD5, "Algorithm MD5 not permitted in FIPS mode"},
  };
  // A failure here is not fatal, so the MD5 case still runs when the MD4 case goes wrong; an
  // exception of another type escapes the catch and fails the test.
  for (const auto& c : cases) {
    try {
      c.check();
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const EIdFIPSAlgorithmNotAllowed& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

TEST_F(FIPSTest, ResetRestoresEveryDefault) {
  FIPSModeHook.Set([] { return true; });
  HashAlgorithmAvailableHook[haSHA256].Set([] { return true; });
  HMACAlgorithmAvailableHook[hmSHA512].Set([] { return true; });
  // Shows that Set took effect, so the true result after the reset can only come from the reset.
  EXPECT_FALSE(FIPSModeHook.IsDefault());
  ResetCryptoHooks();
  EXPECT_TRUE(FIPSModeHook.IsDefault());
  EXPECT_FALSE(HashAlgorithmAvailableHook[haSHA256]());
  EXPECT_FALSE(HMACAlgorithmAvailableHook[hmSHA512]());
}

// Every hook in the table, replaced at once, is back at its default after one reset.
TEST_F(FIPSTest, ResetCoversTheWholeTable) {
  const auto yes = [] { return true; };
  FIPSModeHook.Set(yes);
  SetFIPSModeHook.Set([](bool on) { return on; });
  HashingAvailableHook.Set(yes);
  HMACAvailableHook.Set(yes);
  for (auto& h : HashAlgorithmAvailableHook) h.Set(yes);
  for (auto& h : HMACAlgorithmAvailableHook) h.Set(yes);
  // The value 1 is only a non-null marker. This test never calls the replacements, so nothing here
  // uses it as a real context.
  for (auto& h : NewHashContextHook) h.Set([]() -> TIdHashIntCtx { return reinterpret_cast<TIdHashIntCtx>(1); });
  for (auto& h : NewHMACContextHook)
    h.Set([](std::span<const uint8_t>) -> TIdHMACIntCtx { return reinterpret_cast<TIdHMACIntCtx>(1); });
  UpdateHashContextHook.Set([](TIdHashIntCtx, std::span<const uint8_t>) {});
  UpdateHMACContextHook.Set([](TIdHMACIntCtx, std::span<const uint8_t>) {});
  FinishHashContextHook.Set([](TIdHashIntCtx&) { return TIdBytes{1}; });
  FinishHMACContextHook.Set([](TIdHMACIntCtx&) { return TIdBytes{1}; });

  ResetCryptoHooks();
  EXPECT_TRUE(FIPSModeHook.IsDefault());
  EXPECT_TRUE(SetFIPSModeHook.IsDefault());
  EXPECT_TRUE(HashingAvailableHook.IsDefault());
  EXPECT_TRUE(HMACAvailableHook.IsDefault());
  for (auto& h : HashAlgorithmAvailableHook) EXPECT_TRUE(h.IsDefault());
  for (auto& h : HMACAlgorithmAvailableHook) EXPECT_TRUE(h.IsDefault());
  for (auto& h : NewHashContextHook) EXPECT_TRUE(h.IsDefault());
  for (auto& h : NewHMACContextHook) EXPECT_TRUE(h.IsDefault());
  EXPECT_TRUE(UpdateHashContextHook.IsDefault());
  EXPECT_TRUE(UpdateHMACContextHook.IsDefault());
  EXPECT_TRUE(FinishHashContextHook.IsDefault());
  EXPECT_TRUE(FinishHMACContextHook.IsDefault());
}
