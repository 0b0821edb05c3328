/*
 * Checks that LoadLibrary serves both modules built into the program and shared objects of the
 * system through one set of calls. The tests load, look up and free, and read the last error right
 * after a failed call.
 */
#include "platform/LibLoader.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/WinsockProvider.h"

namespace nyx {
namespace {

int FakeAnswer() { return 42; }

// Maps an exact name to a function address, stored as void* and cast back to its real type before
// the call.
const TBuiltinEntry kFakeEntries[] = {{"Answer", reinterpret_cast<void*>(&FakeAnswer)}};
const TBuiltinModule kFake{"Fake.DLL", kFakeEntries};

TEST(LibLoader, BuiltinModuleIsFoundIgnoringCaseAndCountsReferences) {
  // The module is registered by address; kFake is static, so it outlives the registration, which
  // ends with UnregisterBuiltinModule.
  RegisterBuiltinModule(&kFake);
  HMODULE a = LoadLibrary("fake.dll");
  ASSERT_NE(a, nullptr);
  HMODULE b = LoadLibrary("FAKE.DLL");
  EXPECT_EQ(a, b);
  auto answer = reinterpret_cast<int (*)()>(GetProcAddress(a, "Answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);

  EXPECT_EQ(GetProcAddress(a, "answer"), nullptr) << "entry names are exact";
  EXPECT_EQ(GetLastLibError(), ERROR_PROC_NOT_FOUND);

  EXPECT_TRUE(FreeLibrary(a));
  EXPECT_EQ(GetModuleHandle("Fake.DLL"), b) << "one reference left";
  EXPECT_TRUE(FreeLibrary(b));
  EXPECT_EQ(GetModuleHandle("Fake.DLL"), nullptr);
  // Two loads were matched by two frees, so the handle is now stale and a third free must fail.
  EXPECT_FALSE(FreeLibrary(b));
  EXPECT_EQ(GetLastLibError(), ERROR_INVALID_HANDLE);
  UnregisterBuiltinModule(&kFake);
}

TEST(LibLoader, WinsockProviderIsBuiltIn) {
  HMODULE ws = LoadLibrary("ws2_32.dll");
  ASSERT_NE(ws, nullptr);
  EXPECT_NE(GetProcAddress(ws, "WSAStartup"), nullptr);
  EXPECT_NE(GetProcAddress(ws, "GetAddrInfoW"), nullptr);
  // A loaded module answers null for a name it does not carry.
  EXPECT_EQ(GetProcAddress(ws, "WSAAsyncSelect"), nullptr);
  EXPECT_TRUE(FreeLibrary(ws));
}

TEST(LibLoader, SharedObjectsOpenWithDlopen) {
  HMODULE m = LoadLibrary("libm.so.6");
  ASSERT_NE(m, nullptr) << GetLastLibErrorText();
  auto cosProc = reinterpret_cast<double (*)(double)>(GetProcAddress(m, "cos"));
  ASSERT_NE(cosProc, nullptr);
  EXPECT_DOUBLE_EQ(cosProc(0.0), 1.0);
  EXPECT_EQ(GetProcAddress(m, "no_such_function_here"), nullptr);
  EXPECT_EQ(GetLastLibError(), ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(m));
}

TEST(LibLoader, MissingLibraryReportsModuleNotFound) {
  EXPECT_EQ(LoadLibrary("libnyx-does-not-exist.so"), nullptr);
  EXPECT_EQ(GetLastLibError(), ERROR_MOD_NOT_FOUND);
  EXPECT_NE(GetLastLibErrorText(), "");
  EXPECT_EQ(GetProcAddress(nullptr, "x"), nullptr);
  EXPECT_EQ(GetLastLibError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace nyx
