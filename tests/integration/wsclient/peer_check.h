// The check lines of the client peer programs: "ok   <name>" or
// "FAIL <name>", counted for the exit code.
#pragma once

#include <cstdio>
#include <string>

inline int gFailures = 0;

inline void Check(const std::string& aName, bool aOk) {
  std::printf("%s %s\n", aOk ? "ok  " : "FAIL", aName.c_str());
  std::fflush(stdout);
  if (!aOk) ++gFailures;
}
