// Throw-away TLS keys and certificates for tests, made at test time by
// make_tls_test_certs.sh (next to this header; it lists every file) with the
// openssl command. Nothing secret is kept in the tree.
//
//   const auto& certs = nyx::test::TlsTestCerts();
//   certs.Path("server.pem")   // CN/SAN localhost, 127.0.0.1, ::1, signed by ca.pem
//
// Each test runs in a process of its own, so the set is made once and shared:
// a folder in the temporary directory named after the user and the script's
// contents, made under a file lock (tests run in parallel) and made again
// when it is older than a day or the script changed.
//
// RunCommand runs a shell command and gives its standard output (the
// openssl tool as a reference in tests).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/TestPaths.h"

namespace nyx::test {

class TTlsTestCerts {
 public:
  TTlsTestCerts() {
    namespace fs = std::filesystem;
    const fs::path script = fs::path(NYX_TESTS_DIR) / "toolkit" / "make_tls_test_certs.sh";
    std::ifstream in(script, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const char* tmp = getenv("TMPDIR");
    const std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/nyx-tls-test-certs-" +
                             std::to_string(getuid()) + "-" + std::to_string(std::hash<std::string>{}(text.str()));
    const int lock = open((base + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0) return;
    flock(lock, LOCK_EX);
    std::error_code ec;
    const fs::path done = fs::path(base) / "complete";
    const bool fresh = fs::exists(done, ec) &&
                       fs::file_time_type::clock::now() - fs::last_write_time(done, ec) < std::chrono::hours(24);
    if (fresh) {
      FDir = base;
    } else {
      fs::remove_all(base, ec);
      if (std::system(("bash '" + script.string() + "' '" + base + "'").c_str()) == 0) {
        std::ofstream(done.string()) << "ok\n";
        FDir = base;
      }
    }
    flock(lock, LOCK_UN);
    close(lock);
  }
  TTlsTestCerts(const TTlsTestCerts&) = delete;
  TTlsTestCerts& operator=(const TTlsTestCerts&) = delete;

  // Empty when the generator failed (see make.log in the folder).
  const std::string& Dir() const { return FDir; }
  std::string Path(const std::string& name) const { return FDir + "/" + name; }

 private:
  std::string FDir;
};

inline const TTlsTestCerts& TlsTestCerts() {
  static TTlsTestCerts certs;
  return certs;
}

// The command's standard output.
inline std::string RunCommand(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

}  // namespace nyx::test
