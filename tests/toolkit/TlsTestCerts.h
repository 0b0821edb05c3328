// Throw-away TLS keys and certificates for tests: made once per test process
// by make_tls_test_certs.sh (next to this header; it lists every file) with
// the openssl command, in a fresh temporary folder removed at exit. Nothing
// secret is kept in the tree.
//
//   const auto& certs = TlsTestCerts();
//   certs.Path("server.pem")   // CN/SAN localhost, 127.0.0.1, ::1, signed by ca.pem
//
// RunCommand runs a shell command and gives its standard output (the
// openssl tool as a reference in tests).
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace nyx::test {

class TTlsTestCerts {
 public:
  TTlsTestCerts() {
    char folder[] = "/tmp/nyx-tls-XXXXXX";
    if (!mkdtemp(folder)) return;
    FDir = folder;
    const std::string script =
        (std::filesystem::path(__FILE__).parent_path() / "make_tls_test_certs.sh").string();
    if (std::system(("bash '" + script + "' '" + FDir + "'").c_str()) != 0) FDir.clear();
  }
  ~TTlsTestCerts() {
    std::error_code ignored;
    if (!FDir.empty()) std::filesystem::remove_all(FDir, ignored);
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
