// Helpers of the HTTP/2 tests: hex conversion and running a python peer.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/SysUtils.h"

namespace nyx::h2test {

inline TIdBytes FromHex(const std::string& aHex) {
  TIdBytes out;
  for (size_t i = 0; i + 1 < aHex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(aHex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string ToHex(TIdByteSpan aBytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : aBytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Runs aScript with aInput on stdin; returns its stdout (fails the test on a
// non-zero exit).
inline std::string RunPython(const std::string& aScript, const std::string& aInput) {
  char path[] = "/tmp/nyx_h2_inputXXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  fwrite(aInput.data(), 1, aInput.size(), f);
  fclose(f);
  const std::string cmd = "/usr/bin/python3 " + aScript + " < " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (p) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << "python peer failed";
  }
  std::remove(path);
  return out;
}

}  // namespace nyx::h2test
